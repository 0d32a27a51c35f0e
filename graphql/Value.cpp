#include "graphql/Value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "graphql/JsonString.h"

namespace graphql {

std::optional<Value> HostObject::GetField(std::string_view) const { return std::nullopt; }

const Value* HostObject::FindField(std::string_view name, Value& scratch) const {
  std::optional<Value> v = GetField(name);
  if (!v) return nullptr;
  scratch = std::move(*v);
  return &scratch;
}

const Value* HostObject::FindFieldHinted(std::string_view name, Value& scratch, const FieldHint&) const {
  return FindField(name, scratch);
}

bool NumberText::IsInteger() const { return text_.find_first_of(".eE") == std::string::npos; }

double NumberText::ToDouble() const { return std::strtod(text_.c_str(), nullptr); }

Value NumberValue(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(i);
  } else {
    const double d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isfinite(d)) return Value(d);
  }
  return Value(std::shared_ptr<const HostObject>(std::make_shared<NumberText>(std::string(text))));
}

const std::string* NumberTextOf(const Value& v) {
  const auto* n = v.HostAs<NumberText>();
  return n ? &n->text() : nullptr;
}

const RawJson* RawJsonOf(const Value& v) { return v.HostAs<RawJson>(); }

RawJson::RawJson(std::string text, bool sortedNames, std::vector<Inner> inner)
    : text_(std::move(text)), inner_(std::move(inner)), size_(text_.size()), sortedNames_(sortedNames) {
  for (const Inner& i : inner_) size_ += i.raw->size();
}

std::string RawJson::Text() const {
  std::string text;
  text.reserve(size_);
  Pieces([&text](const char* data, std::size_t n) { text.append(data, n); });
  return text;
}

namespace detail {
namespace {

// A thread's free blocks, one list per size (linked through the blocks themselves). Plain data, so
// it stays readable while the thread's other objects are destroyed at its end (values freed then
// still find it); `closed` from then on sends blocks back to the general allocator.
constexpr std::size_t kSizeStep = 16;
constexpr std::size_t kSizes = kPooledBytes / kSizeStep;
struct FreeBlocks {
  void* heads[kSizes];
  std::size_t bytes;  // held in all lists
  bool closed;
};
// Initial-exec: the engine's library is loaded with the program, so the cache is found without
// a call per block.
[[gnu::tls_model("initial-exec")]] thread_local FreeBlocks freeBlocks{};

// Returns a thread's cached blocks to the general allocator when the thread ends.
struct FreeBlocksCloser {
  ~FreeBlocksCloser() {
    FreeBlocks& f = freeBlocks;
    f.closed = true;
    for (void*& head : f.heads) {
      while (head) {
        void* next = *static_cast<void**>(head);
        ::operator delete(head);
        head = next;
      }
    }
    f.bytes = 0;
  }
};

// Makes sure the thread's cache is emptied when the thread ends (the closer is constructed on the
// first block a thread keeps, which registers its destructor).
void OpenFreeBlocks() {
  static thread_local FreeBlocksCloser closer;
  (void)closer;
}

}  // namespace

void* AllocateStorage(std::size_t bytes) {
  if (bytes > kPooledBytes) return ::operator new(bytes);
  const std::size_t size = (bytes - 1) / kSizeStep;  // blocks of this list are (size + 1) steps
  FreeBlocks& f = freeBlocks;
  if (void* block = f.heads[size]) {
    void* next = *static_cast<void**>(block);
    f.heads[size] = next;
    f.bytes -= (size + 1) * kSizeStep;
    return block;
  }
  return ::operator new((size + 1) * kSizeStep);
}

void FreeStorage(void* block, std::size_t bytes) noexcept {
  if (bytes > kPooledBytes) {
    ::operator delete(block);
    return;
  }
  const std::size_t size = (bytes - 1) / kSizeStep;
  FreeBlocks& f = freeBlocks;
  if (f.closed || f.bytes + (size + 1) * kSizeStep > kMaxPooledBytes) {
    ::operator delete(block);
    return;
  }
  if (f.bytes == 0) OpenFreeBlocks();
  *static_cast<void**>(block) = f.heads[size];
  f.heads[size] = block;
  f.bytes += (size + 1) * kSizeStep;
}

}  // namespace detail

ListItems& Value::MutableList() {
  auto& p = std::get<ListPtr>(v_);
  if (!p.Unique()) p = ListPtr(*p);
  return *p;
}

ObjectMembers& Value::MutableObject() {
  auto& p = std::get<ObjectPtr>(v_);
  if (!p.Unique()) p = ObjectPtr(*p);
  return *p;
}

const Value* Value::Find(std::string_view name) const {
  if (!IsObject()) return nullptr;
  const std::size_t n = name.size();
  for (const auto& [k, v] : AsObject()) {
    // Length and first letter before the rest: most members differ from the name in one of them.
    if (k.size() != n) continue;
    if (n == 0 || (k[0] == name[0] && detail::SameBytes(k.data(), name.data(), n))) return &v;
  }
  return nullptr;
}

Value& Value::Set(std::string name, Value v) {
  auto& members = MutableObject();
  for (auto& [k, old] : members) {
    if (k == name) {
      old = std::move(v);
      return old;
    }
  }
  members.emplace_back(std::move(name), std::move(v));
  return members.back().second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Boolean:
      return a.AsBool() == b.AsBool();
    case Value::Kind::Int:
      return a.AsInt() == b.AsInt();
    case Value::Kind::Float:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::String:
      return a.AsString() == b.AsString();
    case Value::Kind::List:
      return a.AsList() == b.AsList();
    case Value::Kind::Object:
      return a.AsObject() == b.AsObject();
    case Value::Kind::Host:
      return a.AsHost() == b.AsHost();
  }
  return false;
}

namespace {

// "00" to "99": the digits of a number two at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes the decimal digits of `v` so that they end at `end`; gives where they start.
inline char* DigitsBefore(char* end, std::uint64_t v) {
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs.data() + pair, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs.data() + v * 2, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// The text of any double: NaN, infinities, integers, decimals and the scientific form.
[[gnu::noinline, gnu::cold]] std::size_t AnyNumberChars(double d, char* out) {
  char* p = out;
  auto put = [&](std::string_view t) {
    detail::CopyBytes(p, t.data(), t.size());  // a few digits: no library call
    p += t.size();
  };
  auto zeros = [&](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  if (std::isnan(d)) {
    put("NaN");
    return 3;
  }
  if (std::isinf(d)) {
    put(d < 0 ? "-Infinity" : "Infinity");
    return static_cast<std::size_t>(p - out);
  }
  if (d == 0) {
    *p = '0';
    return 1;
  }
  // An integer below 2^53 is its own digits (the shortest form of every such double).
  // (Whole numbers are recognised by a conversion to a 64-bit integer, exact below 2^53, not by a
  // library call.)
  if (std::fabs(d) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
    return static_cast<std::size_t>(
        std::to_chars(out, out + kMaxNumberChars, static_cast<std::int64_t>(d)).ptr - out);
  }
  // (Decimals below 10^11 are NumberChars' own: none reaches here.)
  // Shortest round-trip digits in scientific form: d.ddddde[+-]x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  char digitBuf[32];
  int k = 0;  // how many digits
  for (char c : sci.substr(0, e)) {
    if (c != '.') digitBuf[k++] = c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (k > 1 && digitBuf[k - 1] == '0') --k;
  const std::string_view digits(digitBuf, static_cast<std::size_t>(k));
  const int n = exp10 + 1;  // position of the decimal point relative to the digits
  if (negative) *p++ = '-';
  if (k <= n && n <= 21) {
    put(digits);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put(digits.substr(0, static_cast<std::size_t>(n)));
    *p++ = '.';
    put(digits.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    put("0.");
    zeros(-n);
    put(digits);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    *p++ = n - 1 >= 0 ? '+' : '-';
    p = std::to_chars(p, out + kMaxNumberChars, std::abs(n - 1)).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// The digits of the integer `m` (not 0) with a point before its last `kDecimals` digits (trailing
// zeros dropped; the digits after the point are not all zero), with "0" before a fraction alone.
// Written from the end of a small buffer (decimals, point, whole part, sign), then moved to `out`.
template <int kDecimals>
std::size_t DecimalChars(std::int64_t m, char* out) {
  constexpr std::uint64_t kPower = kDecimals == 1 ? 10 : kDecimals == 2 ? 100 : kDecimals == 3 ? 1000 : 10000;
  const bool negative = m < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
  std::uint64_t fraction = magnitude % kPower;
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  int decimals = kDecimals;
  while (decimals > 1 && fraction % 10 == 0) {
    fraction /= 10;
    --decimals;
  }
  for (int i = 0; i < decimals; ++i) {
    *--p = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  *--p = '.';
  p = DigitsBefore(p, magnitude / kPower);
  if (negative) *--p = '-';
  const auto n = static_cast<std::size_t>(end - p);
  detail::CopyBytes(out, p, n);
  return n;
}

// Whether `d` times `scale` is the integer `m` and gives back `d` divided by `scale`.
inline bool ScaledExactly(double d, double scale, std::int64_t& m) {
  const double scaled = d * scale;
  m = static_cast<std::int64_t>(scaled);
  return static_cast<double>(m) == scaled && scaled / scale == d;
}

}  // namespace

std::size_t NumberChars(double d, char* out) {
  // Below 10^11 (NaN is not): an integer is its own digits; a number with at most four decimals
  // is its scaled integer (below 2^50, exact) with the point put back, the only one of its
  // decimals that reads back as d and so the shortest. Everything else takes the general path.
  if (std::fabs(d) < 1e11) [[likely]] {
    const auto whole = static_cast<std::int64_t>(d);
    if (static_cast<double>(whole) == d)
      return static_cast<std::size_t>(std::to_chars(out, out + kMaxNumberChars, whole).ptr - out);
    std::int64_t m = 0;
    if (ScaledExactly(d, 10.0, m)) return DecimalChars<1>(m, out);
    if (ScaledExactly(d, 100.0, m)) return DecimalChars<2>(m, out);
    if (ScaledExactly(d, 1000.0, m)) return DecimalChars<3>(m, out);
    if (ScaledExactly(d, 10000.0, m)) return DecimalChars<4>(m, out);
  }
  return AnyNumberChars(d, out);
}

void AppendNumber(std::string& out, double d) {
  char buf[kMaxNumberChars];
  out.append(buf, NumberChars(d, buf));
}

std::string FormatNumber(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

void AppendInteger(std::string& out, std::int64_t i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

namespace {

constexpr int kMaxInspectDepth = 2;
constexpr std::size_t kMaxInspectItems = 10;

void InspectInto(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Boolean:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      AppendInteger(out, v.AsInt());
      return;
    case Value::Kind::Float:
      AppendNumber(out, v.AsFloat());
      return;
    case Value::Kind::String:
      AppendQuotedString(out, v.AsString(), StringStyle::JsonBytes);
      return;
    case Value::Kind::Host: {
      const std::string* number = NumberTextOf(v);
      out += number ? *number : "{}";
      return;
    }
    case Value::Kind::List: {
      const auto& items = v.AsList();
      if (items.empty()) {
        out += "[]";
        return;
      }
      if (depth + 1 > kMaxInspectDepth) {
        out += "[Array]";
        return;
      }
      out.push_back('[');
      const std::size_t shown = std::min(items.size(), kMaxInspectItems);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        InspectInto(out, items[i], depth + 1);
      }
      const std::size_t rest = items.size() - shown;
      if (rest == 1) out += ", ... 1 more item";
      if (rest > 1) out += ", ... " + std::to_string(rest) + " more items";
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& members = v.AsObject();
      if (members.empty()) {
        out += "{}";
        return;
      }
      if (depth + 1 > kMaxInspectDepth) {
        out += "[Object]";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [k, m] : members) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        InspectInto(out, m, depth + 1);
      }
      out += " }";
      return;
    }
  }
}

}  // namespace

std::string Inspect(const Value& v) {
  std::string out;
  InspectInto(out, v, 0);
  return out;
}

}  // namespace graphql
