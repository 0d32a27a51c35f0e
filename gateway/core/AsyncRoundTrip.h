// The HTTP front's way into the gateway as an Asio asynchronous operation: queue a request
// and complete when the module's answer arrives, without holding a thread meanwhile.
//
//   auto [ec, answer] = co_await AsyncRoundTrip(gw, core::FromBeast(req),
//   asio::as_tuple(asio::use_awaitable));
//
// Cancelling the operation through its cancellation slot (for instance
// `co_await (AsyncRoundTrip(...) || clientGone())` with Asio's awaitable operators) releases the
// request: it leaves its queue or the sent table and the operation completes with
// operation_aborted. The completion runs on the handler's associated executor; emit the
// cancellation from that executor (a strand or a one-threaded context).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "gateway/core/Gateway.h"

namespace gateway::core {

namespace detail {

template <class Handler>
class RoundTripOp : public std::enable_shared_from_this<RoundTripOp<Handler>> {
 public:
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;

  explicit RoundTripOp(Handler h)
      : work_(boost::asio::get_associated_executor(h, boost::asio::system_executor())),
        handler_(std::move(h)) {}

  // Called with the answer (from any thread) or on cancellation.
  void Complete(boost::system::error_code ec, RetRspResult r) {
    std::unique_lock lk(m_);
    if (!handler_ || result_) return;
    result_.emplace(ec, std::move(r));
    if (initiating_) return;  // Finish runs it
    lk.unlock();
    Run();
  }

  // End of the initiation: from now on a result completes the handler at once.
  void Finish() {
    std::unique_lock lk(m_);
    initiating_ = false;
    if (!result_) return;
    lk.unlock();
    Run();
  }

 private:
  void Run() {
    std::optional<Handler> h;
    std::optional<std::pair<boost::system::error_code, RetRspResult>> res;
    {
      std::lock_guard lk(m_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
      res.swap(result_);
    }
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(*h), res = std::move(*res), work = std::move(work_)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(res.first, std::move(res.second));
    });
  }

  std::mutex m_;
  boost::asio::executor_work_guard<Executor> work_;
  std::optional<Handler> handler_;
  std::optional<std::pair<boost::system::error_code, RetRspResult>> result_;
  bool initiating_ = true;
};

}  // namespace detail

template <class CompletionToken>
auto AsyncRoundTrip(Gateway& gw, HttpRequest request, CompletionToken&& token) {
  using Signature = void(boost::system::error_code, RetRspResult);
  return boost::asio::async_initiate<CompletionToken, Signature>(
      [&gw](auto handler, HttpRequest req) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::RoundTripOp<Handler>>(std::move(handler));
        const SerialNo serial = gw.SubmitRequest(
            req, [op](RetRspResult r) { op->Complete(boost::system::error_code(), std::move(r)); });
        if (!serial.Empty() && slot.is_connected()) {
          slot.assign([&gw, serial, op](boost::asio::cancellation_type) {
            if (gw.ReleaseRequest(serial))
              op->Complete(boost::asio::error::operation_aborted, RetRspResult{});
          });
        }
        op->Finish();
      },
      token, std::move(request));
}

}  // namespace gateway::core
