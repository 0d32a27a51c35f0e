/*
 * Runs submitted tasks on worker threads. NewPool applies the options, starts the core workers
 * idle on detached threads and starts a purge thread. Execute gets a worker through
 * RetrieveWorker, which takes an idle worker, starts a new one, or waits on cond_. It then posts
 * the task to that worker's mailbox. Each worker loops in RunWorker and puts itself back on the
 * idle stack through RevertWorker after each task; when it ends, its record goes to workerCache_.
 * lock_ guards the idle stack, the cache and the count of waiting submitters, and purgeGeneration_
 * tells an old purge thread to stop.
 */
#include "gateway/routinepool/RoutinePool.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

namespace gateway::routinepool {

namespace {

using Clock = std::chrono::steady_clock;

// Flushes after each line so status messages show on stdout at once, even when stdout is a pipe or
// captured by a test.
void PrintOut(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Standard error, each line prefixed with the local date and time.
class StderrLogger final : public PoolLogger {
 public:
  // The stamp ends in a space so the message follows it directly. A message longer than 8191 bytes
  // is cut by vsnprintf, and no newline is added, so the format must carry its own.
  void Printf(const char* format, ...) override {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    va_list ap;
    va_start(ap, format);
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string line = std::string(stamp) + buf;
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Turns a captured exception into text: what() for std::exception, the string itself for a thrown
// std::string or C string, and a fixed text for anything else.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// Collects up to 64 return addresses of the calling thread, one symbol name per line. If the
// symbol lookup fails, each frame prints as "?".
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Wraps a plain callable in the task interface so that both Execute overloads share one path.
class FunctionTask final : public RoutineTaskIF {
 public:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void TaskRun() override { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

// One worker: a mailbox of tasks (an empty task ends it) and the time it last became idle.
struct FiniteRoutinePool::Worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<RoutineTaskIF>> tasks;
  Clock::time_point latestTime{};  // never idle: the oldest

  // Notifies after the lock is released, so the woken worker does not block on m straight away.
  void Send(std::shared_ptr<RoutineTaskIF> t) {
    {
      std::lock_guard lk(m);
      tasks.push_back(std::move(t));
    }
    cv.notify_one();
  }
  // Blocks until an entry is present. A null pointer is a valid entry, and RunWorker treats it as
  // the stop signal.
  std::shared_ptr<RoutineTaskIF> Take() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !tasks.empty(); });
    auto t = std::move(tasks.front());
    tasks.pop_front();
    return t;
  }
};

// Idle workers ordered by the time they became idle; the last pushed is the newest.
class FiniteRoutinePool::WorkerStack {
 public:
  // RevertWorker stamps latestTime just before inserting, so the front holds the longest-idle
  // workers; countExpiry and takeOldest rely on that order.
  void insert(std::shared_ptr<Worker> w) { items_.push_back(std::move(w)); }
  // Takes from the back, so the most recently idle worker is reused first and the oldest are left
  // to expire. Returns null when the stack is empty.
  std::shared_ptr<Worker> detach() {
    if (items_.empty()) return nullptr;
    auto w = std::move(items_.back());
    items_.pop_back();
    return w;
  }
  std::size_t len() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  // Sends every idle worker the stop signal and forgets them. Release calls this with lock_ held.
  void reset() {
    for (auto& w : items_) w->Send(nullptr);
    items_.clear();
  }
  // How many of the oldest workers have been idle for longer than `d` (one binary search).
  std::size_t countExpiry(std::chrono::nanoseconds d) const {
    const auto cutoff = Clock::now() - d;
    // partition_point needs items_ sorted by latestTime. For example, with idle stamps at 0 s, 0.5
    // s and 2 s, now = 2.2 s and d = 1 s, the cutoff is 1.2 s and the count is 2.
    auto it = std::partition_point(items_.begin(), items_.end(),
                                   [&](const std::shared_ptr<Worker>& w) { return w->latestTime < cutoff; });
    return static_cast<std::size_t>(it - items_.begin());
  }
  // Removes and returns the `n` oldest workers, oldest first.
  std::vector<std::shared_ptr<Worker>> takeOldest(std::size_t n) {
    // Asking for more workers than are stored is clamped to the number stored rather than failing.
    n = std::min(n, items_.size());
    std::vector<std::shared_ptr<Worker>> out(
        std::make_move_iterator(items_.begin()),
        std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(n)));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

 private:
  std::vector<std::shared_ptr<Worker>> items_;
};

// ---- options ---------------------------------------------------------------------------

Option WithOptions(PoolOptions options) {
  // Replaces every field, so any options applied earlier in the list are lost.
  return [o = std::move(options)](PoolOptions& p) { p = o; };
}
Option WithKeepAliveTime(std::chrono::nanoseconds d) {
  return [d](PoolOptions& p) { p.KeepAliveTime = d; };
}
Option WithMaxPoolSize(int n) {
  return [n](PoolOptions& p) { p.MaxPoolSize = n; };
}
Option WithMaxBlockingTasks(int n) {
  return [n](PoolOptions& p) { p.MaxBlockingTasks = n; };
}
Option WithSyncMode(bool on) {
  return [on](PoolOptions& p) { p.SyncMode = on; };
}
Option WithPanicHandler(std::function<void(std::exception_ptr)> handler) {
  return [h = std::move(handler)](PoolOptions& p) { p.PanicHandler = h; };
}
Option WithLogger(std::shared_ptr<PoolLogger> logger) {
  return [l = std::move(logger)](PoolOptions& p) { p.Logger = l; };
}

// ---- the pool --------------------------------------------------------------------------

ormel::Result<PoolPtr> NewPool(int coreSize, std::vector<Option> options) {
  if (coreSize < 1) return ormel::Fail(kErrInvalidSize);
  PoolOptions opts;
  // Options apply in list order and null entries are skipped, so a later option overrides an
  // earlier one.
  for (auto& set : options)
    if (set) set(opts);
  if (opts.KeepAliveTime < std::chrono::nanoseconds::zero()) return ormel::Fail(kErrInvalidExpiry);
  // Zero is the unset default and becomes one second.
  if (opts.KeepAliveTime == std::chrono::nanoseconds::zero()) opts.KeepAliveTime = std::chrono::seconds(1);
  if (opts.MaxPoolSize < 1) opts.MaxPoolSize = 1000000;
  // For example, coreSize 5 with MaxPoolSize 2 ends with MaxPoolSize 5.
  if (opts.MaxPoolSize < coreSize) opts.MaxPoolSize = coreSize;
  if (!opts.Logger) opts.Logger = std::make_shared<StderrLogger>();

  // Built with new because the constructor is private. The pool must be owned by a shared_ptr
  // before SpawnWorkerLocked, which calls shared_from_this.
  PoolPtr pool(new FiniteRoutinePool(coreSize, std::move(opts)));
  {
    std::lock_guard lk(pool->lock_);
    // The core workers start with a zero latestTime, so they sort as the oldest idle workers.
    for (int i = 0; i < coreSize; ++i) pool->idleWorkers_->insert(pool->SpawnWorkerLocked());
  }
  PrintOut("FiniteRoutinePool completes initialization!");
  pool->StartPurge();
  return pool;
}

FiniteRoutinePool::FiniteRoutinePool(int coreSize, PoolOptions options)
    : corePoolSize_(coreSize), idleWorkers_(std::make_unique<WorkerStack>()), options_(std::move(options)) {}

FiniteRoutinePool::~FiniteRoutinePool() = default;

std::size_t FiniteRoutinePool::IdleWorkers() const {
  std::lock_guard lk(lock_);
  return idleWorkers_->len();
}

int FiniteRoutinePool::BlockedSubmitters() const {
  std::lock_guard lk(lock_);
  return blockingTaskNum_;
}

// The caller must hold lock_. A cached record is reused when one exists, with its time reset. The
// thread holds a shared_ptr to the pool, which keeps the pool alive while any worker runs.
std::shared_ptr<FiniteRoutinePool::Worker> FiniteRoutinePool::SpawnWorkerLocked() {
  std::shared_ptr<Worker> w;
  if (!workerCache_.empty()) {
    w = std::move(workerCache_.back());
    workerCache_.pop_back();
    w->latestTime = {};
  } else {
    w = std::make_shared<Worker>();
  }
  // The worker is counted before its thread starts, so RetrieveWorker and Purge see it at once.
  availWorkerCount_.fetch_add(1);
  std::thread([self = shared_from_this(), w] { self->RunWorker(w); }).detach();
  return w;
}

// Runs tasks from the mailbox until it gets a null task, a task throws, or RevertWorker refuses to
// put the worker back.
void FiniteRoutinePool::RunWorker(std::shared_ptr<Worker> w) {
  std::exception_ptr failure;
  std::string trace;
  for (;;) {
    std::shared_ptr<RoutineTaskIF> task = w->Take();
    if (!task) break;
    try {
      task->TaskRun();
    } catch (...) {
      failure = std::current_exception();
      trace = StackTrace();
      break;
    }
    // Drops the task before going idle so its captured state is not held while the worker waits.
    task.reset();
    if (!RevertWorker(w)) break;
  }
  // left is the worker count after this worker is removed.
  const int left = availWorkerCount_.fetch_sub(1) - 1;
  {
    std::lock_guard lk(lock_);
    {
      std::lock_guard wl(w->m);
      // Empties the mailbox so a reused record starts with no tasks.
      w->tasks.clear();
    }
    workerCache_.push_back(w);
  }
  if (left == 0) cond_.notify_all();  // waiting submitters start a new worker
  // The exception is reported only after the worker is uncounted and cached, so a slow handler
  // does not hold a pool slot.
  if (failure) {
    if (options_.PanicHandler) {
      try {
        options_.PanicHandler(failure);
      } catch (...) {
        options_.Logger->Printf("panic handler failed: %s\n",
                                ExceptionText(std::current_exception()).c_str());
      }
    } else {
      options_.Logger->Printf("worker exits from a panic: %s\n", ExceptionText(failure).c_str());
      options_.Logger->Printf("worker exits from panic: %s\n", trace.substr(0, 4096).c_str());
    }
  }
}

// Checks for closing both before and under lock_, so a Release between the two checks cannot leave
// a worker in a stack it has already reset.
bool FiniteRoutinePool::RevertWorker(const std::shared_ptr<Worker>& w) {
  if (IsClosed()) return false;
  w->latestTime = Clock::now();
  {
    std::lock_guard lk(lock_);
    if (IsClosed()) return false;
    idleWorkers_->insert(w);
  }
  // Wakes one submitter waiting in RetrieveWorker.
  cond_.notify_one();
  return true;
}

std::shared_ptr<FiniteRoutinePool::Worker> FiniteRoutinePool::RetrieveWorker() {
  std::unique_lock lk(lock_);
  if (auto w = idleWorkers_->detach()) return w;
  // With MaxBlockingTasks 0 the second test always holds, so the pool grows up to MaxPoolSize
  // before any submitter waits.
  if (availWorkerCount_.load() < options_.MaxPoolSize &&
      (options_.SyncMode || blockingTaskNum_ >= options_.MaxBlockingTasks))
    return SpawnWorkerLocked();
  if (options_.SyncMode) {
    PrintOut("sync pool is overflowed");
    return nullptr;
  }
  for (;;) {
    // A MaxBlockingTasks of 0 allows any number of waiting submitters.
    if (options_.MaxBlockingTasks != 0 && blockingTaskNum_ >= options_.MaxBlockingTasks) {
      PrintOut("pool is overflowed");
      return nullptr;
    }
    ++blockingTaskNum_;
    PrintOut("wait a worker");
    // Has no predicate: RevertWorker, Release or the last worker ending wakes it, and each pass
    // rechecks. If every worker has ended, it starts one rather than wait forever.
    cond_.wait(lk);
    --blockingTaskNum_;
    if (IsClosed()) return nullptr;
    if (availWorkerCount_.load() == 0) return SpawnWorkerLocked();
    if (auto w = idleWorkers_->detach()) return w;
  }
}

ormel::Status FiniteRoutinePool::Execute(std::shared_ptr<RoutineTaskIF> task) {
  if (!task) return ormel::Fail("empty task");
  if (IsClosed()) return ormel::Fail(kErrPoolClosed);
  auto w = RetrieveWorker();
  // Checks for closing again, because Release also wakes waiting submitters and makes
  // RetrieveWorker return null.
  if (!w) return ormel::Fail(IsClosed() ? kErrPoolClosed : kErrPoolOverload);
  w->Send(std::move(task));
  return ormel::Ok();
}

ormel::Status FiniteRoutinePool::Execute(std::function<void()> fn) {
  if (!fn) return ormel::Fail("empty task");
  return Execute(std::make_shared<FunctionTask>(std::move(fn)));
}

void FiniteRoutinePool::Release() {
  // The pool is marked closed before the idle workers are reset, so busy workers that finish later
  // are refused by RevertWorker. Raising purgeGeneration_ ends the running purge thread.
  poolState_.store(kClosed);
  {
    std::lock_guard lk(lock_);
    idleWorkers_->reset();
  }
  cond_.notify_all();
  {
    std::lock_guard pl(purgeMutex_);
    ++purgeGeneration_;
  }
  purgeCond_.notify_all();
}

void FiniteRoutinePool::Reboot() {
  std::int32_t closed = kClosed;
  // Only the call that moves the state from closed to open starts a purge thread, so repeated
  // calls start no extra purgers.
  if (poolState_.compare_exchange_strong(closed, kOpen)) StartPurge();
}

void FiniteRoutinePool::Tune(int size) {
  int cur = corePoolSize_.load();
  // Retries while another thread changes the value, and stops once size is not above the current
  // core.
  while (size >= 0 && size > cur && !corePoolSize_.compare_exchange_weak(cur, size)) {
  }
}

// Each purge thread keeps the generation it started with. Any later increment, from Release or
// another StartPurge, makes it return.
void FiniteRoutinePool::StartPurge() {
  std::uint64_t gen;
  {
    std::lock_guard pl(purgeMutex_);
    gen = ++purgeGeneration_;
  }
  std::thread([self = shared_from_this(), gen] { self->Purge(gen); }).detach();
}

void FiniteRoutinePool::Purge(std::uint64_t generation) {
  const auto keepAlive = options_.KeepAliveTime;
  for (;;) {
    {
      std::unique_lock pl(purgeMutex_);
      // Sleeps for one keep-alive period, or until the generation changes.
      purgeCond_.wait_for(pl, keepAlive, [&] { return purgeGeneration_ != generation; });
      if (purgeGeneration_ != generation) return;
    }
    if (IsClosed()) return;
    std::vector<std::shared_ptr<Worker>> stop;
    {
      std::lock_guard lk(lock_);
      const int avail = availWorkerCount_.load();
      const int core = corePoolSize_.load();
      // Purges only while there are more workers than the core plus the waiting submitters.
      if (avail > core + blockingTaskNum_) {
        // Stop the expired ones, oldest first, while more than the core would remain; the
        // others stay in the store.
        const std::size_t expired = idleWorkers_->countExpiry(keepAlive);
        // For example, 150 workers with a core of 100 and 60 expired idle workers: min(60, 50)
        // gives the 50 oldest to stop.
        const std::size_t allowed = static_cast<std::size_t>(std::max(0, avail - core));
        stop = idleWorkers_->takeOldest(std::min(expired, allowed));
      }
    }
    // Stop signals are sent after lock_ is released.
    for (auto& w : stop) w->Send(nullptr);
    // If every worker is gone, waiting submitters are woken so that one of them starts a worker.
    if (availWorkerCount_.load() == 0) cond_.notify_all();
  }
}

}  // namespace gateway::routinepool
