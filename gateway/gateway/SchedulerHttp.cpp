#include "gateway/gateway/SchedulerHttp.h"

#include "ormel/httpclient/HttpClient.h"
#include "ormel/logproxy/CancelContext.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace gateway::app {

namespace {

class FrameworkSchedulerHttp final : public SchedulerHttp {
 public:
  ormel::Result<HttpAnswer> Get(const std::string& url, std::stop_token stop) override {
    if (stop.stop_requested()) return ormel::Fail("request cancelled");
    auto cancel = ormel::logproxy::CancelContext::WithCancel();
    std::stop_callback onStop(stop, [cancel] { cancel.Cancel(); });
    ormel::httpclient::Options o;
    o.timeout = std::chrono::milliseconds(0);  // none: the long-poll decides how long it waits
    o.maxBodyBytes = kMaxSchedulerBody;
    ormel::httpclient::Client client(o);
    auto r = client.Do("GET", url, "", {}, cancel);
    if (!r) {
      if (stop.stop_requested()) return ormel::Fail("request cancelled");
      return ormel::Fail(r.error());
    }
    return HttpAnswer{static_cast<int>(r->status), std::move(r->body)};
  }
};

}  // namespace

std::shared_ptr<SchedulerHttp> NewCurlSchedulerHttp() { return std::make_shared<FrameworkSchedulerHttp>(); }

bool SchedulerUsesTls() { return ormel::sslauth::ClientTlsConfig() != nullptr; }

}  // namespace gateway::app
