// The driver's bounded copy gives the C string library's result in every case: the copies it
// does itself and the ones it hands to the library.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "fenn/kavrindriver/SafeCopy.h"

namespace kavrindriver {
namespace {

TEST(SafeCopyTest, GivesTheLibrarysResultAndBytesInEveryCase) {
  struct Case {
    const char* what;
    int destOffset;  // into the buffer; -1: no destination
    std::size_t destMax;
    int srcOffset;  // into the buffer; -1: no source
    std::size_t n;
  };
  const Case cases[] = {
      {"a copy within the destination", 0, 16, 32, 8},
      {"a copy that fills the destination", 0, 8, 32, 8},
      {"a count beyond the destination", 0, 4, 32, 8},
      {"no destination", -1, 16, 32, 8},
      {"no source", 0, 16, -1, 8},
      {"a source that overlaps the destination", 0, 16, 4, 8},
      {"a destination that overlaps the source", 4, 16, 0, 8},
      {"adjacent ranges", 0, 8, 8, 8},
      {"a destination size beyond the library's limit", 0, kBoundedCopyMax + 1, 32, 8},
      {"nothing to copy", 0, 16, 32, 0},
  };
  for (const Case& c : cases) {
    std::array<unsigned char, 64> ours{}, library{};
    for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = library[i] = static_cast<unsigned char>(i + 1);
    auto at = [](auto& buf, int offset) -> unsigned char* {
      return offset < 0 ? nullptr : buf.data() + offset;
    };
    const int got = BoundedCopy(at(ours, c.destOffset), c.destMax, at(ours, c.srcOffset), c.n);
    const int want =
        c.n == 0 ? 0
                 : LibraryBoundedCopy(at(library, c.destOffset), c.destMax, at(library, c.srcOffset), c.n);
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(ours, library) << c.what;
  }
  // The copy itself.
  std::array<unsigned char, 8> dest{};
  const unsigned char src[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(BoundedCopy(dest.data(), dest.size(), src, sizeof src), 0);
  EXPECT_EQ(std::memcmp(dest.data(), src, sizeof src), 0);
}

}  // namespace
}  // namespace kavrindriver
