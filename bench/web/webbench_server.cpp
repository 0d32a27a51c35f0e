// The web container answering a short text on GET /hello, for the benchmark against nginx.
//   webbench_server PORT THREADS [accesslog]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormel/webbeans/Container.h"

// No overview here, as this file's first line of code is unnumbered; the rest follows.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webbench_server PORT THREADS [accesslog]\n");
    return 2;
  }
  auto c = std::make_shared<ormel::webbeans::Container>();
  c->SetIP("127.0.0.1");
  c->SetPort({std::atoi(argv[1])});
  // The second argument sets the worker threads; the access log is on only when the third argument
  // is exactly "accesslog".
  ormel::webapp::ServerOptions o;
  o.threads = static_cast<unsigned>(std::atoi(argv[2]));
  o.accessLog = argc > 3 && std::string(argv[3]) == "accesslog";
  c->SetOptions(o);
  c->GET("/hello", [](ormel::webapp::WebContext& ctx) { ctx.String(200, "hello"); });
  if (auto st = c->Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  // The main thread blocks SIGINT and SIGTERM and waits in sigwait for either, so an interrupt
  // leads to a Stop given up to two seconds before exiting with 0.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  c->Stop(ormel::logproxy::CancelContext::WithTimeout(std::chrono::seconds(2)));
  return 0;
}
