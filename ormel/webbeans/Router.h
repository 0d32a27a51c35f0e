// The routing engine's route tree: static segments, ":name" segments and a final "*name"
// segment, with a handler slot per method at every node. Lookup prefers a static segment,
// then a parameter, then a catch-all, and backtracks when a branch has no route for the method.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/webapp/FilterChain.h"

namespace ormel::webbeans {

// Methods that routes can be registered for.
enum class Method { GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS, Count };
// The method of a request line text; Method::Count when routes cannot be registered for it.
Method MethodOf(std::string_view m);

struct RouteEntry {
  std::string pattern;
  webapp::Handler handler;
  webapp::Filters filters;
  std::vector<std::string> paramNames;  // in pattern order
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds (or replaces) the route of the method and pattern. Fails for a pattern that does not
  // begin with "/", an empty parameter name, or a catch-all that is not the last segment.
  Status Add(Method m, const std::string& pattern, webapp::Handler h, webapp::Filters f);
  // The route for the method and decoded path, with the parameter values (views into `path`).
  // The entry is shared: it stays valid for its request when the route is replaced meanwhile.
  std::shared_ptr<const RouteEntry> Find(Method m, std::string_view path,
                                         std::vector<std::string_view>& values) const;
  // Whether the path with a trailing slash added or removed has a route for the method.
  bool TrailingSlashRedirect(Method m, std::string_view path) const;
  // A deep copy (routes are shared, nodes copied).
  std::unique_ptr<Router> Clone() const;
  std::size_t Size() const { return size_; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  std::size_t size_ = 0;
};

}  // namespace ormel::webbeans
