/*
 * Wraps each request, or each ready-made refusal, in a DispatchItem and enqueues it. An item goes
 * straight to the handler pool when the reply channel is connected and nothing waits; otherwise it
 * enters the queue that run drains on the dispatcher thread. pending_ counts each item from
 * Enqueue until its pool task ends or the dispatcher drops it, and the idle callback fires when
 * the count reaches zero. dispatching_ keeps queued requests in their order. The gate (gateMutex_,
 * dispatcherGone_) sends an item queued after the dispatcher has left straight to the pool.
 */
#include "modhost/worker/ReqHandlerMgt.h"

#include <chrono>

#include "modhost/common/Log.h"
#include "modhost/worker/RequestHandler.h"
#include "modhost/worker/RequestReply.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

namespace {

std::string NameVer(const RequestPojo& request) {
  return request.getModuleName() + ":" + request.getVersion();
}

}  // namespace

ReqHandlerMgt* ReqHandlerMgt::Instance() {
  // Double-checked creation: once the instance exists, the atomic load skips the mutex. The second
  // load under the mutex keeps two first callers from each making one.
  static std::mutex creation;
  static std::atomic<ReqHandlerMgt*> instance{nullptr};
  ReqHandlerMgt* mgt = instance.load();
  if (mgt == nullptr) {
    std::lock_guard<std::mutex> g(creation);
    mgt = instance.load();
    if (mgt == nullptr) {
      mgt = new ReqHandlerMgt();
      instance.store(mgt);
    }
  }
  return mgt;
}

ReqHandlerMgt::ReqHandlerMgt(size_t threads) : ReqHandlerMgt(threads, Ops()) {}

ReqHandlerMgt::ReqHandlerMgt(size_t threads, Ops ops) : ops_(std::move(ops)) {
  if (!ops_.connect) {
    ops_.connect = [] { return RequestReply::Instance()->ConnectToGW(); };
    // connected gets a default only together with the default connect. A custom connect leaves it
    // empty, and PostDirect then always declines.
    if (!ops_.connected) {
      ops_.connected = [] { return RequestReply::Instance()->IsConnected(); };
    }
  }
  if (!ops_.handle) {
    ops_.handle = [](DispatchItem& item) { RequestHandler().run(item); };
  }
  if (ops_.held == nullptr) {
    ops_.held = &HeldBytes::Instance();
  }
  if (!ops_.retryDelayMs) {
    ops_.retryDelayMs = [] { return GatewayRetryDelayMs(); };
  }
  // The pool's threads never take the worker's signals.
  ScopedBlockWorkerSignals blocked;
  pool_ = std::make_unique<HandlerPool>(threads);
}

ReqHandlerMgt::~ReqHandlerMgt() { pool_->Join(); }

void ReqHandlerMgt::addToMsgQueue(RequestPojo request) {
  if (LogEnabled(kLogInfo)) {
    LogInfo(NameVer(request), MH_POS);
  }
  DispatchItem item;
  // The charge is sized before the request is moved into the item, since the move would empty
  // getRequestStr.
  item.held = ops_.held->Take(request.getRequestStr().size());
  item.request = std::move(request);
  Enqueue(std::move(item));
}

void ReqHandlerMgt::Enqueue(DispatchItem item) {
  // Counting comes before any hand-off, so a fast pool thread calling Finished cannot bring the
  // count to zero while this item is still on its way.
  pending_.fetch_add(1);
  if (PostDirect(item)) {
    return;
  }
  {
    // Either the dispatcher still sees the item in its last look at the
    // queue, or it has left and the item goes to the pool here.
    std::lock_guard<std::mutex> g(gateMutex_);
    if (!dispatcherGone_) {
      queue_.Put(std::move(item));
      return;
    }
  }
  LogInfo("dispatcher has ended, handing on directly, " + NameVer(item.request), MH_POS);
  Post(std::move(item));
}

bool ReqHandlerMgt::PostDirect(DispatchItem& item) {
  // Requests already waiting for the dispatcher keep their turn.
  // The queue is looked at first: an item the dispatcher took is counted under the queue's lock.
  if (!ops_.connected || !queue_.Empty() || dispatching_.load() != 0 || IsWorkerExiting() ||
      !ops_.connected()) {
    return false;
  }
  Post(std::move(item));
  return true;
}

void ReqHandlerMgt::addRefusalToMsgQueue(const RequestPojo& request, uint32_t status,
                                         const std::string& body) {
  LogInfo("answer " + ToStr(status) + " without the module, " + NameVer(request), MH_POS);
  DispatchItem item;
  item.request = request;
  item.refuseStatus = status;
  item.refuseBody = body;
  Enqueue(std::move(item));
}

void ReqHandlerMgt::OpenReplyChannel() { RequestReply::Instance()->OpenChannel(); }

void ReqHandlerMgt::SetIdleCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> g(callbackMutex_);
  idleCallback_ = std::move(callback);
}

void ReqHandlerMgt::Wake() {
  queue_.Wake();
  { std::lock_guard<std::mutex> g(pauseMutex_); }
  pauseCond_.notify_all();
}

void ReqHandlerMgt::Pause() {
  std::unique_lock<std::mutex> lk(pauseMutex_);
  // Waits up to retryDelayMs. The wait ends early only if IsWorkerExiting is true when the thread
  // wakes.
  pauseCond_.wait_for(lk, std::chrono::milliseconds(ops_.retryDelayMs()), [] { return IsWorkerExiting(); });
}

void ReqHandlerMgt::Post(DispatchItem item) {
  pool_->Post([this, item = std::move(item)]() mutable {
    ops_.handle(item);
    // The request's bytes are given back before the work counts as done.
    item = DispatchItem();
    Finished();
  });
}

void ReqHandlerMgt::Finished() {
  // fetch_sub returns the old value, so only the call that takes the count from 1 to 0 runs the
  // callback.
  if (pending_.fetch_sub(1) != 1) {
    return;
  }
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    callback = idleCallback_;
  }
  if (callback) {
    callback();
  }
}

namespace {

// Counts an item as the dispatcher's until the end of its loop turn.
struct DispatchingDone {
  std::atomic<int64_t>& count;
  ~DispatchingDone() { count.fetch_sub(1); }
};

}  // namespace

bool ReqHandlerMgt::ShouldDispatch() {
  std::lock_guard<std::mutex> g(gateMutex_);
  if (queue_.ShouldContinue(IsWorkerExiting())) {
    return true;
  }
  // This is set under the same gate that Enqueue checks. After it, Enqueue posts to the pool
  // instead of filling a queue that no one reads.
  dispatcherGone_ = true;
  return false;
}

void ReqHandlerMgt::run() {
  {
    std::lock_guard<std::mutex> g(gateMutex_);
    dispatcherGone_ = false;
  }
  while (ShouldDispatch()) {
    DispatchItem item;
    // The callback counts the item as the dispatcher's while the queue's lock is held, which is
    // what PostDirect relies on. Take returns false on a forced wake-up, when no item was taken.
    if (!queue_.Take(item, [this] { dispatching_.fetch_add(1); })) {
      LogInfo("force wake up " + NameVer(item.request), MH_POS);
      continue;
    }
    // Takes the item out of dispatching_ at the end of this turn, whichever continue is taken.
    DispatchingDone done{dispatching_};
    const int rc = ops_.connect();  // logs its failure
    if (rc != 0) {
      if (IsWorkerExiting()) {
        // A stopping worker does not wait for the gateway.
        LogError(static_cast<uint32_t>(rc),
                 "worker exiting, request dropped, " + NameVer(item.request) + " serial " +
                     item.request.getSerialNo(),
                 MH_POS);
        // No pool task will run for a dropped item, so its count ends here.
        Finished();
        continue;
      }
      // The item goes back to the tail and the loop retries after the pause, so other queued items
      // are tried first.
      queue_.Put(std::move(item));
      Pause();
      continue;
    }
    if (LogEnabled(kLogInfo)) {
      LogInfo("next " + NameVer(item.request), MH_POS);
    }
    Post(std::move(item));
  }
  LogInfo("handler exist " + ToStr(vandWorkerExiting.load()) + ":" + ToStr(queue_.IsWoken()), MH_POS);
}

}  // namespace modhost
