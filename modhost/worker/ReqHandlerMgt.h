#pragma once
// The worker's request dispatcher for C modules: the request queue (filled
// by the receivers on the I/O thread), one dispatcher thread (run) and a
// pool of 16 handler threads on which RequestHandler calls the module and
// sends the answer over the reply channel (RequestReply).
//
// A request queued while the reply channel is connected and nothing waits in
// the queue goes straight to the pool from the queueing thread (one thread
// hand-off fewer on the road of a request). Otherwise the dispatcher makes
// sure the reply channel is connected before it hands a request to the pool; while the gateway socket cannot
// be reached it puts the request back at the tail and pauses ("gatewayRetryDelayMs", 10 s by default; the
// pause ends early when the worker is exiting). A worker that is exiting drops what it cannot answer, so a
// stop never waits on an unreachable gateway.
//
// Work is counted from queueing until the handler has sent (or given up on)
// the answer; Idle() is true when none is left.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "modhost/common/RequestPojo.h"
#include "modhost/worker/BlockQueue.h"
#include "modhost/worker/HandlerPool.h"
#include "modhost/worker/HeldBytes.h"

namespace modhost {

// One queued piece of work: a request for its module, or (refuseStatus not
// 0) an answer to send without running the module.
struct DispatchItem {
  RequestPojo request;
  uint32_t refuseStatus = 0;
  std::string refuseBody;
  // The request's share of the worker's held bytes, given back when the
  // item (and every copy of it) has ended.
  HeldBytes::Charge held;
};

class ReqHandlerMgt {
 public:
  static constexpr size_t kHandlerThreads = 16;

  // The seams of the dispatcher (tests); empty members take the defaults:
  // connect: ConnectToGW of the RequestReply instance;
  // handle: run of RequestHandler on a pool thread;
  // retryDelayMs: GatewayRetryDelayMs();
  // connected: whether the reply channel is connected now (the instance's
  // IsConnected when connect is the default, else never: every request
  // goes through the dispatcher).
  struct Ops {
    std::function<int()> connect;
    std::function<void(DispatchItem&)> handle;  // may move the request out
    std::function<int64_t()> retryDelayMs;
    std::function<bool()> connected;
    HeldBytes* held = nullptr;  // default: HeldBytes::Instance()
  };

  // The process's dispatcher, created (with its pool) by the first call.
  static ReqHandlerMgt* Instance();

  explicit ReqHandlerMgt(size_t threads = kHandlerThreads);
  ReqHandlerMgt(size_t threads, Ops ops);
  // Waits for the pool's threads (tests; the process's instance lives on).
  ~ReqHandlerMgt();
  ReqHandlerMgt(const ReqHandlerMgt&) = delete;
  ReqHandlerMgt& operator=(const ReqHandlerMgt&) = delete;

  // Queues a request for the handler threads; its message counts toward the
  // worker's held bytes until it has been answered.
  void addToMsgQueue(RequestPojo request);
  // Queues an answer (status, body) to a request without running its module.
  void addRefusalToMsgQueue(const RequestPojo& request, uint32_t status, const std::string& body);
  // The dispatcher loop: until the worker is exiting or the queue is woken,
  // and then until the queue is empty. Work queued after the loop has left
  // goes to the handler threads at once, so every request taken in is run
  // or answered.
  void run();
  // Connects the reply channel (the result is not used).
  void OpenReplyChannel();
  // Wakes the queue (for good) and ends a pause of the dispatcher.
  void Wake();
  bool Empty() const { return queue_.Empty(); }
  // Nothing queued and nothing running.
  bool Idle() const { return pending_.load() == 0; }
  int64_t Pending() const { return pending_.load(); }
  BlockQueue<DispatchItem>& Queue() { return queue_; }
  // Runs (on the thread that finished it) whenever the last piece of work
  // has ended.
  void SetIdleCallback(std::function<void()> callback);

 private:
  void Enqueue(DispatchItem item);
  // Under the gate: whether the loop goes on; when not, the dispatcher
  // counts as gone.
  bool ShouldDispatch();
  void Post(DispatchItem item);
  // Posts (moves) the item to the pool when nothing needs the dispatcher; false otherwise.
  bool PostDirect(DispatchItem& item);
  void Finished();
  void Pause();

  Ops ops_;
  BlockQueue<DispatchItem> queue_;
  std::atomic<int64_t> pending_{0};
  // Items taken by the dispatcher and not yet posted (or dropped).
  std::atomic<int64_t> dispatching_{0};
  std::mutex gateMutex_;
  bool dispatcherGone_ = false;  // under gateMutex_
  std::mutex pauseMutex_;
  std::condition_variable pauseCond_;
  std::mutex callbackMutex_;
  std::function<void()> idleCallback_;
  std::unique_ptr<HandlerPool> pool_;
};

}  // namespace modhost
