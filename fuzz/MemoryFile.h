// A fuzz input as a file: for readers that take a path. The file lives in memory and is gone
// when the object is; Path() is empty when the file could not be made or not hold the whole input
// (the input is then skipped).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    whole_ = fd_ >= 0 && done == size;
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string Path() const { return whole_ ? "/proc/self/fd/" + std::to_string(fd_) : std::string(); }

 private:
  int fd_;
  bool whole_ = false;
};

}  // namespace fuzz
