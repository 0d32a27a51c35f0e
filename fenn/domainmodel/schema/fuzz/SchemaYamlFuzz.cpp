// libFuzzer target: the schema.yaml reader (YAML, field definitions, relations, inheritance).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fenn/domainmodel/schema/DataSchema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto s = dataschema::ParseDataSchema(text);
  if (s) (void)dataschema::Describe(*s);
  return 0;
}
