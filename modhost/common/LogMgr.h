#pragma once
// The process's log file manager: receives finished lines, writes them through
// its LogFileWriter, rolls to a new file at the size limit, and after start
// and every roll runs a short-lived maintenance thread that gzips the
// process's older log files (mode 0440) and prunes the oldest compressed ones.
//
// Files: <dir>/<name>_<YYYYmmdd_HHMMSS>.log, compressed <file>.log.gz.
// The master logs as "Modhost"; every worker as "sub_Modhost", all workers
// appending to the newest worker file. A file that another process still has
// open for writing is never compressed or removed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modhost/common/LogFileWriter.h"
#include "ormel/ulog/LineQueue.h"

namespace modhost {

class LogMgr {
 public:
  struct Settings {
    std::string logDir;
    int32_t logBufferWriteRate = 1;
    int64_t logBufferNum = 100;
    int64_t maxFileSize = 20LL * 1048576;
    int64_t maxFileNum = 20;
  };
  // The settings of the process's LogCfg.
  static Settings SettingsFromLogCfg();

  // The current manager. fresh=false returns it (building one when none
  // exists); fresh=true builds a new one and makes it current, leaving the
  // old one untouched (in a forked child, its inherited descriptor is
  // closed).
  static LogMgr* Instance(bool fresh);
  // Writes pending lines and the close marker, closes the file and retires
  // the current manager. The next Instance builds a new one. In a forked child
  // whose manager is still the parent's, only the inherited descriptor is
  // closed.
  static void DestroyInstance();

  explicit LogMgr(const Settings& settings, LogFileWriter::SecondsClock clock = {});
  // Waits for its maintenance threads (process managers are never deleted).
  ~LogMgr();
  LogMgr(const LogMgr&) = delete;
  LogMgr& operator=(const LogMgr&) = delete;

  // Sets the name, opens a new file, starts maintenance.
  void Init(const std::string& name);
  // Sets the name, opens the newest file of that name (or a new one),
  // starts maintenance.
  void ReInit(const std::string& name);
  // One complete line (with its newline): pending, written out by the
  // writer's rules; rolls and starts maintenance at the size limit.
  void Write(const std::string& line);
  // Hands a line to the writer without the size test.
  void WriteLine(const std::string& line);
  // The road of the log functions: the line is handed to this manager's writer thread, which
  // writes it as Write does (rolling at the size limit) and writes each batch out at once, so a
  // line reaches its file within milliseconds. Urgent: written before Push returns, with every
  // line pushed before it. In a forked child the line is written by the calling thread.
  void Push(std::string_view line, bool urgent);
  // Writes every pushed line out and returns when they are written.
  void Flush();
  // Closes the current file (pending lines, close marker) and opens the
  // file of the current second (the same one again within one second).
  void RollFile();
  // Starts a maintenance thread unless one runs; then that one makes one more pass.
  void StartMaintenance();
  // Body of the maintenance thread: GzipOldFiles, then RemoveOldGzFiles,
  // then one more completed run.
  void MaintenanceMain();
  void GzipOldFiles();
  void RemoveOldGzFiles();
  // Writes the pushed and pending lines and the close marker and closes the file; later pushes
  // are written by the pushing thread.
  void Close();

  std::string GetName() const;
  void SetName(const std::string& name);
  std::string GetFileName() const;
  uint64_t GetFileSize() const;
  const Settings& GetSettings() const { return settings_; }
  LogFileWriter& GetWriter() { return writer_; }

  // Completed maintenance runs; tests wait for a run to finish.
  uint64_t MaintenanceRuns() const;
  bool WaitMaintenanceRuns(uint64_t atLeast, std::chrono::milliseconds timeout) const;

  // <dir>/<name>_<local time as %Y%m%d_%H%M%S>.log
  std::string MakeFileName(const std::string& name) const;
  // Newest (latest mtime) "<prefix>*.log" of the log directory; empty when none.
  std::string FindNewestFile(const std::string& prefix) const;
  // dir/name of each regular file of dir whose name begins with prefix and
  // ends with suffix, in directory order; nothing for an empty prefix.
  static std::vector<std::string> ListLogFiles(const std::string& dir, const std::string& suffix,
                                               const std::string& prefix);
  // Compresses source into target (mode 0440) and removes source. A source
  // that another process has open for writing is left alone (returns false,
  // nothing reported). Problems are appended to report.
  static bool GzipFile(const std::string& source, const std::string& target, std::string& report);

 private:
  void Open(const std::string& path);
  void FinishMaintenanceRun();
  // The writer thread's part: each line as Write, then one write-out.
  void WriteBatch(const ormel::ulog::LineBatch& batch);

  Settings settings_;
  std::string name_;
  LogFileWriter writer_;
  LogFileWriter::SecondsClock clock_;  // also names the files; the system clock when empty
  mutable std::shared_mutex mgrLock_;
  std::mutex maintenanceLock_;  // one gzip or prune pass at a time, also when called directly

  mutable std::mutex runsMutex_;
  mutable std::condition_variable runsCv_;
  uint64_t maintenanceRuns_ = 0;
  uint64_t activeMaintenance_ = 0;  // 0 or 1: one maintenance thread at a time
  bool maintenanceAgain_ = false;   // a roll came while it ran: one more pass

  // Declared last: built after the writer it writes through.
  ormel::ulog::LineQueue queue_;

  static std::atomic<LogMgr*> current_;
};

}  // namespace modhost
