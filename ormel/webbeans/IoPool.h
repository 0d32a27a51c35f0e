// The I/O threads of the process's web servers: one io_context per thread, connections
// spread over them in turn. Each worker keeps the list of its connections and closes those
// whose deadline has passed (one coarse timer per worker instead of one per connection).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ormel::webbeans {

// A connection as the worker sees it.
class Watched {
 public:
  virtual ~Watched() = default;
  // Called on the worker's thread when `deadline` has passed.
  virtual void OnDeadline() = 0;
  // Set by the thread that serves the connection (an answer may be written from another thread).
  std::atomic<std::chrono::steady_clock::time_point> deadline{std::chrono::steady_clock::time_point::max()};
  // Called on the worker's thread when `idleLong` (set and read on that thread only) has passed.
  virtual void OnIdleLong() {}
  std::chrono::steady_clock::time_point idleLong = std::chrono::steady_clock::time_point::max();
  Watched* prev = nullptr;
  Watched* next = nullptr;
};

// Posts to a worker for as long as it exists; posting after the pool ended does nothing.
class PostGate {
 public:
  explicit PostGate(boost::asio::io_context* ctx) : ctx_(ctx) {}
  bool Post(std::function<void()> fn);
  void Close();

 private:
  std::mutex mu_;
  boost::asio::io_context* ctx_;
};

class Worker {
 public:
  explicit Worker(bool solo = false);
  // A worker that carries one connection at a time (IoPool::TakeSolo).
  const bool solo;
  // Set while its thread runs a blocking handler (solo workers only): RunOnAll does not wait.
  std::atomic<bool> inBlockingHandler{false};
  boost::asio::io_context ctx{1};  // run by one thread
  std::shared_ptr<PostGate> gate;
  // Thread of this worker only.
  void Add(Watched* w);
  void Remove(Watched* w);
  template <class F>
  void ForEach(F&& f) {
    for (Watched* w = head_; w;) {
      Watched* n = w->next;  // f may remove w
      f(w);
      w = n;
    }
  }
  void StartWatchdog();

 private:
  void Tick();
  Watched* head_ = nullptr;
  boost::asio::steady_timer timer_{ctx};
};

// The cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();

class IoPool {
 public:
  // The pool shared by every server of the process, made with `threads` threads (0: one
  // per core the process may run on) when none exists; it ends when the last user lets go.
  static std::shared_ptr<IoPool> Acquire(unsigned threads);
  ~IoPool();
  Worker& Next();
  Worker& At(std::size_t i) { return *workers_[i]; }
  // The worker that runs the listeners' accept loops only (never a handler), so that a
  // handler that blocks does not stop new connections.
  Worker& Acceptor() { return *workers_.back(); }
  std::size_t Size() const { return workers_.size() - 1; }
  // A worker of its own for one connection, made on first need, at most `limit` of them at once
  // in use; nullptr when all are taken. A handler that blocks runs on such a worker's thread
  // where its request was read (no other connection waits behind it). Accepting thread only.
  Worker* TakeSolo(unsigned limit);
  // Gives a solo worker back once its connection has ended (any thread).
  void ReleaseSolo(Worker* w);
  // Runs `fn` on every worker's thread and waits for all of them, except for a worker whose
  // thread is in a blocking handler: there `fn` runs once the handler has returned, so it must
  // not refer to the caller's locals.
  void RunOnAll(std::function<void(Worker&)> fn);
  // The workers that carry connections (shared and solo), not the accepting one.
  std::vector<Worker*> ConnectionWorkers();

 private:
  explicit IoPool(unsigned threads);
  void StartThread(Worker* w, std::string name);
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;  // guards what follows: solo workers are added while serving
  std::vector<std::unique_ptr<Worker>> solos_;
  std::vector<Worker*> freeSolos_;
  std::vector<std::thread> threads_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
};

// Whether the calling thread is a solo worker's (it carries a single connection).
bool OnSoloWorker();
// Whether the calling thread is one of the pool's I/O threads.
bool OnIoThread();

}  // namespace ormel::webbeans
