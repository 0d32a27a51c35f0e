#include "gateway/handler/UdsHandlers.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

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
  if (scratch.Capacity() > kScratchKept) {
    // A large frame (a request's body) is handed over as it is, not copied: the thread does
    // not keep its buffer anyway, and a copy would hold the body twice.
    conn->Send(scratch.Take(), std::move(done));
    return;
  }
  conn->SendCopy(scratch.Bytes(), std::move(done));
}

}  // namespace

// ---- what a connection was last written ----------------------------------------------------
//
// A peer that closes its connection while a reply sits unread in it never gets that reply; the
// kernel tells this side so: the end reads as "connection reset" (or a later write fails so).
// The unread bytes are the last ones written, so the last frame written whole is certainly
// among them; frames before it may have been read and stay the peer's. Frames of one connection
// are numbered under a lock of its own as they enter the connection's write queue, which writes
// them in that order, so the last one is known exactly whichever thread completes it.

namespace {
bool IsReset(const uds::ErrorCode& ec) { return ec == boost::asio::error::connection_reset; }
}  // namespace

// What becomes of one frame: what runs when its write completes (Done), what goes back when its
// peer never read it (Unread), and what is done once it stays the peer's (Settled: a later frame
// was written whole, or the connection ended otherwise). One object per frame, shared by the
// ledger and the write's completion.
class FrameFate {
 public:
  virtual ~FrameFate() = default;
  virtual void Done(const uds::ErrorCode&) {}
  virtual void Unread() {}
  virtual void Settled() {}

 protected:
  // Of a failed write: the bytes of the frame the peer's socket had taken (0: none).
  std::size_t taken_ = 0;

 private:
  friend class ConnLedger;
  std::uint64_t seq_ = 0;
  // 0: being handed over; 1: handed over, completion still to come; 2: completed meanwhile.
  std::atomic<int> phase_{0};
  uds::ErrorCode ec_;
};
using FatePtr = std::shared_ptr<FrameFate>;

class ConnLedger : public std::enable_shared_from_this<ConnLedger> {
 public:
  // Numbers the frame and hands it to the connection; the fate's Done runs as the connection's
  // own completion does, never under this ledger's lock.
  void Send(const ConnPtr& conn, std::initializer_list<uds::Arg> args, FatePtr fate);
  // The peer closed the connection with data unread: the last frame written whole goes back.
  void Unread();
  // The connection has ended: the last frame stays the peer's.
  void Ended();

 private:
  // Under sendMutex_: a frame written whole; returns what settles (the frame it replaces, or
  // itself when a later one is recorded already).
  FatePtr RecordLocked(const FatePtr& f);
  void Finish(const FatePtr& f, const uds::ErrorCode& ec, FatePtr settle);

  std::mutex sendMutex_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t lastSeq_ = 0;
  FatePtr last_;
  bool ended_ = false;
};

void ConnLedger::Send(const ConnPtr& conn, std::initializer_list<uds::Arg> args, FatePtr fate) {
  std::unique_lock lk(sendMutex_);
  fate->seq_ = ++nextSeq_;
  SendFrame(conn, args, [self = shared_from_this(), f = fate](const uds::ErrorCode& ec) {
    f->ec_ = ec;
    if (ec) f->taken_ = uds::BytesTakenOfFailedFrame();
    int handing = 0;
    if (f->phase_.compare_exchange_strong(handing, 2)) return;  // the sender finishes it
    FatePtr settle;
    if (!ec) {
      std::lock_guard g(self->sendMutex_);
      settle = self->RecordLocked(f);
    }
    self->Finish(f, ec, std::move(settle));
  });
  int handing = 0;
  if (fate->phase_.compare_exchange_strong(handing, 1)) return;  // completes later
  // Completed while handed over: recorded before another frame can be numbered.
  const uds::ErrorCode ec = fate->ec_;
  FatePtr settle = ec ? nullptr : RecordLocked(fate);
  lk.unlock();
  Finish(fate, ec, std::move(settle));
}

FatePtr ConnLedger::RecordLocked(const FatePtr& f) {
  if (ended_ || f->seq_ < lastSeq_) return f;
  FatePtr replaced = std::move(last_);
  lastSeq_ = f->seq_;
  last_ = f;
  return replaced;
}

void ConnLedger::Finish(const FatePtr& f, const uds::ErrorCode& ec, FatePtr settle) {
  if (settle) settle->Settled();
  f->Done(ec);
  // A write refused with "connection reset": the peer closed with earlier frames unread.
  if (IsReset(ec)) Unread();
}

void ConnLedger::Unread() {
  FatePtr back;
  {
    std::lock_guard lk(sendMutex_);
    back = std::move(last_);
  }
  if (back) back->Unread();
}

void ConnLedger::Ended() {
  FatePtr settle;
  {
    std::lock_guard lk(sendMutex_);
    ended_ = true;
    settle = std::move(last_);
  }
  if (settle) settle->Settled();
}

namespace {

// The connection's ledger, kept with it from its start; one of its own for a connection the
// handlers did not open (nothing it writes is recorded for long).
std::shared_ptr<ConnLedger> LedgerOf(const ConnPtr& conn) {
  if (auto ledger = std::static_pointer_cast<ConnLedger>(conn->Attachment())) return ledger;
  return std::make_shared<ConnLedger>();
}

// A frame's fate from functions (the configuration and wake-up replies, written now and then).
class FunctionFate final : public FrameFate {
 public:
  FunctionFate(std::function<void(const uds::ErrorCode&)> done, std::function<void()> unread = {})
      : done_(std::move(done)), unread_(std::move(unread)) {}
  void Done(const uds::ErrorCode& ec) override {
    if (done_) done_(ec);
  }
  void Unread() override {
    if (unread_) unread_();
  }

 private:
  std::function<void(const uds::ErrorCode&)> done_;
  std::function<void()> unread_;
};

}  // namespace

namespace {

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
    LedgerOf(conn)->Send(conn, {kAppCfg, json}, std::make_shared<FunctionFate>([](const uds::ErrorCode& ec) {
                           if (ec) Logger()->Error("pullappcfg: write appcfg fail:", ec.message());
                         }));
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
        OwnerOf(conn), [weak, wgw, ledger = LedgerOf(conn)](std::shared_ptr<const core::AppConfigData> cfg) {
          auto gw = wgw.lock();
          if (!gw) return;
          auto c = weak.lock();
          if (!c || !c->IsOpen()) {
            gw->ReturnAppConfigChange(cfg);
            return;
          }
          auto giveBack = [wgw, cfg] {
            if (auto g = wgw.lock()) g->ReturnAppConfigChange(cfg);
          };
          ledger->Send(c, {kAppCfg, viviriridi::api::ToJSON(*cfg)},
                       std::make_shared<FunctionFate>(
                           [giveBack](const uds::ErrorCode& ec) {
                             if (!ec) return;
                             Logger()->Error("pullappcfgchg: write appcfg fail:", ec.message());
                             giveBack();
                           },
                           [giveBack] {
                             Logger()->Warn(
                                 "pullappcfgchg: the peer closed its connection without reading the "
                                 "configuration change; it goes to the next pullappcfgchg");
                             giveBack();
                           }));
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
    auto st = gw_->GetConsumerReq(
        OwnerOf(conn), [weak, wgw, ledger = LedgerOf(conn)](core::ModuleKeyPair key, std::int64_t count) {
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
          ledger->Send(c, {kPullModLoadRsp, key.Text()},
                       std::make_shared<FunctionFate>(
                           [wgw, key, count](const uds::ErrorCode& ec) {
                             if (ec) {
                               Logger()->Warn("returnReqConsumerRequest fail", ec.message());
                               if (auto g = wgw.lock()) g->UpdateReqConsumerReqs(key, count);
                             }
                             Logger()->Info("WaitWakeupReqConsumerHandler end");
                           },
                           [wgw, key, count] {
                             Logger()->Warn("returnReqConsumerRequest fail",
                                            "the peer closed its connection unread");
                             if (auto g = wgw.lock()) g->UpdateReqConsumerReqs(key, count);
                           }));
        });
    if (st == core::WaitStatus::TooManyWaits) LogTooMany(kPullModLoadReq, conn);
  }

 private:
  GatewayPtr gw_;
};

// ---- "pullreq" ---------------------------------------------------------------------------
// The fate of one "message": a failed write puts the request back or answers it; unread by a
// closing peer, it goes back to the front of its queue; once it stays the peer's, the request
// is marked written. Until then the request keeps its HTTP text (it may be sent again); an
// answered request is not kept for this.
class MessageFate final : public FrameFate {
 public:
  MessageFate(std::weak_ptr<core::Gateway> gw, std::shared_ptr<core::AppModuleReq> req, std::string processId)
      : gw_(std::move(gw)), weakReq_(req), req_(std::move(req)), processId_(std::move(processId)) {}
  void Done(const uds::ErrorCode& ec) override {
    auto req = std::move(req_);
    if (ec) {
      Logger()->Error("returnPullRequest error:", ec.message());
      Logger()->Warn("returnPullRequest fail, try again");
      if (auto g = gw_.lock()) HandleMessageWriteFailure(*g, req, processId_, ec, taken_);
    }
    Logger()->Info("end returnPullRequest.");
  }
  void Unread() override {
    auto r = weakReq_.lock();
    auto g = gw_.lock();
    if (!r || !g) return;
    Logger()->Warn(
        "returnPullRequest fail, the peer closed its connection without reading "
        "serialNo: " +
        r->SerialNo.Text() + "; back to the front of its queue");
    g->ReturnRequest(r, core::ReturnCause::Refused);
  }
  void Settled() override {
    auto r = weakReq_.lock();
    auto g = gw_.lock();
    if (r && g) g->MessageWritten(r);
  }

 private:
  std::weak_ptr<core::Gateway> gw_;
  std::weak_ptr<core::AppModuleReq> weakReq_;
  std::shared_ptr<core::AppModuleReq> req_;  // until the write completes (Done only)
  std::string processId_;
};

void SendMessage(const std::weak_ptr<core::Gateway>& wgw, ConnLedger& ledger, const ConnPtr& conn,
                 const std::shared_ptr<core::AppModuleReq>& req, const core::ModuleKeyPair& key,
                 const std::string& processId) {
  Logger()->Info("begin returnPullRequest.");
  ledger.Send(conn, {kMessage, key.Text(), req->SerialNo.Value(), req->Dump},
              std::make_shared<MessageFate>(wgw, req, processId));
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
    // The values are cut and escaped only when the line is written.
    if (Logger()->Enabled(ormel::ulog::Level::Info))
      Logger()->Info("pull a message:", uds::LogText(parts[0]), uds::LogText(parts[1]),
                     uds::LogText(parts[2]));
    core::ModuleKeyPair key{std::string(parts[0]), std::string(parts[1])};
    std::string processId(parts[2]);
    WeakConn weak = conn;
    std::weak_ptr<core::Gateway> wgw = gw_;
    auto st = gw_->PullRequest(
        OwnerOf(conn), key,
        [weak, wgw, key, processId, ledger = LedgerOf(conn)](std::shared_ptr<core::AppModuleReq> req) {
          auto gw = wgw.lock();
          if (!gw) return;
          if (Logger()->Enabled(ormel::ulog::Level::Info))
            Logger()->InfoF("Start to process request, serialNo: %d, subProcess id: %s",
                            req->SerialNo.Value(), uds::LogText(processId));
          auto c = weak.lock();
          if (!c || !c->IsOpen()) {
            Logger()->Warn("returnPullRequest fail, try again");
            gw->ReturnRequest(req, core::ReturnCause::NotWritten);
            return;
          }
          SendMessage(wgw, *ledger, c, req, key, processId);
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
      if (el.size() > 5) result.Header = ParseHeaderList(std::move(el[5].AsText()));
    }
    gw_->DeliverResponse(el[2].AsText(), std::move(result), conn->ProcessToken());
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
  if (Logger()->Enabled(ormel::ulog::Level::Info))
    Logger()->InfoF("begin dispatch requestGenCmd:  %s", uds::LogText(el[0].AsText()));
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
    Logger()->Error("dispatchMessage, unsupported eventId:  " + uds::LogText(cmd));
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
    // What the connection was last written is kept with it: no look-up per frame.
    auto ledger = std::make_shared<ConnLedger>();
    conn->SetAttachment(ledger);
    conn->OnClose([wgw, ledger, id = conn->Id()] {
      if (auto g = wgw.lock()) g->CancelWaits(id);
      ledger->Ended();
    });
  };
  h.onValue = [dispatcher](const ConnPtr& conn, uds::Value v) { HandleValue(*dispatcher, conn, v); };
  // The reading thread reports the peer's close with data unread as the system's text of
  // ECONNRESET.
  h.onEnd = [reset = uds::ErrorCode(boost::asio::error::connection_reset).message()](
                const ConnPtr& conn, const ormel::Error& why) {
    Logger()->Error("handleEvent, uds is wrong.", why);
    if (why.Text() != reset) return;
    LedgerOf(conn)->Unread();
  };
  return h;
}

// ---- helpers -----------------------------------------------------------------------------

core::AnswerHeaders ParseHeaderList(std::string list) {
  core::AnswerHeaders out(std::move(list));
  std::string_view text = out.Text();
  if (!text.empty()) {
    std::size_t fields = 1;
    for (std::size_t at = text.find('|'); at != std::string_view::npos; at = text.find('|', at + 1)) ++fields;
    out.Reserve(fields);
  }
  while (!text.empty()) {
    const std::size_t bar = text.find('|');
    const std::string_view entry = text.substr(0, bar);
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    const auto pct = entry.find('%');
    if (pct == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, pct);
    std::string_view value = entry.substr(pct + 1);
    if (auto second = value.find('%'); second != std::string_view::npos) value = value.substr(0, second);
    if (!core::IsToken(name) || core::HasLineBreakOrNul(value)) {
      Logger()->Warn("drop module header " + uds::QuoteText(name, 100) + ": not a valid header");
      continue;
    }
    out.Add(name, value);
  }
  out.MarkChecked();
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
    Logger()->Error("ParseInt fail,  " + uds::LogText(text));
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
                               std::string_view processId, const uds::ErrorCode& ec, std::size_t taken) {
  // A peer that took part of the message and then closed (or ended) refused it; one that had
  // gone before any of it was written never saw it.
  const core::ReturnCause cause = taken > 0 ? core::ReturnCause::Refused : core::ReturnCause::NotWritten;
  if (ConnectionGone(ec)) {
    gw.ReturnRequest(req, cause);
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
    gw.ReturnRequest(req, cause);
  }
}

std::string UdsGatewayPath(std::string_view property) {
  const char* app = std::getenv("APP_NAME");
  if (app == nullptr || *app == '\0') return std::string(property);
  return std::string(property) + "-" + core::GetLowerAppName("");
}

}  // namespace gateway::handler
