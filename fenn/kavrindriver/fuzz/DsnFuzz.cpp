// The connection-string parser on arbitrary text. Checks: a parsed DSN's parameters carry the
// lengths they announce, and wiping its secrets leaves no address or credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fenn/kavrindriver/Dsn.h"
#include "fuzz/Check.h"

namespace {

void CheckParameter(const kavrindriver::dsnParameter& p) {
  if (const auto* text = std::get_if<std::string>(&p.Value)) {
    FUZZ_CHECK(static_cast<std::size_t>(p.Len) == text->size());
  } else {
    FUZZ_CHECK(p.Len == 4 || p.Len == 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = kavrindriver::ParseDSN(text);
  for (const auto& kv : kavrindriver::parseDSNstring(text)) {
    FUZZ_CHECK(kv.key.find_first_of("&;") == std::string::npos);
    FUZZ_CHECK(kv.value.find_first_of("&;") == std::string::npos);
  }
  if (!dsn) {
    FUZZ_CHECK(!dsn.error().Text().empty());
    return 0;
  }
  for (const auto& p : dsn->ConnPara) CheckParameter(p);
  for (const auto& p : dsn->StmtPara) CheckParameter(p);
  dsn->ClearSecrets();
  FUZZ_CHECK(dsn->URL.empty() && dsn->Username.empty() && dsn->Password.empty());
  return 0;
}
