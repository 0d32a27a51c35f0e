// Replays saved inputs through a fuzz target's function: every file of the directories (or the
// files) named on the command line, in name order. A missing directory is skipped (a target
// with no saved crashes); the first directory must hold at least one input, so a corpus that
// went missing fails instead of passing with nothing replayed. A finding aborts the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [<crash dir or file>...]\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path where = argv[i];
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_regular_file(where, ec)) {
      files.push_back(where);
    } else if (fs::is_directory(where, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(where)) {
        if (e.is_regular_file() && e.path().filename().string().front() != '.') {
          files.push_back(e.path());
        }
      }
    }
    std::sort(files.begin(), files.end());
    if (i == 1 && files.empty()) {
      std::fprintf(stderr, "replay: no inputs in %s\n", where.c_str());
      return 1;
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 1;
      }
      std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
      // A copy of exactly the input's size, so reads past its end are caught by ASan.
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(copy.data(), copy.size());
      ++total;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs, no finding\n", total);
  return 0;
}
