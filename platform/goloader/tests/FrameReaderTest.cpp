// The loader library's reader of gateway answers, on hand-written frames
// delivered whole and byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/goloader/FrameReader.h"

namespace {

struct Source {
  std::string data;
  size_t piece;  // bytes per read
  size_t at = 0;
  ssize_t operator()(char* buf, size_t room) {
    const size_t n = std::min({piece, room, data.size() - at});
    std::memcpy(buf, data.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  }
};

// The arrays read from text until the reader stops; ok: whether it stopped at the very end.
std::vector<std::vector<std::string>> ReadAll(const std::string& text, size_t piece, bool& clean) {
  Source src{text, piece};
  FrameReader reader([&src](char* b, size_t n) { return src(b, n); });
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> words;
  while (reader.ReadArray(words)) {
    out.push_back(words);
  }
  clean = src.at == text.size();
  return out;
}

TEST(FrameReaderTest, ReadsWholeArraysWhateverTheValuesHold) {
  const std::string body = "*3\r\n$5\r\nx\r\ny\r\n";  // looks like frames, is a value
  const std::string text = std::string("*4\r\n$7\r\nmessage\r\n$7\r\ngm||1.0\r\n$2\r\n42\r\n$") +
                           std::to_string(body.size()) + "\r\n" + body + "\r\n" + "*1\r\n$0\r\n\r\n";
  for (size_t piece : {size_t{1}, size_t{3}, text.size()}) {
    bool clean = false;
    const auto arrays = ReadAll(text, piece, clean);
    ASSERT_EQ(arrays.size(), 2u) << piece;
    EXPECT_EQ(arrays[0], (std::vector<std::string>{"message", "gm||1.0", "42", body}));
    EXPECT_EQ(arrays[1], (std::vector<std::string>{""}));
    EXPECT_TRUE(clean);
  }
}

TEST(FrameReaderTest, BrokenOrOversizedFramesEndTheStream) {
  const char* cases[] = {
      "*0\r\n",                           // no values
      "*17\r\n",                          // more values than allowed
      "*-1\r\n",                          // null array
      "$3\r\nabc\r\n",                    // no array header
      "*1\r\n$-1\r\n",                    // null value
      "*1\r\n$3\r\nabcd\r\n",             // value longer than announced
      "*1\r\n$105906177\r\n",             // value beyond the limit (101 MiB)
      "*1\r\n$9223372036854775807\r\n",   // length that does not fit the header bound
      "*1\r\n$1x\r\nabc\r\n",             // not a number
      "*1\r\n$000000000000000000003abc",  // header line too long, no line end
      "*2\r\n$1\r\na\r\n",                // stream ends inside an array
  };
  for (const char* c : cases) {
    bool clean = false;
    EXPECT_TRUE(ReadAll(c, 1, clean).empty()) << c;
  }
}

// Values each within their bound whose sum is beyond the array's bound end the
// stream at the header that crosses it, before its bytes are read; one value at
// its bound with the words beside it is read.
TEST(FrameReaderTest, TheSumOfAnArraysValuesIsBounded) {
  const std::string big(static_cast<size_t>(FrameReader::kMaxValue), 'v');
  struct Case {
    const char* name;
    std::string text;
    size_t arrays;
  };
  const std::string half(static_cast<size_t>(FrameReader::kMaxValue / 2 + 1), 'h');
  const std::string halfHead = "$" + std::to_string(half.size()) + "\r\n";
  const Case cases[] = {
      {"one value at its bound beside small ones",
       "*3\r\n$7\r\nmessage\r\n$1\r\n1\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n", 1},
      {"three values of half the bound",
       "*3\r\n" + halfHead + half + "\r\n" + halfHead + half + "\r\n" + halfHead + half + "\r\n", 0},
  };
  for (const Case& c : cases) {
    bool clean = false;
    EXPECT_EQ(ReadAll(c.text, c.text.size(), clean).size(), c.arrays) << c.name;
  }
}

}  // namespace
