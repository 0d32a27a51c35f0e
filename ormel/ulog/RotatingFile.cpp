/*
 * Keeps one log file, named prefix plus extension, in an output directory and appends lines to it
 * under m_; when the next write would pass the byte limit, the file is renamed to a backup with a
 * local-time stamp and a fresh one is opened. The first rotation starts a housekeeping thread, and
 * each rotation asks it for a pass. A pass lists the directory, deletes backups beyond the age or
 * count limits and zips the remaining unzipped ones into read-only archives. While removing or
 * zipping, housekeeping claims paths in the busy_ set, and BackupPath skips any name found there
 * or on disk. BackupStamp writes the stamp and CreateTimeFromFileName reads it back, which is how
 * housekeeping orders and ages the files.
 */
#include "ormel/ulog/RotatingFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace ormel::ulog {

namespace {

using Clock = std::chrono::system_clock;
// Bytes per MiB; the constructor multiplies maxSize by it, so maxSize 10 gives a limit of 10485760
// bytes.
constexpr std::int64_t kMiB = 1048576;
constexpr std::string_view kZip = ".zip";

// Builds texts such as "remove /dir/a.zip: No such file or directory" from an errno value.
std::string SysError(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The archive of a backup: its path up to the last occurrence of ext, then ".zip".
std::string ArchivePath(const std::string& backup, std::string_view ext) {
  // An empty extension finds nothing, so ".zip" is appended to the whole backup path; otherwise
  // "dir/gateway-STAMP.log" becomes "dir/gateway-STAMP.zip".
  auto pos = ext.empty() ? std::string::npos : backup.rfind(ext);
  return (pos == std::string::npos ? backup : backup.substr(0, pos)) + std::string(kZip);
}

std::string BaseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 1900 gives February 28 days and 2000 gives 29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Writes straight to file descriptor 1 and loops over partial writes, retrying on EINTR; any other
// error or a zero-byte write drops the rest of the line without reporting it.
void WriteStdout(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string BackupStamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // floor keeps the milliseconds in 0..999 before the epoch too: -1500 ms gives -2 s and 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  int milli = static_cast<int>((ms - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}#{:02}#{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

Result<Clock::time_point> CreateTimeFromFileName(std::string_view name, std::string_view prefix,
                                                 std::string_view ext) {
  // Accepts "<prefix>-<stamp>.zip" or "<prefix>-<stamp><ext>", with ".zip" tried first; with
  // prefix "gateway" the head is "gateway-" (8 chars), so a zipped name must have exactly 8 + 23 +
  // 4 = 35 characters.
  std::string head = std::string(prefix) + "-";
  if (!name.starts_with(head)) return Fail("The file prefix does not match ");
  std::string_view tail;
  if (name.ends_with(kZip)) {
    tail = kZip;
  } else if (name.ends_with(ext)) {
    tail = ext;
  } else {
    return Fail("The file suffix does not match ");
  }
  if (name.size() < head.size() + tail.size()) return Fail("The file suffix does not match ");
  std::string_view stamp = name.substr(head.size(), name.size() - head.size() - tail.size());
  // 2006-01-02_15#04#05.000
  constexpr std::string_view kLayout = "dddd-dd-dd_dd#dd#dd.ddd";
  auto bad = [&] { return Fail("The file time stamp does not match " + std::string(stamp)); };
  if (stamp.size() != kLayout.size()) return bad();
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : stamp[i] != kLayout[i]) return bad();
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2),
      sec = num(17, 2), milli = num(20, 3);
  // Only ranges are checked: month 2 with day 29 passes in a leap year and fails otherwise, and
  // seconds stop at 59.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysInMonth(year, mon) || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime decide whether daylight saving time applies to the stamp, since stamps are
  // written in local time.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  // mktime also returns -1 for the second just before the epoch, so that result counts as an error
  // only for years far from it.
  if (tt == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return bad();
  return Clock::from_time_t(tt) + std::chrono::milliseconds(milli);
}

Status CompressFile(const std::string& source, const std::string& archive) {
  struct stat st;
  // Stats the source first so that its mode and modification time can be copied into the zip
  // entry.
  if (::stat(source.c_str(), &st) != 0) return Fail(SysError("stat", source, errno));
  // A stale archive from an earlier, interrupted pass is removed; a missing one is fine.
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", archive, errno));

  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = "create " + archive + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return Fail(text);
  }
  // After any failure from here on, the half-built archive is discarded and its file deleted, so
  // no partial zip remains.
  auto failWith = [&](std::string_view what) {
    std::string text = std::string(what) + " " + archive + ": " + zip_strerror(za);
    zip_discard(za);
    ::unlink(archive.c_str());
    return Fail(text);
  };
  zip_source_t* src = zip_source_file(za, source.c_str(), 0, -1);
  if (src == nullptr) return failWith("read " + source + " into");
  // The entry is named by the source's base name only, so the archive does not record the
  // directory.
  zip_int64_t idx = zip_file_add(za, BaseName(source).c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return failWith("add " + source + " to");
  }
  auto uidx = static_cast<zip_uint64_t>(idx);
  // Deflate compression; the Unix mode goes into the high 16 bits of the external attributes,
  // which is where zip readers look for it.
  if (zip_set_file_compression(za, uidx, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(za, uidx, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0 ||
      zip_file_set_mtime(za, uidx, st.st_mtime, 0) != 0) {
    return failWith("set entry attributes of");
  }
  if (zip_close(za) != 0) {
    WriteStdout("Failed to close archive writer");
    return failWith("write");
  }
  // Only after the archive is written and made read-only (0440) is the source unlinked, so a
  // failure before this leaves the unzipped backup in place.
  if (::chmod(archive.c_str(), 0440) != 0) return Fail(SysError("chmod", archive, errno));
  if (::unlink(source.c_str()) != 0) return Fail(SysError("remove", source, errno));
  return Ok();
}

RotatingFile::RotatingFile(RotatingFileOptions options) : opt_(std::move(options)) {
  // On overflow the limit saturates to the int64 extreme of maxSize's sign instead of wrapping.
  if (__builtin_mul_overflow(opt_.maxSize, kMiB, &limit_)) {
    limit_ = opt_.maxSize < 0 ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  // A non-zero byte limit overrides the MiB size.
  if (opt_.limitBytes != 0) limit_ = opt_.limitBytes;
  name_ = opt_.prefix + opt_.ext;
}

RotatingFile::~RotatingFile() {
  std::thread* t = nullptr;
  {
    std::lock_guard lk(hkM_);
    hkStop_ = true;
    // Only a thread started by this process is joined; after a fork, the thread pointer inherited
    // from the parent is left alone.
    if (hkThread_ != nullptr && hkThreadPid_ == ::getpid()) t = hkThread_;
    hkCv_.notify_all();
  }
  if (t != nullptr) {
    t->join();
    delete t;
  }
  // Closes under m_ so that it cannot interleave with a write still in progress.
  std::lock_guard lk(m_);
  (void)CloseFile();
}

std::string RotatingFile::CurrentPath() const { return opt_.outputDir + "/" + name_; }

// An injected clock, when set, replaces the system clock for stamps and ages.
Clock::time_point RotatingFile::Now() const { return opt_.clock ? opt_.clock() : Clock::now(); }

void RotatingFile::Print(std::string_view line) const {
  if (opt_.print) {
    opt_.print(line);
  } else {
    WriteStdout(line);
  }
}

Status RotatingFile::PrepareLocked(std::int64_t len) {
  // A line longer than the whole limit can never fit, so it is rejected without rotating: with 10
  // MiB, an 11 MiB line fails.
  if (len > limit_) {
    return Fail(
        fmt::format("Failed to write log, The size of the data to be written is greater than the maximum "
                    "size of the file. data size: {}, log file max size: {} ",
                    len, limit_));
  }
  // No open descriptor (first write, or after Close): reopen the existing file or start a new one.
  if (fd_ < 0) {
    if (auto s = LoadCurrentLogFile(len); !s) return s;
  }
  // Rotates when the line would push the file past the limit; a write that reaches the limit
  // exactly still goes into the current file.
  if (size_ + len > limit_) {
    if (auto s = Rotate(); !s) return s;
  }
  return Ok();
}

Result<std::size_t> RotatingFile::WriteLocked(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // On failure, size_ still counts the bytes already written, so the rotation check stays
    // accurate.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      size_ += static_cast<std::int64_t>(done);
      return Fail(SysError("write", CurrentPath(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

Result<std::size_t> RotatingFile::Write(std::string_view line) {
  std::lock_guard lk(m_);
  if (auto s = PrepareLocked(static_cast<std::int64_t>(line.size())); !s) return Fail(s.error());
  return WriteLocked(line);
}

void RotatingFile::WriteLines(const LineBatch& batch,
                              const std::function<void(std::size_t, const Error&)>& failed) {
  std::lock_guard lk(m_);
  std::size_t i = 0;
  // Each run starts by preparing for its first line, which may rotate; a line that cannot be
  // prepared is reported by index and skipped.
  while (i < batch.Count()) {
    std::string_view first = batch.Line(i);
    if (auto s = PrepareLocked(static_cast<std::int64_t>(first.size())); !s) {
      failed(i, s.error());
      ++i;
      continue;
    }
    // The lines that still fit into the current file go out in one write.
    std::size_t end = i + 1;
    auto run = static_cast<std::int64_t>(first.size());
    while (end < batch.Count()) {
      auto len = static_cast<std::int64_t>(batch.Line(end).size());
      // Lines are added while the file stays within the limit: at size_ 100, limit 120 and lines
      // of 10, 8 and 5 bytes, the run takes the first two (118) and the third starts the next run.
      if (size_ + run + len > limit_) break;
      run += len;
      ++end;
    }
    std::string_view text = batch.Text();
    // Relies on the lines of a run lying back to back in batch.Text(), so the run is written as
    // one slice; a write failure is reported against the run's first index only.
    std::size_t from = first.data() - text.data();
    if (auto w = WriteLocked(text.substr(from, static_cast<std::size_t>(run))); !w) failed(i, w.error());
    i = end;
  }
}

Status RotatingFile::Close() {
  std::lock_guard lk(m_);
  return CloseFile();
}

Status RotatingFile::CloseFile() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  // size_ is reset with the descriptor so that the next PrepareLocked reloads the file's real
  // size.
  size_ = 0;
  if (::close(fd) != 0) return Fail(SysError("close", CurrentPath(), errno));
  return Ok();
}

Status RotatingFile::LoadCurrentLogFile(std::int64_t pending) {
  std::string path = CurrentPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return NewLogFile();
    return Fail("Failed to get log file info " + SysError("stat", path, errno));
  }
  // Unlike PrepareLocked, this check rotates when the existing file plus the pending line reaches
  // the limit exactly.
  if (static_cast<std::int64_t>(st.st_size) + pending >= limit_) return Rotate();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside as a backup and replaced.
  if (fd < 0) return NewLogFile();
  fd_ = fd;
  size_ = static_cast<std::int64_t>(st.st_size);
  return Ok();
}

std::string RotatingFile::BackupPath() {
  auto t = Now();
  for (;;) {
    std::string backup = opt_.outputDir + "/" + opt_.prefix + "-" + BackupStamp(t) + opt_.ext;
    std::string archive = ArchivePath(backup, opt_.ext);
    // A name counts as taken if the backup or its archive exists on disk or is claimed by
    // housekeeping; each clash moves the stamp on by 1 ms.
    bool taken = Exists(backup) || Exists(archive);
    if (!taken) {
      std::lock_guard lk(busyM_);
      taken = busy_.count(backup) > 0 || busy_.count(archive) > 0;
    }
    if (!taken) return backup;
    // Two rotations within one millisecond: the later backup takes the next free stamp.
    t += std::chrono::milliseconds(1);
  }
}

Status RotatingFile::NewLogFile() {
  std::string path = CurrentPath();
  struct stat st;
  // The former file is renamed only if it exists; otherwise the message is printed and a fresh
  // file is created.
  if (::stat(path.c_str(), &st) == 0) {
    // The former file becomes a backup; the housekeeping thread zips it, so no line waits for
    // the compression.
    std::string backup = BackupPath();
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return Fail("Failed to rename log file " + SysError("rename", path, errno));
    }
  } else {
    Print("Failed to get log file info");
  }
  // O_TRUNC with mode 0640: the new current file always starts empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail("Failed to open new log file " + SysError("open", path, errno));
  fd_ = fd;
  size_ = 0;
  return Ok();
}

Status RotatingFile::Rotate() {
  // CloseFile resets the size before NewLogFile reopens; housekeeping is asked for a pass only
  // after the new file is in place.
  if (auto s = CloseFile(); !s) return s;
  if (auto s = NewLogFile(); !s) return s;
  RequestHousekeeping();
  return Ok();
}

bool RotatingFile::Claim(const std::string& path) {
  std::lock_guard lk(busyM_);
  // Returns false when the path is already claimed, so each user of busy_ skips that path instead
  // of waiting.
  return busy_.insert(path).second;
}

void RotatingFile::Release(const std::string& path) {
  std::lock_guard lk(busyM_);
  busy_.erase(path);
}

void RotatingFile::RequestHousekeeping() {
  std::lock_guard lk(hkM_);
  int pid = ::getpid();
  // The thread is created lazily on the first request and is owned through hkThread_ until the
  // destructor joins it.
  if (hkThread_ == nullptr || hkThreadPid_ != pid) {
    // In a forked child the parent's thread does not exist: start one of the child's own.
    hkRunning_ = false;
    hkThread_ = new std::thread([this] { HousekeepingLoop(); });
    hkThreadPid_ = pid;
  }
  // Requests made while a pass is pending merge into that pass; a request made while a pass is
  // running causes one more pass afterwards.
  hkRequested_ = true;
  hkCv_.notify_all();
}

void RotatingFile::HousekeepingLoop() {
  std::unique_lock lk(hkM_);
  for (;;) {
    hkCv_.wait(lk, [&] { return hkRequested_ || hkStop_; });
    // A pending request is served before the stop flag is honoured, so the destructor waits for a
    // queued pass to finish.
    if (hkRequested_) {
      hkRequested_ = false;
      hkRunning_ = true;
      // hkM_ is released during the pass so that rotations can post new requests without blocking.
      lk.unlock();
      (void)Housekeep();
      lk.lock();
      hkRunning_ = false;
      hkCv_.notify_all();
      continue;
    }
    return;
  }
}

void RotatingFile::WaitHousekeeping() {
  std::unique_lock lk(hkM_);
  // Returns only when no request is pending and no pass is running.
  hkCv_.wait(lk, [&] { return !hkRequested_ && !hkRunning_; });
}

struct RotatingFile::Backup {
  std::string name;
  Clock::time_point createdAt;
  int state;  // 1 backup (unzipped), 2 archive, 3 marked for removal
};

Status RotatingFile::Housekeep() {
  // passM_ keeps two passes from working on the same directory at once.
  std::lock_guard pass(passM_);
  // Both limits 0: nothing is deleted, backups are only zipped.
  const bool prune = !(opt_.maxBackups == 0 && opt_.maxAge == 0);

  DIR* dir = ::opendir(opt_.outputDir.c_str());
  if (dir == nullptr) {
    Status failed = Fail("Failed to read log file directory " + SysError("open", opt_.outputDir, errno));
    Print("Failed to compress and remove archived log.");
    return failed;
  }
  std::vector<Backup> logs;
  while (dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    auto created = CreateTimeFromFileName(name, opt_.prefix, opt_.ext);
    if (!created) {
      Print("Failed to get log file create timestamp");
      continue;
    }
    std::string path = opt_.outputDir + "/" + name;
    {
      std::lock_guard lk(busyM_);
      // Paths claimed by someone else are left out of this pass completely, including from the
      // count limit.
      if (busy_.count(path) > 0) continue;  // a rotation is zipping it right now
    }
    int state = 0;
    if (name.ends_with(opt_.ext)) state = 1;
    if (name.ends_with(kZip)) state = 2;
    logs.push_back({std::move(name), *created, state});
  }
  ::closedir(dir);

  // Newest first, so indices from maxBackups onward are the oldest; zipped and unzipped backups
  // count together.
  std::stable_sort(logs.begin(), logs.end(),
                   [](const Backup& a, const Backup& b) { return a.createdAt > b.createdAt; });

  // An age beyond 100000 days cannot be told on this clock (and no stamp is that old).
  if (prune && opt_.maxAge >= 0 && opt_.maxAge <= 100000) {
    // maxAge 7 marks every file stamped more than 168 hours before now; maxAge 0 with a non-zero
    // maxBackups marks every file stamped before now.
    auto cutoff = Now() - std::chrono::hours(opt_.maxAge * 24);
    for (auto& b : logs) {
      if (b.createdAt < cutoff) b.state = 3;
    }
  }
  if (prune && opt_.maxBackups >= 0 && static_cast<std::uint64_t>(opt_.maxBackups) < logs.size()) {
    // With maxBackups 10 and 13 files, indices 10 to 12 are marked for removal.
    for (std::size_t i = static_cast<std::size_t>(opt_.maxBackups); i < logs.size(); ++i) logs[i].state = 3;
  }

  // Status is truthy when Ok, so only the first removal failure is kept; later ones are ignored.
  Status removeFailure;
  for (const auto& b : logs) {
    if (b.state != 3) continue;
    std::string path = opt_.outputDir + "/" + b.name;
    if (!Claim(path)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && removeFailure) {
      removeFailure = Fail(SysError("remove", path, errno));
    }
    Release(path);
  }
  Status zipFailure;
  // Removal runs first, so a file marked for removal is never zipped; both path and archive are
  // claimed so that BackupPath cannot reuse either name meanwhile.
  for (const auto& b : logs) {
    if (b.state != 1) continue;
    std::string path = opt_.outputDir + "/" + b.name;
    std::string archive = ArchivePath(path, opt_.ext);
    if (!Claim(path)) continue;
    if (!Claim(archive)) {
      Release(path);
      continue;
    }
    if (auto s = CompressFile(path, archive); !s && zipFailure) zipFailure = s;
    Release(archive);
    Release(path);
  }
  // When both kinds of failure occur, the removal failure is returned.
  if (!removeFailure || !zipFailure) {
    Print("Failed to compress and remove archived log.");
    return !removeFailure ? removeFailure : zipFailure;
  }
  return Ok();
}

}  // namespace ormel::ulog
