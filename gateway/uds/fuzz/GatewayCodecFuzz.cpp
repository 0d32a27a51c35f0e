// The gateway socket's frame reader on arbitrary bytes. Checks: feeding the bytes whole or in
// two pieces gives the same values and the same error; every array of texts that was read
// writes back to a frame that reads to the same value, and a frame in the writer's own form
// (CRLF, no nil) writes back to exactly the bytes it was read from (but for the two bytes after
// each bulk string's data, which the reader does not check).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "gateway/uds/Codec.h"

namespace {

using gateway::uds::FrameParser;
using gateway::uds::Value;

struct Outcome {
  std::vector<Value> values;
  std::vector<std::size_t> ends;  // bytes consumed after each value (whole feed only)
  std::string error;
};

Outcome Read(std::string_view bytes, std::size_t split) {
  Outcome out;
  FrameParser p;
  p.Feed(bytes.substr(0, split));
  bool second = split >= bytes.size();
  for (;;) {
    auto v = p.Next();
    if (!v) {
      out.error = v.error().Text();
      return out;
    }
    if (!*v) {
      if (second) return out;
      p.Feed(bytes.substr(split));
      second = true;
      continue;
    }
    out.values.push_back(std::move(**v));
    if (split >= bytes.size()) out.ends.push_back(bytes.size() - p.Buffered());
  }
}

// The value as texts when it is an array of texts only.
bool Texts(const Value& v, std::vector<std::string>& texts) {
  if (!v.IsList()) return false;
  for (const auto& e : v.AsList()) {
    if (!e.IsText()) return false;
    texts.push_back(e.AsText());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Read(bytes, size);
  const Outcome pieces = Read(bytes, size == 0 ? 0 : data[0] % size);
  FUZZ_CHECK(whole.values == pieces.values);
  FUZZ_CHECK(whole.error == pieces.error);

  std::size_t begin = 0;
  for (std::size_t i = 0; i < whole.values.size(); ++i) {
    const std::string_view read = bytes.substr(begin, whole.ends[i] - begin);
    begin = whole.ends[i];
    std::vector<std::string> texts;
    if (!Texts(whole.values[i], texts)) continue;
    const std::string encoded = gateway::uds::EncodeTexts(texts);
    auto again = gateway::uds::ParseOne(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == whole.values[i]);
    // The writer's own form: only CRLF line ends and no nil, so nothing to normalise.
    bool canonical = read.find("$-1") == std::string_view::npos && read.find("*-1") == std::string_view::npos;
    for (std::size_t k = 0; canonical && k < read.size(); ++k) {
      if (read[k] == '\n' && (k == 0 || read[k - 1] != '\r')) canonical = false;
    }
    // "+" or leading zeros in a count would also read; only compare digits as written.
    if (!canonical || read.size() != encoded.size()) continue;
    // The two bytes after a bulk string's data are taken unchecked (a peer may send any): compare
    // them as the writer writes them.
    std::string expected(read);
    std::size_t pos = encoded.find("\r\n") + 2;
    for (const auto& t : texts) {
      pos = encoded.find("\r\n", pos) + 2 + t.size();
      expected.replace(pos, 2, "\r\n");
      pos += 2;
    }
    FUZZ_CHECK(expected == encoded);
  }
  return 0;
}
