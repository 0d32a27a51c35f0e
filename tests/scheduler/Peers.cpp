/*
 * Runs the scheduler's peers as HTTP servers inside the test process. Peer holds the web container
 * and a mutex-guarded request count; each handler calls Counted, and WaitRequests waits on that
 * count through a condition variable. FakeDeployAgent answers from a shared State with a scripted
 * status and body, or suspends requests while holding and completes them on Release.
 * SchemaReceiver records multipart uploads, and IrForwarder proxies each request by its longest
 * matching path prefix. Each constructor registers its handlers on c_ before calling Start, which
 * binds port 0 and then reads back the real port.
 */
#include "tests/scheduler/Peers.h"

#include <sys/wait.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/logproxy/CancelContext.h"
#include "ormel/webbeans/Container.h"
#include "ormel/webbeans/Server.h"

namespace schedtest {

using ormel::webapp::WebContext;

namespace {
// The command runs in a subshell with all output discarded; a nonzero exit or death by signal
// throws.
void Run(const std::string& cmd) {
  std::string full = "(" + cmd + ") >/dev/null 2>&1";
  const int st = std::system(full.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

TestCa TestCa::Make(const std::string& dir) {
  TestCa ca{dir, dir + "/ca.cer", dir + "/server.cer", dir + "/server.key"};
  const std::string cd = "cd " + dir + " && ";
  Run(cd +
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.cer -days 2 -subj /CN=sched-test-ca");
  Run(cd + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1");
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
  Run(cd +
      "openssl x509 -req -in server.csr -CA ca.cer -CAkey ca.key -set_serial 9 -days 2 -extfile ext.cnf -out "
      "server.cer");
  return ca;
}

Peer::~Peer() {
  if (c_) c_->Stop(ormel::logproxy::CancelContext::WithTimeout(std::chrono::seconds(2)));
}

void Peer::Start(const std::shared_ptr<boost::asio::ssl::context>& tls) {
  c_->SetIP("127.0.0.1");
  // Port 0 lets the system choose a free port; after Start succeeds, BoundPorts gives the real
  // one, which Port() returns.
  c_->SetPort({0});
  ormel::webapp::ServerOptions o;
  o.accessLog = false;
  c_->SetOptions(o);
  if (tls) {
    c_->SetEnableSSL(true);
    c_->SetTlsContext(tls);
  }
  if (auto st = c_->Start(); !st) throw std::runtime_error("peer start: " + st.error().Text());
  port_ = c_->BoundPorts().at(0);
}

void Peer::Counted() {
  std::lock_guard lk(mu_);
  ++requests_;
  cv_.notify_all();
}

std::size_t Peer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool Peer::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Returns false only if the count is still below n at the timeout. The count includes every
  // request since construction, so after one request WaitRequests(2) waits for just one more.
  return cv_.wait_for(lk, timeout, [&] { return requests_ >= n; });
}

// ---- deployment agent

struct FakeDeployAgent::State {
  std::mutex mu;
  int status = 200;
  std::string body;
  bool hold = false;
  std::vector<std::shared_ptr<ormel::webapp::PendingAnswer>> held;
  std::vector<std::string> targets;
};

FakeDeployAgent::FakeDeployAgent(const TestCa& ca) : s_(std::make_shared<State>()) {
  c_ = ormel::webbeans::NewContainer();
  c_->GET("/rest/plat/deploy-agent/v1/pub-files", [this, s = s_](WebContext& ctx) {
    {
      std::lock_guard lk(s->mu);
      s->targets.emplace_back(ctx.Request().target());
      if (s->hold) {
        // Held requests are counted too (Counted runs below), so WaitRequests can see a request
        // that is still unanswered.
        s->held.push_back(ctx.Suspend());
      } else {
        ctx.Blob(s->status, "application/json", s->body);
      }
    }
    Counted();
  });
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(ca.certFile);
  tls->use_private_key_file(ca.keyFile, boost::asio::ssl::context::pem);
  Start(tls);
}

// The derived destructor body runs before ~Peer stops the container, so held requests get answers
// first.
FakeDeployAgent::~FakeDeployAgent() { Release(); }

void FakeDeployAgent::SetAnswer(int status, std::string body) {
  std::lock_guard lk(s_->mu);
  s_->status = status;
  s_->body = std::move(body);
}

std::string FakeDeployAgent::Record(const std::string& basePath,
                                    const std::map<std::string, std::string>& files) {
  // The "files" keys come out in map order, with port always 1; for example, Record("/p",
  // {{"a","1"}}) gives {"port":1,"basePath":"/p","files":{"a":"1"}}.
  std::string j = R"({"port":1,"basePath":")" + basePath + R"(","files":{)";
  bool first = true;
  for (const auto& [k, v] : files) {
    j += (first ? "\"" : ",\"") + k + "\":\"" + v + "\"";
    first = false;
  }
  return j + "}}";
}

void FakeDeployAgent::Hold() {
  std::lock_guard lk(s_->mu);
  s_->hold = true;
}

void FakeDeployAgent::Release() {
  // The answer is taken when Release runs, so a SetAnswer made while holding decides what the held
  // requests receive. They are completed after the mutex is released, and clearing hold makes
  // later requests answered at once.
  std::vector<std::shared_ptr<ormel::webapp::PendingAnswer>> held;
  int status;
  std::string body;
  {
    std::lock_guard lk(s_->mu);
    s_->hold = false;
    held.swap(s_->held);
    status = s_->status;
    body = s_->body;
  }
  for (auto& a : held)
    a->Complete([status, body](WebContext& c) { c.Blob(status, "application/json", body); });
}

std::vector<std::string> FakeDeployAgent::Targets() {
  std::lock_guard lk(s_->mu);
  return s_->targets;
}

// ---- data service receiver

SchemaReceiver::SchemaReceiver() {
  c_ = ormel::webbeans::NewContainer();
  c_->POST("/dapo/pubschema", [this](WebContext& ctx) {
    std::vector<Upload> got;
    auto form = ctx.MultipartForm();
    if (form) {
      // Each file part of each field becomes one Upload; an unreadable part is stored with empty
      // content, and a request without a form records nothing but is still answered.
      for (const auto& [field, files] : (*form)->File)
        for (const auto& f : files)
          got.push_back(
              Upload{std::string(ctx.Request().target()), field, f.Filename, f.ReadAll().value_or("")});
    }
    int status;
    std::string body;
    {
      std::lock_guard lk(mu_);
      // Uploads are stored before the answer, so Uploads() already includes them once the sender
      // has its reply.
      for (auto& u : got) uploads_.push_back(std::move(u));
      status = status_;
      body = body_;
    }
    ctx.String(status, !body.empty() ? body : status == 200 ? "publish success" : "publish failed");
    Counted();
  });
  Start();
}

void SchemaReceiver::SetStatus(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<Upload> SchemaReceiver::Uploads() {
  std::lock_guard lk(mu_);
  return uploads_;
}

// ---- internal routing forwarder

IrForwarder::IrForwarder() {
  c_ = ormel::webbeans::NewContainer();
  auto forward = ormel::webbeans::Blocking([this](WebContext& ctx) {
    const auto& req = ctx.Request();
    const std::string target(req.target());
    int port = 0;
    std::size_t best = 0;
    {
      std::lock_guard lk(mu_);
      // Example: with "/rest/" → 8000 and "/rest/scheduler/" → 9000, the target
      // "/rest/scheduler/v1/x" matches both, and the longer prefix sets port 9000.
      for (const auto& [prefix, p] : routes_)
        if (target.rfind(prefix, 0) == 0 && prefix.size() >= best) best = prefix.size(), port = p;
    }
    Counted();
    // No match leaves port 0; a route set to port 0 is treated the same way.
    if (port == 0) {
      ctx.String(502, "no route for " + target);
      return;
    }
    ormel::httpclient::Headers headers;
    for (const auto& f : req) {
      const std::string name(f.name_string());
      // These headers describe the incoming connection and body framing; all others pass through
      // unchanged.
      if (name == "Host" || name == "Content-Length" || name == "Connection" || name == "Transfer-Encoding")
        continue;
      headers.emplace_back(name, std::string(f.value()));
    }
    ormel::httpclient::Options o;
    // The long timeout lets upgrade long-polls, which the scheduler holds open, pass through.
    o.timeout = std::chrono::seconds(120);
    ormel::httpclient::Client client(o);
    auto res = client.Do(std::string(req.method_string()),
                         "http://127.0.0.1:" + std::to_string(port) + target, req.body(), headers);
    // An unreachable route, such as a port with no listener, becomes 502 with the client's error
    // text.
    if (!res) {
      ctx.String(502, res.error().Text());
      return;
    }
    const std::string type = res->Header("content-type");
    // Only status, content type (text/plain if absent) and body are passed back.
    ctx.Blob(static_cast<int>(res->status), type.empty() ? "text/plain" : type, res->body);
  });
  c_->AddNormalMethod("/", forward);
  // "/" alone does not cover deeper paths, so both patterns send every path to forward.
  c_->AddNormalMethod("/*path", forward);
  Start();
}

void IrForwarder::Route(const std::string& prefix, int port) {
  std::lock_guard lk(mu_);
  // Setting an existing prefix again replaces its port, which lets a test redirect a route while
  // servers keep running.
  routes_[prefix] = port;
}

}  // namespace schedtest
