#include "gateway/core/HeapRelease.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>

namespace gateway::core {

namespace {

using VoidFn = void (*)();
using CollectFn = void (*)(bool);
using CtlFn = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

struct Calls {
  VoidFn tcmallocRelease = nullptr;  // MallocExtension_ReleaseFreeMemory
  CtlFn jemallocCtl = nullptr;       // mallctl
  CollectFn mimallocCollect = nullptr;
};

const Calls& Found() {
  static const Calls calls = [] {
    Calls c;
    c.tcmallocRelease = reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    c.jemallocCtl = reinterpret_cast<CtlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
    c.mimallocCollect = reinterpret_cast<CollectFn>(::dlsym(RTLD_DEFAULT, "mi_collect"));
    return c;
  }();
  return calls;
}

}  // namespace

const char* ReleaseFreeHeap() {
  const Calls& c = Found();
  const char* used = "malloc_trim";
  if (c.tcmallocRelease) {
    c.tcmallocRelease();
    used = "MallocExtension_ReleaseFreeMemory";
  } else if (c.jemallocCtl) {
    // Every arena (MALLCTL_ARENAS_ALL) returns its unused dirty pages.
    c.jemallocCtl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    used = "mallctl";
  } else if (c.mimallocCollect) {
    c.mimallocCollect(true);
    used = "mi_collect";
  }
  // Blocks that came from the C library's heap (before another allocator took over, or with
  // none linked) go back too.
  ::malloc_trim(0);
  return used;
}

HeapReleaser::HeapReleaser(std::chrono::milliseconds quiet, std::chrono::milliseconds again)
    : quiet_(quiet), again_(again), thread_([this] { Run(); }) {}

HeapReleaser::~HeapReleaser() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapReleaser::Note() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    wake = !noted_;
    noted_ = true;
    lastNote_ = std::chrono::steady_clock::now();
  }
  if (wake) cv_.notify_all();
}

std::size_t HeapReleaser::Releases() const {
  std::lock_guard lk(mu_);
  return releases_;
}

void HeapReleaser::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || noted_; });
    if (stop_) return;
    // Wait until no large body was noted for `quiet_`.
    while (!stop_) {
      const auto until = lastNote_ + quiet_;
      if (std::chrono::steady_clock::now() >= until) break;
      cv_.wait_until(lk, until);
    }
    if (stop_) return;
    noted_ = false;
    lk.unlock();
    ReleaseFreeHeap();
    lk.lock();
    ++releases_;
    // Once more a little later (an answer's connection frees the body after the answer is
    // written), unless a new note comes first: then the loop starts over.
    if (cv_.wait_for(lk, again_, [&] { return stop_ || noted_; })) continue;
    lk.unlock();
    ReleaseFreeHeap();
    lk.lock();
    ++releases_;
  }
}

}  // namespace gateway::core
