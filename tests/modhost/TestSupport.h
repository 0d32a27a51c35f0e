#pragma once
// Helpers of every modhost test (unit tests beside the code and the
// end-to-end tests here): temporary directories, files, the container's
// settings and log set-up, and waiting for log lines.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modhost::test {

class TempDir {
 public:
  // A fresh directory below /tmp (short, so socket paths fit).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Sets the file's access and modification times to seconds since the epoch.
void SetMTime(const std::string& path, time_t seconds);
std::vector<std::string> SplitLines(const std::string& text);

// A unique lower-case application name for this test process ("<prefix>-<pid>-<n>").
std::string UniqueAppName(const std::string& prefix);

// The home of a container (MODHOST_HOME) with its conf/container.json and
// conf/containerlog.json, and a log directory (_APP_LOG_DIR).
class ContainerHome {
 public:
  // Every log line written out at once, level Info.
  static constexpr const char* kLogJson =
      R"({"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20})";

  // containerJson: the text of conf/container.json; none: no such file (every setting
  // takes its built-in default).
  explicit ContainerHome(const std::optional<std::string>& containerJson = "{}",
                         const std::string& logJson = kLogJson);
  const std::string& home() const { return home_; }
  const std::string& logDir() const { return logDir_; }
  const TempDir& dir() const { return dir_; }
  void WriteContainerJson(const std::string& json) const;

 private:
  TempDir dir_;
  std::string home_;
  std::string logDir_;
};

struct LogLine;

// Logging of the test process itself into a ContainerHome (sets
// MODHOST_HOME and _APP_LOG_DIR, restarts the log, forgets loaded settings).
class InProcessLog {
 public:
  explicit InProcessLog(const std::optional<std::string>& containerJson = "{}",
                        const std::string& name = "Modhost",
                        const std::string& logJson = ContainerHome::kLogJson);
  ~InProcessLog();
  const ContainerHome& home() const { return home_; }
  // Rewrites container.json and makes the settings read it again.
  void SetContainerJson(const std::string& json) const;
  std::string Text() const;
  // The current log file's lines, parsed.
  std::vector<LogLine> Lines() const;
  bool Contains(const std::string& piece) const;
  size_t Count(const std::string& piece) const;
  // Waits (polling) until the log holds piece; false after the limit.
  bool WaitFor(const std::string& piece, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  ContainerHome home_;
};

// Logging of this test process into a fresh directory, by default at every
// level, with no container.json: dir()/"home" is MODHOST_HOME, logDir() the
// log directory.
class LogSetup : public InProcessLog {
 public:
  static constexpr const char* kAllLevelsLogJson =
      R"({"DevLogLevel":0,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20})";

  explicit LogSetup(const std::string& logJson = kAllLevelsLogJson, const std::string& name = "Modhost")
      : InProcessLog(std::nullopt, name, logJson) {}
  const std::string& logDir() const { return home().logDir(); }
  const TempDir& dir() const { return home().dir(); }
};

// One parsed container log line.
struct LogLine {
  std::string text;      // the whole line
  pid_t pid = 0;         // the process that wrote it
  int64_t ms = 0;        // its time stamp within the day, in milliseconds
  std::string level;     // the five-character tag ("Info ", "Error", ...)
  std::string message;   // between the head and the call site
  std::string function;  // the call site: function and unit
  std::string unit;
};

// A line a test expects: level, message and call site.
struct SiteLine {
  std::string level;     // five characters: "Info ", "Warn ", "Error"
  std::string message;   // the whole message; an Error's starts with "ErrorCode:<code>,"
  std::string function;  // the call site
  std::string unit;
  bool prefix = false;  // message is only the start of the line's message
};

// How many of lines are the expected one.
size_t CountLines(const std::vector<LogLine>& lines, const SiteLine& want);
// The expected line as the log writes it (for failure messages).
std::string Describe(const SiteLine& want);

// Lines of every "<prefix>*.log" file of a log directory, each file in
// order, files in name order.
class LogReader {
 public:
  LogReader(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  std::vector<LogLine> Lines() const;
  // Lines whose message contains piece.
  std::vector<LogLine> Matching(const std::string& piece) const;
  // Waits until at least count lines contain piece (polling every 10 ms);
  // the matching lines, or nullopt after the limit.
  std::optional<std::vector<LogLine>> WaitFor(
      const std::string& piece, size_t count = 1,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  std::optional<std::vector<LogLine>> WaitUntil(
      const std::function<bool(const std::vector<LogLine>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  std::string dir_;
  std::string prefix_;
};

LogLine ParseLogLine(const std::string& line);

}  // namespace modhost::test
