// Helpers of the ulog tests: temporary directories, files, modes, command-line tools.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulogtest {

namespace fs = std::filesystem;

// A fresh directory below $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the created path afterwards. An
    // empty TMPDIR falls back to /tmp the same way an unset one does.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ulogtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with no check, so dir / "a.log" gives path() + "/a.log".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  // A file that cannot be opened yields an empty string rather than an error.
  buf << in.rdbuf();
  return buf.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// File names in a directory, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator gives no set order, hence the sort; without an error_code it throws when
  // dir is missing.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> WithSuffix(const std::vector<std::string>& names, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The size test avoids underflow in n.size() - suffix.size(). For example, "a.zip" passes with
    // ".zip", while "zip" is skipped.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits plus setuid, setgid and sticky. A failed stat gives 0, which looks
  // the same as mode 0.
  return st.st_mode & 07777;
}

// Runs a shell command; its standard output and exit status.
struct CommandResult {
  std::string out;
  int status = -1;
};
inline CommandResult Shell(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // status stays -1 when popen fails or the command ends by a signal; otherwise it holds the exit
  // code.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One entry line of `zipinfo`: mode, version, system, size, kind, method, date, time, name.
struct ZipEntry {
  std::string mode, system, method, name;
  long long size = -1;
};
inline std::vector<ZipEntry> ZipEntries(const std::string& archive) {
  std::vector<ZipEntry> entries;
  // 2>&1 folds zipinfo's messages into the output; those lines are dropped below because they do
  // not start with a file-type letter.
  auto r = Shell("zipinfo '" + archive + "' 2>&1");
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    std::istringstream f(line);
    ZipEntry e;
    std::string version, kind, date, time;
    // The first eight whitespace-separated fields are read, and the rest of the line becomes the
    // name, so names with spaces survive.
    f >> e.mode >> version >> e.system >> e.size >> kind >> e.method >> date >> time;
    std::getline(f, e.name);
    e.name.erase(0, e.name.find_first_not_of(' '));
    entries.push_back(e);
  }
  return entries;
}

// A local time as a time point.
inline std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min, int s,
                                                       int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  // tm_isdst = -1 lets mktime decide daylight saving time. Milliseconds are added after conversion
  // because time_t holds whole seconds.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Collects the lines a component prints on standard output.
class Printed {
 public:
  void operator()(std::string_view line) {
    // Locked so that a component may report lines from several threads.
    std::lock_guard lk(m_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    // Returns a copy, so the caller can iterate without holding the lock.
    return lines_;
  }
  int Count(const std::string& line) {
    std::lock_guard lk(m_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace ulogtest
