// The rotating log file of one logger.
//
// Files in the output directory (prefix "gateway", ext ".log"):
//   gateway.log                               current file, mode 0640, opened on the first write
//   gateway-2021-06-01_10#20#30.123.log       backup: the former current file, until it is zipped
//   gateway-2021-06-01_10#20#30.123.zip       archive, mode 0440, one Deflate entry (the backup)
// A line that would take the current file past the size limit rotates it first: the file is
// renamed to a backup and a new one opened, so the line never waits for a compression. After
// every rotation a background housekeeping deletes backups beyond the count and age limits (age
// by the stamp in the name) and zips the backups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "ormel/result/Result.h"
#include "ormel/ulog/LineQueue.h"

namespace ormel::ulog {

struct RotatingFileOptions {
  std::string outputDir;         // directory of all files (must exist)
  std::int64_t maxSize = 10;     // MiB per file; the limit in bytes is maxSize * 1048576
  std::int64_t maxBackups = 10;  // backups kept; negative: no count limit
  std::int64_t maxAge = 7;       // days a backup is kept; negative: no age limit
  std::string prefix;            // current file: prefix + ext
  std::string ext = ".log";      // with its leading "."
  // When not 0: the size limit in bytes, in place of maxSize MiB (small files for tests).
  std::int64_t limitBytes = 0;
  // Time source for backup stamps and backup ages (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> clock;
  // One line onto standard output (write(1) when empty).
  std::function<void(std::string_view)> print;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Waits for the housekeeping under way, stops the background thread, closes the file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one encoded line, opening or rotating the current file first as needed. A line
  // longer than the limit is refused and nothing is written. Returns the bytes written.
  Result<std::size_t> Write(std::string_view line);

  // Writes a batch of encoded lines as Write writes each, with one write for the lines that fit
  // into the current file together. A line that cannot be written is reported to `failed` (its
  // index and the error) and the rest are still written.
  void WriteLines(const LineBatch& batch, const std::function<void(std::size_t, const Error&)>& failed);

  // Closes the current file; the next Write opens it again.
  Status Close();

  // Runs one housekeeping pass now, in the calling thread (never beside another pass of this
  // file). Failures are printed as "Failed to compress and remove archived log." and returned.
  Status Housekeep();

  // Blocks until no housekeeping of this file is requested or running.
  void WaitHousekeeping();

  // The limit in bytes (maxSize * 1048576, saturated).
  std::int64_t LimitBytes() const noexcept { return limit_; }
  // outputDir/prefix+ext.
  std::string CurrentPath() const;

 private:
  struct Backup;
  // Under m_: refuses a line longer than the limit, opens or rotates for `len` more bytes.
  Status PrepareLocked(std::int64_t len);
  Result<std::size_t> WriteLocked(std::string_view data);
  Status LoadCurrentLogFile(std::int64_t pending);
  Status NewLogFile();
  Status Rotate();
  Status CloseFile();
  std::string BackupPath();
  void RequestHousekeeping();
  void HousekeepingLoop();
  bool Claim(const std::string& path);
  void Release(const std::string& path);
  std::chrono::system_clock::time_point Now() const;
  void Print(std::string_view line) const;

  RotatingFileOptions opt_;
  std::int64_t limit_ = 0;
  std::string name_;

  // The current file, under m_.
  std::mutex m_;
  int fd_ = -1;
  std::int64_t size_ = 0;

  // Files a housekeeping pass is zipping or removing right now; other passes leave them alone.
  std::mutex busyM_;
  std::set<std::string> busy_;

  // Background housekeeping: requests coalesce; one pass at a time.
  std::mutex hkM_;
  std::condition_variable hkCv_;
  bool hkRequested_ = false;
  bool hkRunning_ = false;
  bool hkStop_ = false;
  std::thread* hkThread_ = nullptr;
  int hkThreadPid_ = 0;
  std::mutex passM_;
};

// Zips `source` into `archive` (one Deflate entry named after the source's file name, with its
// size, mode and modification time; archive mode 0440), then deletes the source.
Status CompressFile(const std::string& source, const std::string& archive);

// Writes `line` and a line feed to standard output in whole (the sink of printed notices).
void WriteStdout(std::string_view line);

// The stamp of a backup name: local time as 2021-06-01_10#20#30.123.
std::string BackupStamp(std::chrono::system_clock::time_point t);
// The time in a backup or archive name (prefix, "-", stamp, then ext or ".zip").
Result<std::chrono::system_clock::time_point> CreateTimeFromFileName(std::string_view name,
                                                                     std::string_view prefix,
                                                                     std::string_view ext);

}  // namespace ormel::ulog
