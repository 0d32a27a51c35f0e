#pragma once
// Pending lines of one process and the log file they are written out to.
//
// A line becomes pending; pending lines are written out (in one write to the
// file, opened for appending) when a line arrives while the buffer limit is
// reached or when the whole-second clock has moved on by more than the write
// rate since the last write-out. Several processes may append to one file:
// each write-out is one append of whole lines. While a writer has a file open
// it holds a shared lock on it, which the log compressor respects.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace modhost {

class LogFileWriter {
 public:
  // Whole seconds since the epoch; injectable for tests.
  using SecondsClock = std::function<int64_t()>;

  LogFileWriter(int32_t writeRate, int64_t bufferLimit, SecondsClock clock = {});
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Opens path for appending (created when missing), remembers it and puts
  // the open marker first into the stream. 0, or an errno value (the writer
  // then has no file and write-outs are lost).
  int Open(const std::string& path);
  // The line becomes pending; it is written out per the rules above.
  void Write(const std::string& line);
  // Adds a pending line; returns the number of pending lines.
  size_t Append(std::string_view line);
  // Writes the pending lines; with close, also the close marker, then closes.
  void Flush(bool close);
  void Close() { Flush(true); }

  uint64_t GetSize() const;
  std::string GetFileName() const;
  void UpdateSize(const std::string& path);
  int64_t GetLastFlushTime() const;
  void SetLastFlushTime(int64_t seconds);
  pid_t GetPid() const { return pid_; }
  size_t PendingCount() const;

  // In a process forked from the one that built this writer: closes the
  // inherited descriptor without touching any lock (the forking process may
  // have held them). Does nothing in the building process.
  void AbandonAfterFork();

 private:
  int64_t Now() const;
  // Writes buffer whole to the descriptor; returns false when it could not.
  static bool WriteAll(int fd, const std::string& buffer);

  int fd_ = -1;
  std::string stream_;  // bytes put into the stream but not yet written out
  mutable std::shared_mutex fileLock_;
  std::string fileName_;

  std::vector<std::string> pending_;
  uint64_t size_ = 0;
  mutable std::shared_mutex sizeLock_;

  int64_t lastFlush_ = 0;
  mutable std::shared_mutex timeLock_;

  int32_t writeRate_;
  uint64_t bufferLimit_;
  pid_t pid_;
  SecondsClock clock_;
};

}  // namespace modhost
