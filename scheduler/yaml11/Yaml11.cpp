/*
 * Turns YAML text into a Value tree by feeding yaml-cpp's event parser into a Builder. The Builder
 * keeps a stack of open containers and attaches each finished node to its parent, or makes it the
 * root when no container is open. Plain scalars take their kind from YAML 1.1 words and number
 * forms, and tagged ones from the standard tag name. The Builder counts nodes, nesting depth and
 * anchored copies against Limits. On the first failure it records a message and throws Abort,
 * which Load catches before returning that error.
 */
#include "scheduler/yaml11/Yaml11.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace yaml11 {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Empty text counts as null, so an empty plain scalar resolves to Null.
bool IsNullWord(std::string_view v) { return v.empty() || OneOf(v, {"~", "null", "Null", "NULL"}); }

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

// An integer in one of YAML 1.1's forms; nullopt when the text is not one. `overflow` is set
// when the form is right but the value does not fit 64 bits.
std::optional<std::int64_t> ParseInt(std::string_view v, bool& overflow) {
  overflow = false;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits;
  // Prefix forms are tried before plain decimal: "0b1010" gives 10, "0x1F" 31, and "0o17" and
  // "017" both 15. Each prefix needs at least one character after it.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B') && AllOf(body.substr(2), "01_")) {
    base = 2;
    digits = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') &&
             AllOf(body.substr(2), "0123456789abcdefABCDEF_")) {
    base = 16;
    digits = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && AllOf(body.substr(2), "01234567_")) {
    base = 8;
    digits = body.substr(2);
  } else if (body.size() > 1 && body[0] == '0' && AllOf(body.substr(1), "01234567_")) {
    base = 8;
    digits = body.substr(1);
  } else if (body[0] >= '0' && body[0] <= '9' && AllOf(body, "0123456789_")) {
    digits = body;
  } else {
    return std::nullopt;
  }
  const std::string clean = WithoutUnderscores(digits);
  if (clean.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), mag, base);
  // The digit sets were already checked, so a failure here means the magnitude passed 64 unsigned
  // bits.
  if (ec != std::errc() || p != clean.data() + clean.size()) {
    overflow = true;
    return std::nullopt;
  }
  // A negative value may reach one more than the positive maximum, so "9223372036854775808"
  // overflows but "-9223372036854775808" (magnitude 2^63) does not.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (mag > limit) {
    overflow = true;
    return std::nullopt;
  }
  // At the negative limit the result is INT64_MIN directly, because negating 2^63 as int64 is not
  // possible.
  if (neg) return mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? after removing "_", or the infinities and NaN.
std::optional<double> ParseFloat(std::string_view v) {
  // Infinity and NaN are accepted only in these exact spellings; ".InF" falls to the number check
  // and fails there.
  if (OneOf(v, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (OneOf(v, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(v, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  const std::string s = WithoutUnderscores(v);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  // A dot needs a digit on at least one side: "1." and ".5" pass, and "." alone fails.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  } else if (intDigits == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    // An exponent mark needs digits, so "1e" and "1e+" fail.
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const char* begin = s.c_str();
  // from_chars takes a leading minus but not a plus, so "+2.5" is parsed from "2.5".
  if (*begin == '+') ++begin;
  double d = 0;
  auto [p, ec] = std::from_chars(begin, s.c_str() + s.size(), d);
  if (p != s.c_str() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::strtod(begin, nullptr);  // ±inf or 0
  return d;
}

// Sets `out` to the typed value of a scalar of the given kind; false when the text does not fit it.
bool Typed(Kind kind, const std::string& text, Value& out) {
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
    case Kind::Int: {
      bool overflow = false;
      if (auto i = ParseInt(text, overflow)) {
        out.i = *i;
        return true;
      }
      // A decimal too large for int64, such as "99999999999999999999", becomes Float 1e20; an
      // overflowing hex or octal form fails ParseFloat and gives false.
      if (overflow) {
        if (auto f = ParseFloat(text)) {  // a decimal beyond 64 bits is still a number
          out.kind = Kind::Float;
          out.f = *f;
          return true;
        }
      }
      return false;
    }
    case Kind::Float:
      if (auto f = ParseFloat(text)) {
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
    Typed(ResolvePlain(text), text, v);
    return v;
  }
  // Only tags that start with the standard prefix are typed by name; an unknown name under it,
  // such as "str", resolves to Str.
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    const Kind k = name == "null"  ? Kind::Null
                   : name == "bool" ? Kind::Bool
                   : name == "int"  ? Kind::Int
                   : name == "float" ? Kind::Float
                                     : Kind::Str;
    // A tagged text that does not fit its kind, such as an int tag on "abc", falls through to a
    // plain string below.
    if (Typed(k, text, v)) return v;
  }
  v.kind = Kind::Str;  // quoted ("!"), a local tag, or a tagged text that does not fit its tag
  v.text = text;
  return v;
}

// Thrown by the builder to stop the parser at the first failure.
struct Abort {};

// Receives parser events in document order. Every node is counted by Finish or by Open and Close,
// then Place attaches it. Once error_ is set, later events do nothing.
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
    // Anchors are stored only once their node is complete, so an alias inside its own anchored
    // container, or before the anchor, finds nothing.
    if (it == anchors_.end()) return Fail(mark, "alias to an unknown or unfinished anchor");
    // An alias costs as many nodes as its anchored subtree, and the first test keeps the sum from
    // wrapping. For example, an anchored sequence of three scalars counts four, so each alias of
    // it adds four.
    if (it->second.nodes > limits_.maxNodes || nodes_ + it->second.nodes > limits_.maxNodes) return TooMany();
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
    // done_ stays false when no node reached the root, as for an empty stream.
    if (!done_) return Value{};  // an empty stream is a null document
    return std::move(root_);
  }
  bool Failed() const { return !error_.empty(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    std::size_t nodesAtStart = 0;
    bool haveKey = false;
    Value key;
    // Where the container began; used for the duplicate-key error when the container itself
    // becomes a key.
    YAML::Mark keyMark;
  };
  struct Anchored {
    Value value;
    std::size_t nodes = 0;
  };

  [[noreturn]] void Fail(const YAML::Mark& mark, const std::string& what) {
    if (!Failed())
      error_ = what + " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    throw Abort{};
  }
  [[noreturn]] void TooMany() {
    if (!Failed()) error_ = "document has more than " + std::to_string(limits_.maxNodes) + " nodes";
    throw Abort{};
  }
  // Anchored copies count against a budget of their own, so nested anchors cannot multiply memory.
  void Keep(YAML::anchor_t anchor, const Value& v, std::size_t nodes) {
    // All anchor definitions add up against four times maxNodes, redefinitions included; each
    // definition keeps its own copy of the value.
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
    // Checked before the push: with maxDepth 2, the third nested container fails.
    if (stack_.size() >= limits_.maxDepth) {
      error_ = "document nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
      throw Abort{};
    }
    Frame f;
    f.value.kind = kind;
    f.anchor = anchor;
    // Taken after this container was counted, so Close can size the subtree.
    f.nodesAtStart = nodes_;
    f.keyMark = mark;
    stack_.push_back(std::move(f));
  }
  void Close() {
    if (Failed() || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Counts the container and every node placed inside it: a sequence of two scalars opened at
    // nodes_ 1 ends at 3, giving 3 - 1 + 1 = 3.
    const std::size_t inside = nodes_ - f.nodesAtStart + 1;
    --nodes_;  // Finish counts the container again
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
      if (!done_) root_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Kind::Seq) {
      top.value.seq.push_back(std::move(v));
      return;
    }
    // Map entries alternate key then value; the key waits in the frame until its value arrives.
    if (!top.haveKey) {
      for (const auto& kv : top.value.map) {
        // Keys compare by value, not spelling: 1 and 0x1 are both Int 1 and collide, while quoted
        // "1" is Str and does not. Each new key is checked against every earlier entry.
        if (SameKey(kv.first, v)) {
          const std::string shown = v.IsScalar() ? "\"" + ScalarText(v) + "\"" : "(a container)";
          return Fail(mark, "duplicate mapping key " + shown);
        }
      }
      top.key = std::move(v);
      top.haveKey = true;
      return;
    }
    top.value.map.emplace_back(std::move(top.key), std::move(v));
    top.key = Value{};
    top.haveKey = false;
  }

  Limits limits_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t kept_ = 0;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

Kind ResolvePlain(std::string_view text) {
  // The order decides words that fit more than one kind: "1" is Int before it can be Float, and
  // empty text is Null.
  if (IsNullWord(text)) return Kind::Null;
  if (BoolWord(text)) return Kind::Bool;
  bool overflow = false;
  // An overflowing integer still resolves to Int, so Typed can turn a large decimal into Float.
  if (ParseInt(text, overflow) || overflow) return Kind::Int;
  if (ParseFloat(text)) return Kind::Float;
  return Kind::Str;
}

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
      // NaN keys count as equal, so two .nan keys in one map collide; 0.0 and -0.0 also match.
      return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
    case Kind::Str:
      return a.text == b.text;
    case Kind::Seq:
      return a.seq.size() == b.seq.size() &&
             std::equal(a.seq.begin(), a.seq.end(), b.seq.begin(), [](const Value& x, const Value& y) { return SameKey(x, y); });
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
      // Fixed notation runs to over three hundred digits for the largest doubles, and the buffer
      // is large enough for them.
      std::array<char, 400> buf{};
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
    // Only the first document of the stream is read.
    parser.HandleNextDocument(b);
  } catch (const Abort&) {
  } catch (const YAML::Exception& e) {
    // When the builder has already failed, its own error wins, and Take returns it.
    if (!b.Failed()) return ormel::Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    if (!b.Failed()) return ormel::Fail(std::string("yaml: ") + e.what());
  }
  return b.Take();
}

}  // namespace yaml11
