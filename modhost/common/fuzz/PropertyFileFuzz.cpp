// The key=value property-file reader, on a file of arbitrary bytes. Checks: every setting read
// has a non-empty key without "=" or "#", and the table holds, per key, the value of the last
// line that set it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/Check.h"
#include "fuzz/MemoryFile.h"
#include "modhost/common/PropertyFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int rc = 0;
  std::map<std::string, std::string> table{{"stale", "entry"}};
  {
    const fuzz::MemoryFile file(data, size);
    if (file.Path().empty()) return 0;
    rc = modhost::ReadConfig(file.Path(), table);
  }
  FUZZ_CHECK(rc == 1);

  std::map<std::string, std::string> expected;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string key, value;
    if (modhost::ParseLine(text.substr(begin, end - begin), key, value)) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(key.find('=') == std::string::npos && key.find('#') == std::string::npos);
      expected[key] = value;
    }
    begin = end + 1;
  }
  FUZZ_CHECK(table == expected);
  return 0;
}
