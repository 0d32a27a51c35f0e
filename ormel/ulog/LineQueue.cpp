#include "ormel/ulog/LineQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

namespace ormel::ulog {

namespace {

// Live queues of the process, flushed at exit. Never destroyed: queues may outlive static
// destruction (loggers of a factory that is never destroyed).
struct Registry {
  std::mutex m;
  std::vector<LineQueue*> queues;
  bool atExitSet = false;
};

Registry& Queues() {
  static Registry* r = new Registry;
  return *r;
}

void Register(LineQueue* q) {
  Registry& r = Queues();
  std::lock_guard lk(r.m);
  r.queues.push_back(q);
  if (!r.atExitSet) {
    r.atExitSet = std::atexit([] { LineQueue::FlushAll(); }) == 0;
  }
}

void Unregister(LineQueue* q) {
  Registry& r = Queues();
  std::lock_guard lk(r.m);
  r.queues.erase(std::remove(r.queues.begin(), r.queues.end(), q), r.queues.end());
}

constexpr std::size_t kBatchBytes = 64 * 1024;

// Takes m, trying for a short while before sleeping on it: it is held only to append a line or
// swap a batch, while sleeping costs the logging thread two context switches.
std::unique_lock<std::mutex> LockSoon(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(m);
}

// The process id of ProcessId; 0 until read, and again in a child made by fork.
std::atomic<pid_t> gPid{0};

void ForgetPid() { gPid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t LineQueue::ProcessId() noexcept {
  static const bool forgetAtFork = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0 || !forgetAtFork) {
    pid = ::getpid();
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

LineQueue::LineQueue(WriteFn write) : LineQueue(std::move(write), Options{}) {}

LineQueue::LineQueue(WriteFn write, Options options)
    : write_(std::move(write)),
      opt_(options),
      pid_(ProcessId()),
      lock_(opt_.lock ? opt_.lock : std::make_shared<std::mutex>()),
      m_(*lock_) {
  Register(this);
}

LineQueue::~LineQueue() {
  Unregister(this);
  Stop();
}

void LineQueue::StartLocked() {
  started_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    stop_ = true;  // no thread: every push writes at once
  }
}

bool LineQueue::WriteInChild(std::string_view line) {
  if (ProcessId() == pid_) return false;
  // A forked child: neither the writer thread nor the state of the locks came along.
  LineBatch one;
  one.Add(line);
  try {
    write_(one);
  } catch (...) {
  }
  return true;
}

bool LineQueue::PushLocked(std::unique_lock<std::mutex>& lk, std::string_view line, bool& urgent) {
  if (!started_ && !stop_) StartLocked();
  if (stop_) {
    urgent = true;
  } else if (opt_.maxBytes != 0 && pending_.Text().size() >= opt_.maxBytes && !urgent) {
    if (opt_.dropWhenFull) {
      ++dropped_;
      return false;
    }
    space_.wait(lk, [&] { return stop_ || pending_.Text().size() < opt_.maxBytes; });
  }
  std::size_t before = pending_.Text().size();
  // Room for a typical batch from its first line on: the pending text is not copied as it grows
  // (the two batches a queue swaps keep their room).
  if (before == 0) pending_.Reserve(kBatchBytes);
  pending_.Add(line);
  bool first = pending_.Count() == 1;
  bool big = before < opt_.wakeBytes && pending_.Text().size() >= opt_.wakeBytes;
  if ((idle_ && first) || big) wake_.notify_one();
  return true;
}

void LineQueue::Push(std::string_view line, bool urgent) {
  if (WriteInChild(line)) return;
  {
    auto lk = LockSoon(m_);
    if (!PushLocked(lk, line, urgent)) return;
  }
  if (urgent) Flush();
}

void LineQueue::PushAll(std::initializer_list<LineQueue*> queues, std::string_view line) {
  LineQueue* any = nullptr;
  for (LineQueue* q : queues) {
    if (q != nullptr) any = q;
  }
  if (any == nullptr) return;
  if (any->pid_ != ProcessId()) {
    for (LineQueue* q : queues) {
      if (q != nullptr) q->WriteInChild(line);
    }
    return;
  }
  std::mutex* shared = &any->m_;
  bool flush = false;
  {
    auto lk = LockSoon(*shared);
    for (LineQueue* q : queues) {
      bool urgent = false;
      if (q != nullptr && q->PushLocked(lk, line, urgent) && urgent) flush = true;
    }
  }
  if (flush) {
    for (LineQueue* q : queues) {
      if (q != nullptr) q->Flush();
    }
  }
}

void LineQueue::WritePending() {
  {
    std::lock_guard lk(m_);
    writing_.Swap(pending_);
    if (opt_.maxBytes != 0) space_.notify_all();
  }
  if (writing_.Empty()) return;
  try {
    write_(writing_);
  } catch (...) {
    // The write function reports its own failures; a throw loses only this batch.
  }
  writing_.Clear();
}

void LineQueue::Flush() {
  std::lock_guard w(writeM_);
  WritePending();
}

void LineQueue::Run() {
  std::unique_lock lk(m_);
  for (;;) {
    idle_ = true;
    wake_.wait(lk, [&] { return stop_ || !pending_.Empty(); });
    idle_ = false;
    if (stop_) return;  // Stop (or FlushAll) writes what is left
    if (pending_.Text().size() < opt_.wakeBytes && opt_.gather.count() > 0) {
      wake_.wait_for(lk, opt_.gather, [&] { return stop_ || pending_.Text().size() >= opt_.wakeBytes; });
    }
    lk.unlock();
    Flush();
    lk.lock();
  }
}

void LineQueue::Stop() {
  if (ProcessId() != pid_) {
    // A forked child: the lock, the condition variables and the writer thread are the parent's
    // (a lock may be held or a wait pending by a thread that does not exist here).
    if (thread_.joinable()) thread_.detach();
    return;
  }
  {
    std::lock_guard lk(m_);
    stop_ = true;
    wake_.notify_all();
    space_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  Flush();
}

std::uint64_t LineQueue::Dropped() const {
  std::lock_guard lk(m_);
  return dropped_;
}

void LineQueue::FlushAll() {
  Registry& r = Queues();
  std::lock_guard lk(r.m);
  for (LineQueue* q : r.queues) {
    if (q->pid_ != ProcessId()) continue;
    {
      std::lock_guard qlk(q->m_);
      q->stop_ = true;
      q->wake_.notify_all();
      q->space_.notify_all();
    }
    q->Flush();
  }
}

}  // namespace ormel::ulog
