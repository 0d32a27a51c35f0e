#pragma once
// Helpers of the modhost/common tests: a temporary directory and a log set-up
// that writes every line out at once into that directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/LogCfg.h"
#include "modhost/common/LogMgr.h"

namespace modhost::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mhc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { RemoveDir(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void SetMTime(const std::string& path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Logging of this test process into dir/logs with the given containerlog.json
// settings (by default: level 0, every line written out at once).
class LogSetup {
 public:
  explicit LogSetup(
      const std::string& containerLogJson =
          R"({"DevLogLevel":0,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20})",
      const std::string& name = "Modhost") {
    logDir_ = dir_ / "logs";
    mkdir(logDir_.c_str(), 0755);
    const std::string home = dir_ / "home";
    mkdir(home.c_str(), 0755);
    mkdir((home + "/conf").c_str(), 0755);
    WriteFile(home + "/conf/containerlog.json", containerLogJson);
    setenv("_APP_LOG_DIR", logDir_.c_str(), 1);
    setenv("MODHOST_HOME", home.c_str(), 1);
    LogMgr::DestroyInstance();
    LogCfg::DestroyInstance();
    InitLogMgr(name);
  }
  ~LogSetup() {
    LogMgr::DestroyInstance();
    LogCfg::DestroyInstance();
    unsetenv("_APP_LOG_DIR");
  }
  const std::string& logDir() const { return logDir_; }
  const TempDir& dir() const { return dir_; }
  // Everything logged so far (lines still with the writer thread are written first).
  std::string Text() const {
    LogMgr* mgr = LogMgr::Instance(false);
    mgr->Flush();
    return ReadFile(mgr->GetFileName());
  }
  bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }

 private:
  TempDir dir_;
  std::string logDir_;
};

}  // namespace modhost::test
