#include "modhost/common/LogMgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "modhost/common/ForkGuard.h"
#include "modhost/common/LocalTime.h"
#include "modhost/common/LogCfg.h"

namespace modhost {

std::atomic<LogMgr*> LogMgr::current_{nullptr};

namespace {

ForkGuardedMutex& CreationMutex() {
  static ForkGuardedMutex* m = new ForkGuardedMutex;
  return *m;
}

// Managers are never deleted: a thread may still hold one it read before it
// was replaced or retired, and maintenance threads run detached.
std::vector<LogMgr*>& Retired() {
  static std::vector<LogMgr*>* v = new std::vector<LogMgr*>;
  return *v;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

time_t MTime(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Index of the file with the latest (newest=true) or earliest mtime; the
// first listed wins among equal times.
size_t PickByMTime(const std::vector<std::string>& files, bool newest) {
  size_t best = 0;
  time_t bestTime = MTime(files[0]);
  for (size_t i = 1; i < files.size(); ++i) {
    const time_t t = MTime(files[i]);
    if (newest ? t > bestTime : t < bestTime) {
      best = i;
      bestTime = t;
    }
  }
  return best;
}

std::string ErrText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace

LogMgr::Settings LogMgr::SettingsFromLogCfg() {
  const LogCfg* cfg = LogCfg::Instance();
  Settings s;
  s.logDir = cfg->GetLogDir();
  s.logBufferWriteRate = cfg->GetLogBufferWriteRate();
  s.logBufferNum = cfg->GetLogBufferNum();
  s.maxFileSize = cfg->GetMaxFileSize();
  s.maxFileNum = cfg->GetMaxFileNum();
  return s;
}

LogMgr* LogMgr::Instance(bool fresh) {
  LogMgr* mgr = current_.load(std::memory_order_acquire);
  if (mgr != nullptr && !fresh) {
    return mgr;
  }
  // Read the settings before taking the creation mutex (no guarded mutex is
  // ever held inside another).
  const Settings settings = SettingsFromLogCfg();
  std::lock_guard<ForkGuardedMutex> g(CreationMutex());
  mgr = current_.load(std::memory_order_acquire);
  if (fresh) {
    if (mgr != nullptr) {
      mgr->writer_.AbandonAfterFork();
      Retired().push_back(mgr);
    }
    mgr = new LogMgr(settings);
    current_.store(mgr, std::memory_order_release);
  } else if (mgr == nullptr) {
    mgr = new LogMgr(settings);
    current_.store(mgr, std::memory_order_release);
  }
  return mgr;
}

void LogMgr::DestroyInstance() {
  std::lock_guard<ForkGuardedMutex> g(CreationMutex());
  LogMgr* mgr = current_.exchange(nullptr, std::memory_order_acq_rel);
  if (mgr == nullptr) {
    return;
  }
  if (mgr->writer_.GetPid() != getpid()) {
    // A forked child that never made its own manager: the writer thread, the locks and the
    // pending lines are the parent's; only the inherited descriptor is this process's.
    mgr->writer_.AbandonAfterFork();
    Retired().push_back(mgr);
    return;
  }
  mgr->Close();
  Retired().push_back(mgr);
}

namespace {

ormel::ulog::LineQueue::Options QueueOptions() {
  ormel::ulog::LineQueue::Options o;
  o.maxBytes = 64u << 20;  // beyond it, logging threads wait for the writer
  return o;
}

}  // namespace

LogMgr::LogMgr(const Settings& settings, LogFileWriter::SecondsClock clock)
    : settings_(settings),
      writer_(settings.logBufferWriteRate, settings.logBufferNum, clock),
      clock_(std::move(clock)),
      queue_([this](const ormel::ulog::LineBatch& batch) { WriteBatch(batch); }, QueueOptions()) {}

LogMgr::~LogMgr() {
  queue_.Stop();
  std::unique_lock<std::mutex> g(runsMutex_);
  runsCv_.wait(g, [this] { return activeMaintenance_ == 0; });
}

void LogMgr::Close() {
  queue_.Stop();
  std::unique_lock<std::shared_mutex> g(mgrLock_);
  writer_.Close();
}

void LogMgr::Push(std::string_view line, bool urgent) { queue_.Push(line, urgent); }

void LogMgr::Flush() { queue_.Flush(); }

void LogMgr::WriteBatch(const ormel::ulog::LineBatch& batch) {
  // The lines up to the one that reaches the size limit are handed to the writer together; the
  // file rolls after that line, as Write rolls.
  const auto limit = static_cast<uint64_t>(settings_.maxFileSize);
  const std::string_view text = batch.Text();
  size_t from = 0;  // offset of the run's first line in text
  uint64_t size = writer_.GetSize();
  for (size_t i = 0; i < batch.Count(); ++i) {
    const std::string_view line = batch.Line(i);
    size += line.size();
    const size_t end = static_cast<size_t>(line.data() - text.data()) + line.size();
    if (size < limit && i + 1 < batch.Count()) {
      continue;
    }
    {
      std::shared_lock<std::shared_mutex> g(mgrLock_);
      writer_.Append(text.substr(from, end - from));
    }
    from = end;
    if (limit <= writer_.GetSize()) {
      RollFile();
      StartMaintenance();
    }
    size = writer_.GetSize();
  }
  std::shared_lock<std::shared_mutex> g(mgrLock_);
  writer_.Flush(false);
}

std::string LogMgr::GetName() const {
  std::shared_lock<std::shared_mutex> g(mgrLock_);
  return name_;
}

void LogMgr::SetName(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mgrLock_);
  name_ = name;
}

std::string LogMgr::GetFileName() const {
  std::shared_lock<std::shared_mutex> g(mgrLock_);
  return writer_.GetFileName();
}

uint64_t LogMgr::GetFileSize() const {
  std::shared_lock<std::shared_mutex> g(mgrLock_);
  return writer_.GetSize();
}

std::string LogMgr::MakeFileName(const std::string& name) const {
  // Formatted by hand: strftime takes the C library's time-zone lock
  // (it calls tzset), which a child forked meanwhile would inherit held.
  struct tm tmv {};
  LocalTime(clock_ ? static_cast<time_t>(clock_()) : time(nullptr), &tmv);
  char stamp[96];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return settings_.logDir + "/" + name + "_" + stamp + ".log";
}

void LogMgr::Open(const std::string& path) {
  std::unique_lock<std::shared_mutex> g(mgrLock_);
  writer_.Open(path);
}

void LogMgr::Init(const std::string& name) {
  SetName(name);
  Open(MakeFileName(name));
  StartMaintenance();
}

void LogMgr::ReInit(const std::string& name) {
  SetName(name);
  std::string path = FindNewestFile(name);
  if (path.empty()) {
    path = MakeFileName(name);
  }
  Open(path);
  StartMaintenance();
}

std::vector<std::string> LogMgr::ListLogFiles(const std::string& dir, const std::string& suffix,
                                              const std::string& prefix) {
  std::vector<std::string> out;
  if (prefix.empty()) {
    return out;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string fileName = e->d_name;
    if (!StartsWith(fileName, prefix) || !EndsWith(fileName, suffix)) {
      continue;
    }
    const std::string full = dir + "/" + fileName;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) {
      out.push_back(full);
    }
  }
  closedir(d);
  return out;
}

std::string LogMgr::FindNewestFile(const std::string& prefix) const {
  const std::vector<std::string> files = ListLogFiles(settings_.logDir, ".log", prefix);
  if (files.empty()) {
    return std::string();
  }
  return files[PickByMTime(files, true)];
}

void LogMgr::WriteLine(const std::string& line) {
  std::shared_lock<std::shared_mutex> g(mgrLock_);
  writer_.Write(line);
}

void LogMgr::Write(const std::string& line) {
  WriteLine(line);
  if (static_cast<uint64_t>(settings_.maxFileSize) <= writer_.GetSize()) {
    RollFile();
    StartMaintenance();
  }
}

void LogMgr::RollFile() {
  std::unique_lock<std::shared_mutex> g(mgrLock_);
  // Threads that passed the size test together roll once.
  if (writer_.GetSize() < static_cast<uint64_t>(settings_.maxFileSize)) {
    return;
  }
  // A roll within the same second reopens the file just closed, for
  // appending.
  writer_.Close();
  writer_.Open(MakeFileName(name_));
}

void LogMgr::StartMaintenance() {
  {
    std::lock_guard<std::mutex> runs(runsMutex_);
    if (activeMaintenance_ != 0) {
      // One run at a time, whatever the roll rate: the running one makes one more pass.
      maintenanceAgain_ = true;
      return;
    }
    ++activeMaintenance_;
  }
  try {
    std::thread([this] {
      for (;;) {
        MaintenanceMain();
        std::lock_guard<std::mutex> runs(runsMutex_);
        if (!maintenanceAgain_) {
          --activeMaintenance_;
          runsCv_.notify_all();
          return;
        }
        maintenanceAgain_ = false;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: maintenance waits for the next roll.
    std::lock_guard<std::mutex> runs(runsMutex_);
    --activeMaintenance_;
    runsCv_.notify_all();
  }
}

void LogMgr::MaintenanceMain() {
  GzipOldFiles();
  RemoveOldGzFiles();
  FinishMaintenanceRun();
}

void LogMgr::FinishMaintenanceRun() {
  std::lock_guard<std::mutex> g(runsMutex_);
  ++maintenanceRuns_;
  runsCv_.notify_all();
}

uint64_t LogMgr::MaintenanceRuns() const {
  std::lock_guard<std::mutex> g(runsMutex_);
  return maintenanceRuns_;
}

bool LogMgr::WaitMaintenanceRuns(uint64_t atLeast, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(runsMutex_);
  return runsCv_.wait_for(g, timeout, [&] { return maintenanceRuns_ >= atLeast; });
}

bool LogMgr::GzipFile(const std::string& source, const std::string& target, std::string& report) {
  const int src = open(source.c_str(), O_RDWR | O_CLOEXEC);
  if (src < 0) {
    return false;  // not readable: left in place
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(src, F_OFD_SETLK, &fl) != 0) {
    close(src);  // another process still writes it
    return false;
  }
  struct stat byFd {};
  struct stat byPath {};
  if (fstat(src, &byFd) != 0 || stat(source.c_str(), &byPath) != 0 || byFd.st_ino != byPath.st_ino ||
      byFd.st_dev != byPath.st_dev) {
    close(src);  // already compressed and replaced meanwhile
    return false;
  }
  // Written beside the target and renamed over it when complete, so a
  // failed compression never leaves a cut ".gz".
  const std::string temp = target + ".part";
  const int dst = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (dst < 0) {
    close(src);
    return false;
  }
  gzFile gz = gzdopen(dst, "wb");
  if (gz == nullptr) {
    close(dst);
    unlink(temp.c_str());
    close(src);
    return false;
  }
  bool failed = false;
  bool readFailed = false;
  std::string gzError;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(src, buf, 1023);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      readFailed = true;
      gzError = "read failed~" + ErrText(errno);
      break;
    }
    if (n == 0) {
      break;
    }
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) <= 0 && !failed) {
      failed = true;
      int errnum = 0;
      gzError = gzerror(gz, &errnum);
    }
  }
  if (gzclose(gz) != Z_OK && !failed && !readFailed) {
    failed = true;
    gzError = "gzclose failed";
  }
  failed = failed || readFailed;
  if (failed) {
    report += gzError;
    unlink(temp.c_str());
    close(src);
    return false;
  }
  chmod(temp.c_str(), 0440);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    report += "rename failed~" + ErrText(errno);
    unlink(temp.c_str());
    close(src);
    return false;
  }
  if (unlink(source.c_str()) != 0) {
    report += "remove file failed~" + ErrText(errno);
  }
  close(src);
  return true;
}

void LogMgr::GzipOldFiles() {
  std::lock_guard<std::mutex> g(maintenanceLock_);
  const std::string name = GetName();
  const std::vector<std::string> files = ListLogFiles(settings_.logDir, ".log", name);
  if (files.size() < 2) {
    return;
  }
  std::string report = "LogSelf--GzipFile:";
  const std::string current = GetFileName();
  for (const std::string& path : files) {
    if (path == current) {
      continue;
    }
    // Listed whether or not its archive could be made (a file another
    // process still writes stays in place for a later run).
    report += BaseName(path) + ":";
    GzipFile(path, path + ".gz", report);
    report += "#";
  }
  report += "\n";
  WriteLine(report);
}

void LogMgr::RemoveOldGzFiles() {
  std::lock_guard<std::mutex> g(maintenanceLock_);
  std::vector<std::string> files = ListLogFiles(settings_.logDir, ".gz", GetName());
  const uint64_t keep = static_cast<uint64_t>(settings_.maxFileNum);
  while (static_cast<uint64_t>(files.size()) > keep) {
    const size_t oldest = PickByMTime(files, false);
    std::string marker = "LogSelf--roll log " + BaseName(files[oldest]);
    if (unlink(files[oldest].c_str()) == 0) {
      marker += "--removed.\n";
    } else {
      marker += "--remove file failed~" + ErrText(errno) + "\n";
    }
    WriteLine(marker);
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

}  // namespace modhost
