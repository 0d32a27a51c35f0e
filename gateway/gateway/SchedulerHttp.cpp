#include "gateway/gateway/SchedulerHttp.h"

#include <curl/curl.h>

#include <mutex>

#include "ormel/ssl/sslauth/CurlTls.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace gateway::app {

namespace {

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::stop_token stop;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxSchedulerBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlSchedulerHttp final : public SchedulerHttp {
 public:
  ormel::Result<HttpAnswer> Get(const std::string& url, std::stop_token stop) override {
    GlobalInit();
    if (stop.stop_requested()) return ormel::Fail("request cancelled");
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return ormel::Fail("curl_easy_init failed");
    // Keep the settings alive for the whole transfer.
    std::shared_ptr<const ormel::sslauth::TlsSettings> tls = ormel::sslauth::ClientTlsConfig();
    if (tls) {
      if (auto st = ormel::sslauth::ApplyToCurl(h.get(), *tls); !st) return ormel::Fail(st.error());
    }
    Transfer t;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return ormel::Fail("request cancelled");
      if (t.tooLarge) return ormel::Fail("read response.Body fail: answer larger than " +
                                         std::to_string(kMaxSchedulerBody) + " bytes");
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return ormel::Fail("Get \"" + url + "\": " + text);
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return HttpAnswer{static_cast<int>(status), std::move(t.body)};
  }
};

}  // namespace

std::shared_ptr<SchedulerHttp> NewCurlSchedulerHttp() { return std::make_shared<CurlSchedulerHttp>(); }

bool SchedulerUsesTls() { return ormel::sslauth::ClientTlsConfig() != nullptr; }

}  // namespace gateway::app
