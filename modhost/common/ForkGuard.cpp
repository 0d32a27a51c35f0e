/*
 * Lets mutexes registered here be taken in fork's prepare step and released again in both the
 * parent and the child. The first constructed mutex installs the fork handlers once. Each
 * constructor adds its mutex to a fixed table of 32, which is leaked so the handlers stay valid at
 * exit. Prepare takes the table lock and then every mutex in registration order; Release unlocks
 * them in reverse.
 */
#include "modhost/common/ForkGuard.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace modhost {

struct ForkGuardRegistry {
  static constexpr size_t kMax = 32;
  std::mutex lock;
  std::array<ForkGuardedMutex*, kMax> mutexes{};
  size_t count = 0;

  static ForkGuardRegistry& Get() {
    // Never destroyed: fork handlers may run during exit.
    static ForkGuardRegistry* reg = new ForkGuardRegistry;
    return *reg;
  }

  static void Prepare() {
    ForkGuardRegistry& r = Get();
    r.lock.lock();
    for (size_t i = 0; i < r.count; ++i) {
      r.mutexes[i]->m_.lock();
    }
  }

  static void Release() {
    ForkGuardRegistry& r = Get();
    for (size_t i = r.count; i > 0; --i) {
      r.mutexes[i - 1]->m_.unlock();
    }
    r.lock.unlock();
  }
};

ForkGuardedMutex::ForkGuardedMutex() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(&ForkGuardRegistry::Prepare, &ForkGuardRegistry::Release, &ForkGuardRegistry::Release);
  });
  ForkGuardRegistry& r = ForkGuardRegistry::Get();
  std::lock_guard<std::mutex> g(r.lock);
  // A 33rd guarded mutex stops the process rather than leave a lock unprotected across fork.
  if (r.count >= ForkGuardRegistry::kMax) {
    std::fputs("ForkGuardedMutex: too many guarded mutexes\n", stderr);
    std::abort();
  }
  r.mutexes[r.count++] = this;
}

}  // namespace modhost
