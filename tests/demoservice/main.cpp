// A small service program built like the platform's service programs: system configuration,
// components, web routes, run until SIGINT or SIGTERM. Used by the end-to-end tests.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ormel/boot/Boot.h"
#include "ormel/httpclient/HttpClient.h"
#include "ormel/ulog/Logger.h"
#include "ormel/webstarter/WebStarter.h"
#include "viviriridi/api/SysConf.h"

namespace {

using namespace ormel;

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

class DemoController : public webstarter::WebBeanInitialization {
 public:
  void InitWebBean(webapp::WebContainer& c) override {
    c.GET("/", [](webapp::WebContext& ctx) { ctx.String(200, "demo service"); });
    c.GET("/hello/:name",
          [](webapp::WebContext& ctx) { ctx.String(200, "hello {}", ctx.PathParam("name")); });
    // Calls this program through its internal routing address, with the client TLS settings
    // when the program serves https.
    c.GET("/selfcall", [](webapp::WebContext& ctx) {
      auto a = ctx.Suspend();
      std::thread([a] {
        httpclient::Client cl;
        std::string url = httpclient::Scheme() + "://" + viviriridi::api::IRIp + ":" +
                          std::to_string(viviriridi::api::IRPort) + "/hello/self";
        auto r = cl.Get(url);
        if (r)
          a->Complete(static_cast<int>(r->status), r->body);
        else
          a->Complete(502, r.error().Text());
      }).detach();
    });
    // Waits until the client goes away or the server stops.
    c.GET("/wait", [](webapp::WebContext& ctx) {
      ctx.Suspend()->OnClientGone([] { Say("waiting request released"); });
      Say("request waiting");
    });
  }
};

class DemoLifecycle : public boot::LifecycleListener {
 public:
  Status OnStartApplication(boot::ApplicationContext&) override {
    Say("demo started");
    return Ok();
  }
  void OnStopApplication(boot::ApplicationContext&) override { Say("OnStopApplication demo"); }
};

}  // namespace

int main() {
  // A log file as the service programs keep one, when the test names a log configuration.
  ormel::ulog::Logger log;
  if (const char* cfg = std::getenv("DEMO_LOG_CONFIG"); cfg != nullptr && *cfg != '\0') {
    ormel::ulog::Init(cfg);
    log = ormel::ulog::GetLogger("demo");
  }
  if (auto st = viviriridi::api::InitWebServerCfg(log); !st) {
    Say(st.error().Text());
    return 1;
  }
  boot::RegisterBean(std::make_shared<DemoController>()).Export<webstarter::WebBeanInitialization>();
  boot::RegisterBean(std::make_shared<DemoLifecycle>());
  boot::SetProperty(boot::kStrictProperty, false);
  if (auto st = boot::RunApplication({viviriridi::api::GetExecutePath() + "/../configs"}); !st) {
    Say(st.error().Text());
    return 1;
  }
  Say("demo ended");
  return 0;
}
