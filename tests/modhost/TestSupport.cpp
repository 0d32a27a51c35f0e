/*
 * Implements the shared test helpers. TempDir makes and removes a scratch directory, ContainerHome
 * lays out home/conf and logs inside one, and InProcessLog points MODHOST_HOME and _APP_LOG_DIR at
 * it and restarts the log singletons so the test process logs there. Reading that log goes through
 * Text, which flushes the writer first, and ParseLogLine splits each line into time, level, pid,
 * message and call site. LogReader instead scans every matching .log file of a directory, and its
 * WaitFor and WaitUntil poll every 10 ms until a condition holds or the deadline passes.
 */
#include "tests/modhost/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/LogCfg.h"
#include "modhost/common/LogMgr.h"
#include "modhost/common/PropertyLoader.h"

namespace modhost::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/mht-XXXXXX";
  const char* made = mkdtemp(tmpl);
  // When mkdtemp fails the path falls back to /tmp itself, which the destructor checks so that
  // /tmp is never removed.
  path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  // MODHOST_TEST_KEEP_DIRS keeps the directories (logs) for a look after a run.
  if (path_ != "/tmp" && std::getenv("MODHOST_TEST_KEEP_DIRS") == nullptr) {
    RemoveDir(path_.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  // A missing file yields an empty string, because nothing can be copied from the unopened buffer.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void SetMTime(const std::string& path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  // Access and modification times get the same value; flags 0 makes utimensat follow a symbolic
  // link.
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // getline drops each newline, and a trailing newline adds no empty last line, so "a\nb\n" gives
  // two lines.
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

std::string UniqueAppName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The atomic counter keeps names distinct across threads and the pid across processes: prefix
  // "app" gives "app-1234-0", then "app-1234-1".
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

ContainerHome::ContainerHome(const std::optional<std::string>& containerJson, const std::string& logJson) {
  // dir_ is declared first, so it is constructed first and its directory already exists here.
  home_ = dir_ / "home";
  logDir_ = dir_ / "logs";
  // mkdir creates no parents, so home is made before conf; the results are not checked.
  mkdir(home_.c_str(), 0755);
  mkdir((home_ + "/conf").c_str(), 0755);
  mkdir(logDir_.c_str(), 0755);
  WriteFile(home_ + "/conf/containerlog.json", logJson);
  if (containerJson) {
    WriteContainerJson(*containerJson);
  }
}

void ContainerHome::WriteContainerJson(const std::string& json) const {
  WriteFile(home_ + "/conf/container.json", json);
}

InProcessLog::InProcessLog(const std::optional<std::string>& containerJson, const std::string& name,
                           const std::string& logJson)
    : home_(containerJson, logJson) {
  // The environment is set before InitLogMgr runs, so the new log manager starts with this home
  // and log directory in it.
  setenv("_APP_LOG_DIR", home_.logDir().c_str(), 1);
  setenv("MODHOST_HOME", home_.home().c_str(), 1);
  // Destroying both singletons and clearing the cached settings drops whatever an earlier test
  // left behind.
  LogMgr::DestroyInstance();
  LogCfg::DestroyInstance();
  ClearContainerSettings();
  InitLogMgr(name);
}

InProcessLog::~InProcessLog() {
  LogMgr::DestroyInstance();
  LogCfg::DestroyInstance();
  ClearContainerSettings();
  unsetenv("_APP_LOG_DIR");
}

void InProcessLog::SetContainerJson(const std::string& json) const {
  home_.WriteContainerJson(json);
  ClearContainerSettings();
}

std::string InProcessLog::Text() const {
  LogMgr* mgr = LogMgr::Instance(false);
  mgr->Flush();  // lines still with the writer thread
  return ReadFile(mgr->GetFileName());
}

std::vector<LogLine> InProcessLog::Lines() const {
  std::vector<LogLine> lines;
  for (const std::string& line : SplitLines(Text())) {
    lines.push_back(ParseLogLine(line));
  }
  return lines;
}

bool InProcessLog::Contains(const std::string& piece) const {
  return Text().find(piece) != std::string::npos;
}

size_t InProcessLog::Count(const std::string& piece) const {
  const std::string text = Text();
  size_t n = 0;
  // The search resumes after each match, so overlapping hits count once: "aa" in "aaa" counts 1.
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) {
    ++n;
  }
  return n;
}

bool InProcessLog::WaitFor(const std::string& piece, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms; the final Contains still gives one check when the limit is zero or the last
  // sleep passed the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Contains(piece)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Contains(piece);
}

LogLine ParseLogLine(const std::string& line) {
  // [MM-DD hh:mm:ss.ms],Level,[pid:thread],message[function|file|line]
  static const std::regex head(R"(^\[\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d+)\],([A-Za-z ]{5}),\[(\d+):\d+\],)");
  // The call site must be the whole tail: function and unit without '|', then a possibly negative
  // line number.
  static const std::regex site(R"(^\[([^|]*)\|([^|]*)\|-?\d+\]$)");
  LogLine out;
  out.text = line;
  std::smatch m;
  if (!std::regex_search(line, m, head)) {
    out.message = line;
    return out;
  }
  // The fraction is added as written, so it is milliseconds only with three digits; 12:34:56.789
  // gives ((12*60+34)*60+56)*1000+789 = 45296789.
  out.ms = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
  out.level = m[5];
  out.pid = static_cast<pid_t>(std::stol(m[6]));
  std::string rest = line.substr(static_cast<size_t>(m[0].length()));
  // The site starts at the last '[' so brackets inside the message stay in it; if that tail is no
  // valid site, the message still ends before it and function and unit stay empty.
  const size_t at = rest.rfind('[');
  out.message = at == std::string::npos ? rest : rest.substr(0, at);
  std::smatch s;
  const std::string position = at == std::string::npos ? std::string() : rest.substr(at);
  if (std::regex_match(position, s, site)) {
    out.function = s[1];
    out.unit = s[2];
  }
  return out;
}

size_t CountLines(const std::vector<LogLine>& lines, const SiteLine& want) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
    // With prefix the expected message need only start the line's message; otherwise it must equal
    // it. Level, function and unit must match exactly in both cases.
    const bool text = want.prefix ? l.message.rfind(want.message, 0) == 0 : l.message == want.message;
    return text && l.level == want.level && l.function == want.function && l.unit == want.unit;
  }));
}

std::string Describe(const SiteLine& want) {
  // Level "Info ", message "started", function "Run", unit "Main.cpp" give "],Info
  // ,[...],started[Run|Main.cpp|...]".
  return "]," + want.level + ",[...]," + want.message + (want.prefix ? "..." : "") + "[" + want.function +
         "|" + want.unit + "|...]";
}

std::vector<LogLine> LogReader::Lines() const {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir_.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Requiring more than four characters rejects a name that is only ".log"; a missing
      // directory yields no lines.
      if (name.rfind(prefix_, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
        files.push_back(dir_ + "/" + name);
      }
    }
    closedir(d);
  }
  // All paths share the dir_ prefix, so sorting them orders files by name; each file's lines keep
  // their order.
  std::sort(files.begin(), files.end());
  std::vector<LogLine> lines;
  for (const std::string& file : files) {
    for (const std::string& line : SplitLines(ReadFile(file))) {
      lines.push_back(ParseLogLine(line));
    }
  }
  return lines;
}

std::vector<LogLine> LogReader::Matching(const std::string& piece) const {
  std::vector<LogLine> out;
  // Lines() returns a fresh vector, so its elements can be moved out.
  for (LogLine& line : Lines()) {
    if (line.message.find(piece) != std::string::npos) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::optional<std::vector<LogLine>> LogReader::WaitFor(const std::string& piece, size_t count,
                                                       std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<LogLine> found = Matching(piece);
    // Counts matching lines, not occurrences, and returns every match, which may be more than
    // count.
    if (found.size() >= count) {
      return found;
    }
    // The files are read before the deadline is checked, so a zero limit still reads them once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::vector<LogLine>> LogReader::WaitUntil(
    const std::function<bool(const std::vector<LogLine>&)>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<LogLine> lines = Lines();
    // done sees every parsed line of all files each round, and the lines that satisfied it are
    // returned.
    if (done(lines)) {
      return lines;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace modhost::test
