#pragma once
// The bytes that the requests of one worker hold together, bounded by the
// setting "maxWorkerHeldMB" (MiB, read when the bound is first used).
//
// A request's message is counted from the moment its receiver hands it on
// until its answer has been sent, and so is the module's answer from its
// return (Take: the bytes are in memory already, so it never waits). While the sum is at or past the bound,
// the receivers pull no further request: the gateway keeps them queued. The handler's working copy (the JSON
// text handed to the module, up to six times a binary body) is counted with TakeWhenRoom, which waits until
// it fits; one such share is always let through when no other is held, so the handlers never wait for each
// other forever. A worker's request memory thus stays within the bound plus one request's working copy plus
// one message per receiver.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace modhost {

class HeldBytes {
 public:
  static constexpr int32_t kDefaultLimitMiB = 256;

  // A share of the bound; given back when the last copy of it ends.
  using Charge = std::shared_ptr<const void>;

  // The worker's bound, from the setting.
  static HeldBytes& Instance();

  explicit HeldBytes(uint64_t limitBytes);
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Counts bytes at once.
  Charge Take(size_t bytes);
  // Counts bytes once they fit under the bound, or at once when no other
  // share of this kind is held, or when the worker is exiting.
  Charge TakeWhenRoom(size_t bytes);
  // Whether bytes more still fit under the bound.
  bool HasRoom(size_t bytes) const;
  uint64_t Held() const;
  uint64_t Limit() const { return limit_; }

 private:
  void Give(size_t bytes, bool roomShare);

  const uint64_t limit_;
  // Take, HasRoom and Held take no lock: the master's refusal receivers look at the bound
  // too, and a worker forked while one of them held a lock would start with it held.
  std::atomic<uint64_t> held_{0};
  std::mutex mutex_;  // the waits of TakeWhenRoom
  std::condition_variable room_;
  size_t roomShares_ = 0;  // shares of TakeWhenRoom held, under mutex_
};

}  // namespace modhost
