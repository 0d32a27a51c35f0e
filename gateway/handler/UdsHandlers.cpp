#include "gateway/handler/UdsHandlers.h"

#include <signal.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/core/Env.h"
#include "gateway/core/Log.h"
#include "gateway/uds/Codec.h"

namespace gateway::handler {

namespace {

using core::Logger;
using WeakConn = std::weak_ptr<uds::Connection>;

// The reading thread of the connections that send "responsereq" (the first reads the others).
constexpr std::size_t kAnswerReader = 1;

// The largest frame buffer a thread keeps between frames (configuration frames can be larger).
constexpr std::size_t kScratchKept = 64 * 1024;

core::WaitOwner OwnerOf(const ConnPtr& conn) {
  WeakConn weak = conn;
  return core::WaitOwner{conn->Id(),
                         [weak] {
                           auto c = weak.lock();
                           return c && c->IsOpen();
                         },
                         conn->ProcessToken()};
}

std::string Frame(std::initializer_list<uds::Arg> args) {
  uds::Writer w;
  (void)w.WriteArgs(args);
  return w.Take();
}

// Writes one frame to the connection. The frame is built in a buffer this thread keeps, so a
// frame the socket takes at once costs no allocation; a frame sent from within another's
// completion (the buffer is in use then) gets its own.
void SendFrame(const ConnPtr& conn, std::initializer_list<uds::Arg> args, uds::Connection::WriteDone done) {
  thread_local uds::Writer scratch;
  thread_local bool inUse = false;
  if (inUse) {
    conn->Send(Frame(args), std::move(done));
    return;
  }
  struct Release {
    ~Release() {
      scratch.Reset();
      if (scratch.Capacity() > kScratchKept) scratch.Shrink();
      inUse = false;
    }
  } release;
  inUse = true;
  (void)scratch.WriteArgs(args);
  conn->SendCopy(scratch.Bytes(), std::move(done));
}

// The first three "||"-separated pieces of a worker key (name, version, process id); false
// when it has fewer.
bool SplitWorkerKey(std::string_view s, std::string_view (&out)[3]) {
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = s.find("||", start);
    if (at == std::string_view::npos) {
      if (i < 2) return false;
      out[i] = s.substr(start);
      return true;
    }
    out[i] = s.substr(start, at - start);
    start = at + 2;
  }
  return true;
}

bool TextAt(const uds::List& el, std::size_t i) { return i < el.size() && el[i].IsText(); }

void LogTooMany(std::string_view cmd, const ConnPtr& conn) {
  Logger()->Error(std::string(cmd) + ": too many waiting commands on connection " +
                  std::to_string(conn->Id()) + ", no reply");
}

// ---- "pullappcfg" ------------------------------------------------------------------------
class AppCfgEventHandler final : public UdsMsgHandler {
 public:
  explicit AppCfgEventHandler(GatewayPtr gw) : gw_(std::move(gw)) {}
  std::string GetMsgCmd() const override { return std::string(kPullAppCfg); }
  void Handler(uds::List&, const ConnPtr& conn) override {
    const std::string json = viviriridi::api::ToJSON(gw_->GetAppConfigData());
    conn->Send(Frame({kAppCfg, json}), [](const uds::ErrorCode& ec) {
      if (ec) Logger()->Error("pullappcfg: write appcfg fail:", ec.message());
    });
  }

 private:
  GatewayPtr gw_;
};

// ---- "pullappcfgchg" ---------------------------------------------------------------------
class AppCfgChgEventHandler final : public UdsMsgHandler {
 public:
  explicit AppCfgChgEventHandler(GatewayPtr gw) : gw_(std::move(gw)) {}
  std::string GetMsgCmd() const override { return std::string(kPullAppCfgChg); }
  void Handler(uds::List&, const ConnPtr& conn) override {
    WeakConn weak = conn;
    std::weak_ptr<core::Gateway> wgw = gw_;
    auto st = gw_->GetAppConfigChangeData(
        OwnerOf(conn), [weak, wgw](std::shared_ptr<const core::AppConfigData> cfg) {
          auto gw = wgw.lock();
          if (!gw) return;
          auto c = weak.lock();
          if (!c || !c->IsOpen()) {
            gw->ReturnAppConfigChange(cfg);
            return;
          }
          c->Send(Frame({kAppCfg, viviriridi::api::ToJSON(*cfg)}), [wgw, cfg](const uds::ErrorCode& ec) {
            if (!ec) return;
            Logger()->Error("pullappcfgchg: write appcfg fail:", ec.message());
            if (auto g = wgw.lock()) g->ReturnAppConfigChange(cfg);
          });
        });
    if (st == core::WaitStatus::TooManyWaits) LogTooMany(kPullAppCfgChg, conn);
  }

 private:
  GatewayPtr gw_;
};

// ---- "pullmodloadreq" --------------------------------------------------------------------
class ModuleListRequestHandler final : public UdsMsgHandler {
 public:
  explicit ModuleListRequestHandler(GatewayPtr gw) : gw_(std::move(gw)) {}
  std::string GetMsgCmd() const override { return std::string(kPullModLoadReq); }
  void Handler(uds::List&, const ConnPtr& conn) override {
    Logger()->Info("WaitWakeupReqConsumerHandler begin");
    WeakConn weak = conn;
    std::weak_ptr<core::Gateway> wgw = gw_;
    auto st = gw_->GetConsumerReq(OwnerOf(conn), [weak, wgw](core::ModuleKeyPair key, std::int64_t count) {
      auto gw = wgw.lock();
      if (!gw) return;
      Logger()->Info("returnReqConsumerRequest begin");
      auto c = weak.lock();
      if (!c || !c->IsOpen()) {
        Logger()->Warn("returnReqConsumerRequest fail", "connection closed");
        gw->UpdateReqConsumerReqs(key, count);
        Logger()->Info("WaitWakeupReqConsumerHandler end");
        return;
      }
      SendFrame(c, {kPullModLoadRsp, key.Text()}, [wgw, key, count](const uds::ErrorCode& ec) {
        if (ec) {
          Logger()->Warn("returnReqConsumerRequest fail", ec.message());
          if (auto g = wgw.lock()) g->UpdateReqConsumerReqs(key, count);
        }
        Logger()->Info("WaitWakeupReqConsumerHandler end");
      });
    });
    if (st == core::WaitStatus::TooManyWaits) LogTooMany(kPullModLoadReq, conn);
  }

 private:
  GatewayPtr gw_;
};

// ---- "pullreq" ---------------------------------------------------------------------------
void SendMessage(const std::weak_ptr<core::Gateway>& wgw, const ConnPtr& conn,
                 const std::shared_ptr<core::AppModuleReq>& req, const core::ModuleKeyPair& key,
                 const std::string& processId) {
  Logger()->Info("begin returnPullRequest.");
  SendFrame(conn, {kMessage, key.Text(), req->SerialNo.Value(), req->Dump},
            [wgw, req, processId](const uds::ErrorCode& ec) {
              if (ec) {
                Logger()->Error("returnPullRequest error:", ec.message());
                Logger()->Warn("returnPullRequest fail, try again");
                if (auto g = wgw.lock()) HandleMessageWriteFailure(*g, req, processId, ec);
              } else if (auto g = wgw.lock()) {
                g->MessageWritten(req);
              }
              Logger()->Info("end returnPullRequest.");
            });
}

class IRRequestHandler final : public UdsMsgHandler {
 public:
  explicit IRRequestHandler(GatewayPtr gw) : gw_(std::move(gw)) {}
  std::string GetMsgCmd() const override { return std::string(kPullReq); }
  void Handler(uds::List& el, const ConnPtr& conn) override {
    if (!TextAt(el, 1)) {
      Logger()->Error("handleEvent, invalid cmd.", "pullreq without a worker key");
      return;
    }
    std::string_view parts[3];
    if (!SplitWorkerKey(el[1].AsText(), parts)) {
      Logger()->Error("pullreq: worker key " + uds::QuoteText(el[1].AsText(), 100) +
                      " is not name||version||process id; no reply");
      return;
    }
    Logger()->Info("pull a message:", parts[0], parts[1], parts[2]);
    core::ModuleKeyPair key{std::string(parts[0]), std::string(parts[1])};
    std::string processId(parts[2]);
    WeakConn weak = conn;
    std::weak_ptr<core::Gateway> wgw = gw_;
    auto st = gw_->PullRequest(OwnerOf(conn), key,
                               [weak, wgw, key, processId](std::shared_ptr<core::AppModuleReq> req) {
                                 auto gw = wgw.lock();
                                 if (!gw) return;
                                 Logger()->InfoF("Start to process request, serialNo: %d, subProcess id: %s",
                                                 req->SerialNo.Value(), processId);
                                 auto c = weak.lock();
                                 if (!c || !c->IsOpen()) {
                                   Logger()->Warn("returnPullRequest fail, try again");
                                   gw->ReturnRequest(req);
                                   return;
                                 }
                                 SendMessage(wgw, c, req, key, processId);
                               });
    if (st == core::WaitStatus::ModuleDown) Logger()->Info("module down");
    if (st == core::WaitStatus::TooManyWaits) LogTooMany(kPullReq, conn);
  }

 private:
  GatewayPtr gw_;
};

// ---- "responsereq" -----------------------------------------------------------------------
class IRResponseHandler final : public UdsMsgHandler {
 public:
  explicit IRResponseHandler(GatewayPtr gw) : gw_(std::move(gw)) {}
  std::string GetMsgCmd() const override { return std::string(kResponseReq); }
  void Handler(uds::List& el, const ConnPtr& conn) override {
    // A connection that answers is read by a reading thread of its own from now on: answers
    // are taken (and written to their HTTP connections) beside the pulls, not between them.
    conn->MoveToReader(kAnswerReader);
    if (el.size() < 5 || !TextAt(el, 2) || !TextAt(el, 3) || !TextAt(el, 4) ||
        (el.size() > 5 && !TextAt(el, 5))) {
      Logger()->Error(
          "handleEvent, invalid cmd.",
          "responsereq needs the worker key, serial number, status, body and an optional header list");
      return;
    }
    core::RetRspResult result;
    const ModuleStatus status = ParseModuleStatus(el[3].AsText());
    result.ErrCode = status.status;
    if (status.kind == ModuleStatus::Kind::NotHttp) {
      result.RetData = "invalid module status";
    } else {
      result.RetData = std::move(el[4].AsText());  // the frame is not needed after this
      if (el.size() > 5) result.Header = ParseHeaderList(el[5].AsText());
    }
    gw_->DeliverResponse(el[2].AsText(), std::move(result));
  }

 private:
  GatewayPtr gw_;
};

// One value a connection sent: a command to dispatch.
void HandleValue(const UdsEventDispatcher& dispatcher, const ConnPtr& conn, uds::Value& v) {
  if (!v.IsList() || (!v.AsList().empty() && !v.AsList()[0].IsText())) {
    Logger()->Error("handleEvent, invalid cmd.");
    return;
  }
  uds::List& el = v.AsList();
  if (el.empty()) {
    Logger()->Info("handleEvent, cmd is empty.");
    return;
  }
  Logger()->InfoF("begin dispatch requestGenCmd: %s", el[0].AsText());
  dispatcher.dispatch(el[0].AsText(), el, conn);
}

}  // namespace

// ---- dispatcher --------------------------------------------------------------------------

UdsEventDispatcher::UdsEventDispatcher(GatewayPtr gateway) : gateway_(std::move(gateway)) {}

void UdsEventDispatcher::Register(std::shared_ptr<UdsMsgHandler> handler) {
  handlers_[handler->GetMsgCmd()] = std::move(handler);
}

bool UdsEventDispatcher::dispatch(const std::string& cmd, uds::List& elements, const ConnPtr& conn) const {
  auto it = handlers_.find(cmd);
  if (it == handlers_.end()) {
    Logger()->Error("dispatchMessage, unsupported eventId: " + uds::LogText(cmd));
    return false;
  }
  it->second->Handler(elements, conn);
  return true;
}

std::shared_ptr<UdsEventDispatcher> NewUdsEventDispatcher(GatewayPtr gateway) {
  auto d = std::make_shared<UdsEventDispatcher>(gateway);
  d->Register(std::make_shared<AppCfgEventHandler>(gateway));
  d->Register(std::make_shared<AppCfgChgEventHandler>(gateway));
  d->Register(std::make_shared<ModuleListRequestHandler>(gateway));
  d->Register(std::make_shared<IRRequestHandler>(gateway));
  d->Register(std::make_shared<IRResponseHandler>(gateway));
  return d;
}

uds::ConnectionHandlers MakeConnectionHandlers(std::shared_ptr<UdsEventDispatcher> dispatcher) {
  uds::ConnectionHandlers h;
  std::weak_ptr<core::Gateway> wgw = dispatcher->Gateway();
  h.onOpen = [wgw](const ConnPtr& conn) {
    conn->OnClose([wgw, id = conn->Id()] {
      if (auto g = wgw.lock()) g->CancelWaits(id);
    });
  };
  h.onValue = [dispatcher](const ConnPtr& conn, uds::Value v) { HandleValue(*dispatcher, conn, v); };
  h.onEnd = [](const ConnPtr&, const ormel::Error& why) {
    Logger()->Error("handleEvent, uds is wrong.", why);
  };
  return h;
}

// ---- helpers -----------------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> ParseHeaderList(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  while (!text.empty()) {
    const std::size_t bar = text.find('|');
    const std::string_view entry = text.substr(0, bar);
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    const auto pct = entry.find('%');
    if (pct == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, pct);
    std::string_view value = entry.substr(pct + 1);
    if (auto second = value.find('%'); second != std::string_view::npos) value = value.substr(0, second);
    if (!core::IsToken(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      Logger()->Warn("drop module header " + uds::QuoteText(name, 100) + ": not a valid header");
      continue;
    }
    auto& values = out[std::string(name)];
    values.clear();
    values.emplace_back(value);
  }
  return out;
}

ModuleStatus ParseModuleStatus(std::string_view text) {
  std::string_view d = text;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  bool ok = !d.empty() && d.size() <= 18;
  long long v = 0;
  for (char c : d) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  if (!ok) {
    Logger()->Error("ParseInt fail, " + uds::LogText(text));
    return {500, ModuleStatus::Kind::NotANumber};
  }
  if (neg) v = -v;
  if (v < 100 || v > 599) {
    Logger()->Warn("module status " + std::to_string(v) + " is not an HTTP status: answered 502");
    return {502, ModuleStatus::Kind::NotHttp};
  }
  return {static_cast<int>(v), ModuleStatus::Kind::Ok};
}

bool ConnectionGone(const uds::ErrorCode& ec) {
  namespace e = boost::asio::error;
  return ec == e::not_connected || ec == e::broken_pipe || ec == e::connection_reset ||
         ec == e::operation_aborted || ec == e::bad_descriptor || ec == e::eof || ec == e::shut_down ||
         ec == e::connection_aborted ||
         ec == e::no_buffer_space;  // ended by us: the peer did not read its answers
}

void HandleMessageWriteFailure(core::Gateway& gw, const std::shared_ptr<core::AppModuleReq>& req,
                               std::string_view processId, const uds::ErrorCode& ec) {
  if (ConnectionGone(ec)) {
    gw.ReturnRequest(req);
    return;
  }
  long long pid = 0;
  bool numeric = !processId.empty() && processId.size() <= 18;
  for (char c : processId) {
    if (!numeric || c < '0' || c > '9') {
      numeric = false;
      break;
    }
    pid = pid * 10 + (c - '0');
  }
  if (!numeric || pid <= 0 || pid > INT32_MAX) {
    gw.DeliverResponse(req->SerialNo, core::RetRspResult{500, "returnPullRequest, reqFlag err", {}});
    return;
  }
  const int rc = ::kill(static_cast<pid_t>(pid), 0);
  const int err = errno;
  std::fprintf(stderr, "signal 0 to process %lld: %s\n", pid, rc == 0 ? "ok" : std::strerror(err));
  if (rc == 0) {
    Logger()->Warn("Process " + std::to_string(pid) + " is alive!");
    gw.DeliverResponse(req->SerialNo, core::RetRspResult{500, "request handler is wrong.", {}});
  } else {
    Logger()->Warn("Process " + std::to_string(pid) + " is dead!");
    gw.ReturnRequest(req);
  }
}

std::string UdsGatewayPath(std::string_view property) {
  const char* app = std::getenv("APP_NAME");
  if (app == nullptr || *app == '\0') return std::string(property);
  return std::string(property) + "-" + core::GetLowerAppName("");
}

}  // namespace gateway::handler
