/*
 * Builds a yaml11::Value tree from the yaml-cpp parser's events and types each scalar by YAML 1.1
 * rules. An untagged plain scalar becomes null, bool, int, float or text through ResolvePlain; a
 * standard null, bool, int or float tag forces that kind when the text fits; anything else stays
 * text. The Builder keeps a stack of open containers and places each finished node into the
 * innermost one, or makes it the root. It checks mapping keys for duplicates through KeyHash and
 * SameKey and copies anchored nodes for later aliases. Budgets on nodes, depth and anchored copies
 * stop the parse by throwing Abort, which Load catches before returning the Builder's result or
 * error.
 */
#include "viviriridi/yaml11/Yaml11.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace yaml11 {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// An empty plain scalar, such as a key written with no value, is null.
bool IsNullWord(std::string_view v) { return v.empty() || OneOf(v, {"~", "null", "Null", "NULL"}); }

// Single letters and on/off also count as booleans.
std::optional<bool> BoolWord(std::string_view v) {
  if (OneOf(v, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (OneOf(v, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number read from a scalar: an integer when it fits 64 bits, else its value as a double.
struct Number {
  bool fits = true;
  std::int64_t i = 0;
  double f = 0;
};

// Accumulates digits into a magnitude, noting when it leaves 64 bits (then keeping a double).
class Digits {
 public:
  // The overflow test runs before the multiply: mag_ > (max - digit) / base holds exactly when
  // mag_ * base + digit would pass the largest 64-bit value. approx_ is kept throughout, so a
  // value is at hand once that happens.
  void Add(unsigned base, unsigned digit) {
    approx_ = approx_ * base + digit;
    if (mag_ > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow_ = true;
    mag_ = mag_ * base + digit;
  }
  Number Signed(bool neg) const {
    Number n;
    // The negative limit is one larger, so -9223372036854775808 still fits.
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
    if (overflow_ || mag_ > limit) {
      n.fits = false;
      n.f = neg ? -approx_ : approx_;
    } else {
      n.i =
          neg ? (mag_ == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag_))
              : static_cast<std::int64_t>(mag_);
    }
    return n;
  }

 private:
  std::uint64_t mag_ = 0;
  double approx_ = 0;
  bool overflow_ = false;
};

unsigned DigitValue(char c) {
  if (IsDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The parts of a base-60 text after the first one, ":[0-5]?[0-9]" each, at least one: their values.
std::optional<std::vector<unsigned>> Sexagesimal(std::string_view rest) {
  std::vector<unsigned> parts;
  while (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && n < 3 && IsDigit(rest[n])) ++n;
    if (n == 0 || n > 2 || (n == 2 && rest[0] > '5')) return std::nullopt;
    parts.push_back(n == 1 ? DigitValue(rest[0]) : DigitValue(rest[0]) * 10 + DigitValue(rest[1]));
    rest.remove_prefix(n);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The value of a decimal text (underscores removed, a leading "+" allowed); nullopt when
// from_chars does not read all of it.
std::optional<double> Decimal(std::string_view v) {
  std::string s = WithoutUnderscores(v);
  const char* begin = s.c_str();
  // from_chars takes no leading plus sign, so it is skipped here; a minus sign stays in place.
  if (*begin == '+') ++begin;
  double d = 0;
  auto [p, ec] = std::from_chars(begin, s.c_str() + s.size(), d);
  // Any text that from_chars leaves unread, as in "1.5x", makes the whole text not a number.
  if (p != s.c_str() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::strtod(begin, nullptr);  // ±inf or 0
  return d;
}

// An integer in one of YAML 1.1's forms; nullopt when the text is not one:
//   [-+]?0b[01_]+  [-+]?0[0-7_]+  [-+]?(0|[1-9][0-9_]*)  [-+]?0x[0-9a-fA-F_]+
//   [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
// (so 08, 0o17 and 0X1F are not integers). A value beyond 64 bits is kept as a double.
std::optional<Number> ParseInt(std::string_view v) {
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  Digits d;
  // Accumulates into the shared d, so the base-60 branch can keep adding parts after the head.
  // Underscores are skipped, so "1_000" gives 1000.
  auto digitsIn = [&](std::string_view digits, unsigned base) {
    for (char c : digits)
      if (c != '_') d.Add(base, DigitValue(c));
    return d.Signed(neg);
  };
  if (body.size() > 2 && body.substr(0, 2) == "0b" && AllOf(body.substr(2), "01_"))
    return digitsIn(body.substr(2), 2);
  if (body.size() > 2 && body.substr(0, 2) == "0x" && AllOf(body.substr(2), "0123456789abcdefABCDEF_"))
    return digitsIn(body.substr(2), 16);
  // Tested before the octal branch, whose check rejects the empty rest of "0".
  if (body == "0") return digitsIn(body, 10);
  if (body[0] == '0') {
    // A leading zero means octal: "017" gives 15.
    if (AllOf(body.substr(1), "01234567_")) return digitsIn(body.substr(1), 8);
    return std::nullopt;
  }
  if (!IsDigit(body[0])) return std::nullopt;
  const std::size_t colon = body.find(':');
  const std::string_view head = body.substr(0, colon);
  if (!AllOf(head, "0123456789_")) return std::nullopt;
  if (colon == std::string_view::npos) {
    Number n = digitsIn(head, 10);
    // Decimal reads the whole original text, sign and underscores included, in place of the
    // digit-by-digit approximation.
    if (!n.fits) n.f = Decimal(v).value_or(n.f);  // correctly rounded
    return n;
  }
  const auto parts = Sexagesimal(body.substr(colon));
  if (!parts) return std::nullopt;
  // The result is discarded; the call only feeds the head's digits into d before the base-60
  // parts. For example, "1:30:05" gives (1 × 60 + 30) × 60 + 5 = 5405.
  digitsIn(head, 10);
  for (unsigned p : *parts) d.Add(60, p);
  return d.Signed(neg);
}

std::optional<double> InfOrNan(std::string_view v) {
  if (OneOf(v, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (OneOf(v, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(v, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// A float in one of YAML 1.1's forms; nullopt when the text is not one:
//   [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?   (one point, at least one digit; the exponent signed)
//   [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*          (base 60)
//   [-+]?\.(inf|Inf|INF)   \.(nan|NaN|NAN)
// So 1e3, 1.0.0 and a lone "." are not floats.
std::optional<double> ParseFloat(std::string_view v) {
  // The infinity and NaN spellings are matched whole, before any other form.
  if (auto special = InfOrNan(v)) return special;
  std::string_view body = v;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::size_t point = body.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::string_view head = body.substr(0, point);
  std::string_view tail = body.substr(point + 1);
  if (const std::size_t colon = head.find(':'); colon != std::string_view::npos) {
    // The fraction after a base-60 head may be empty: "1:30." gives 90, and "1:30.5" gives 90.5.
    if (!AllOf(tail, "0123456789_") && !tail.empty()) return std::nullopt;
    const std::string_view first = head.substr(0, colon);
    if (first.empty() || !IsDigit(first[0]) || !AllOf(first, "0123456789_")) return std::nullopt;
    const auto parts = Sexagesimal(head.substr(colon));
    if (!parts) return std::nullopt;
    // first holds only digits and underscores, so Decimal reads all of it.
    double value = *Decimal(first);
    for (unsigned p : *parts) value = value * 60 + p;
    const std::string frac = WithoutUnderscores(tail);
    if (!frac.empty()) value += *Decimal("0." + frac);
    return neg ? -value : value;
  }
  // The integer part may be empty, as in ".5", but when present it must start with a digit, so
  // "_1.0" is rejected.
  if (!head.empty() && (!IsDigit(head[0]) || !AllOf(head, "0123456789_"))) return std::nullopt;
  std::size_t fracEnd = 0;
  while (fracEnd < tail.size() && (IsDigit(tail[fracEnd]) || tail[fracEnd] == '_')) ++fracEnd;
  const std::string_view frac = tail.substr(0, fracEnd);
  const std::string_view exp = tail.substr(fracEnd);
  // At least one digit must sit on either side of the point, so "." and "_._" are not floats.
  if (WithoutUnderscores(head).empty() && WithoutUnderscores(frac).empty()) return std::nullopt;
  if (!exp.empty()) {
    if (exp.size() < 3 || (exp[0] != 'e' && exp[0] != 'E') || (exp[1] != '-' && exp[1] != '+') ||
        !AllOf(exp.substr(2), "0123456789"))
      return std::nullopt;
  }
  // The original text is parsed, leaving the sign and underscores to Decimal.
  return Decimal(v);
}

// The value of a text tagged !!float: any of the forms above, an integer form, or a plain
// decimal such as 3 or 1e3.
std::optional<double> TaggedFloat(std::string_view v) {
  if (auto f = ParseFloat(v)) return f;
  if (auto n = ParseInt(v)) return n->fits ? static_cast<double>(n->i) : n->f;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return std::nullopt;
  // The character check only screens the text; Decimal must still read all of it, so "!!float 3"
  // gives 3 and "!!float 1e3" gives 1000.
  if (!AllOf(body, "0123456789_.eE+-")) return std::nullopt;
  return Decimal(v);
}

// Sets `out` to the typed value of a scalar of the given kind; false when the text does not fit it.
bool Typed(Kind kind, const std::string& text, bool plain, Value& out) {
  // The source text is kept whatever the kind, and ScalarText falls back on it. A false result
  // leaves Scalar to turn the value into text.
  out.text = text;
  out.kind = kind;
  switch (kind) {
    case Kind::Null:
      return IsNullWord(text);
    case Kind::Bool:
      if (auto b = BoolWord(text)) {
        out.b = *b;
        return true;
      }
      return false;
    case Kind::Int:
      if (auto n = ParseInt(text)) {
        if (n->fits) {
          out.i = n->i;
        } else {  // an integer beyond 64 bits is still a number
          out.kind = Kind::Float;
          out.f = n->f;
        }
        return true;
      }
      return false;
    case Kind::Float:
      // A plain scalar gets only the strict float forms, while an explicit tag also accepts
      // integers and plain decimals.
      if (auto f = (plain ? ParseFloat(text) : TaggedFloat(text))) {
        out.f = *f;
        return true;
      }
      return false;
    default:
      out.kind = Kind::Str;
      return true;
  }
}

Value Scalar(const std::string& tag, const std::string& text) {
  Value v;
  if (tag == "?") {  // plain, untagged
    // Typed's result needs no check here, because ResolvePlain chose the kind with the same tests
    // Typed applies.
    Typed(ResolvePlain(text), text, true, v);
    return v;
  }
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    const Kind k = name == "null"    ? Kind::Null
                   : name == "bool"  ? Kind::Bool
                   : name == "int"   ? Kind::Int
                   : name == "float" ? Kind::Float
                                     : Kind::Str;
    // A standard tag whose text does not fit, such as int on "abc", falls through to text.
    if (Typed(k, text, false, v)) return v;
  }
  v.kind = Kind::Str;  // quoted ("!"), a local tag, or a tagged text that does not fit its tag
  v.text = text;
  return v;
}

// A hash that agrees with SameKey: values that are the same key hash alike (0 and -0, and
// every NaN, alike too).
std::size_t KeyHash(const Value& v) {
  // Starting from the kind keeps the integer 1 and the text "1" apart in most cases; SameKey makes
  // the final decision.
  std::size_t h = static_cast<std::size_t>(v.kind);
  const auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (v.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      mix(v.b ? 1 : 0);
      break;
    case Kind::Int:
      mix(std::hash<std::int64_t>{}(v.i));
      break;
    case Kind::Float:
      // Every NaN hashes alike and -0 hashes as 0, matching SameKey, which finds those equal.
      mix(std::isnan(v.f) ? 1 : std::hash<double>{}(v.f == 0 ? 0.0 : v.f));
      break;
    case Kind::Str:
      mix(std::hash<std::string>{}(v.text));
      break;
    case Kind::Seq:
      for (const auto& e : v.seq) mix(KeyHash(e));
      break;
    case Kind::Map:
      for (const auto& [key, value] : v.map) {
        mix(KeyHash(key));
        mix(KeyHash(value));
      }
      break;
  }
  return h;
}

// Thrown by the builder to stop the parser at the first failure.
struct Abort {};

// Receives yaml-cpp's events for one document: a start event opens a frame, an end event closes
// it, and scalars, nulls and aliases become finished nodes. Any failure records error_ and throws
// Abort out of the parser.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Value v;
    Finish(mark, anchor, std::move(v));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (Failed()) return;
    auto it = anchors_.find(anchor);
    // An anchor is stored only once its node is finished, so an alias inside its own anchored
    // container is rejected.
    if (it == anchors_.end()) return Fail(mark, "alias to an unknown or unfinished anchor");
    // The copy is charged for every node of the anchored subtree, so repeated aliases of a large
    // anchor count toward maxNodes in full.
    if (it->second.nodes > limits_.maxNodes || nodes_ + it->second.nodes > limits_.maxNodes) return TooMany();
    // Minus one because Finish counts the alias as one node.
    nodes_ += it->second.nodes - 1;  // Finish counts one
    Value copy = it->second.value;
    Finish(mark, 0, std::move(copy));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Finish(mark, anchor, Scalar(tag, value));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, Kind::Seq);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, Kind::Map);
  }
  void OnMapEnd() override { Close(); }

  ormel::Result<Value> Take() {
    if (Failed()) return ormel::Fail(error_);
    if (!done_) return Value{};  // an empty stream is a null document
    return std::move(root_);
  }
  bool Failed() const { return !error_.empty(); }

 private:
  // One open container, plus the key waiting for its value when the container is a mapping.
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    std::size_t nodesAtStart = 0;
    // Mapping entries arrive as a key node followed by a value node; haveKey tells which one the
    // next node is.
    bool haveKey = false;
    Value key;
    std::size_t keyHash = 0;
    // Where the container started. It is reported as the error's place when the container itself
    // is a duplicate key.
    YAML::Mark keyMark;
    // A mapping's keys by KeyHash (the entry's place in value.map): a new key is compared only
    // with the keys of its hash, so a mapping of n keys is checked in about n steps, not n².
    std::unordered_multimap<std::size_t, std::size_t> keys;
  };
  struct Anchored {
    Value value;
    // The anchored subtree's size in nodes, charged again for each alias.
    std::size_t nodes = 0;
  };

  [[noreturn]] void Fail(const YAML::Mark& mark, const std::string& what) {
    // Only the first error is kept. Lines and columns are shown from 1, while yaml-cpp counts them
    // from 0.
    if (!Failed())
      error_ =
          what + " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    throw Abort{};
  }
  [[noreturn]] void TooMany() {
    if (!Failed()) error_ = "document has more than " + std::to_string(limits_.maxNodes) + " nodes";
    throw Abort{};
  }
  // Anchored copies count against a budget of their own, so nested anchors cannot multiply memory.
  void Keep(YAML::anchor_t anchor, const Value& v, std::size_t nodes) {
    // kept_ grows with every anchored node, even when an anchor is defined again, and may reach
    // four times the node budget.
    kept_ += nodes;
    if (kept_ > limits_.maxNodes * 4) TooMany();
    anchors_[anchor] = Anchored{v, nodes};
  }
  bool Count() {
    if (++nodes_ > limits_.maxNodes) TooMany();
    return true;
  }
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, Kind kind) {
    if (Failed() || !Count()) return;
    // Checked before the push, so at most maxDepth containers are open at once.
    if (stack_.size() >= limits_.maxDepth) {
      error_ = "document nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
      throw Abort{};
    }
    Frame f;
    f.value.kind = kind;
    f.anchor = anchor;
    f.nodesAtStart = nodes_;
    f.keyMark = mark;
    stack_.push_back(std::move(f));
  }
  void Close() {
    if (Failed() || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Counts the container and every node counted since Open: a mapping with one key and one value
    // gives 3 - 1 + 1 = 3.
    const std::size_t inside = nodes_ - f.nodesAtStart + 1;
    --nodes_;  // Finish counts the container again
    // The anchored copy is made before the value is moved into its parent.
    if (f.anchor != 0) Keep(f.anchor, f.value, inside);
    Place(f.keyMark, std::move(f.value));
  }
  void Finish(const YAML::Mark& mark, YAML::anchor_t anchor, Value v) {
    if (Failed() || !Count()) return;
    if (anchor != 0) Keep(anchor, v, 1);
    Place(mark, std::move(v));
  }
  void Place(const YAML::Mark& mark, Value v) {
    if (stack_.empty()) {
      // Only the first top-level node is kept as the root.
      if (!done_) root_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Kind::Seq) {
      top.value.seq.push_back(std::move(v));
      return;
    }
    if (!top.haveKey) {
      // Duplicates are checked as soon as the key arrives, before its value is read, and only
      // against the entries with the same hash.
      const std::size_t hash = KeyHash(v);
      const auto [from, to] = top.keys.equal_range(hash);
      for (auto it = from; it != to; ++it) {
        if (SameKey(top.value.map[it->second].first, v)) {
          const std::string shown = v.IsScalar() ? "\"" + ScalarText(v) + "\"" : "(a container)";
          return Fail(mark, "duplicate mapping key " + shown);
        }
      }
      top.key = std::move(v);
      top.keyHash = hash;
      top.haveKey = true;
      return;
    }
    top.keys.emplace(top.keyHash, top.value.map.size());
    top.value.map.emplace_back(std::move(top.key), std::move(v));
    top.key = Value{};
    top.haveKey = false;
  }

  Limits limits_;
  std::vector<Frame> stack_;
  // Anchored values by yaml-cpp's anchor number; each alias copies from here.
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t kept_ = 0;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

// Order matters: null words come first, then booleans, so "y" and "on" are booleans. For example,
// "12" is an int, "1.5" a float, and "0o17" text.
Kind ResolvePlain(std::string_view text) {
  if (IsNullWord(text)) return Kind::Null;
  if (BoolWord(text)) return Kind::Bool;
  if (ParseInt(text)) return Kind::Int;
  if (ParseFloat(text)) return Kind::Float;
  return Kind::Str;
}

// Kinds must match, so the integer 1 and the float 1.0 are different keys. NaN equals NaN here,
// unlike with ==, and 0.0 equals -0.0.
bool SameKey(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b == b.b;
    case Kind::Int:
      return a.i == b.i;
    case Kind::Float:
      return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
    case Kind::Str:
      return a.text == b.text;
    case Kind::Seq:
      return a.seq.size() == b.seq.size() &&
             std::equal(a.seq.begin(), a.seq.end(), b.seq.begin(),
                        [](const Value& x, const Value& y) { return SameKey(x, y); });
    case Kind::Map:
      return a.map.size() == b.map.size() &&
             std::equal(a.map.begin(), a.map.end(), b.map.begin(), [](const auto& x, const auto& y) {
               return SameKey(x.first, y.first) && SameKey(x.second, y.second);
             });
  }
  return false;
}

std::string ScalarText(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "";
    case Kind::Bool:
      return v.b ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.i);
    case Kind::Float: {
      if (std::isnan(v.f)) return "NaN";
      if (std::isinf(v.f)) return v.f > 0 ? "+Inf" : "-Inf";
      std::array<char, 400> buf{};
      // Gives the shortest fixed-notation text that reads back to the same value, so 1.10 gives
      // "1.1" and 1e20 gives a plain digit string with no exponent. On a conversion error the
      // source text is returned.
      auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.f, std::chars_format::fixed);
      if (ec != std::errc()) return v.text;
      return std::string(buf.data(), p);
    }
    case Kind::Str:
      return v.text;
    default:
      return "";
  }
}

ormel::Result<Value> Load(std::string_view text, const Limits& limits) {
  std::istringstream in{std::string(text)};
  Builder b(limits);
  try {
    YAML::Parser parser(in);
    // Only the first document of the stream is handled.
    parser.HandleNextDocument(b);
  } catch (const Abort&) {
  } catch (const YAML::Exception& e) {
    if (!b.Failed()) return ormel::Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    if (!b.Failed()) return ormel::Fail(std::string("yaml: ") + e.what());
  }
  // After an Abort, error_ already holds the reason and Take returns it. A parser exception raised
  // after a recorded failure is dropped for the same reason.
  return b.Take();
}

}  // namespace yaml11
