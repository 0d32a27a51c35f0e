#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "ormel/webbeans/AccessLine.h"

namespace ormel::webbeans {
namespace {

using std::chrono::nanoseconds;

// The line as the formatting library writes it from the same fields: the text operators and
// log readers know.
std::string Reference(std::string_view time, int status, std::string_view latency, std::string_view client,
                      std::string_view method, std::string_view path,
                      const std::vector<std::string>& errors) {
  std::string out = fmt::format("[WEB] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", time, status, latency,
                                client, method, path);
  for (std::size_t i = 0; i < errors.size(); ++i) out += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i]);
  return out;
}

TEST(AccessLineTest, LatencyTextAtEachUnit) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1.000µs"},
      {12345, "12.345µs"},
      {999999, "999.999µs"},
      {1000000, "1.0000ms"},
      {1234550, "1.2346ms"},  // rounded to the nearest 100 ns
      {999999999, "1000.0000ms"},
      {1000000000, "1.0000s"},
      {61234567890, "61.2346s"},
  };
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(AccessLatency(nanoseconds(c.ns), buf), c.want) << c.ns;
  }
}

TEST(AccessLineTest, SameTextAsTheFormattingLibrary) {
  struct Case {
    int status;
    std::int64_t ns;
    std::string client, method, path;
    std::vector<std::string> errors;
  } cases[] = {
      {200, 12345, "127.0.0.1", "GET", "/orders/1", {}},
      {404, 512, "::1", "DELETE", "/", {}},
      {503, 2500000, "10.1.2.3", "OPTIONS", "/a b", {"no route"}},
      {99, 1500000000, "", "", "", {}},
      {-1, 7, "2001:db8:85a3::8a2e:370:7334", "PROPFIND", "/x\"y", {}},  // wider than the columns
      {1000, 999999, "1.2.3.4", "POST", "/é", {}},
      {200, 1000, "büro-proxy", "GET", "/", {}},  // a forwarded client name that is not ASCII
      {200, 1000, "网关", "GET", "/", {}},        // wide characters take two columns each
      {500,
       3000,
       "127.0.0.1",
       "PUT",
       "/p",
       {"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11"}},
  };
  for (const auto& c : cases) {
    char buf[32];
    const std::string latency(AccessLatency(nanoseconds(c.ns), buf));
    std::string got = "kept|";
    AppendAccessLine(got, "2026/12/15 - 12:00:00", c.status, nanoseconds(c.ns), c.client, c.method, c.path,
                     c.errors);
    EXPECT_EQ(got, "kept|" + Reference("2026/12/15 - 12:00:00", c.status, latency, c.client, c.method, c.path,
                                       c.errors))
        << c.client << " " << c.method;
  }
}

TEST(AccessLineTest, LatencyMatchesTheFormattingLibraryAcrossRounding) {
  // Every rounding step near the unit boundaries and a spread of values in between.
  for (std::int64_t ns = 1; ns < 20000000000; ns = ns * 3 + 7) {
    char buf[32];
    std::string want;
    if (ns < 1000)
      want = fmt::format("{}ns", ns);
    else if (ns < 1000000)
      want = fmt::format("{:.3f}µs", ns / 1e3);
    else if (ns < 1000000000)
      want = fmt::format("{:.4f}ms", ns / 1e6);
    else
      want = fmt::format("{:.4f}s", ns / 1e9);
    EXPECT_EQ(AccessLatency(nanoseconds(ns), buf), want) << ns;
  }
  for (std::int64_t ns = 1000000; ns < 1000400; ns += 1) {
    char buf[32];
    EXPECT_EQ(AccessLatency(nanoseconds(ns), buf), fmt::format("{:.4f}ms", ns / 1e6)) << ns;
  }
}

// Request values and error texts longer than the bound are cut in the line, at a character's
// start, and marked with their whole length; a value at the bound stays whole.
TEST(AccessLineTest, LongValuesAreCutAndMarked) {
  const std::string atBound(kAccessValueBytes, 'p');
  const std::string longPath = "/" + std::string(60 * 1024, 'a');
  // "é" is two bytes: one that would straddle the bound is left out whole.
  const std::string straddling = std::string(kAccessValueBytes - 1, 'x') + "é" + "tail";
  const std::string longMethod(5000, 'M');
  struct Case {
    const char* what;
    std::string method, path, error;
    std::string wantMethod, wantPath, wantError;
  } cases[] = {
      {"a path at the bound", "GET", atBound, "e", "GET", atBound, "e"},
      {"a 60 KB path", "GET", longPath, "e", "GET",
       longPath.substr(0, kAccessValueBytes) + "... (61441 bytes)", "e"},
      {"a character across the bound", "GET", straddling, "e", "GET",
       straddling.substr(0, kAccessValueBytes - 1) + "... (1029 bytes)", "e"},
      {"a long method and error", longMethod, "/", longPath,
       longMethod.substr(0, kAccessValueBytes) + "... (5000 bytes)", "/",
       longPath.substr(0, kAccessValueBytes) + "... (61441 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[32];
    const std::string latency(AccessLatency(nanoseconds(1000), buf));
    std::string got;
    AppendAccessLine(got, "2026/12/15 - 12:00:00", 200, nanoseconds(1000), "127.0.0.1", c.method, c.path,
                     {c.error});
    EXPECT_EQ(got, Reference("2026/12/15 - 12:00:00", 200, latency, "127.0.0.1", c.wantMethod, c.wantPath,
                             {c.wantError}));
    EXPECT_LT(got.size(), 3 * kAccessValueBytes + 200);
  }
}

}  // namespace
}  // namespace ormel::webbeans
