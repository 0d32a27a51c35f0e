/*
 * Holds the scheduler's process-wide logger handle and small text and version helpers. The handle
 * lives in an atomic shared-pointer slot built on first use; Logger reads it and SetLogger swaps
 * it, so threads may log while InitLog installs the configured logger. GetLatestVersion ranks one
 * application's records by IntVer, which defers to pubfile::VersionNumber.
 */
#include "scheduler/commonutil/CommonUtil.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "viviriridi/pubfile/Version.h"

namespace scheduler::commonutil {

namespace {
// The function-local static builds the slot on first call, so callers before InitLog still get a
// non-null default handle.
std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>>& Slot() {
  static std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>> slot{
      std::make_shared<ormel::ulog::LoggerWrapper>()};
  return slot;
}

void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

// Acquire pairs with SetLogger's release so a reader sees a fully built logger.
ormel::ulog::Logger Logger() { return Slot().load(std::memory_order_acquire); }

void SetLogger(ormel::ulog::Logger logger) {
  if (!logger) logger = std::make_shared<ormel::ulog::LoggerWrapper>();
  Slot().store(std::move(logger), std::memory_order_release);
}

std::string ToLower(std::string s) {
  // The cast to unsigned char keeps std::tolower off negative values, which it does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Adjacent or trailing separators yield empty parts: "a,,b" gives "a", "", "b". Parts are views
// into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

ormel::Result<std::int64_t> IntVer(std::string_view version) { return pubfile::VersionNumber(version); }

namespace {
const viviriridi::api::AppConfigData& Deref(const viviriridi::api::AppConfigData& r) { return r; }
const viviriridi::api::AppConfigData& Deref(const std::shared_ptr<const viviriridi::api::AppConfigData>& r) {
  return *r;
}

template <class List>
std::string Latest(std::string_view appName, const List& list) {
  bool taken = false;
  std::int64_t best = 0;
  std::string version;
  for (const auto& item : list) {
    const viviriridi::api::AppConfigData& rec = Deref(item);
    if (rec.Name != appName) continue;
    auto n = IntVer(rec.Version);
    if (!n) {
      Logger()->Warn("IntVer fail", n.error());
      continue;
    }
    // best == 0 lets any later record replace a taken 0, so "", "v0.0.0", "v0.1" ends on "v0.1";
    // the strict > keeps the first of equal numbers.
    if (!taken || best == 0 || *n > best) {
      taken = true;
      best = *n;
      version = rec.Version;
    }
  }
  return version;
}
}  // namespace

std::string GetLatestVersion(std::string_view appName,
                             const std::vector<viviriridi::api::AppConfigData>& list) {
  return Latest(appName, list);
}

std::string GetLatestVersion(std::string_view appName,
                             const std::vector<std::shared_ptr<const viviriridi::api::AppConfigData>>& list) {
  return Latest(appName, list);
}

bool CompareAppCfgEqual(const viviriridi::api::AppConfigData& a, const viviriridi::api::AppConfigData& b) {
  // The records' own equality is field by field, lists in order, absent apart from empty.
  return a == b;
}

void InitLog() {
  std::string path = "log.json";
  const char* root = std::getenv("APP_ROOT");
  if (root && *root) {
    const std::string joined = std::string(root) + "/etc/log.json";
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
      // errno is saved before PrintLine, whose output calls may change it.
      const int err = errno;
      PrintLine("stat etc/log.json error.");
      // Only a missing file falls back to log.json; any other stat error still passes the joined
      // path on to Init.
      if (err != ENOENT) path = joined;
    } else {
      path = joined;
    }
  }
  PrintLine("initlog etc/log.json");
  ormel::ulog::Init(path);
  SetLogger(ormel::ulog::GetLogger(kLoggerName));
}

}  // namespace scheduler::commonutil
