/*
 * Collects a process's log lines and writes them to one append-mode file. Write adds a pending
 * line and, when the buffer limit or the write rate calls for it, Flush moves every pending line
 * and any marker into one stream and writes it in a single pass. Open swaps in a new file under a
 * shared whole-file lock, retrying when the file is being replaced. Three reader-writer locks
 * separate pending lines and size, file state and last write-out time. Flush takes the size lock
 * before the file lock, and Open and UpdateSize take them one at a time.
 */
#include "modhost/common/LogFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace modhost {

namespace {

// E.g. Marker("Open", 42) gives "LogSelf--Open file,pid:42\n".
std::string Marker(const char* what, pid_t pid) {
  return std::string("LogSelf--") + what + " file,pid:" + std::to_string(pid) + "\n";
}

// A shared lock over the whole file: "a process writes this file".
int LockShared(int fd) {
  // Length 0 from offset 0 covers the whole file, including what is appended later. An
  // open-file-description lock goes away when its descriptor is closed.
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do {
    // F_OFD_SETLKW waits until any exclusive holder lets go; an interrupted wait is retried.
    rc = fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

LogFileWriter::LogFileWriter(int32_t writeRate, int64_t bufferLimit, SecondsClock clock)
    : writeRate_(writeRate),
      bufferLimit_(static_cast<uint64_t>(bufferLimit)),
      pid_(getpid()),
      clock_(std::move(clock)) {}

LogFileWriter::~LogFileWriter() {
  // Only the building process closes the descriptor; a forked copy leaves it alone.
  if (fd_ >= 0 && pid_ == getpid()) {
    close(fd_);
  }
}

int64_t LogFileWriter::Now() const {
  if (clock_) {
    return clock_();
  }
  return static_cast<int64_t>(time(nullptr));
}

int LogFileWriter::Open(const std::string& path) {
  int rc = 0;
  {
    std::unique_lock<std::shared_mutex> g(fileLock_);
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    // A compressor holds a file exclusively while it compresses and then
    // removes it: wait for it, and when the path no longer names the file
    // that was opened, open again (which creates a new file).
    for (int attempt = 0; attempt < 10; ++attempt) {
      // Up to 10 attempts: a failed lock, stat or device/inode match closes the descriptor and
      // retries, and after the tenth failure rc stays EBUSY with no file open.
      int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        rc = errno;
        break;
      }
      struct stat byFd {};
      struct stat byPath {};
      if (LockShared(fd) == 0 && fstat(fd, &byFd) == 0 && stat(path.c_str(), &byPath) == 0 &&
          byFd.st_ino == byPath.st_ino && byFd.st_dev == byPath.st_dev) {
        fd_ = fd;
        rc = 0;
        break;
      }
      rc = EBUSY;
      close(fd);
    }
    // The name and the open marker are recorded even when no file could be opened.
    fileName_ = path;
    stream_ += Marker("Open", pid_);
  }
  // Runs after the file lock is released; size_ becomes the file's current length, or 0 when stat
  // fails.
  UpdateSize(path);
  return rc;
}

void LogFileWriter::UpdateSize(const std::string& path) {
  struct stat st {};
  const uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::unique_lock<std::shared_mutex> g(sizeLock_);
  size_ = size;
}

size_t LogFileWriter::Append(std::string_view line) {
  std::unique_lock<std::shared_mutex> g(sizeLock_);
  pending_.emplace_back(line);
  // size_ counts pending bytes too, so size checks see lines before they reach the file.
  size_ += line.size();
  return pending_.size();
}

void LogFileWriter::Write(const std::string& line) {
  const size_t count = Append(line);
  const int64_t now = Now();
  // E.g. with limit 100 and rate 1, the 100th pending line writes out at once. Otherwise a
  // write-out needs the clock 2 s past the last one. lastFlush_ starts at 0, so with the system
  // clock the first Write writes out.
  if (static_cast<uint64_t>(count) < bufferLimit_) {
    int64_t last;
    {
      std::shared_lock<std::shared_mutex> g(timeLock_);
      last = lastFlush_;
    }
    if (now - last <= writeRate_) {
      return;
    }
  }
  Flush(false);
  SetLastFlushTime(now);
}

bool LogFileWriter::WriteAll(int fd, const std::string& buffer) {
  size_t done = 0;
  // Loops over partial writes; a zero-byte write counts as failure so the loop cannot spin.
  while (done < buffer.size()) {
    ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void LogFileWriter::Flush(bool close) {
  // Both locks are held, so no line can be added and no file opened while the stream is built and
  // written.
  std::unique_lock<std::shared_mutex> sizeGuard(sizeLock_);
  std::unique_lock<std::shared_mutex> fileGuard(fileLock_);
  for (const std::string& line : pending_) {
    stream_ += line;
  }
  pending_.clear();
  if (close) {
    stream_ += Marker("Close", pid_);
  }
  // Without a descriptor the stream is still cleared, dropping the pending lines and markers.
  if (fd_ >= 0 && !stream_.empty()) {
    WriteAll(fd_, stream_);  // a failed write-out loses its lines, as any log failure
  }
  stream_.clear();
  if (close && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

uint64_t LogFileWriter::GetSize() const {
  std::shared_lock<std::shared_mutex> g(sizeLock_);
  return size_;
}

size_t LogFileWriter::PendingCount() const {
  std::shared_lock<std::shared_mutex> g(sizeLock_);
  return pending_.size();
}

std::string LogFileWriter::GetFileName() const {
  std::shared_lock<std::shared_mutex> g(fileLock_);
  return fileName_;
}

int64_t LogFileWriter::GetLastFlushTime() const {
  std::shared_lock<std::shared_mutex> g(timeLock_);
  return lastFlush_;
}

void LogFileWriter::SetLastFlushTime(int64_t seconds) {
  std::unique_lock<std::shared_mutex> g(timeLock_);
  lastFlush_ = seconds;
}

void LogFileWriter::AbandonAfterFork() {
  // Locks are not taken here: in the child they may be held by threads that no longer exist.
  if (pid_ != getpid() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace modhost
