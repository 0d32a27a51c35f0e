// Replays every file of a fuzz target's seed corpus (and saved crash inputs) through the target,
// so the normal test run keeps them as regression tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpusReplay, EveryInputRuns) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(FUZZ_CORPUS_DIR)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << e.path();
    ++n;
  }
  EXPECT_GT(n, 0u) << "no inputs in " << FUZZ_CORPUS_DIR;
}
