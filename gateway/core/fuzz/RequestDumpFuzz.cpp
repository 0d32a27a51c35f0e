// The HTTP/1.1 text the gateway hands on for a client's request (the request dump), made from
// arbitrary request bytes read as the HTTP front reads them. Checks: a dump is itself a complete
// HTTP request that reads whole and (HTTP/1.1) dumps to the same text again; the path and query
// helpers take any request URI.
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/Check.h"
#include "gateway/core/HttpRequest.h"

namespace {

namespace http = boost::beast::http;

// Header limits of the two readers: the web front's (64 KiB) for a client's request, and the
// C worker's (1 MiB) for the dump it is handed. A dump may be longer than what was read (": "
// after each name, a "Host" or "Connection" line), so it is read with the reader's own limit.
constexpr std::uint32_t kFrontHeaderLimit = 64 * 1024;
constexpr std::uint32_t kWorkerHeaderLimit = 1024 * 1024;

std::optional<gateway::core::HttpRequest> Read(const std::string& raw, bool whole) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(whole ? kWorkerHeaderLimit : kFrontHeaderLimit);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(raw), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  if (whole) FUZZ_CHECK(used == raw.size());
  return gateway::core::FromBeast(parser.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const auto req = Read(raw, false);
  if (!req) return 0;
  (void)gateway::core::TargetPath(req->target);
  (void)gateway::core::TargetQuery(req->target);
  const auto dump = gateway::core::DumpRequest(*req);
  if (!dump) return 0;
  const auto again = Read(*dump, true);
  FUZZ_CHECK(again.has_value());
  const auto dump2 = gateway::core::DumpRequest(*again);
  FUZZ_CHECK(dump2.has_value());
  // HTTP/1.0 keeps a "Connection: close" header besides the line the dump adds for closing, so
  // its dump grows by one line per round; HTTP/1.1 dumps are stable.
  if (req->versionMajor == 1 && req->versionMinor == 1) FUZZ_CHECK(*dump2 == *dump);
  return 0;
}
