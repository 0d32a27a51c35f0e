// Filters in front of a handler and the chain that runs them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ormel/webapp/WebContext.h"

namespace ormel::webapp {

class FilterChain;

class Filter {
 public:
  virtual ~Filter() = default;
  // Continues the chain by calling chain.Next(ctx); not calling it ends the request's processing.
  virtual void Invoke(WebContext& ctx, FilterChain& chain) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;
using Filters = std::vector<FilterPtr>;

// A filter made of a function.
FilterPtr MakeFilter(std::function<void(WebContext&, FilterChain&)> fn);

// The filters of one request followed by its handler; lives for one request.
class FilterChain {
 public:
  FilterChain(const Filters& filters, const Handler& handler) : filters_(&filters), handler_(&handler) {}
  // Runs the next filter (or, after the last, the handler); nothing once all ran or the
  // context was aborted.
  void Next(WebContext& ctx);
  std::size_t Position() const { return next_; }

 private:
  const Filters* filters_;
  const Handler* handler_;
  std::size_t next_ = 0;
};

// Calls the handler at once when there are no filters, else runs the chain.
void InvokeHandler(WebContext& ctx, const Handler& handler, const Filters& filters);

}  // namespace ormel::webapp
