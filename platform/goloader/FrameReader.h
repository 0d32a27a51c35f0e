#pragma once
// Reads the gateway's answers: arrays of bulk strings
//   *<count>\r\n  then per value  $<length>\r\n<length bytes>\r\n
// from a byte source, within bounds (at most kMaxWords values of at most
// kMaxValue bytes, kMaxArray bytes together, header lines of at most 19 characters). Anything else is
// a broken stream: ReadArray gives false and the connection is dropped.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FrameReader {
 public:
  static constexpr size_t kMaxWords = 16;
  static constexpr int64_t kMaxValue = 101 * 1024 * 1024;  // the gateway's largest "message"
  // All values of one array together.
  static constexpr int64_t kMaxArray = kMaxValue + 1024 * 1024;

  // source: reads up to size bytes into buf; > 0 bytes read, else end or error.
  explicit FrameReader(std::function<ssize_t(char*, size_t)> source) : source_(std::move(source)) {}

  bool ReadArray(std::vector<std::string>& words) {
    words.clear();
    int64_t count = 0;
    if (!Header('*', count) || count < 1 || count > static_cast<int64_t>(kMaxWords)) return false;
    int64_t total = 0;
    for (int64_t i = 0; i < count; ++i) {
      int64_t len = 0;
      if (!Header('$', len) || len > kMaxValue || len > kMaxArray - total) return false;
      total += len;
      if (!Fill(static_cast<size_t>(len) + 2)) return false;
      if (buf_.compare(static_cast<size_t>(len), 2, "\r\n") != 0) return false;
      words.push_back(buf_.substr(0, static_cast<size_t>(len)));
      buf_.erase(0, static_cast<size_t>(len) + 2);
    }
    return true;
  }

 private:
  bool Header(char kind, int64_t& value) {
    size_t lf;
    while ((lf = buf_.find('\n')) == std::string::npos) {
      if (buf_.size() > 21 || !More()) return false;
    }
    std::string line = buf_.substr(0, lf);
    buf_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line.size() > 19 || line[0] != kind ||
        line.find_first_not_of("0123456789", 1) != std::string::npos)
      return false;
    value = std::stoll(line.substr(1));
    return true;
  }
  bool Fill(size_t want) {
    while (buf_.size() < want) {
      if (!More()) return false;
    }
    return true;
  }
  bool More() {
    char chunk[16384];
    const ssize_t n = source_(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::function<ssize_t(char*, size_t)> source_;
  std::string buf_;
};
