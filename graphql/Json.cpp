#include "graphql/Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "graphql/JsonString.h"

namespace graphql {

namespace {

std::string TooDeep(int maxDepth) {
  return "JSON is nested deeper than the limit of " + std::to_string(maxDepth) + " levels.";
}

template <class J>
tl::expected<Value, std::string> FromJson(const J& j, int depth, int maxDepth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return NumberValue(std::to_string(j.template get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      if (depth >= maxDepth) return tl::unexpected(TooDeep(maxDepth));
      ListItems items;
      items.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJson(e, depth + 1, maxDepth);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= maxDepth) return tl::unexpected(TooDeep(maxDepth));
      ObjectMembers members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = FromJson(it.value(), depth + 1, maxDepth);
        if (!v) return v;
        members.emplace_back(it.key(), std::move(*v));
      }
      return Value(std::move(members));
    }
    default:
      return Value();
  }
}

// Builds a value from nlohmann's SAX events with an explicit stack of open arrays and objects.
class ValueBuilder {
 public:
  ValueBuilder(int maxDepth, std::size_t maxValues) : maxDepth_(maxDepth), maxValues_(maxValues) {}

  bool null() { return Counted() && Add(Value()); }
  bool boolean(bool b) { return Counted() && Add(Value(b)); }
  bool number_integer(std::int64_t i) { return Counted() && Add(Value(i)); }
  bool number_unsigned(std::uint64_t u) { return Counted() && Add(NumberValue(std::to_string(u))); }
  bool number_float(double, const std::string& text) { return Counted() && Add(NumberValue(text)); }
  bool string(std::string& s) { return Counted() && Add(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return Counted() && Add(Value()); }
  bool start_object(std::size_t) { return Counted() && Open(Value::Object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Counted() && Open(Value::List()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: ..." or
      // "[json.exception.out_of_range.406] number overflow parsing '1e400'".
      std::string what = e.what();
      if (auto prefix = what.find("] "); prefix != std::string::npos) what = what.substr(prefix + 2);
      if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
      error_ = "JSON error at byte " + std::to_string(position) + ": " + what;
    }
    return false;
  }

  tl::expected<Value, std::string> Result() {
    if (!error_.empty()) return tl::unexpected(std::move(error_));
    return std::move(result_);
  }

 private:
  struct Open_ {
    Value value;
    std::string key;  // the member the container goes into, when its parent is an object
  };
  bool Counted() {
    if (++values_ <= maxValues_) return true;
    error_ = "JSON holds more than " + std::to_string(maxValues_) + " values.";
    return false;
  }
  bool Add(Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Value& parent = open_.back().value;
    if (parent.IsList())
      parent.MutableList().push_back(std::move(v));
    else
      parent.MutableObject().emplace_back(std::move(key_), std::move(v));
    return true;
  }
  bool Open(Value container) {
    if (static_cast<int>(open_.size()) >= maxDepth_) {
      error_ = TooDeep(maxDepth_);
      return false;
    }
    open_.push_back({std::move(container), std::move(key_)});
    return true;
  }
  bool Close() {
    Open_ done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(done.key);
    return Add(std::move(done.value));
  }

  int maxDepth_;
  std::size_t maxValues_;
  std::size_t values_ = 0;
  std::vector<Open_> open_;
  std::string key_;
  Value result_;
  std::string error_;
};

void SortedMembers(const ObjectMembers& members, std::vector<const std::pair<std::string, Value>*>& out) {
  out.clear();
  for (const auto& m : members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
}

// Whether name `a` comes before `b` in byte order: most names of an object differ in their first
// byte, which decides without a library call.
inline bool NameLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Whether the members are in ascending byte order of their names already (equal names keep
// their order in a stable sort, so they count as ordered).
bool SortedByName(const ObjectMembers& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (NameLess(members[i].first, members[i - 1].first)) return false;
  }
  return true;
}

nlohmann::ordered_json ToJson(const Value& v, bool sortKeys);

// Our own writer's text nests only as deep as the response; it is read without recursion.
constexpr int kRawDepth = 1 << 20;

// A written list read back (in the writer's order of members, or sorted when asked for).
nlohmann::ordered_json RawToJson(const RawJson& raw, bool sortKeys) {
  if (sortKeys && !raw.sortedNames()) {
    if (auto v = ValueFromJsonText(raw.Text(), kRawDepth)) return ToJson(*v, true);
  }
  return nlohmann::ordered_json::parse(raw.Text(), nullptr, false);
}

nlohmann::ordered_json ToJson(const Value& v, bool sortKeys) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Boolean:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::Float:
      return std::isfinite(v.AsFloat()) ? nlohmann::ordered_json(v.AsFloat()) : nullptr;
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::Host: {
      const auto* number = v.HostAs<NumberText>();
      if (number && std::isfinite(number->ToDouble())) return number->ToDouble();
      if (const RawJson* raw = RawJsonOf(v)) return RawToJson(*raw, sortKeys);
      return nullptr;
    }
    case Value::Kind::List: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) arr.push_back(ToJson(e, sortKeys));
      return arr;
    }
    case Value::Kind::Object: {
      auto obj = nlohmann::ordered_json::object();
      if (sortKeys) {
        std::vector<const std::pair<std::string, Value>*> sorted;
        SortedMembers(v.AsObject(), sorted);
        for (const auto* m : sorted) obj[m->first] = ToJson(m->second, true);
      } else {
        for (const auto& [k, m] : v.AsObject()) obj[k] = ToJson(m, false);
      }
      return obj;
    }
  }
  return nullptr;
}

// Text under construction, written through a pointer into spare room; the text is cut to what was
// written when the writer ends. The room asked for at the start is reserved, and the string's
// size (its bytes zeroed by the string) is extended through it a step at a time, just ahead of
// the writing: a large reply's bytes are zeroed while they are about to be written, not all at
// once before (by then evicted from the cache again). Past the reserve the room doubles.
class JsonOut {
 public:
  explicit JsonOut(std::string& text, std::size_t room = 256) : text_(text) {
    const std::size_t len = text_.size();
    text_.reserve(len + room);
    text_.resize(std::min(len + kStep, text_.capacity()));
    Reset(len);
  }
  // Writes over `buffer` from its start and leaves its size as it is (what lies beyond the text is
  // neither cleared nor filled again on the next use): Length() tells how much was written.
  struct Reuse {};
  JsonOut(std::string& buffer, Reuse) : text_(buffer), reuse_(true) {
    if (text_.size() < 1024) text_.resize(1024);
    Reset(0);
  }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() {
    if (!reuse_) text_.resize(Length());
  }
  std::size_t Length() const { return static_cast<std::size_t>(at_ - text_.data()); }
  const char* data() const { return text_.data(); }

  void push_back(char c) {
    *Room(1) = c;
    ++at_;
  }
  void append(const char* s, std::size_t n) {
    std::memcpy(Room(n), s, n);
    at_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  JsonOut& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void Integer(std::int64_t i) {
    char* p = Room(24);
    at_ = std::to_chars(p, p + 24, i).ptr;
  }
  void Number(double d) { at_ += NumberChars(d, Room(kMaxNumberChars)); }
  // Room for `n` more bytes at the end: where to write them (then Wrote(n)).
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]]
      Grow(n);
    return at_;
  }
  void Wrote(std::size_t n) { at_ += n; }

 private:
  void Reset(std::size_t len) {
    at_ = text_.data() + len;
    end_ = text_.data() + text_.size();
  }
  void Grow(std::size_t n) {
    const std::size_t len = static_cast<std::size_t>(at_ - text_.data());
    if (reuse_ || len + n > text_.capacity()) {
      text_.resize(std::max(text_.size() * 2, len + n));
    } else {
      text_.resize(std::min(std::max(text_.size() + kStep, len + n), text_.capacity()));
    }
    Reset(len);
  }

  // How far the size is extended into the reserved room at a time.
  static constexpr std::size_t kStep = 8192;

  std::string& text_;
  char* at_ = nullptr;   // where the next byte goes
  char* end_ = nullptr;  // the end of the room
  bool reuse_ = false;
};

// Bytes written into a JSON string as they are: printable ASCII but quote and backslash (the
// shared escaper's table).
constexpr const std::array<bool, 256>& kPlain =
    detail::kPlainBytes[static_cast<std::size_t>(StringStyle::Json)];

// Whether none of the 8 bytes of `w` is a control character, a quote, a backslash or a byte of
// 0x80 and above (each test below is exact for "some byte is such": borrows only blur which one).
inline bool PlainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZero(w ^ (kOnes * '"')) |
          hasZero(w ^ (kOnes * '\\'))) == 0;
}

// How many bytes at the start of `s` need no escape: eight at a time, a text of 4 to 7 bytes as
// two overlapping halves of one word, the rest (and the bytes of a word that fails) one by one.
inline std::size_t PlainPrefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n >= 4 && n < 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if (PlainWord(lo | (std::uint64_t{hi} << 32))) return n;
  } else {
    for (std::uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!PlainWord(w)) break;
    }
  }
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Appends a JSON string whose first `i` bytes need no escape and the next one does, by the
// shared escaper; bytes that are not UTF-8 are written as U+FFFD so the text stays valid.
[[gnu::noinline]] void AppendEscapedString(JsonOut& out, std::string_view s, std::size_t i) {
  AppendQuotedTo(out, s, StringStyle::Json, i);
}

// Appends a JSON string: the common case (nothing to escape) in one step, where it is called; a
// text of up to three bytes tested and copied byte by byte.
inline void AppendString(JsonOut& out, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 4) {
    const char* from = s.data();
    char* p = out.Room(5);
    p[0] = '"';
    bool plain = true;
    for (std::size_t k = 0; k < n; ++k) {
      plain &= kPlain[static_cast<unsigned char>(from[k])];
      p[k + 1] = from[k];
    }
    if (plain) [[likely]] {
      p[n + 1] = '"';
      out.Wrote(n + 2);
      return;
    }
    return AppendEscapedString(out, s, PlainPrefix(s));
  }
  const std::size_t i = PlainPrefix(s);
  if (i != s.size()) return AppendEscapedString(out, s, i);
  char* p = out.Room(s.size() + 2);
  p[0] = '"';
  detail::CopyBytes(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
  out.Wrote(s.size() + 2);
}

// Appends `sep` and a member's name with its colon: a name that needs no escape (the common case)
// in one step.
inline void AppendName(JsonOut& out, char sep, std::string_view name) {
  const std::size_t i = PlainPrefix(name);
  if (i != name.size()) [[unlikely]] {
    out.push_back(sep);
    AppendEscapedString(out, name, i);
    out.push_back(':');
    return;
  }
  char* p = out.Room(name.size() + 4);
  p[0] = sep;
  p[1] = '"';
  detail::CopyBytes(p + 2, name.data(), name.size());
  p[name.size() + 2] = '"';
  p[name.size() + 3] = ':';
  out.Wrote(name.size() + 4);
}

// Objects of up to this many members are put in name order on the stack.
constexpr std::size_t kStackMembers = 16;

using Member = std::pair<std::string, Value>;

// The members of an object in ascending byte order of their names, equal names in their order
// (a stable insertion sort: the objects of a response have few members).
void SortSmall(const ObjectMembers& members, const Member** order) {
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Member* m = &members[i];
    std::size_t j = i;
    while (j > 0 && NameLess(m->first, order[j - 1]->first)) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = m;
  }
}

[[gnu::always_inline]] inline void AppendValue(JsonOut& out, const Value& v, bool sortKeys);

// While a list is written into a RawJson (TakeRawJson): where the written lists inside it go,
// kept instead of copied.
thread_local std::vector<RawJson::Inner>* innerLists = nullptr;

// A written list's whole text.
void AppendRaw(JsonOut& out, const RawJson& raw) {
  raw.Pieces([&out](const char* data, std::size_t n) { out.append(data, n); });
}

// A host value: a number kept as the client wrote it, a written list as it is (read again and
// written sorted when its objects are in the selection's order and sorted names are asked for),
// null for any other.
[[gnu::noinline]] void AppendHost(JsonOut& out, const Value& v, bool sortKeys) {
  if (const std::string* number = NumberTextOf(v)) {
    out += *number;
    return;
  }
  const RawJson* raw = RawJsonOf(v);
  if (raw == nullptr) {
    out.append("null", 4);
    return;
  }
  if (sortKeys && !raw->sortedNames()) {
    if (auto read = ValueFromJsonText(raw->Text(), kRawDepth)) {
      AppendValue(out, *read, true);
      return;
    }
  }
  if (innerLists != nullptr) {
    innerLists->push_back({out.Length(), std::static_pointer_cast<const RawJson>(v.AsHost())});
    return;
  }
  AppendRaw(out, *raw);
}

[[gnu::noinline]] void AppendMembers(JsonOut& out, const Member* const* order, std::size_t n, bool sortKeys) {
  char sep = '{';
  for (std::size_t i = 0; i < n; ++i) {
    AppendName(out, sep, order[i]->first);
    sep = ',';
    AppendValue(out, order[i]->second, sortKeys);
  }
  out.push_back('}');
}

[[gnu::noinline]] void AppendObject(JsonOut& out, const ObjectMembers& members, bool sortKeys) {
  if (members.empty()) {
    out.append("{}", 2);
    return;
  }
  if (!sortKeys || SortedByName(members)) {
    char sep = '{';
    for (const auto& [k, m] : members) {
      AppendName(out, sep, k);
      sep = ',';
      AppendValue(out, m, sortKeys);
    }
    out.push_back('}');
    return;
  }
  if (members.size() <= kStackMembers) {
    const Member* order[kStackMembers];
    SortSmall(members, order);
    AppendMembers(out, order, members.size(), sortKeys);
    return;
  }
  std::vector<const Member*> sorted;
  SortedMembers(members, sorted);
  AppendMembers(out, sorted.data(), sorted.size(), sortKeys);
}

[[gnu::noinline]] void AppendList(JsonOut& out, const ListItems& items, bool sortKeys) {
  if (items.empty()) {
    out.append("[]", 2);
    return;
  }
  char sep = '[';
  for (const auto& e : items) {
    out.push_back(sep);
    sep = ',';
    AppendValue(out, e, sortKeys);
  }
  out.push_back(']');
}

// Written where it is called (the members and items of the containers above), so that a scalar
// costs no call.
[[gnu::always_inline]] inline void AppendValue(JsonOut& out, const Value& v, bool sortKeys) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.append("null", 4);
      return;
    case Value::Kind::Host:
      AppendHost(out, v, sortKeys);
      return;
    case Value::Kind::Boolean:
      if (v.AsBool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Value::Kind::Int:
      out.Integer(v.AsInt());
      return;
    case Value::Kind::Float:
      if (std::isfinite(v.AsFloat()))
        out.Number(v.AsFloat());
      else
        out.append("null", 4);
      return;
    case Value::Kind::String:
      AppendString(out, v.AsString());
      return;
    case Value::Kind::List:
      AppendList(out, v.AsList(), sortKeys);
      return;
    case Value::Kind::Object:
      AppendObject(out, v.AsObject(), sortKeys);
      return;
  }
}

// The same text as AppendValue, for a value the writer may take apart: the lists and objects this
// value alone holds are freed as soon as they are written, while what they hold is still in the
// processor's caches, instead of in a second walk of the whole tree after the text is done. What
// another value shares is written as it is and only let go.
[[gnu::always_inline]] inline void AppendValueFreeing(JsonOut& out, Value& v, bool sortKeys);

// Frees what `v` holds, leaving it null (cheaper than an assignment, which looks at both values).
inline void Release(Value& v) noexcept {
  std::destroy_at(&v);
  std::construct_at(&v);
}

[[gnu::noinline]] void AppendObjectFreeing(JsonOut& out, Value& v, bool sortKeys) {
  ObjectMembers* members = v.UniqueObject();
  if (members == nullptr || members->empty()) {
    AppendObject(out, v.AsObject(), sortKeys);
  } else if (!sortKeys || SortedByName(*members)) {
    char sep = '{';
    for (auto& [k, m] : *members) {
      AppendName(out, sep, k);
      sep = ',';
      AppendValueFreeing(out, m, sortKeys);
    }
    out.push_back('}');
  } else {
    // The order is taken of members this writer alone holds, so writing through it is sound.
    const auto write = [&](const Member* const* order, std::size_t n) {
      char sep = '{';
      for (std::size_t i = 0; i < n; ++i) {
        AppendName(out, sep, order[i]->first);
        sep = ',';
        AppendValueFreeing(out, const_cast<Value&>(order[i]->second), sortKeys);
      }
      out.push_back('}');
    };
    if (members->size() <= kStackMembers) {
      const Member* order[kStackMembers];
      SortSmall(*members, order);
      write(order, members->size());
    } else {
      std::vector<const Member*> sorted;
      SortedMembers(*members, sorted);
      write(sorted.data(), sorted.size());
    }
  }
  Release(v);
}

[[gnu::noinline]] void AppendListFreeing(JsonOut& out, Value& v, bool sortKeys) {
  ListItems* items = v.UniqueList();
  if (items == nullptr || items->empty()) {
    AppendList(out, v.AsList(), sortKeys);
  } else {
    char sep = '[';
    for (auto& e : *items) {
      out.push_back(sep);
      sep = ',';
      AppendValueFreeing(out, e, sortKeys);
    }
    out.push_back(']');
  }
  Release(v);
}

[[gnu::always_inline]] inline void AppendValueFreeing(JsonOut& out, Value& v, bool sortKeys) {
  if (v.IsObject())
    AppendObjectFreeing(out, v, sortKeys);
  else if (v.IsList())
    AppendListFreeing(out, v, sortKeys);
  else
    AppendValue(out, v, sortKeys);
}

bool HasMembers(const Value& v) { return v.IsObject() && !v.AsObject().empty(); }

Value ErrorValue(const GraphQLError& e) {
  ObjectMembers m;
  m.emplace_back("message", Value(e.message));
  ListItems locations;
  for (const auto& l : e.locations) {
    ObjectMembers loc;
    loc.reserve(2);
    loc.emplace_back("line", Value(static_cast<std::int64_t>(l.line)));
    loc.emplace_back("column", Value(static_cast<std::int64_t>(l.column)));
    locations.emplace_back(std::move(loc));
  }
  if (!locations.empty() || e.listLocations) m.emplace_back("locations", Value(std::move(locations)));
  if (e.path) {
    ListItems path;
    for (const auto& k : *e.path) {
      if (const auto* i = std::get_if<std::int64_t>(&k))
        path.push_back(Value(*i));
      else
        path.push_back(Value(std::get<std::string>(k)));
    }
    m.emplace_back("path", Value(std::move(path)));
  }
  if (HasMembers(e.extensions)) m.emplace_back("extensions", e.extensions);
  return Value(std::move(m));
}

}  // namespace

tl::expected<Value, std::string> ValueFromJsonText(std::string_view text, int maxDepth,
                                                   std::size_t maxValues) {
  ValueBuilder builder(maxDepth, maxValues);
  nlohmann::json::sax_parse(text, &builder);
  return builder.Result();
}

tl::expected<Value, std::string> ValueFromJson(const nlohmann::json& j, int maxDepth) {
  return FromJson(j, 0, maxDepth);
}
tl::expected<Value, std::string> ValueFromJson(const nlohmann::ordered_json& j, int maxDepth) {
  return FromJson(j, 0, maxDepth);
}

nlohmann::ordered_json ValueToJson(const Value& v) { return ToJson(v, false); }

nlohmann::ordered_json ResultToJson(const ExecutionResult& r, const ResponseJsonOptions& options) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.data) out["data"] = ToJson(*r.data, options.sortDataKeys);
  if (!r.errors.empty()) {
    auto errors = nlohmann::ordered_json::array();
    for (const auto& e : r.errors) errors.push_back(ToJson(ErrorValue(e), false));
    out["errors"] = std::move(errors);
  }
  if (HasMembers(r.extensions)) out["extensions"] = ToJson(r.extensions, false);
  return out;
}

// The length of the last response this thread wrote: the next one starts with room for about as
// much (the responses of one service tend to be alike), so a large one is not grown step by step,
// each step a copy of what was written.
thread_local std::size_t lastResponseBytes = 0;

namespace {

// `data` is the result's data when the writer may take it apart, else nullptr.
std::string WriteResult(const ExecutionResult& r, Value* data, const ResponseJsonOptions& options) {
  std::string text;
  {
    JsonOut out(text, lastResponseBytes + lastResponseBytes / 16 + 256);
    out.push_back('{');
    if (r.data) {
      out += "\"data\":";
      if (data)
        AppendValueFreeing(out, *data, options.sortDataKeys);
      else
        AppendValue(out, *r.data, options.sortDataKeys);
    }
    if (!r.errors.empty()) {
      if (r.data) out.push_back(',');
      out += "\"errors\":[";
      for (std::size_t i = 0; i < r.errors.size(); ++i) {
        if (i) out.push_back(',');
        AppendValue(out, ErrorValue(r.errors[i]), false);
      }
      out.push_back(']');
    }
    if (HasMembers(r.extensions)) {
      if (r.data || !r.errors.empty()) out.push_back(',');
      out += "\"extensions\":";
      AppendValue(out, r.extensions, false);
    }
    out.push_back('}');
  }
  lastResponseBytes = text.size();
  // After a much larger response the room left over is given back.
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  return text;
}

}  // namespace

std::string ResultToJsonText(const ExecutionResult& r, const ResponseJsonOptions& options) {
  return WriteResult(r, nullptr, options);
}

std::string ResultToJsonText(ExecutionResult&& r, const ResponseJsonOptions& options) {
  return WriteResult(r, r.data ? &*r.data : nullptr, options);
}

namespace {

// A RawJson of what `write` writes: written where the last one was (its room kept), then copied
// out at its size.
template <class F>
std::shared_ptr<const RawJson> TakeRaw(bool sortKeys, F&& write) {
  thread_local std::string scratch;
  std::vector<RawJson::Inner> inner;
  std::vector<RawJson::Inner>* const outer = std::exchange(innerLists, &inner);
  std::size_t length;
  try {
    JsonOut out(scratch, JsonOut::Reuse{});
    write(out);
    length = out.Length();
  } catch (...) {
    innerLists = outer;
    throw;
  }
  innerLists = outer;
  auto raw = std::make_shared<const RawJson>(std::string(scratch.data(), length), sortKeys, std::move(inner));
  if (scratch.size() > (std::size_t{1} << 20)) std::string().swap(scratch);
  return raw;
}

}  // namespace

std::shared_ptr<const RawJson> TakeRawJson(Value& v, bool sortKeys) {
  return TakeRaw(sortKeys, [&](JsonOut& out) { AppendValueFreeing(out, v, sortKeys); });
}

RowMembers MakeRowMembers(const std::vector<std::string_view>& names, bool sortKeys) {
  RowMembers members;
  members.at.resize(names.size());
  for (std::uint32_t i = 0; i < names.size(); ++i) members.at[i] = i;
  if (sortKeys) {
    std::stable_sort(members.at.begin(), members.at.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string text;
    {
      JsonOut out(text);
      AppendName(out, i == 0 ? '{' : ',', names[members.at[i]]);
    }
    members.names.push_back(std::move(text));
  }
  return members;
}

std::shared_ptr<const RawJson> TakeRawJsonRows(Value* values, const Value* const* borrowed, std::size_t rows,
                                               std::size_t width, const RowMembers& members, bool sortKeys) {
  return TakeRaw(sortKeys, [&](JsonOut& out) {
    if (rows == 0) {
      out.append("[]", 2);
      return;
    }
    const std::size_t n = members.at.size();
    char sep = '[';
    const Value* const* lent = borrowed;
    for (Value* row = values; row != values + rows * width; row += width, lent += width) {
      out.push_back(sep);
      sep = ',';
      if (n == 0) out.push_back('{');
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = members.names[i];
        char* p = out.Room(name.size());
        detail::CopyBytes(p, name.data(), name.size());
        out.Wrote(name.size());
        const std::uint32_t at = members.at[i];
        if (lent[at])
          AppendValue(out, *lent[at], sortKeys);
        else
          AppendValueFreeing(out, row[at], sortKeys);
      }
      out.push_back('}');
      for (std::size_t i = 0; i < width; ++i) {
        if (!row[i].IsNull()) Release(row[i]);
      }
    }
    out.push_back(']');
  });
}

std::string ValueToJsonText(const Value& v, bool sortKeys) {
  std::string text;
  {
    JsonOut out(text);
    AppendValue(out, v, sortKeys);
  }
  return text;
}

}  // namespace graphql
