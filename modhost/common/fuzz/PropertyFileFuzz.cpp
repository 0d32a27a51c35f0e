// The key=value property-file reader, on a file of arbitrary bytes. Checks: every setting read
// has a non-empty key without "=" or "#", and the table holds, per key, the value of the last
// line that set it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/Check.h"
#include "modhost/common/PropertyFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("properties", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::map<std::string, std::string> table{{"stale", "entry"}};
  const int rc = modhost::ReadConfig("/proc/self/fd/" + std::to_string(fd), table);
  close(fd);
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
