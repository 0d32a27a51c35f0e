// Replays a fuzz target's seed corpus (every file of the directories given as arguments, or
// of FUZZ_CORPUS_DIR) through LLVMFuzzerTestOneInput, so the normal test run checks that no
// seed crashes. Built with the target's source instead of libFuzzer's main.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> dirs(argv + 1, argv + argc);
#ifdef FUZZ_CORPUS_DIR
  if (dirs.empty()) dirs.push_back(FUZZ_CORPUS_DIR);
#endif
  int files = 0;
  for (const auto& d : dirs) {
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  return files > 0 ? 0 : 1;
}
