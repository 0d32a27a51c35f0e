/*
 * Builds one cookie header text from a Cookie's fields. An empty name, or a name with any
 * non-token byte, gives an empty text; value, path and domain instead lose the bytes not allowed
 * in them. Attributes follow in a fixed order: Path, Domain, Expires as a GMT date, Max-Age,
 * HttpOnly, Secure and SameSite.
 */
#include <ctime>

#include "ormel/webapp/WebContext.h"

namespace ormel::webapp {

namespace {
// Token bytes are printable ASCII other than space and the listed separators.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static const std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
std::string Sanitize(std::string_view v, bool (*ok)(unsigned char)) {
  std::string out;
  for (unsigned char c : v)
    if (ok(c)) out.push_back(static_cast<char>(c));
  return out;
}
bool ValidPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }
}  // namespace

std::string Cookie::Serialize() const {
  if (Name.empty()) return {};
  for (unsigned char c : Name)
    if (!IsTokenChar(c)) return {};
  std::string v = Sanitize(Value, ValidValueByte);
  // The value is quoted only when it has a space or comma; quotes were already removed from it, so
  // the quoting cannot be broken.
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  std::string out = Name + "=" + v;
  if (!Path.empty()) out += "; Path=" + Sanitize(Path, ValidPathByte);
  if (!Domain.empty()) {
    std::string d = Sanitize(Domain, ValidPathByte);
    // One leading dot is dropped, so ".a.b" gives Domain=a.b, and a domain that is only "." is
    // left out.
    if (!d.empty() && d.front() == '.') d.erase(0, 1);
    if (!d.empty()) out += "; Domain=" + d;
  }
  if (Expires) {
    std::time_t t = std::chrono::system_clock::to_time_t(*Expires);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    out += "; Expires=";
    out += buf;
  }
  // MaxAge 0 writes nothing, a positive value writes its seconds, and a negative one writes
  // Max-Age=0.
  if (MaxAge > 0)
    out += "; Max-Age=" + std::to_string(MaxAge);
  else if (MaxAge < 0)
    out += "; Max-Age=0";
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  // Only these three exact spellings are written; any other SameSite value is left out.
  if (SameSite == "Lax" || SameSite == "Strict" || SameSite == "None") out += "; SameSite=" + SameSite;
  return out;
}

}  // namespace ormel::webapp
