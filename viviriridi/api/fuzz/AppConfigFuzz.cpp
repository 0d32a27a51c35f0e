// The application configuration records as the gateway reads them from the scheduler's
// answers (and the three record decoders), on arbitrary text. Checks: a record read writes
// back to JSON that reads to the same record and writes the same text again; a refusal says
// why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/Check.h"
#include "viviriridi/api/AppConfig.h"

namespace {

template <class Parse>
void RoundTrip(std::string_view text, Parse parse) {
  const auto read = parse(text);
  if (!read) {
    FUZZ_CHECK(!read.error().Text().empty());
    return;
  }
  const std::string json = viviriridi::api::ToJSON(*read);
  const auto again = parse(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(viviriridi::api::ToJSON(*again) == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, [](std::string_view t) { return viviriridi::api::ParseAllAppConfig(t); });
  RoundTrip(text, [](std::string_view t) { return viviriridi::api::ParseAppConfigData(t); });
  RoundTrip(text, [](std::string_view t) { return viviriridi::api::ParseAppModuleCfgData(t); });
  return 0;
}
