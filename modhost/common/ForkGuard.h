#pragma once
// A mutex that fork() takes before it copies the process and releases in both
// the parent and the child, so a child never starts with it held by a thread
// that does not exist there. Used for the few locks a freshly forked worker
// needs at once (log manager creation, log settings, local time, container
// settings). Guarded mutexes must not be held inside one another.

#include <mutex>

namespace modhost {

class ForkGuardedMutex {
 public:
  ForkGuardedMutex();
  ForkGuardedMutex(const ForkGuardedMutex&) = delete;
  ForkGuardedMutex& operator=(const ForkGuardedMutex&) = delete;
  // Guarded mutexes live for the whole process (the fork handlers keep
  // their addresses); create them with static storage or leak them.
  ~ForkGuardedMutex() = default;

  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  friend struct ForkGuardRegistry;
  std::mutex m_;
};

}  // namespace modhost
