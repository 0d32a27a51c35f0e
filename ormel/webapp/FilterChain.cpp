/*
 * Runs a request's filters in order and then its handler. Each filter decides whether to go on by
 * calling Next, and an aborted context stops the chain. FilterChain keeps only pointers to the
 * filter list and the handler, so both must outlive it, as they do for the chain InvokeHandler
 * builds on its stack.
 */
#include "ormel/webapp/FilterChain.h"

#include <string>

namespace ormel::webapp {

namespace {
class FuncFilter final : public Filter {
 public:
  explicit FuncFilter(std::function<void(WebContext&, FilterChain&)> fn) : fn_(std::move(fn)) {}
  void Invoke(WebContext& ctx, FilterChain& chain) override { fn_(ctx, chain); }

 private:
  std::function<void(WebContext&, FilterChain&)> fn_;
};
}  // namespace

FilterPtr MakeFilter(std::function<void(WebContext&, FilterChain&)> fn) {
  return std::make_shared<FuncFilter>(std::move(fn));
}

void FilterChain::Next(WebContext& ctx) {
  if (ctx.IsAborted()) return;
  const std::size_t n = filters_->size();
  if (next_ < n) {
    // next_ moves on before Invoke, so a Next called from inside the filter runs the following
    // filter.
    const FilterPtr& f = (*filters_)[next_++];
    if (f) {
      f->Invoke(ctx, *this);
    } else {
      // A filter name that resolved to nothing: fail closed rather than skip a check.
      ctx.Error(ormel::Error("filter chain: filter " + std::to_string(next_ - 1) + " is not registered"));
      ctx.Abort();
      ctx.NoContent(500);
    }
    return;
  }
  // next_ goes one past n once the handler has run, so any later Next does nothing.
  if (next_ == n) {  // the handler ends the chain
    ++next_;
    if (*handler_) (*handler_)(ctx);
  }
}

void InvokeHandler(WebContext& ctx, const Handler& handler, const Filters& filters) {
  if (filters.empty()) {
    if (handler) handler(ctx);
    return;
  }
  FilterChain chain(filters, handler);
  chain.Next(ctx);
}

}  // namespace ormel::webapp
