// The container's reader of the gateway's replies (modhost/common): the framed length of one
// reply and its words. Checks: a reported length lies within the text and does not change when
// more bytes follow; words without line ends write back to a frame of exactly its own length that reads back
// to the same words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/Check.h"
#include "modhost/common/ParseUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int64_t n = modhost::FramedReplyLength(text);
  FUZZ_CHECK(n >= -1);
  FUZZ_CHECK(n <= static_cast<std::int64_t>(text.size()));
  if (n > 0) {
    FUZZ_CHECK(modhost::FramedReplyLength(text + "*1\r\n$1\r\nx\r\n") == n);
  }
  modhost::WordList words;
  modhost::parseSchema(n > 0 ? text.substr(0, static_cast<std::size_t>(n)) : text, words);
  FUZZ_CHECK(words.size() <= text.size());
  if (words.empty()) return 0;
  for (const auto& w : words) {
    if (w.empty() || w.find_first_of("\r\n") != std::string::npos) return 0;
  }
  const std::string again = modhost::ToArrayReply(words);
  FUZZ_CHECK(modhost::FramedReplyLength(again) == static_cast<std::int64_t>(again.size()));
  modhost::WordList reread;
  modhost::parseSchema(again, reread);
  FUZZ_CHECK(reread == words);
  return 0;
}
