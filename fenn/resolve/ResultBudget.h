// The bound on what one GraphQL request may read into its result: the resolvers charge every
// row they read and every cached result they hand out (by an estimate of the bytes it holds);
// past the bound every further read of the request fails, and the front answers the request
// with one error instead of a partial result. A request's deadline is kept here too: a request
// past it fails its next read in the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "graphql/Value.h"

namespace graphqlresolve {

// The bytes held by the results of all requests together (charged through their budgets), and
// their bound.
class SharedResultBytes {
 public:
  explicit SharedResultBytes(std::size_t maxBytes) : max_(maxBytes) {}
  // Adds `bytes`; false when the sum passes the bound.
  bool Add(std::size_t bytes) { return used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= max_; }
  void Sub(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

class ResultBudget final : public graphql::HostObject {
 public:
  // The member of a request's context that carries its budget.
  static constexpr const char* kContextKey = "resultbudget";
  // What a record costs besides its values, and a value besides its text.
  static constexpr std::size_t kRecordOverhead = 64;
  static constexpr std::size_t kValueOverhead = 32;

  // `all`: the bound of all requests together, charged too (none: this request's bound only).
  explicit ResultBudget(std::size_t maxBytes, std::shared_ptr<SharedResultBytes> all = nullptr)
      : max_(maxBytes), all_(std::move(all)) {}
  ~ResultBudget() override {
    if (all_) all_->Sub(used_.load(std::memory_order_relaxed));
  }

  // A deadline for the request, `ms` milliseconds from now (0: none).
  void SetDeadline(std::int64_t ms) {
    if (ms <= 0) return;
    deadlineMs_ = ms;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }

  // Adds `bytes`; false once the sum has passed the bound (also for every later charge) or the
  // request its deadline (looked at before each statement, a charge of 0, and every 64th row).
  bool Charge(std::size_t bytes) const {
    const std::size_t total = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total > max_) exceeded_.store(true, std::memory_order_relaxed);
    if (deadlineMs_ > 0 && (bytes == 0 || (charges_.fetch_add(1, std::memory_order_relaxed) & 63) == 0) &&
        std::chrono::steady_clock::now() > deadline_) [[unlikely]] {
      late_.store(true, std::memory_order_relaxed);
      exceeded_.store(true, std::memory_order_relaxed);
    }
    if (all_ && !all_->Add(bytes)) {
      allExceeded_.store(true, std::memory_order_relaxed);
      exceeded_.store(true, std::memory_order_relaxed);
    }
    return !Exceeded();
  }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  bool Exceeded() const { return exceeded_.load(std::memory_order_relaxed); }
  // The error text of a request past its bound.
  std::string ErrorText() const {
    if (late_.load(std::memory_order_relaxed))
      return "the request ran past its deadline of " + std::to_string(deadlineMs_) +
             " ms (fennservice.requesttimeoutms)";
    if (allExceeded_.load(std::memory_order_relaxed) && all_)
      return "the results of all requests together would hold more than " + std::to_string(all_->Max()) +
             " bytes (fennservice.maxresultbytesall)";
    return "the result of the request would hold more than " + std::to_string(max_) +
           " bytes (fennservice.maxresultbytes)";
  }

  // The budget in a request's context value, or nullptr.
  static std::shared_ptr<const ResultBudget> Of(const graphql::Value& context) {
    const graphql::Value* v = context.IsObject() ? context.Find(kContextKey) : nullptr;
    return v != nullptr && v->IsHost() ? std::dynamic_pointer_cast<const ResultBudget>(v->AsHost()) : nullptr;
  }

 private:
  const std::size_t max_;
  const std::shared_ptr<SharedResultBytes> all_;
  mutable std::atomic<std::size_t> used_{0};
  mutable std::atomic<bool> exceeded_{false};
  mutable std::atomic<bool> allExceeded_{false};
  std::int64_t deadlineMs_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  mutable std::atomic<std::uint32_t> charges_{0};
  mutable std::atomic<bool> late_{false};
};

}  // namespace graphqlresolve
