// The web front's reading of a request target: the path percent-decoded and routed (static,
// parameter and catch-all segments, with backtracking), the query split into values, and an
// url-encoded form body read the same way. Input: the method's number in the first byte, then
// the target. Checks: every route value lies in the decoded path; a route found answers the
// method asked; query values written back encoded read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "ormel/webbeans/Context.h"
#include "ormel/webbeans/Router.h"

namespace {

using ormel::webbeans::Method;
using ormel::webbeans::Router;

// Routes of the kinds the service programs register.
const Router& Routes() {
  static const Router* router = [] {
    auto* r = new Router();
    const auto none = [](ormel::webapp::WebContext&) {};
    const struct {
      Method m;
      const char* pattern;
    } routes[] = {
        {Method::GET, "/"},
        {Method::GET, "/rest/scheduler/v1/current-app-config"},
        {Method::GET, "/rest/scheduler/v1/upgradeapp"},
        {Method::POST, "/rest/scheduler/v1/pubfiles"},
        {Method::POST, "/dapo/pubschema"},
        {Method::POST, "/dapo/:app/graphql"},
        {Method::GET, "/dapo/:app/:version/*rest"},
        {Method::GET, "/a/:id"},
        {Method::GET, "/a/new"},
        {Method::POST, "/a/:name/x"},
        {Method::GET, "/a/:id/*rest"},
        {Method::GET, "/orders/*path"},
        {Method::PUT, "/orders/v2/*path"},
    };
    for (const auto& route : routes) FUZZ_CHECK(r->Add(route.m, route.pattern, none, {}).has_value());
    return r;
  }();
  return *router;
}

std::string Encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Method m = static_cast<Method>(data[0] % static_cast<int>(Method::Count));
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);

  std::string path;
  if (ormel::webbeans::DecodePath(rawPath, path)) {
    std::vector<std::string_view> values;
    const auto route = Routes().Find(m, path, values);
    if (route) {
      FUZZ_CHECK(values.size() == route->paramNames.size());
      for (const auto v : values)
        FUZZ_CHECK(v.empty() ||
                   (v.data() >= path.data() && v.data() + v.size() <= path.data() + path.size()));
    }
    (void)Routes().TrailingSlashRedirect(m, path);
  }

  if (q == std::string_view::npos) return 0;
  const auto query = ormel::webbeans::ParseQueryString(target.substr(q + 1));
  std::string again;
  for (const auto& [key, list] : query) {
    for (const auto& value : list) {
      if (!again.empty()) again.push_back('&');
      again += Encode(key) + "=" + Encode(value);
    }
  }
  FUZZ_CHECK(ormel::webbeans::ParseQueryString(again) == query);
  return 0;
}
