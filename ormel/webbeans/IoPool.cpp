/*
 * Runs the process's web I/O threads, one io_context per Worker, each run by a single thread that
 * restarts `run()` after an escaped exception. Every worker keeps an intrusive list of Watched
 * connections, and a 250 ms timer fires their deadline and idle callbacks and flushes buffered
 * access lines. Acquire shares one pool per process through a weak pointer, and the constructor
 * appends an accepting worker that Next skips. Solo workers are made on demand under `mu_` and
 * recycled through `freeSolos_`. PostGate lets any thread post to a worker until the destructor
 * closes it; after that, Post returns false.
 */
#include "ormel/webbeans/IoPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <string>

namespace ormel::webbeans {

void FlushAccessLog();           // Server.cpp
void FlushForeignAccessLines();  // Server.cpp

// Posting under `mu_` keeps Close from clearing `ctx_` between the check and the post; false tells
// the caller the function will never run.
bool PostGate::Post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!ctx_) return false;
  boost::asio::post(*ctx_, std::move(fn));
  return true;
}

void PostGate::Close() {
  std::lock_guard lk(mu_);
  ctx_ = nullptr;
}

Worker::Worker(bool soloWorker) : solo(soloWorker), gate(std::make_shared<PostGate>(&ctx)) {}

namespace {
thread_local bool t_solo = false;
thread_local bool t_io = false;
}  // namespace

bool OnSoloWorker() { return t_solo; }
bool OnIoThread() { return t_io; }

// Pushes at the head in O(1) without allocating; like Remove and ForEach, only the worker's own
// thread may call it.
void Worker::Add(Watched* w) {
  w->prev = nullptr;
  w->next = head_;
  if (head_) head_->prev = w;
  head_ = w;
}

// A node without `prev` is unlinked from the head only when `head_` is that node. Clearing the
// links makes a second Remove change nothing.
void Worker::Remove(Watched* w) {
  if (w->prev)
    w->prev->next = w->next;
  else if (head_ == w)
    head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

void Worker::StartWatchdog() { Tick(); }

// Re-armed from its own completion, so each worker has one wait in flight; a wait that ends with
// an error code is not re-armed.
void Worker::Tick() {
  timer_.expires_after(std::chrono::milliseconds(250));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    ForEach([&](Watched* w) {
      // Resetting to max before the callback makes each deadline fire once; the callback may store
      // a new one.
      if (w->deadline.load(std::memory_order_relaxed) <= now) {
        w->deadline.store(std::chrono::steady_clock::time_point::max(), std::memory_order_relaxed);
        w->OnDeadline();
      }
      if (w->idleLong <= now) {
        w->idleLong = std::chrono::steady_clock::time_point::max();
        w->OnIdleLong();
      }
    });
    FlushAccessLog();
    // Solo workers do not flush the lines written by threads outside the pool.
    if (!solo) FlushForeignAccessLines();
    Tick();
  });
}

unsigned UsableCores() {
  // The cores this process may run on (a pinned server gets no more threads than its cores).
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's affinity. The fallback goes through max because
  // `hardware_concurrency` may report 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::mutex g_poolMu;
std::weak_ptr<IoPool> g_pool;
}  // namespace

// While a pool exists, `threads` is ignored. Once the last holder lets go, the next call makes a
// new pool with its own count.
std::shared_ptr<IoPool> IoPool::Acquire(unsigned threads) {
  std::lock_guard lk(g_poolMu);
  if (auto p = g_pool.lock()) return p;
  std::shared_ptr<IoPool> p(new IoPool(threads));
  g_pool = p;
  return p;
}

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = UsableCores();
  // For example, `threads` 4 gives 5 workers: indices 0 to 3 are named web-io-0 to web-io-3, and
  // index 4 is web-accept.
  ++threads;  // the accepting worker
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < threads; ++i)
    StartThread(workers_[i].get(),
                i + 1 == threads ? std::string("web-accept") : "web-io-" + std::to_string(i));
}

// Under mu_.
void IoPool::StartThread(Worker* w, std::string name) {
  // The work guard keeps `run()` from returning on an empty queue until the destructor clears the
  // guards.
  guards_.emplace_back(w->ctx.get_executor());
  boost::asio::post(w->ctx, [w] { w->StartWatchdog(); });
  threads_.emplace_back([w, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.c_str());
    t_solo = w->solo;
    t_io = true;
    for (;;) {
      try {
        w->ctx.run();
        return;
      } catch (const std::exception& e) {
        // A handler exception that escaped every recovery: report and keep serving.
        std::fprintf(stderr, "web io thread: %s\n", e.what());
      }
    }
  });
}

// Gates close first so that late posts fail, then guards are dropped and contexts stopped, and
// only then are threads joined, outside `mu_`.
IoPool::~IoPool() {
  std::vector<std::thread> threads;
  {
    // Joined without the lock: a thread may still give its solo worker back.
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w->gate->Close();
    for (auto& w : solos_) w->gate->Close();
    guards_.clear();
    for (auto& w : workers_) w->ctx.stop();
    for (auto& w : solos_) w->ctx.stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // The last holder may release the pool on one of its own threads, which cannot join itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // released on its own thread
    else
      t.join();
  }
}

// A free solo is reused first. `solos_` never shrinks, so reaching `limit` with none free means
// every solo is in use.
Worker* IoPool::TakeSolo(unsigned limit) {
  std::lock_guard lk(mu_);
  if (!freeSolos_.empty()) {
    Worker* w = freeSolos_.back();
    freeSolos_.pop_back();
    return w;
  }
  if (solos_.size() >= limit) return nullptr;
  solos_.push_back(std::make_unique<Worker>(true));
  Worker* w = solos_.back().get();
  StartThread(w, "web-solo-" + std::to_string(solos_.size() - 1));
  return w;
}

void IoPool::ReleaseSolo(Worker* w) {
  std::lock_guard lk(mu_);
  freeSolos_.push_back(w);
}

Worker& IoPool::Next() {
  // Taking the counter modulo `size - 1` leaves out the accepting worker: with 5 workers, calls go
  // to 0, 1, 2, 3, 0 and so on.
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % (workers_.size() - 1)];
}

std::vector<Worker*> IoPool::ConnectionWorkers() {
  std::vector<Worker*> out;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i + 1 < workers_.size(); ++i) out.push_back(workers_[i].get());
  for (auto& w : solos_) out.push_back(w.get());
  return out;
}

void IoPool::RunOnAll(std::function<void(Worker&)> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void(Worker&)> fn;
    std::vector<Worker*> workers;
    std::vector<char> done;
  };
  // The posted closures share ownership of `State`, so a worker that runs `fn` after the wait has
  // ended still finds it.
  auto st = std::make_shared<State>();  // outlives this call when a worker is left behind
  st->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    for (auto& w : workers_) st->workers.push_back(w.get());
    for (auto& w : solos_) st->workers.push_back(w.get());
  }
  st->done.assign(st->workers.size(), 0);
  for (std::size_t i = 0; i < st->workers.size(); ++i) {
    boost::asio::post(st->workers[i]->ctx, [st, i] {
      st->fn(*st->workers[i]);
      std::lock_guard lk(st->mu);
      st->done[i] = 1;
      st->cv.notify_all();
    });
  }
  // A worker in a blocking handler counts as finished before it has run `fn`.
  auto finished = [&] {
    for (std::size_t i = 0; i < st->workers.size(); ++i)
      if (!st->done[i] && !st->workers[i]->inBlockingHandler.load()) return false;
    return true;
  };
  std::unique_lock lk(st->mu);
  // A worker entering a blocking handler does not notify: look again now and then.
  while (!st->cv.wait_for(lk, std::chrono::milliseconds(50), finished)) {
  }
}

}  // namespace ormel::webbeans
