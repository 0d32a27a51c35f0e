// The header list of a module's answer ("responsereq"), parsed from arbitrary bytes as the
// gateway parses a frame's element. Checks: every field kept has a token name and a value
// without CR, LF or NUL, no name comes twice, every name and value lies in the list's own text,
// a copy reads the same after the original is gone, and the fields written back as a list parse
// to the same fields.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "gateway/core/HttpRequest.h"
#include "gateway/handler/UdsHandlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = std::make_unique<gateway::core::AnswerHeaders>(gateway::handler::ParseHeaderList(text));
  const std::string_view own = parsed->Text();
  std::set<std::string_view> names;
  std::string again;
  for (const auto [name, value] : *parsed) {
    FUZZ_CHECK(gateway::core::IsToken(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    FUZZ_CHECK(names.insert(name).second);
    FUZZ_CHECK(name.data() >= own.data() && name.data() + name.size() <= own.data() + own.size());
    if (!value.empty())
      FUZZ_CHECK(value.data() >= own.data() && value.data() + value.size() <= own.data() + own.size());
    FUZZ_CHECK(value.find('|') == std::string_view::npos && value.find('%') == std::string_view::npos);
    if (!again.empty()) again.push_back('|');
    again.append(name).append("%").append(value);
  }
  const gateway::core::AnswerHeaders copy = *parsed;
  const gateway::core::AnswerHeaders reparsed = gateway::handler::ParseHeaderList(again);
  parsed.reset();
  FUZZ_CHECK(copy == reparsed);
  return 0;
}
