// The multipart reader on arbitrary bodies. Input: the boundary, a line feed, the body.
// Checks: feeding the body whole or in small pieces gives the same parts and the same error; a
// body that reads writes back (same boundary, same header fields and data) and reads back to
// the same parts; the form parser takes any body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/Check.h"
#include "ormel/multipart/Multipart.h"

namespace {

using ormel::multipart::PartHeader;
using ormel::multipart::Reader;

struct Part {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::string error;  // empty: the body read whole
};

Outcome Read(std::string_view body, const std::string& boundary, std::size_t chunk) {
  Outcome out;
  Reader r(boundary, Reader::Callbacks{[&](const PartHeader& h) {
                                         FUZZ_CHECK(out.parts.empty() || out.parts.back().ended);
                                         out.parts.push_back({h.fields, "", false});
                                         return ormel::Ok();
                                       },
                                       [&](std::string_view d) {
                                         FUZZ_CHECK(!out.parts.empty() && !out.parts.back().ended);
                                         out.parts.back().data.append(d);
                                         return ormel::Ok();
                                       },
                                       [&] {
                                         FUZZ_CHECK(!out.parts.empty() && !out.parts.back().ended);
                                         out.parts.back().ended = true;
                                         return ormel::Ok();
                                       }});
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    if (auto st = r.Feed(body.substr(i, chunk)); !st) {
      out.error = st.error().Text();
      return out;
    }
  }
  if (auto st = r.Finish(); !st) out.error = st.error().Text();
  FUZZ_CHECK(out.error.empty() == r.Done());
  return out;
}

// The characters a boundary may hold, 1 to 70 of them, not ending in a blank.
bool Writable(const std::string& b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 80) return 0;
  const std::string boundary(input.substr(0, nl));
  const std::string_view body = input.substr(nl + 1);

  const Outcome whole = Read(body, boundary, body.size() + 1);
  const Outcome pieces = Read(body, boundary, 1 + static_cast<std::size_t>(data[0] % 5));
  FUZZ_CHECK(whole.parts == pieces.parts);
  FUZZ_CHECK(whole.error == pieces.error);

  (void)ormel::multipart::ParseForm(body, boundary);

  if (!whole.error.empty() || !Writable(boundary)) return 0;
  ormel::multipart::Writer w(boundary);
  for (const auto& p : whole.parts) {
    PartHeader h;
    h.fields = p.fields;
    w.WritePart(h, p.data);
  }
  w.Close();
  const Outcome again = Read(w.Body(), boundary, w.Body().size() + 1);
  FUZZ_CHECK(again.error.empty());
  FUZZ_CHECK(again.parts == whole.parts);
  return 0;
}
