// Small shared items of the scheduler: its logger, its error texts, version numbers and the
// equality of configuration records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ulog/Logger.h"
#include "viviriridi/api/AppConfig.h"

namespace scheduler::commonutil {

// The scheduler's logger name.
inline constexpr std::string_view kLoggerName = "quillon/scheduler";

// The current logger handle (one that writes nothing until SetLogger); never null.
ormel::ulog::Logger Logger();
// Replaces the logger handle (null restores the one that writes nothing).
void SetLogger(ormel::ulog::Logger logger);

// ASCII letters in lower case.
std::string ToLower(std::string s);
// The parts of the text between the separators (one part for a text without any).
std::vector<std::string_view> Split(std::string_view text, char sep);

// The scheduler's error: its text is the description.
inline ormel::Error VandError(std::string errorDesc) { return ormel::Error(std::move(errorDesc)); }

// The version number of a version text: leading "v"/"V" removed, cut at the first "-", split at
// ".", the first four parts left-padded with "0" to four characters (missing ones "0000"), joined
// and read as a signed 64-bit decimal. "v1.2.3" → 1000200030000, "" → 0. Fails for a part that is
// not all digits or a number beyond 64 bits.
ormel::Result<std::int64_t> IntVer(std::string_view version);

// The version text of the application's highest version number among the records (exact name
// match); among equal numbers the first wins, and a taken 0 gives way to any later record.
// Records whose version fails IntVer are logged ("IntVer fail") and skipped. "" when none.
std::string GetLatestVersion(std::string_view appName,
                             const std::vector<viviriridi::api::AppConfigData>& list);
std::string GetLatestVersion(std::string_view appName,
                             const std::vector<std::shared_ptr<const viviriridi::api::AppConfigData>>& list);

// Byte-wise equality of name, version, description and the module lists (order kept; an
// absent dependency map differs from an empty one).
bool CompareAppCfgEqual(const viviriridi::api::AppConfigData& a, const viviriridi::api::AppConfigData& b);

// Sets the logger up: the log configuration is "log.json" in the working directory, or
// $APP_ROOT/etc/log.json when that file exists; prints "initlog etc/log.json".
void InitLog();

}  // namespace scheduler::commonutil
