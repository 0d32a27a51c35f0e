// Log configuration: decoding, defaults, levels, file names and the log home.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ormel/ulog/Logger.h"
#include "ormel/ulog/RotatingFile.h"

namespace ormel::ulog {

namespace {

// The whitespace set that Trim strips: space, tab, newline, vertical tab, form feed and carriage
// return.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into s with no copy, so it must not outlive s. Text made only of whitespace gives
// an empty view.
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Folds only the ASCII letters A to Z, so "DEBUG" matches "debug". Every other byte, including
// non-ASCII letters, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Short type names used in decode error messages. Integers and floats both read "number", and any
// other type reads "value".
const char* JsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// Builds the decode error text. For example, a number under loggers[0].name gives "json: cannot
// unmarshal number into field Config.loggers[0].name of type string".
Error TypeError(const nlohmann::json& value, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(JsonTypeName(value)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// A string field: a string, or null (which leaves "").
Status ReadString(const nlohmann::json& obj, const char* key, std::string_view field, std::string& into) {
  // A missing key, like a null one, leaves into untouched. Any other non-string value fails.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(TypeError(*it, field, "string"));
  into = it->get<std::string>();
  return Ok();
}

// An integer field: a JSON integer that fits 64 bits, or null (which leaves 0).
Status ReadInt(const nlohmann::json& obj, const char* key, std::string_view field, std::int64_t& into) {
  // As in ReadString, a missing key leaves into untouched.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // The library reports unsigned numbers as integers too, so they are excluded here. The parser
  // stores non-negative literals as unsigned, so this branch sees only negative values.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    into = it->get<std::int64_t>();
    return Ok();
  }
  // Values above the int64 maximum, such as 9223372036854775808, fail here rather than wrapping.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      into = static_cast<std::int64_t>(u);
      return Ok();
    }
    return Fail(Error("json: cannot unmarshal number " + it->dump() + " into field " + std::string(field) +
                      " of type int"));
  }
  // A float such as 10.0 or 1e3 is rejected, not truncated, and the error quotes the number as
  // written.
  if (it->is_number_float()) {
    return Fail(Error("json: cannot unmarshal number " + it->dump() + " into field " + std::string(field) +
                      " of type int"));
  }
  // Strings, bools, arrays and objects end up here.
  return Fail(TypeError(*it, field, "int"));
}

}  // namespace

// Any value outside the six listed levels falls back to "INFO".
std::string_view LevelText(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "INFO";
}

// Matching ignores case but does not trim. " debug", "" and unknown words all give Info.
Level GetLogLevel(std::string_view text) noexcept {
  if (EqualFold(text, "debug")) return Level::Debug;
  if (EqualFold(text, "info")) return Level::Info;
  if (EqualFold(text, "warn")) return Level::Warn;
  if (EqualFold(text, "error")) return Level::Error;
  if (EqualFold(text, "panic")) return Level::Panic;
  if (EqualFold(text, "fatal")) return Level::Fatal;
  return Level::Info;
}

// Parse errors return the library's message. A top-level null gives a default Config, and any
// non-object top level fails.
Result<Config> ParseLogConfig(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Fail(TypeError(doc, "Config", "object"));

  // A missing or null "loggers" leaves the list empty. The first bad field aborts the whole parse,
  // and no partial Config is returned.
  if (auto it = doc.find("loggers"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError(*it, "Config.loggers", "array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& e = (*it)[i];
      LoggerConfig lc;
      // A null element still adds a default LoggerConfig, so list positions stay aligned with the
      // JSON indices.
      if (!e.is_null()) {
        // Prefix for the field paths in error messages, such as "Config.loggers[2].max_size".
        std::string at = "Config.loggers[" + std::to_string(i) + "].";
        if (!e.is_object()) return Fail(TypeError(e, "Config.loggers[" + std::to_string(i) + "]", "object"));
        if (auto s = ReadString(e, "file_path", at + "file_path", lc.LogOutputPath); !s)
          return Fail(s.error());
        if (auto s = ReadString(e, "name", at + "name", lc.Name); !s) return Fail(s.error());
        if (auto s = ReadString(e, "level", at + "level", lc.Level); !s) return Fail(s.error());
        if (auto s = ReadInt(e, "max_size", at + "max_size", lc.MaxSize); !s) return Fail(s.error());
        if (auto s = ReadInt(e, "max_backups", at + "max_backups", lc.MaxBackups); !s) return Fail(s.error());
        if (auto s = ReadInt(e, "max_age", at + "max_age", lc.MaxAge); !s) return Fail(s.error());
        // "compress" is read as a string, so a JSON true or false here fails.
        if (auto s = ReadString(e, "compress", at + "compress", lc.Compress); !s) return Fail(s.error());
      }
      cfg.Loggers.push_back(std::move(lc));
    }
  }
  if (auto it = doc.find("ignore_pkg"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError(*it, "Config.ignore_pkg", "array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& e = (*it)[i];
      // A null entry becomes an empty string and keeps its position.
      if (e.is_null()) {
        cfg.IgnorePackages.emplace_back();
      } else if (e.is_string()) {
        cfg.IgnorePackages.push_back(e.get<std::string>());
      } else {
        return Fail(TypeError(e, "Config.ignore_pkg[" + std::to_string(i) + "]", "string"));
      }
    }
  }
  return cfg;
}

// Reads the whole file as bytes, then decodes it. The messages take their reason from errno after
// the failed open or read.
Result<Config> LoadLogConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error("open " + path + ": " + std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Error("read " + path + ": " + std::strerror(errno)));
  // An empty file reaches the parser as empty text, and the parser rejects it.
  return ParseLogConfig(buf.str());
}

// Zero counts as unset and gets a default. Negative values are kept as they are.
LoggerConfig AdjustLogConfig(LoggerConfig cfg) {
  if (cfg.MaxSize == 0) cfg.MaxSize = 10;
  if (cfg.MaxBackups == 0) cfg.MaxBackups = 10;
  if (cfg.MaxAge == 0) cfg.MaxAge = 7;
  return cfg;
}

namespace {
// Last element of a path, trailing separators ignored ("a/b/" → "b").
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  // A one-character path is returned whole, so "/" stays "/".
  return pos == std::string_view::npos || p.size() == 1 ? p : p.substr(pos + 1);
}
}  // namespace

// A non-empty file path is split at the last dot of its base name: "logs/app.txt" gives {"app",
// ".txt"}, "logs/app" gives {"app", ".log"}. With no file path, the program's base name minus its
// extension is used: "/usr/bin/srv.bin" gives {"srv-temp", ".log"}.
FileName PrefixAndExt(std::string_view filePath, std::string_view programPath) {
  std::string_view trimmed = Trim(filePath);
  if (!trimmed.empty()) {
    std::string_view elem = BaseName(trimmed);
    auto dot = elem.rfind('.');
    if (dot == std::string_view::npos) return {std::string(elem), ".log"};
    return {std::string(elem.substr(0, dot)), std::string(elem.substr(dot))};
  }
  std::string_view prog = BaseName(programPath);
  auto dot = prog.rfind('.');
  if (dot != std::string_view::npos) prog = prog.substr(0, dot);
  return {std::string(prog) + "-temp", ".log"};
}

// Cleans the path by text alone and never touches the filesystem. For example, "a//b/./c/.."
// becomes "a/b", "/../x" becomes "/x", "../a" stays "../a" and "" becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The loop runs through i == size so that the last element is read. The final j + 1 steps past
  // the end and stops the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      // ".." removes a real element before it. At the root it is dropped. In a relative path with
      // nothing left to remove it is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The file path's directory always goes under logHome, even when it is absolute. With logHome
// "/tmp", "/var/log/a.log" gives "/tmp/var/log", "a.log" gives "/tmp", and an empty path gives
// "/tmp/log".
std::string LogDirectory(std::string_view logHome, std::string_view filePath) {
  std::string_view trimmed = Trim(filePath);
  if (trimmed.empty()) return CleanPath(std::string(logHome) + "/log");
  auto pos = trimmed.rfind('/');
  std::string_view dir = pos == std::string_view::npos ? std::string_view{} : trimmed.substr(0, pos);
  return CleanPath(std::string(logHome) + "/" + std::string(dir));
}

// Checks in order: the first "-log.dir=" argument with a value, which is returned uncleaned; then
// all four environment variables together; then TMPDIR; then "/tmp". An empty "-log.dir=" stops
// the argument search and falls through to the environment.
std::string GetLogHome(const Environment& env) {
  constexpr std::string_view kFlag = "-log.dir=";
  for (const auto& word : env.args) {
    if (word.starts_with(kFlag)) {
      if (word.size() > kFlag.size()) return word.substr(kFlag.size());
      break;
    }
  }
  // With no getenv callback, every variable counts as unset.
  auto get = [&](const char* name) { return env.getenv ? env.getenv(name) : std::string(); };
  std::string dir = get("_APP_LOG_DIR"), proc = get("PROCESS_NAME"), node = get("NODE_ID"),
              slot = get("PROCESS_SLOT");
  if (!dir.empty() && !proc.empty() && !node.empty() && !slot.empty()) {
    return CleanPath(dir + "/" + proc + "-" + node + "-" + slot);
  }
  if (std::string tmp = get("TMPDIR"); !tmp.empty()) return tmp;
  return "/tmp";
}

// Arguments come from /proc/self/cmdline, split at NUL bytes. If that file cannot be opened, args
// stays empty. getenv returns "" both for unset and for empty variables, so GetLogHome treats them
// alike.
Environment Environment::FromProcess() {
  Environment env;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string word;
  while (std::getline(in, word, '\0')) env.args.push_back(word);
  env.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  env.print = WriteStdout;
  env.clock = [] { return std::chrono::system_clock::now(); };
  return env;
}

}  // namespace ormel::ulog
