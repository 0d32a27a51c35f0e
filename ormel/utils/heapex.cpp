#include "ormel/utils/heapex.h"

#include <dlfcn.h>
#include <malloc.h>

#include <string_view>

namespace ormel::heapex {

std::string HeapLibrary() {
  // The definition of malloc that the program's calls are bound to: the first in the global
  // search order (an allocator linked before the C library wins).
  void* const m = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info{};
  if (m == nullptr || dladdr(m, &info) == 0 || info.dli_fname == nullptr) return "";
  std::string_view path = info.dli_fname;
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

bool CLibraryHeap() { return HeapLibrary().starts_with("libc.so"); }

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

const char* ReleaseFreeMemory() {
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

HeapReleaser::HeapReleaser(std::vector<std::chrono::milliseconds> steps, std::function<bool()> mayRelease)
    : steps_(std::move(steps)), mayRelease_(std::move(mayRelease)), thread_([this] { Run(); }) {}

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
    // Wait until nothing was noted for the first step.
    const auto first = steps_.empty() ? std::chrono::milliseconds(0) : steps_.front();
    while (!stop_) {
      const auto until = lastNote_ + first;
      if (std::chrono::steady_clock::now() >= until) break;
      cv_.wait_until(lk, until);
    }
    if (stop_) return;
    noted_ = false;
    for (std::size_t i = 0;; ++i) {
      lk.unlock();
      const bool release = !mayRelease_ || mayRelease_();
      if (release) ReleaseFreeMemory();
      lk.lock();
      if (release) ++releases_;
      // The next step, unless a new note comes first: then the steps start over.
      if (i + 1 >= steps_.size() || cv_.wait_for(lk, steps_[i + 1], [&] { return stop_ || noted_; })) break;
    }
  }
}

}  // namespace ormel::heapex
