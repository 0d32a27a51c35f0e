/*
 * Unpacks a zip archive into a directory in two passes: Plan reads each entry's name, Unix file
 * type and declared size, and refuses the whole archive before any entry is written; DecompressZip
 * then walks the plan in order. Every write goes through descriptors opened one path component at
 * a time from a descriptor of the target, with O_NOFOLLOW, so no symbolic link below the target is
 * followed. ExtractFile streams an entry in 64 KiB chunks and checks the limits again against the
 * bytes actually read, with a running total shared by all entries. The first error is returned as
 * a Status or Result and ends the run.
 */
#include "ormel/utils/compressionex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ormel::compressionex {

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0666;

// A text in double quotes with control bytes, quotes and backslashes escaped: entry names come from outside.
std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  // Iterating as unsigned char keeps bytes 0x80 and up out of the control range and makes c >> 4 a
  // valid index into kHex; for example, byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q.push_back('\\');
      q.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      q += "\\x";
      q.push_back(kHex[c >> 4]);
      q.push_back(kHex[c & 0xf]);
    } else {
      q.push_back(static_cast<char>(c));
    }
  }
  q.push_back('"');
  return q;
}

std::string ErrnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  // Closes now; the error of close(2), 0 on success.
  int Close() {
    int rc = 0;
    // Close reports close(2)'s error so ExtractFile can fail on it, while Reset in the destructor
    // drops that error; both leave fd_ at -1, so a second close never happens.
    if (fd_ >= 0 && ::close(fd_) != 0) rc = errno;
    fd_ = -1;
    return rc;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which fits an archive opened
  // read-only.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

Status MkdirAll(const std::string& path) {
  if (path.empty()) return Fail("mkdir: empty directory name");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts at pos + 1, so a leading '/' is never a cut point. For "a/b/c" the
    // prefixes are "a", "a/b" and "a/b/c"; the last pass gets npos, so substr takes the whole path
    // and the loop ends.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing directory is accepted, but an existing non-directory is reported as ENOTDIR
    // rather than EEXIST.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail("mkdir " + Quoted(prefix) + ": " + ErrnoText(err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;  // path components below the target, without "." and empty ones
  bool isDir = false;
};

std::vector<std::string> SplitName(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs while start <= size so that the piece after a trailing '/' is also visited; for
  // example, "a//./b/" gives {"a", "b"}.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

bool HasDotDot(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    // Only a whole component counts, so "..a" or "a..b" passes while "a/../b" is refused.
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string Joined(const std::string& target, const std::vector<std::string>& parts, std::size_t count) {
  std::string p = target;
  for (std::size_t i = 0; i < count; ++i) {
    // A slash is added only when missing, so a target of "out/" with parts {a, b} and count 2
    // gives "out/a/b", not "out//a/b".
    if (p.empty() || p.back() != '/') p.push_back('/');
    p += parts[i];
  }
  return p;
}

// Why an openat of `name` in `dir` failed, naming a symbolic link as such.
std::string OpenFailure(int dir, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  // O_NOFOLLOW makes openat fail with ELOOP on a final link, and O_DIRECTORY can give ENOTDIR;
  // lstat-style fstatat tells whether a link was the cause.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return "open " + Quoted(shown) + ": refusing to write through a symbolic link";
  }
  return "open " + Quoted(shown) + ": " + ErrnoText(err);
}

// Checks every entry of the archive; the entries to write, in order.
Result<std::vector<Entry>> Plan(zip_t* za, const std::string& zipPath, const ZipLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Fail("read zip " + Quoted(zipPath) + ": " + zip_strerror(za));
  // An empty archive is an error, and this exact text is the documented message.
  if (count == 0) return Fail("no file be included in zip");
  if (static_cast<zip_uint64_t>(count) > limits.maxEntries) {
    return Fail("zip " + Quoted(zipPath) + " holds " + std::to_string(count) +
                " entries, more than the limit of " + std::to_string(limits.maxEntries));
  }
  std::vector<Entry> plan;
  // The count is already capped by maxEntries, so this reserve is bounded.
  plan.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail("read zip entry " + std::to_string(i) + " of " + Quoted(zipPath) + ": " + zip_strerror(za));
    }
    Entry e;
    e.index = i;
    e.name = st.name;
    const std::string q = Quoted(e.name);
    if (e.name.empty()) return Fail("zip entry " + std::to_string(i) + " has an empty name");
    if (e.name.front() == '/') return Fail("zip entry " + q + " has an absolute name");
    if (HasDotDot(e.name)) return Fail("zip entry " + q + " lies outside the target directory");

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t type = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // For Unix archives the upper 16 bits of the external attributes hold st_mode. Other systems
      // leave type 0, so only a trailing '/' can mark a directory.
      type = static_cast<mode_t>(attr >> 16) & S_IFMT;
    }
    if (type == S_IFLNK) return Fail("zip entry " + q + " is a symbolic link");
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return Fail("zip entry " + q + " is a special file");
    e.isDir = e.name.back() == '/' || type == S_IFDIR;
    e.parts = SplitName(e.name);
    if (e.parts.empty()) {
      // Names like "./" or "/" reduce to no components; as directories they mean the target itself
      // and are dropped from the plan.
      if (e.isDir) continue;  // the target directory itself
      return Fail("zip entry " + q + " names no file inside the target directory");
    }
    if (!e.isDir) {
      // A size the archive does not declare counts as 0 here; ExtractFile enforces the limits on
      // the real byte count.
      const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
      if (size > limits.maxEntrySize) {
        return Fail("zip entry " + q + " unpacks to " + std::to_string(size) +
                    " bytes, more than the limit of " + std::to_string(limits.maxEntrySize));
      }
      // The total is checked after each file is added. With maxTotalSize 10, files of 6 and 5
      // bytes fail on the second file.
      total += size;
      if (total > limits.maxTotalSize) {
        return Fail("zip " + Quoted(zipPath) + " unpacks to more than the limit of " +
                    std::to_string(limits.maxTotalSize) + " bytes");
      }
    }
    plan.push_back(std::move(e));
  }
  return plan;
}

// Opens (creating them for a directory entry, or for any entry when `create`) the directories
// parts[0..count) below `root`.
Result<Fd> OpenDirs(int root, const std::string& target, const Entry& e, std::size_t count,
                    bool create = false) {
  // The walk works on a dup, so moving or closing cur never closes the caller's root descriptor,
  // and the returned Fd owns its own descriptor.
  Fd cur(::dup(root));
  if (cur.Get() < 0) return Fail("open " + Quoted(target) + ": " + ErrnoText(errno));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = e.parts[i];
    // Only with this flag does a missing component get created. EEXIST is tolerated, and the
    // openat that follows still refuses an existing link or non-directory.
    if ((e.isDir || create) && ::mkdirat(cur.Get(), part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Fail("mkdir " + Quoted(Joined(target, e.parts, i + 1)) + ": " + ErrnoText(errno));
    }
    // Each step opens relative to the previous directory with O_NOFOLLOW, so a symbolic link
    // planted as any component fails here.
    Fd next(::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) return Fail(OpenFailure(cur.Get(), part, Joined(target, e.parts, i + 1), errno));
    cur = std::move(next);
  }
  return cur;
}

Status WriteAll(int fd, const char* data, std::size_t len, const std::string& shown) {
  // write may write fewer bytes than asked; the loop advances past what was written and retries on
  // EINTR.
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + Quoted(shown) + ": " + ErrnoText(errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return Ok();
}

Status ExtractFile(zip_t* za, int root, const std::string& target, const Entry& e, const ZipLimits& limits,
                   std::uint64_t& total) {
  // Only parent components are opened, all but the last; parts is non-empty because Plan drops
  // entries without components.
  auto dir = OpenDirs(root, target, e, e.parts.size() - 1, limits.createFolders);
  if (!dir) return Fail(dir.error());
  const std::string shown = Joined(target, e.parts, e.parts.size());
  const std::string& base = e.parts.back();
  // O_TRUNC empties an existing file first. O_NOFOLLOW refuses a final symbolic link. Mode 0666 is
  // reduced by the umask.
  Fd out(::openat(dir->Get(), base.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (out.Get() < 0) return Fail(OpenFailure(dir->Get(), base, shown, errno));

  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, e.index, 0));
  if (!in) return Fail("open zip entry " + Quoted(e.name) + ": " + zip_strerror(za));
  std::vector<char> buf(64 * 1024);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Fail("read zip entry " + Quoted(e.name) + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // total is the caller's counter across entries, so the limits apply to the real bytes even
    // when declared sizes were wrong or missing.
    total += static_cast<std::uint64_t>(n);
    // The check runs before the chunk is written, so a file never grows past the limit on disk.
    if (written > limits.maxEntrySize || total > limits.maxTotalSize) {
      return Fail("zip entry " + Quoted(e.name) + " unpacks to more bytes than the limits allow");
    }
    if (auto w = WriteAll(out.Get(), buf.data(), static_cast<std::size_t>(n), shown); !w) return w;
  }
  // release() hands the handle to zip_fclose directly, so the deleter does not close it a second
  // time; a nonzero result fails the entry even after all its bytes were written.
  if (zip_fclose(in.release()) != 0) {
    return Fail("read zip entry " + Quoted(e.name) + ": checksum or size mismatch");
  }
  // The explicit close surfaces errors from close(2) that the destructor would drop.
  if (int err = out.Close(); err != 0) return Fail("close " + Quoted(shown) + ": " + ErrnoText(err));
  if (written == 0) {
    std::fputs("copy file, but size = 0\n", stdout);
    std::fflush(stdout);
  }
  return Ok();
}

}  // namespace

Status DecompressZip(const std::string& zipPath, const std::string& target, const ZipLimits& limits) {
  // The target and its parents are created before the archive is opened or checked, so they remain
  // even when the archive is refused.
  if (auto made = MkdirAll(target); !made) return made;

  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t ze;
    // zip_open reports failure only as an integer code; a zip_error_t built from it gives the text
    // and must be finished afterwards.
    zip_error_init_with_code(&ze, zerr);
    std::string text = "open zip " + Quoted(zipPath) + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(std::move(text));
  }

  // Plan runs in full before the target is opened for writing, so a refused archive writes no
  // entry.
  auto plan = Plan(za.get(), zipPath, limits);
  if (!plan) return Fail(plan.error());

  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return Fail("open " + Quoted(target) + ": " + ErrnoText(errno));
  std::uint64_t total = 0;
  for (const Entry& e : *plan) {
    if (e.isDir) {
      // Directory entries create every component, because OpenDirs always creates when isDir is
      // set.
      auto dir = OpenDirs(root.Get(), target, e, e.parts.size());
      if (!dir) return Fail(dir.error());
      continue;
    }
    if (auto done = ExtractFile(za.get(), root.Get(), target, e, limits, total); !done) return done;
  }
  return Ok();
}

}  // namespace ormel::compressionex
