// FiniteRoutinePool: runs submitted tasks on reusable worker threads. It keeps a core of idle
// workers ready, starts more on demand up to a maximum, lets submitters wait for a worker
// under configurable rules, stops workers that stayed idle too long, and survives a task that
// ends by throwing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ormel/result/Result.h"

namespace gateway::routinepool {

// Error texts.
inline constexpr const char* kErrInvalidSize = "invalid size for pool";
inline constexpr const char* kErrInvalidExpiry = "invalid expiry for pool";
inline constexpr const char* kErrPoolClosed = "this pool has been closed";
inline constexpr const char* kErrPoolOverload =
    "too many submitters are blocked, or the pool is in non-blocking mode";

class RoutineTaskIF {
 public:
  virtual ~RoutineTaskIF() = default;
  virtual void TaskRun() = 0;
};

// Where the pool writes about workers ended by an exception.
class PoolLogger {
 public:
  virtual ~PoolLogger() = default;
  virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

struct PoolOptions {
  std::chrono::nanoseconds KeepAliveTime{0};  // 0 becomes 1 s; negative is an error
  int MaxPoolSize = 0;                        // below 1: 1,000,000; below the core size: the core size
  int MaxBlockingTasks = 0;                   // submitters allowed to wait for a worker; 0 = no limit
  bool SyncMode = false;                      // never wait for a worker
  std::function<void(std::exception_ptr)> PanicHandler;
  std::shared_ptr<PoolLogger> Logger;  // default: standard error with date and time
};

using Option = std::function<void(PoolOptions&)>;
Option WithOptions(PoolOptions options);
Option WithKeepAliveTime(std::chrono::nanoseconds d);
Option WithMaxPoolSize(int n);
Option WithMaxBlockingTasks(int n);
Option WithSyncMode(bool on);
Option WithPanicHandler(std::function<void(std::exception_ptr)> handler);
Option WithLogger(std::shared_ptr<PoolLogger> logger);

class FiniteRoutinePool;
using PoolPtr = std::shared_ptr<FiniteRoutinePool>;

// Makes a pool with `coreSize` idle workers ready.
ormel::Result<PoolPtr> NewPool(int coreSize, std::vector<Option> options = {});

class FiniteRoutinePool : public std::enable_shared_from_this<FiniteRoutinePool> {
 public:
  ~FiniteRoutinePool();

  // Runs the task on a worker; never on the caller's thread.
  ormel::Status Execute(std::shared_ptr<RoutineTaskIF> task);
  ormel::Status Execute(std::function<void()> fn);
  // Closes the pool: idle workers end now, busy ones after their task.
  void Release();
  // Reopens a closed pool.
  void Reboot();
  // Raises the core size; never lowers it.
  void Tune(int size);
  int Cap() const { return corePoolSize_.load(); }
  int Free() const { return Cap() - GetAvailWorkerNumber(); }
  int GetAvailWorkerNumber() const { return availWorkerCount_.load(); }
  bool IsClosed() const { return poolState_.load() == kClosed; }
  const PoolOptions& Options() const { return options_; }
  // Workers resting in the idle store.
  std::size_t IdleWorkers() const;
  // Submitters waiting for a worker now.
  int BlockedSubmitters() const;

 private:
  friend ormel::Result<PoolPtr> NewPool(int, std::vector<Option>);
  struct Worker;
  class WorkerStack;
  static constexpr std::int32_t kOpen = 0, kClosed = 1;

  FiniteRoutinePool(int coreSize, PoolOptions options);
  std::shared_ptr<Worker> RetrieveWorker();
  std::shared_ptr<Worker> SpawnWorkerLocked();
  void RunWorker(std::shared_ptr<Worker> w);
  bool RevertWorker(const std::shared_ptr<Worker>& w);
  void StartPurge();
  void Purge(std::uint64_t generation);

  std::atomic<std::int32_t> corePoolSize_;
  std::atomic<std::int32_t> availWorkerCount_{0};
  std::unique_ptr<WorkerStack> idleWorkers_;
  std::atomic<std::int32_t> poolState_{kOpen};
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::shared_ptr<Worker>> workerCache_;  // ended worker records, reused
  int blockingTaskNum_ = 0;
  PoolOptions options_;
  // The purge task ends when the pool closes; a new one starts on Reboot.
  std::mutex purgeMutex_;
  std::condition_variable purgeCond_;
  std::uint64_t purgeGeneration_ = 0;
};

}  // namespace gateway::routinepool
