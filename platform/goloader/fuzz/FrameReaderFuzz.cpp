// libFuzzer target: the loader library's reader of gateway answers, fed the
// input in pieces of varying size; every array read must respect the bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../FrameReader.h"
#include "fuzz/Check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  size_t piece = 1;
  FrameReader reader([&](char* buf, size_t room) -> ssize_t {
    if (at >= size) return 0;
    const size_t n = std::min({piece, room, size - at});
    std::memcpy(buf, data + at, n);
    at += n;
    piece = piece % 7 + 1;
    return static_cast<ssize_t>(n);
  });
  std::vector<std::string> words;
  while (reader.ReadArray(words)) {
    FUZZ_CHECK(!words.empty() && words.size() <= FrameReader::kMaxWords);
  }
  return 0;
}
