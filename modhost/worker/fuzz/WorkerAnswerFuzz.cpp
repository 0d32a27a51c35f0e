// The worker's reader of the gateway's answers to its pulls, on arbitrary bytes fed whole and in
// pieces, and the taking of a "message" answer into a request. Checks: a piece is taken whole
// while the answer goes on; whole and piecewise reading give the same answers and the same
// failure; a complete answer written back in the gateway's framing reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/Check.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/worker/CModuleRequestReceiver.h"

namespace {

using modhost::CModuleRequestReceiver;

struct Outcome {
  std::vector<std::vector<std::string>> answers;
  bool failed = false;
};

Outcome Read(const std::string& text, std::size_t piece) {
  Outcome out;
  CModuleRequestReceiver::ReplyAssembly st;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = std::min(piece, text.size() - pos);
    std::size_t used = 0;
    const int rc = CModuleRequestReceiver::ParseOneMsg(st, text.data() + pos, n, used);
    FUZZ_CHECK(used <= n);
    pos += used;
    if (rc == CModuleRequestReceiver::kParseFail) {
      out.failed = true;
      return out;
    }
    if (rc == CModuleRequestReceiver::kParseMore) {
      FUZZ_CHECK(used == n);
      continue;
    }
    FUZZ_CHECK(rc == CModuleRequestReceiver::kParseDone);
    out.answers.push_back(st.values);
    st.Reset();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Read(text, text.size() + 1);
  const Outcome pieces = Read(text, size == 0 ? 1 : 1 + data[0] % 7);
  FUZZ_CHECK(whole.answers == pieces.answers);
  FUZZ_CHECK(whole.failed == pieces.failed);
  for (const auto& values : whole.answers) {
    const Outcome again = Read(modhost::ToArrayReply(values), 4096);
    FUZZ_CHECK(!again.failed);
    FUZZ_CHECK(again.answers.size() == 1 && again.answers.front() == values);
    modhost::RequestPojo request;
    if (CModuleRequestReceiver::parseRequest(values, request) == 0) {
      FUZZ_CHECK(values.size() >= 4 && values[0] == "message");
    }
  }
  return 0;
}
