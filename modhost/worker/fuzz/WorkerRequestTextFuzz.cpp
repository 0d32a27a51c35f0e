// The worker's reader of the HTTP/1.1 text a "message" answer carries: URL, method, query,
// header and body of the request a C module receives. Checks: no crash, leak or undefined
// behaviour; a text that reads fills a method.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/Check.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/worker/RequestHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  modhost::RequestPojo request;
  request.setRequestStr(std::string(reinterpret_cast<const char*>(data), size));
  const int rc = modhost::RequestHandler::FillFromHttpText(request);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    FUZZ_CHECK(!request.getMethod().empty());
    std::string json;
    const int jsonRc = request.toJson(json);
    // A text the reader took is written, refused as not JSON-shaped, or refused as nested too deep.
    FUZZ_CHECK(jsonRc == 0 || jsonRc == -1 || jsonRc == -2);
    FUZZ_CHECK((jsonRc == 0) == !json.empty());
  }
  return 0;
}
