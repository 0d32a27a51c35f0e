// The container's reader of JSON settings and records (container.json, containerlog.json, a
// module's app_define.json, the application configuration file), on arbitrary text read as a
// text and as a file. Checks: no crash however deep the text nests; a text that reads nests
// within the bound; the file reads to the same tree or fails the same way, its failure naming
// the file.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/Check.h"
#include "fuzz/MemoryFile.h"
#include "modhost/common/ParseUtil.h"

namespace {

using boost::property_tree::json_parser_error;
using boost::property_tree::ptree;

struct Outcome {
  std::optional<ptree> tree;
  std::string message;  // of the failure
  std::string file;     // the failure's file name
};

template <class Read>
Outcome Try(Read read) {
  Outcome out;
  ptree tree;
  try {
    read(tree);
    out.tree = std::move(tree);
  } catch (const json_parser_error& e) {
    out.message = e.message();
    out.file = e.filename();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome fromText = Try([&](ptree& t) { modhost::ReadJsonText(text, t); });
  if (fromText.tree) FUZZ_CHECK(modhost::JsonNestingWithin(text, modhost::kMaxJsonDepth));
  FUZZ_CHECK(fromText.tree || !fromText.message.empty());

  const fuzz::MemoryFile file(data, size);
  const std::string path = file.Path();
  if (path.empty()) return 0;
  const Outcome fromFile = Try([&](ptree& t) { modhost::ReadJsonFile(path, t); });
  FUZZ_CHECK(fromFile.tree == fromText.tree);
  FUZZ_CHECK(fromFile.message == fromText.message);
  if (!fromFile.tree) FUZZ_CHECK(fromFile.file == path);
  return 0;
}
