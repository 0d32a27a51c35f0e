/*
 * Builds and searches a tree of path segments, with one per-method slot for each route ending at a
 * node and one for catch-alls below it. Add walks the pattern's segments, creating static children
 * or the node's single parameter child, and stores a shared RouteEntry; `size_` grows only when a
 * slot was empty. Match searches depth first, preferring static, then parameter, then catch-all.
 * It pushes and pops parameter values so that only the values of the successful branch remain.
 * Clone copies the nodes and shares the entries.
 */
#include "ormel/webbeans/Router.h"

namespace ormel::webbeans {

using Slots = std::array<std::shared_ptr<const RouteEntry>, static_cast<std::size_t>(Method::Count)>;

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  Slots handlers;  // routes ending at this node
  Slots catchAll;  // routes whose next (last) segment is "*name"

  // The deep copy is recursive over children; the slots copy `shared_ptr`s, so entries are shared,
  // not duplicated.
  std::unique_ptr<Node> Clone() const {
    auto n = std::make_unique<Node>();
    for (const auto& [seg, child] : statics) n->statics.emplace_back(seg, child->Clone());
    if (param) n->param = param->Clone();
    n->handlers = handlers;
    n->catchAll = catchAll;
    return n;
  }
  Node* Static(std::string_view seg) const {
    for (const auto& [s, child] : statics)
      if (s == seg) return child.get();
    return nullptr;
  }
};

// The index follows the enum's order. Matching is case-sensitive, so "get" or "TRACE" yields
// Count.
Method MethodOf(std::string_view m) {
  static constexpr std::string_view kNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == m) return static_cast<Method>(i);
  return Method::Count;
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

Status Router::Add(Method m, const std::string& pattern, webapp::Handler h, webapp::Filters f) {
  if (m == Method::Count) return Fail("route " + pattern + ": method not supported");
  if (pattern.empty() || pattern.front() != '/')
    return Fail("route " + pattern + ": path must begin with '/'");
  auto entry = std::make_shared<RouteEntry>();
  entry->pattern = pattern;
  entry->handler = std::move(h);
  entry->filters = std::move(f);
  const auto mi = static_cast<std::size_t>(m);

  Node* n = root_.get();
  // Pattern "/" leaves `rest` empty, giving one empty static segment under the root; Find("/")
  // matches that same empty segment.
  std::string_view rest = std::string_view(pattern).substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == '*') {
      if (!last) return Fail("route " + pattern + ": catch-all must be the last segment");
      if (seg.size() == 1) return Fail("route " + pattern + ": catch-all needs a name");
      entry->paramNames.emplace_back(seg.substr(1));
      // Replacing a route leaves `size_` unchanged; only a newly filled slot adds one.
      if (!n->catchAll[mi]) ++size_;
      n->catchAll[mi] = std::move(entry);
      return Ok();
    }
    // Each node has a single parameter child, so "/u/:id" and "/u/:name" reach the same node; the
    // names live in each entry.
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) return Fail("route " + pattern + ": parameter needs a name");
      entry->paramNames.emplace_back(seg.substr(1));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
    } else {
      Node* c = n->Static(seg);
      if (!c) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        c = n->statics.back().second.get();
      }
      n = c;
    }
    // A trailing slash adds an empty last segment: "/a/" ends at a child of "/a", not at "/a"
    // itself.
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  if (!n->handlers[mi]) ++size_;
  n->handlers[mi] = std::move(entry);
  return Ok();
}

namespace {
// `rest` is what follows a '/' of the path (so rest.data()[-1] == '/').
const std::shared_ptr<const RouteEntry>* Match(const Router::Node* n, std::string_view rest, bool atEnd,
                                               std::size_t mi, std::vector<std::string_view>& values) {
  if (atEnd) return n->handlers[mi] ? &n->handlers[mi] : nullptr;
  std::size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  const bool nextEnd = slash == std::string_view::npos;
  std::string_view next = nextEnd ? std::string_view() : rest.substr(slash + 1);
  if (const Router::Node* c = n->Static(seg)) {
    if (const auto* e = Match(c, next, nextEnd, mi, values)) return e;
  }
  // An empty segment never binds a parameter, so "/u/" does not match "/u/:id".
  if (n->param && !seg.empty()) {
    values.push_back(seg);
    if (const auto* e = Match(n->param.get(), next, nextEnd, mi, values)) return e;
    values.pop_back();
  }
  if (n->catchAll[mi]) {
    values.emplace_back(rest.data() - 1, rest.size() + 1);
    return &n->catchAll[mi];
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<const RouteEntry> Router::Find(Method m, std::string_view path,
                                               std::vector<std::string_view>& values) const {
  values.clear();
  // A failed match can leave values pushed by a catch-all in a dead branch, so the vector is
  // cleared again.
  if (m == Method::Count || path.empty() || path.front() != '/') return nullptr;
  const auto* e = Match(root_.get(), path.substr(1), false, static_cast<std::size_t>(m), values);
  if (!e) {
    values.clear();
    return nullptr;
  }
  return *e;
}

bool Router::TrailingSlashRedirect(Method m, std::string_view path) const {
  if (path.size() <= 1) return false;
  std::vector<std::string_view> values;
  // "/a/" is tried as "/a" and "/a" as "/a/"; a path of "/" or an empty path never redirects.
  if (path.back() == '/') return Find(m, path.substr(0, path.size() - 1), values) != nullptr;
  std::string with(path);
  with.push_back('/');
  return Find(m, with, values) != nullptr;
}

// The default constructor's empty root is replaced by the copy.
std::unique_ptr<Router> Router::Clone() const {
  auto r = std::make_unique<Router>();
  r->root_ = root_->Clone();
  r->size_ = size_;
  return r;
}

}  // namespace ormel::webbeans
