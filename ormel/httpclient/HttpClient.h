// HTTP calls of the service programs (libcurl). An "https" URL uses the program's client TLS
// settings (set up by InitWebServerCfg when the program's own protocol is "https"): its
// certificate, the trusted authorities and the server host check.
//
//   httpclient::Client c;
//   auto r = c.Get(httpclient::Scheme() + "://" + host + ":" + port + "/rest/x");
//   if (!r) log(r.error().Text()); else if (r->status == 200) use(r->body);
//   multipart::Writer w; w.WriteFile("file", "lib.zip", bytes); w.Close();
//   c.PostMultipart(url, w);
//   c.LongPollGet(url, std::chrono::seconds(70), cancelCtx);   // waits for the server's answer
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ormel/logproxy/CancelContext.h"
#include "ormel/multipart/Multipart.h"
#include "ormel/result/Result.h"

namespace ormel::sslauth {
class TlsSettings;
}

namespace ormel::httpclient {

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  bool cut = false;  // the body was cut at Options::maxBodyBytes (Options::cutLargerBody)
  // The first value of the header (name in any case), empty when absent.
  std::string Header(const std::string& name) const;
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // the whole call
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::size_t maxBodyBytes = 256u << 20;  // a larger answer fails the call
  // Instead: a larger answer's body is kept cut to maxBodyBytes (Response::cut), the rest is not
  // read (the connection is closed) and the call gives the status.
  bool cutLargerBody = false;
  // Client TLS settings for https URLs; null: the program's ClientTlsConfig().
  std::shared_ptr<const sslauth::TlsSettings> tls;
  // With neither of those: check the server (chain and host) against the system's trusted
  // authorities, or those of `caFile` when not empty, instead of failing the call.
  bool systemTrust = false;
  std::string caFile;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(Options o = {}) : opt_(std::move(o)) {}

  // One call. `cancel` (optional) ends the call early when it is done. Errors name the
  // method and URL: "GET http://...: Timeout was reached".
  Result<Response> Do(const std::string& method, const std::string& url, const std::string& body = "",
                      const Headers& headers = {}, const logproxy::CancelContext& cancel = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  Result<Response> Get(const std::string& url, const Headers& headers = {}) {
    return Do("GET", url, "", headers);
  }
  Result<Response> Post(const std::string& url, const std::string& body, const std::string& contentType,
                        Headers headers = {});
  // POSTs a closed multipart body with its content type.
  Result<Response> PostMultipart(const std::string& url, const multipart::Writer& form, Headers headers = {});
  // A body sent in pieces as it is read: fills up to `n` bytes of `buf`, gives how many, 0 at
  // its end, or -1 when it cannot go on (the call then fails).
  using BodySource = std::function<std::ptrdiff_t(char* buf, std::size_t n)>;
  // POSTs `size` bytes taken from `source` (never all in memory at once).
  Result<Response> PostStream(const std::string& url, const std::string& contentType, std::uint64_t size,
                              BodySource source, Headers headers = {});
  // A GET that may wait up to `timeout` for its answer (a long-poll), or until `cancel` is done.
  Result<Response> LongPollGet(const std::string& url, std::chrono::milliseconds timeout,
                               const logproxy::CancelContext& cancel = {}, const Headers& headers = {});
  // A GET that tells in `answerBegan` whether the answer's head (status line and headers) had
  // arrived: a failure after it happened while the body was read.
  Result<Response> GetTracked(const std::string& url, const logproxy::CancelContext& cancel,
                              bool& answerBegan);

 private:
  Result<Response> Run(const std::string& method, const std::string& url, const std::string& body,
                       const Headers& headers, const logproxy::CancelContext& cancel,
                       std::chrono::milliseconds timeout, const BodySource* source, std::uint64_t sourceSize,
                       bool* answerBegan = nullptr);

  Options opt_;
};

// "https" when the program has client TLS settings, else "http".
std::string Scheme();

}  // namespace ormel::httpclient
