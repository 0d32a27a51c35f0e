/*
 * Implements SchedulerHttp over the framework's HTTP client. Each Get builds a fresh client with
 * the caller's bound and ties the stop token to a cancel context. A client error is turned into
 * one of three failures: cancelled, timed out (while connecting or while waiting for the answer),
 * or the client's own error.
 */
#include "gateway/gateway/SchedulerHttp.h"

#include <algorithm>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/logproxy/CancelContext.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace gateway::app {

namespace {

// How long connecting may take at most (within the call's own bound).
constexpr std::chrono::milliseconds kConnectTimeout{10000};

class FrameworkSchedulerHttp final : public SchedulerHttp {
 public:
  ormel::Result<HttpAnswer> Get(const std::string& url, std::string_view what,
                                std::chrono::milliseconds timeout, std::stop_token stop) override {
    if (stop.stop_requested()) return ormel::Fail("request cancelled");
    // Zero would mean "no bound" to the client: never wait without one.
    timeout = std::max(timeout, std::chrono::milliseconds(1));
    auto cancel = ormel::logproxy::CancelContext::WithCancel();
    // The callback cancels the call in flight as soon as stop is requested. It is unregistered
    // when Get returns.
    std::stop_callback onStop(stop, [cancel] { cancel.Cancel(); });
    ormel::httpclient::Options o;
    o.timeout = timeout;
    // Connecting may take at most 10 s, and less when the whole call's bound is smaller: a 700 ms
    // call must connect within 700 ms.
    o.connectTimeout = std::min(timeout, kConnectTimeout);
    o.maxBodyBytes = kMaxSchedulerBody;
    ormel::httpclient::Client client(o);
    const auto started = std::chrono::steady_clock::now();
    auto r = client.Do("GET", url, "", {}, cancel);
    if (!r) {
      // Checked first, so a call ended by stop reports "request cancelled" whatever text the
      // client's error carries.
      if (stop.stop_requested()) return ormel::Fail("request cancelled");
      // The time-out is recognised by the client's error text.
      if (r.error().Text().find("Timeout was reached") != std::string::npos) {
        const auto took = std::chrono::steady_clock::now() - started;
        // The time-out is blamed on connecting only when it came before the whole bound passed and
        // the connect bound was the smaller one. With a 30000 ms call that times out after about
        // 10000 ms, took < 30000 and 10000 < 30000, so the connect message is given.
        if (took < timeout && o.connectTimeout < timeout) {
          return ormel::Fail(std::string(what) + " timed out: could not connect to the scheduler at " + url +
                             " within " + std::to_string(o.connectTimeout.count()) + " ms");
        }
        return ormel::Fail(std::string(what) + " timed out: the scheduler at " + url +
                           " gave no answer within " + std::to_string(timeout.count()) + " ms");
      }
      return ormel::Fail(r.error());
    }
    return HttpAnswer{static_cast<int>(r->status), std::move(r->body)};
  }
};

}  // namespace

std::shared_ptr<SchedulerHttp> NewCurlSchedulerHttp() { return std::make_shared<FrameworkSchedulerHttp>(); }

bool SchedulerUsesTls() { return ormel::sslauth::ClientTlsConfig() != nullptr; }

}  // namespace gateway::app
