/*
 * Makes one HTTP call per Client method through a libcurl easy handle that Run builds, runs and
 * frees. Every public call ends in Run, which fills a Transfer on its stack and hands it to four
 * callbacks. OnHeader collects the final answer's headers, OnBody appends the body within the size
 * bound, OnRead pulls a streamed request body and OnProgress polls the cancel context. After
 * curl_easy_perform returns, Run reads the flags the callbacks left in Transfer and picks the
 * error in a set order before it reads the status code.
 */
#include "ormel/httpclient/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ormel/ssl/sslauth/CurlTls.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace ormel::httpclient {

namespace {

// curl_global_init runs at most once per process, even when several threads make their first call
// at the same time, since std::call_once serializes them.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lowers letters byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// State shared by the callbacks of one call; it lives on Run's stack and curl only gets its
// address, so it must outlive curl_easy_perform.
struct Transfer {
  Response resp;
  const Client::BodySource* source = nullptr;
  bool sourceFailed = false;
  std::size_t limit = 0;
  bool cutLarger = false;
  bool tooLarge = false;
  const logproxy::CancelContext* cancel = nullptr;
  bool cancelled = false;
  bool headDone = false;  // the answer's head (of a final status) has arrived
  bool interim = false;   // the head being read is of a 1xx answer
};

// Returning less than len makes curl stop with a write error. Example with limit 4096 and cutting
// on: an empty body and a 16384-byte chunk keep the first 4096 bytes, set cut and return 0, and
// Run then ignores curl's error because cut is set. A chunk that brings the body to exactly the
// limit is kept whole.
std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->resp.body.size() + len > t->limit) {
    if (t->cutLarger) {
      t->resp.body.append(p, t->limit - t->resp.body.size());
      t->resp.cut = true;
    } else {
      t->tooLarge = true;
    }
    return 0;  // aborts the transfer
  }
  t->resp.body.append(p, len);
  return len;
}

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  // A status line starts each head, so headers of an earlier head are dropped. For "HTTP/1.1 100
  // Continue" the first space is at 8 and the character after it is '1', so that head is marked
  // interim.
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new answer (after 100 Continue or a redirect)
    t->headDone = false;
    const std::size_t sp = line.find(' ');
    t->interim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    return size * n;
  }
  // The blank line ends a head; only a final (non-1xx) head sets headDone, which GetTracked
  // reports.
  if (line == "\r\n" || line == "\n") {
    if (!t->interim) t->headDone = true;
    return size * n;
  }
  // Lines without a colon are skipped. The value loses leading spaces and tabs and trailing CR, LF
  // and spaces, and the name is stored in lower case so Response::Header can match any case.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->resp.headers.emplace_back(Lower(std::string(line.substr(0, colon))), std::string(v));
  }
  return size * n;
}

std::size_t OnRead(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // A negative count aborts the transfer and marks the failure, so Run reports the source rather
  // than curl's abort error; 0 tells curl the body has ended.
  const std::ptrdiff_t got = (*t->source)(p, size * n);
  if (got < 0) {
    t->sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<std::size_t>(got);
}

// A nonzero return aborts the transfer; cancelled lets Run name the cancel instead of curl's abort
// code.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->cancel && t->cancel->Done()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Linear search in arrival order: the first matching header wins, and a missing name gives an
// empty string.
std::string Response::Header(const std::string& name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

// Depends only on the program-wide client TLS settings, not on any Client's Options::tls.
std::string Scheme() { return sslauth::ClientTlsConfig() ? "https" : "http"; }

Result<Response> Client::Do(const std::string& method, const std::string& url, const std::string& body,
                            const Headers& headers, const logproxy::CancelContext& cancel,
                            std::chrono::milliseconds timeout) {
  return Run(method, url, body, headers, cancel, timeout, nullptr, 0);
}

Result<Response> Client::Run(const std::string& method, const std::string& url, const std::string& body,
                             const Headers& headers, const logproxy::CancelContext& cancel,
                             std::chrono::milliseconds timeout, const BodySource* source,
                             std::uint64_t sourceSize, bool* answerBegan) {
  GlobalInit();
  const std::string what = method + " " + url;
  // curl_easy_cleanup frees the handle on every return path below.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail(what + ": curl_easy_init failed");
  CURL* e = h.get();
  Transfer t;
  t.limit = opt_.maxBodyBytes;
  t.cutLarger = opt_.cutLargerBody;
  t.cancel = &cancel;

  std::shared_ptr<const sslauth::TlsSettings> tls;
  if (url.size() >= 8 && Lower(url.substr(0, 8)) == "https://") {
    tls = opt_.tls ? opt_.tls : sslauth::ClientTlsConfig();
    if (tls) {
      if (auto st = sslauth::ApplyToCurl(e, *tls); !st) return Fail(st.error().Wrap(what));
    } else if (opt_.systemTrust) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!opt_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt_.caFile.c_str());
    } else {
      return Fail(what + ": the program has no client TLS settings");
    }
  }
  // curl writes its detailed message here during perform, so the buffer has to stay alive until
  // perform returns, as it does on this stack.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // program.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connectTimeout.count()));
  // A zero timeout falls back to Options::timeout (60 s by default); LongPollGet passes its own
  // value here.
  auto total = timeout.count() > 0 ? timeout : opt_.timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Progress must be switched on, or OnProgress never runs and cancel has no effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // GET and HEAD use curl's own modes, and HEAD reads no body. Any other method is sent as the
  // given text.
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A streamed body declares sourceSize as its length, so the source must yield exactly that many
  // bytes. Otherwise POSTFIELDS points at body's bytes, so body must stay alive until perform
  // ends. POST, PUT and PATCH with an empty body still send a zero-length body.
  if (source) {
    t.source = source;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sourceSize));
  } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  // A CR or LF in a name or value, or a colon in a name, could add header lines of its own, so the
  // call fails before sending.
  for (const auto& [k, v] : headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return Fail(what + ": invalid header " + k);
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // An empty Expect header drops the one curl may add for bodies, so the body is sent without
  // waiting for 100 Continue.
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(list, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(e);
  // Set whether or not the call failed, so a caller can tell a failure while the body was read
  // from one before the head arrived.
  if (answerBegan) *answerBegan = t.headDone;
  // Each of these aborts also makes rc an error, so the own flags are checked first, in this
  // order: size, cancel, source.
  if (t.tooLarge) return Fail(what + ": answer larger than " + std::to_string(t.limit) + " bytes");
  if (t.cancelled) return Fail(what + ": context canceled");
  if (t.sourceFailed) return Fail(what + ": the body could not be read");
  // With cut set, rc is the write error from OnBody's early stop, so the call still succeeds and
  // gives the status.
  if (rc != CURLE_OK && !t.resp.cut) return Fail(what + ": " + sslauth::CurlFailureText(e, rc, errbuf));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

// headers is taken by value, so Content-Type is appended without changing the caller's list.
Result<Response> Client::Post(const std::string& url, const std::string& body, const std::string& contentType,
                              Headers headers) {
  headers.emplace_back("Content-Type", contentType);
  return Do("POST", url, body, headers);
}

Result<Response> Client::PostMultipart(const std::string& url, const multipart::Writer& form,
                                       Headers headers) {
  headers.emplace_back("Content-Type", form.FormDataContentType());
  return Do("POST", url, form.Body(), headers);
}

Result<Response> Client::PostStream(const std::string& url, const std::string& contentType,
                                    std::uint64_t size, BodySource source, Headers headers) {
  headers.emplace_back("Content-Type", contentType);
  // An empty cancel and a zero timeout mean Options::timeout applies. source lives in this frame
  // for the whole of Run.
  return Run("POST", url, "", headers, {}, std::chrono::milliseconds(0), &source, size);
}

Result<Response> Client::GetTracked(const std::string& url, const logproxy::CancelContext& cancel,
                                    bool& answerBegan) {
  // Run leaves answerBegan untouched when it fails before curl_easy_perform (TLS or header
  // checks), so it is reset here first.
  answerBegan = false;
  return Run("GET", url, "", {}, cancel, std::chrono::milliseconds(0), nullptr, 0, &answerBegan);
}

Result<Response> Client::LongPollGet(const std::string& url, std::chrono::milliseconds timeout,
                                     const logproxy::CancelContext& cancel, const Headers& headers) {
  return Do("GET", url, "", headers, cancel, timeout);
}

}  // namespace ormel::httpclient
