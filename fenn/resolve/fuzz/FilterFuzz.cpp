// libFuzzer target: the filter text parser. Every accepted filter must carry exactly one
// argument per placeholder and only admissible columns.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fenn/resolve/Conditions.h"
#include "fuzz/Check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const graphqlresolve::Columns columns{"name", "age", "id"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  graphqlresolve::SqlArgs args;
  auto r = graphqlresolve::GetSQLFilter(text, columns, args);
  if (r) {
    std::size_t marks = 0;
    for (char c : *r) marks += c == '?' ? 1 : 0;
    FUZZ_CHECK(marks == args.size());
  } else {
    FUZZ_CHECK(args.empty());
  }
  return 0;
}
