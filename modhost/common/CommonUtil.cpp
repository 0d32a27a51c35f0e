/*
 * Small POSIX helpers used by the rest of the program: sleeping by milliseconds or seconds,
 * copying a file, creating and removing directory trees, listing a directory's entries by prefix
 * or suffix, reading a symbolic link, and splitting or replacing within strings. Each function
 * stands alone and they share no state. Failures show in different ways: MkdirRecursive returns -1
 * with errno set, GetFiles and RemoveDir log, LinkTarget returns an empty string, and CopyFile
 * gives no sign at all.
 */
#include "modhost/common/CommonUtil.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "modhost/common/Log.h"

namespace modhost {

void SleepMs(int64_t ms) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // Example: 1500 ms becomes 1 s and 500000 microseconds.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  // Linux leaves the time not yet slept in tv when a signal interrupts.
  while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
  }
}

void SleepSec(int64_t seconds) {
  // Trapping arithmetic: an overflow stops the program here.
  const int64_t ms = seconds * 1000;
  SleepMs(ms);
}

void CopyFile(const std::string& source, const std::string& destination) {
  std::ifstream in(source, std::ios::binary);
  // The destination is opened, and so created or emptied, even when the source can't be read;
  // nothing is reported on failure.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (in.is_open() && out.is_open()) {
    out << in.rdbuf();
  }
}

int MkdirRecursive(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The recursion ends at these: "/" and "." are what dirname yields at the top of absolute and
  // relative paths.
  if (std::strcmp(path, "/") == 0 || std::strcmp(path, ".") == 0 || path[0] == '\0') {
    return 0;
  }
  // dirname may write into its argument, so it works on a copy. Example: "a/b/c" recurses to
  // "a/b", then "a", then ".", and creates a, a/b and a/b/c in that order.
  std::string copy(path);
  const std::string parent = dirname(copy.data());
  if (parent != path) {
    // An existing directory (EEXIST) counts as success at every level.
    if (MkdirRecursive(parent.c_str(), mode) != 0 && errno != EEXIST) {
      return -1;
    }
  }
  if (mkdir(path, mode) != 0 && errno != EEXIST) {
    return -1;
  }
  return 0;
}

namespace {

template <typename Container>
void SplitInto(const std::string& text, Container& pieces, char delimiter) {
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, delimiter)) {
    // With a space delimiter, runs of spaces act as one; other delimiters keep empty pieces, so
    // "a,,b" split on ',' gives a, an empty piece and b. A trailing delimiter adds no empty piece.
    if (delimiter == ' ' && piece.empty()) {
      continue;
    }
    pieces.push_back(piece);
  }
}

}  // namespace

// Appends to pieces without clearing it first.
void Split(const std::string& text, std::vector<std::string>& pieces, char delimiter) {
  SplitInto(text, pieces, delimiter);
}

void Split(const std::string& text, std::list<std::string>& pieces, char delimiter) {
  SplitInto(text, pieces, delimiter);
}

std::vector<std::string> GetFiles(const std::string& directory, const std::string& pattern, bool suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(directory.c_str());
  if (d == nullptr) {
    LogInfo("Can't open " + directory, MH_POS);
    return out;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    // An empty pattern selects every entry; otherwise suffix chooses matching at the end or at the
    // start of the name. Directories are listed too, in readdir's order.
    bool selected = pattern.empty();
    if (!selected && name.size() >= pattern.size()) {
      selected = suffix ? name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0
                        : name.compare(0, pattern.size(), pattern) == 0;
    }
    if (selected) {
      out.push_back(name);
    }
  }
  closedir(d);
  return out;
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  // An empty search would match at every position and never advance.
  if (search.empty()) {
    return;
  }
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Skipping past the replacement keeps it from being searched again: replacing "a" with "ab" in
    // "aa" gives "abab".
    pos += replacement.size();
  }
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  // readlink writes no terminating NUL; a result that fills the buffer may be cut short and, like
  // an error, yields an empty string.
  return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n))
                                                         : std::string();
}

void RemoveDir(const char* path) {
  if (path == nullptr) {
    return;
  }
  DIR* d = opendir(path);
  if (d == nullptr) {
    const int err = errno;
    LogError(static_cast<uint32_t>(err), std::string("open dir fail,path:") + path + "," + std::strerror(err),
             MH_POS);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string full = std::string(path) + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is removed as a link rather than
    // emptied; entries that lstat fails on are left alone.
    if (lstat(full.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      RemoveDir(full.c_str());
    } else if (remove(full.c_str()) != 0) {
      const int err = errno;
      LogError(static_cast<uint32_t>(err), "remove fail,path:" + full + "," + std::strerror(err), MH_POS);
    }
  }
  closedir(d);
  // The directory itself goes last and can only be removed once its entries are gone.
  if (remove(path) != 0) {
    LogError(static_cast<uint32_t>(errno), "remove fail", MH_POS);
  }
}

}  // namespace modhost
