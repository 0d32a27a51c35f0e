/*
 * Turns Arg values into text for log messages. Arg::Text gives each kind's default form, Join
 * builds the plain message and ListText the bracketed list. Sprintf scans its format, reads flags,
 * width and precision into a Spec, and hands each directive with the next Arg to Convert. Convert
 * dispatches by Arg kind to IntVerb, FloatVerb or StringVerb, and Pad applies the width. With
 * Controls::Escape, only value text goes through the escaping helpers. Faults in a format are
 * written into the output as "%!" markers, never thrown.
 */
#include "ormel/ulog/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ormel::ulog {

namespace detail {

// Reads the message by rethrowing. Any exception not derived from std::exception gives "unknown
// exception". Arg::Set passes only non-null pointers here.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Lower-case hexadecimal with no padding.
std::string PointerText(const void* p) { return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(p)); }

namespace {
// Fraction digits of v (< 10^prec), trailing zeros dropped, behind a ".".
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  // Pads to prec digits first, so v=5 with prec 3 gives "005" and keeps its place value. v=500
  // gives ".5", and v=0 appends nothing.
  std::string digits = fmt::format("{:0{}}", v, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
}
}  // namespace

// 1h2m3.5s, 1.5s, 150ms, 2µs, 7ns, 0s.
std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negates as -(ns+1)+1 so that the int64 minimum does not overflow.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // Below one second a single unit is used. 1500000 gives whole part 1 and fraction 500000 of 6
  // digits, so "1.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}", u / 1000);
      AppendFraction(out, u % 1000, 3);
      out += "µs";
    } else {
      out = fmt::format("{}", u / 1000000);
      AppendFraction(out, u % 1000000, 6);
      out += "ms";
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t frac = u % 1000000000ULL;
    // 3723500000000 ns gives secs 3723, so h=1, m=2, s=3 and fraction 500000000, written as
    // "1h2m3.5s".
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += fmt::format("{}h", h);
    // Minutes are written whenever hours are, so 3600 s gives "1h0m0s".
    if (h > 0 || m > 0) out += fmt::format("{}m", m);
    out += fmt::format("{}", s);
    AppendFraction(out, frac, 9);
    out += "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace detail

namespace {

// NaN and the infinities get fixed words. Other values use the shortest round-trip digits from
// to_chars.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest digits; exponent form below 1e-4 and from 1e21 on.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // 0.00001 prints as "1e-05", so exp is -5 and the value takes exponent form "1e-05". 1e21 gives
  // "1e+21", and 123.5 falls through to fixed form "123.5". Zero always uses fixed form.
  std::string s(buf, sci.ptr);
  auto epos = s.find('e');
  int exp = std::atoi(s.c_str() + epos + 1);
  if (v != 0 && (exp < -4 || exp >= 21)) {
    std::string mant = s.substr(0, epos);
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Bytes of 0x80 and above are copied raw, so UTF-8 text passes through unchanged.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      AppendControlEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Code points beyond U+10FFFF and surrogates become U+FFFD. For example, 0xE9 takes the two-byte
// branch and gives C3 A9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A width or prec of -1 means that part was not given.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Pads a converted piece to the width. Zero padding goes after a sign.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // The minus flag beats zero, and zeros are only used for numeric pieces. Zeros go after a sign
  // and a "0x" or "0X" prefix: "-0x1f" at width 8 becomes "-0x0001f".
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  std::size_t n = static_cast<std::size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.compare(at, 2, "0x") == 0 || s.compare(at, 2, "0X") == 0) at += 2;
    s.insert(at, n, '0');
    return s;
  }
  return std::string(n, ' ') + s;
}

// A negative sign wins over '+', which wins over ' '.
std::string SignPrefix(bool neg, const Spec& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// Takes the magnitude without overflow and adds the sign separately. 'b' never gets a base prefix.
// The verb 'd' and any unknown verb give decimal.
std::string IntVerb(const Arg& a, char verb, const Spec& sp) {
  bool neg = a.kind() == Arg::Kind::Int && a.AsInt() < 0;
  std::uint64_t mag = a.kind() == Arg::Kind::Int ? (neg ? static_cast<std::uint64_t>(-(a.AsInt() + 1)) + 1
                                                        : static_cast<std::uint64_t>(a.AsInt()))
                                                 : a.AsUint();
  std::string digits;
  std::string base;
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      base = sp.sharp ? "0x" : "";
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      base = sp.sharp ? "0X" : "";
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      base = sp.sharp ? "0" : "";
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
  }
  // Precision zero-fills the digits and turns off zero-flag padding, so "%08.3d" of 5 gives "
  // 005".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  return Pad(SignPrefix(neg, sp) + base + digits, sp, sp.prec < 0);
}

// NaN and the infinities are padded with spaces only. +Inf shows as "Inf" unless '+' is set, or "
// Inf" with the space flag. Other values are formatted from their magnitude, and the sign comes
// from signbit, so -0.0 keeps its "-".
std::string FloatVerb(double v, char verb, const Spec& sp) {
  if (std::isnan(v) || std::isinf(v)) {
    Spec s2 = sp;
    s2.zero = false;
    std::string t = FloatText(v);
    if (t == "+Inf" && !sp.plus) t = sp.space ? " Inf" : "Inf";
    return Pad(t, s2, false);
  }
  std::string body;
  int prec = sp.prec;
  double mag = std::fabs(v);
  switch (verb) {
    case 'e':
      // e and f default to 6 digits, so "%+.2f" of 3.14159 gives "+3.14".
      body = fmt::format("{:.{}e}", mag, prec < 0 ? 6 : prec);
      break;
    case 'E':
      body = fmt::format("{:.{}E}", mag, prec < 0 ? 6 : prec);
      break;
    case 'f':
    case 'F':
      body = fmt::format("{:.{}f}", mag, prec < 0 ? 6 : prec);
      break;
    case 'g':
    case 'G':
      // %g with no precision uses FloatText's shortest form. "%.0g" is treated as one significant
      // digit.
      if (prec < 0) {
        body = FloatText(mag);
      } else {
        body = verb == 'g' ? fmt::format("{:.{}g}", mag, prec == 0 ? 1 : prec)
                           : fmt::format("{:.{}G}", mag, prec == 0 ? 1 : prec);
      }
      break;
    default:
      body = FloatText(mag);
  }
  return Pad(SignPrefix(std::signbit(v), sp) + body, sp, true);
}

// Precision cuts the text by bytes before quoting. For x and X it is ignored, and each byte
// becomes two hex digits, so "hi" gives "6869".
std::string StringVerb(std::string_view s, char verb, const Spec& sp) {
  std::string t(s);
  if (sp.prec >= 0 && verb != 'x' && verb != 'X' && static_cast<int>(t.size()) > sp.prec) {
    t.resize(static_cast<std::size_t>(sp.prec));
  }
  switch (verb) {
    case 'q':
      return Pad(QuoteText(t), sp, false);
    case 'x':
    case 'X': {
      std::string out;
      for (unsigned char c : t) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      return Pad(out, sp, false);
    }
    default:
      return Pad(t, sp, false);
  }
}

// For integers, v means d, and c and q encode the value as a code point, with q in single quotes.
// The float verbs convert the integer to double, and any other verb gives decimal. A Bool ignores
// its verb. Error and Text kinds use StringVerb only for q, x and X, and are otherwise padded as
// they are, with no precision cut.
std::string Convert(const Arg& a, char verb, const Spec& sp) {
  using K = Arg::Kind;
  switch (a.kind()) {
    case K::Int:
    case K::Uint:
      switch (verb) {
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
        case 'v':
          return IntVerb(a, verb == 'v' ? 'd' : verb, sp);
        case 'c': {
          std::string out;
          AppendUtf8(out, static_cast<std::uint32_t>(a.kind() == K::Int ? a.AsInt() : a.AsUint()));
          return Pad(out, sp, false);
        }
        case 'q': {
          std::string out;
          AppendUtf8(out, static_cast<std::uint32_t>(a.kind() == K::Int ? a.AsInt() : a.AsUint()));
          return Pad("'" + out + "'", sp, false);
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          return FloatVerb(
              a.kind() == K::Int ? static_cast<double>(a.AsInt()) : static_cast<double>(a.AsUint()), verb,
              sp);
        default:
          return IntVerb(a, 'd', sp);
      }
    case K::Float:
      return FloatVerb(a.AsFloat(), verb, sp);
    case K::Bool:
      return Pad(a.AsBool() ? "true" : "false", sp, false);
    case K::String:
      return StringVerb(a.AsString(), verb, sp);
    case K::Error:
    case K::Text:
      if (verb == 'q' || verb == 'x' || verb == 'X') return StringVerb(a.AsString(), verb, sp);
      return Pad(a.AsString(), sp, false);
    case K::Pointer:
      // "%d" prints a pointer's address in decimal, and any other verb prints it in hexadecimal.
      if (verb == 'd') return IntVerb(Arg(a.AsUint()), 'd', sp);
      return Pad(detail::PointerText(reinterpret_cast<const void*>(a.AsUint())), sp, false);
    case K::Nil:
      return Pad("<nil>", sp, false);
  }
  return {};
}

}  // namespace

// Floats use FloatText, so 1e21 reads "1e+21", as under %v.
std::string Arg::Text() const {
  switch (kind_) {
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Int:
      return fmt::format("{}", i_);
    case Kind::Uint:
      return fmt::format("{}", u_);
    case Kind::Float:
      return FloatText(f_);
    case Kind::Pointer:
      return detail::PointerText(reinterpret_cast<const void*>(u_));
    case Kind::String:
    case Kind::Error:
    case Kind::Text:
      return s_;
  }
  return {};
}

// For every kind this equals Text, because an Error Arg already holds its text.
std::string Arg::Detailed() const { return Text(); }

// Integers and text are appended directly, with no temporary string. 24 bytes hold any 20-digit
// uint64 or a sign plus 19 digits.
void Arg::AppendText(std::string& out) const {
  char digits[24];
  switch (kind_) {
    case Kind::Int:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, i_).ptr);
      return;
    case Kind::Uint:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, u_).ptr);
      return;
    case Kind::String:
    case Kind::Error:
    case Kind::Text:
      out += s_;
      return;
    default:
      out += Text();
  }
}

std::string Join(std::initializer_list<Arg> args, Controls controls) {
  // Each value's text is appended in place (no text of its own per value). The pieces are joined
  // by their own texts (a piece after a newline follows it directly) and only then escaped: the
  // escapes change how a line feed is written, not where spaces go.
  std::size_t size = 0;
  // Estimated size: the text lengths plus 24 bytes per value for numbers and separators.
  for (const Arg& a : args) size += a.AsString().size() + 24;
  std::string text;
  text.reserve(size);
  bool controlSeen = false;
  auto append = [&](const Arg& a) {
    const std::size_t at = text.size();
    a.AppendText(text);
    // Numbers, booleans and pointers have no control characters; texts are scanned once.
    const bool textual =
        a.kind() == Arg::Kind::String || a.kind() == Arg::Kind::Error || a.kind() == Arg::Kind::Text;
    // Scanning stops once one control character is found, because after that the whole joined text
    // is escaped at the end anyway.
    if (controls == Controls::Escape && textual && !controlSeen)
      controlSeen = HasControl(std::string_view(text).substr(at));
  };
  for (const Arg& a : args) {
    if (text.empty()) {
      append(a);
    } else if (text.back() == '\n') {
      std::size_t at = text.size();
      append(a);
      if (text.size() > at && text[at] == '\n') text.erase(at, 1);
    } else {
      text += ' ';
      append(a);
    }
  }
  return controlSeen ? Escaped(text) : text;
}

// Each value is escaped on its own, and the brackets and spaces never are. ({1, "x"}) gives "[1
// x]".
std::string ListText(std::initializer_list<Arg> args, Controls controls) {
  std::string text = "[";
  bool first = true;
  for (const Arg& a : args) {
    if (!first) text += ' ';
    first = false;
    if (controls == Controls::Escape)
      AppendEscaped(text, a.Text());
    else
      text += a.Text();
  }
  text += ']';
  return text;
}

// The values are held as pointers in a vector, so the next index can be shared by the width '*',
// the precision '*' and the verbs, each of which takes one value.
std::string Sprintf(std::string_view format, std::initializer_list<Arg> argList, Controls controls) {
  std::vector<const Arg*> args;
  args.reserve(argList.size());
  for (const Arg& a : argList) args.push_back(&a);
  std::size_t next = 0;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // A value's converted text; the format's own text is appended as it is.
  auto put = [&](const std::string& piece) {
    // Only value text goes through here. Format text and the "%!" markers are appended raw.
    if (controls == Controls::Escape)
      AppendEscaped(out, piece);
    else
      out += piece;
  };

  // A non-integer value is still used up, and "%!(BADWIDTH)" is written for a bad width or
  // precision. The value is clamped to ±1000000.
  auto takeInt = [&](int& into) {
    if (next < args.size() &&
        (args[next]->kind() == Arg::Kind::Int || args[next]->kind() == Arg::Kind::Uint)) {
      const Arg& a = *args[next++];
      std::int64_t v = a.kind() == Arg::Kind::Int ? a.AsInt() : static_cast<std::int64_t>(a.AsUint());
      into = static_cast<int>(std::clamp<std::int64_t>(v, -1000000, 1000000));
      return true;
    }
    if (next < args.size()) ++next;
    out += "%!(BADWIDTH)";
    return false;
  };

  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+')
        sp.plus = true;
      else if (f == '-')
        sp.minus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      // A negative '*' width left-justifies: "%*d" with -4 and 7 gives "7   ".
      if (takeInt(sp.width) && sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // width starts at -1, so max resets it before the first digit. A leading '0' has already
        // been taken as the zero flag, so "%05d" means zero flag with width 5.
        sp.width = std::max(sp.width, 0) * 10 + (format[i] - '0');
        if (sp.width > 1000000) sp.width = 1000000;
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A lone "." means precision 0, so "%.s" of "abc" gives "".
      sp.prec = 0;
      if (i < format.size() && format[i] == '*') {
        ++i;
        // A negative '*' precision counts as no precision.
        if (takeInt(sp.prec) && sp.prec < 0) sp.prec = -1;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          sp.prec = sp.prec * 10 + (format[i] - '0');
          if (sp.prec > 1000000) sp.prec = 1000000;
          ++i;
        }
      }
    }
    // A format that ends inside a directive writes the marker and stops.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // "%%" uses no value, and any flags before it are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // For example, "%d" with no values left gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *args[next++];
    // The plus flag is cleared so that numbers get no '+'. "%+v" of 5 gives "5", and an Error
    // value uses its detailed text.
    if (verb == 'v' && sp.plus) {
      Spec s2 = sp;
      s2.plus = false;
      put(a.kind() == Arg::Kind::Error ? Pad(a.Detailed(), s2, false) : Convert(a, 'v', s2));
    } else {
      put(Convert(a, verb, sp));
    }
  }
  // Leftover values are listed in their default forms, so "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      put(args[k]->Text());
    }
    out += ')';
  }
  return out;
}

}  // namespace ormel::ulog
