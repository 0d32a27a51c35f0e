#include "ormel/webbeans/AccessLine.h"

#include <fmt/format.h>

#include <charconv>

#include "ormel/ulog/LogText.h"

namespace ormel::webbeans {

// Literals as views: their lengths are known when compiled, not counted per line.
using namespace std::string_view_literals;

namespace {

bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Characters of a text that is ASCII except for two-byte characters (the latency's "µ").
std::size_t Chars(std::string_view s) {
  std::size_t n = s.size();
  for (unsigned char c : s)
    if ((c & 0xC0) == 0x80) --n;
  return n;
}

void Pad(std::string& out, std::size_t width, std::size_t have) {
  if (have < width) out.append(width - have, ' ');
}

// The fixed-point text of `v` with `digits` decimals and `unit` after it.
std::string_view Fixed(double v, int digits, std::string_view unit, char (&buf)[32]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - unit.size(), v, std::chars_format::fixed, digits);
  if (ec != std::errc()) return {};
  for (char c : unit) *end++ = c;
  return {buf, static_cast<std::size_t>(end - buf)};
}

// `v` cut to kAccessValueBytes at a character's start; `cut` tells whether it was.
std::string_view Cut(std::string_view v, bool& cut) {
  cut = v.size() > kAccessValueBytes;
  return ormel::ulog::CutAtCharacter(v, kAccessValueBytes);
}

}  // namespace

std::string_view AccessLatency(std::chrono::nanoseconds d, char (&buf)[32]) {
  const auto ns = d.count();
  if (ns < 1000) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 2, ns);
    *end++ = 'n';
    *end++ = 's';
    return {buf, static_cast<std::size_t>(end - buf)};
  }
  if (ns < 1000000) return Fixed(static_cast<double>(ns) / 1e3, 3, "µs", buf);
  if (ns < 1000000000) return Fixed(static_cast<double>(ns) / 1e6, 4, "ms", buf);
  return Fixed(static_cast<double>(ns) / 1e9, 4, "s", buf);
}

void AppendAccessLine(std::string& out, std::string_view time, int status, std::chrono::nanoseconds latency,
                      std::string_view client, std::string_view method, std::string_view path,
                      const std::vector<std::string>& errors) {
  char lat[32];
  const std::string_view latencyText = AccessLatency(latency, lat);
  bool methodCut = false, pathCut = false;
  const std::string_view wholeMethod = method, wholePath = path;
  method = Cut(method, methodCut);
  path = Cut(path, pathCut);
  std::string methodText, pathText;  // cut values with their marks (rare)
  if (methodCut) {
    methodText.assign(method);
    ormel::ulog::AppendCutMark(methodText, wholeMethod.size());
    method = methodText;
  }
  if (pathCut) {
    pathText.assign(path);
    ormel::ulog::AppendCutMark(pathText, wholePath.size());
    path = pathText;
  }
  if (!Ascii(client) || !Ascii(method)) {
    // Widths of other text (wide characters take two columns) as the formatting library counts
    // them.
    fmt::format_to(std::back_inserter(out), "[WEB] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", time,
                   status, latencyText, client, method, path);
  } else {
    char num[16];
    auto [end, ec] = std::to_chars(num, num + sizeof num, status);
    const std::string_view statusText(num, static_cast<std::size_t>(end - num));
    out.reserve(out.size() + 64 + client.size() + method.size() + path.size());
    out.append("[WEB] "sv).append(time).append(" | "sv);
    Pad(out, 3, statusText.size());
    out.append(statusText).append(" | "sv);
    Pad(out, 13, Chars(latencyText));
    out.append(latencyText).append(" | "sv);
    Pad(out, 15, client.size());
    out.append(client).append(" | "sv).append(method);
    Pad(out, 7, method.size());
    out.append(" \""sv).append(path).append("\"\n"sv);
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out.append("Error #"sv);
    if (i + 1 < 10) out.push_back('0');
    bool cut = false;
    out.append(std::to_string(i + 1)).append(": "sv).append(Cut(errors[i], cut));
    if (cut) ormel::ulog::AppendCutMark(out, errors[i].size());
    out.push_back('\n');
  }
}

}  // namespace ormel::webbeans
