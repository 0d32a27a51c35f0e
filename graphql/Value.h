// Dynamic values of the GraphQL engine: argument values, variable values, resolver results,
// root values, contexts and the response data are all `graphql::Value`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ext/atomicity.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace graphql {

class Value;

// A place the engine keeps for one field of a selection, the same for every object that selection
// reads (the thousands of records of one list), where a host object may note how it found that
// member (an index into its members) and look there first in the next object. It is a hint only:
// any request on any thread may change it at any time, so a host object checks what it reads
// there before it relies on it.
class FieldHint {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  FieldHint() noexcept = default;
  FieldHint(const FieldHint& o) noexcept : v_(o.Get()) {}
  FieldHint& operator=(const FieldHint& o) noexcept {
    Set(o.Get());
    return *this;
  }
  std::uint32_t Get() const noexcept { return v_.load(std::memory_order_relaxed); }
  void Set(std::uint32_t v) const noexcept { v_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint32_t> v_{kNone};
};

// An application object handed to the engine as a value (a record of the application, a
// date-time, a transaction handle). The default resolver reads its fields through GetField.
class HostObject {
 public:
  virtual ~HostObject() = default;
  // The member `name` of this object, or nullopt when it has none (read as null).
  virtual std::optional<Value> GetField(std::string_view name) const;
  // The member `name` without a copy where the object keeps it as a value: a pointer into the
  // object (valid while it lives), or nullptr when it has none. By default it asks GetField and
  // keeps the answer in `scratch`. The default resolver reads host objects through this.
  virtual const Value* FindField(std::string_view name, Value& scratch) const;
  // The same with the hint of the selected field (see FieldHint), which the default resolver
  // passes; by default it asks FindField. The answer must be FindField's, whatever the hint holds.
  virtual const Value* FindFieldHinted(std::string_view name, Value& scratch, const FieldHint& hint) const;
};

// A number that no Int (64 bits signed) or finite Float holds exactly — an integer beyond 64 bits
// or a number beyond the double range — read from a request's JSON or a literal of its document.
// It is kept as the text the client wrote, so that coercion refuses it naming that very number;
// a value holding one is a host object (see NumberValue and NumberTextOf).
class NumberText final : public HostObject {
 public:
  explicit NumberText(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Written without fraction and exponent.
  bool IsInteger() const;
  // The nearest double (infinite beyond the double range).
  double ToDouble() const;

 private:
  std::string text_;
};

// A list already written as JSON text: execution writes a completed list of objects out at once
// when the request asks for it (ListOutput), so that its objects are freed while they are still in
// the processor's caches, and keeps only this text in the result. The response writers copy it as
// it is; ValueToJson reads it back. `sortedNames` tells whether the members of its objects are in
// ascending byte order of their names (else in the order of the selection). The written lists
// inside it are not copied into it: each is kept with the place its text goes.
class RawJson final : public HostObject {
 public:
  struct Inner {
    std::size_t at;  // where the inner list's text goes in this one's own text
    std::shared_ptr<const RawJson> raw;
  };
  RawJson(std::string text, bool sortedNames, std::vector<Inner> inner = {});
  // The whole text, the inner lists' in their places.
  std::string Text() const;
  std::size_t size() const { return size_; }
  bool sortedNames() const { return sortedNames_; }
  // Calls piece(data, size) for each stretch of the whole text, in order: its own text with the
  // inner lists' in their places (ascending).
  template <class F>
  void Pieces(F&& piece) const {
    std::size_t from = 0;
    for (const Inner& i : inner_) {
      piece(text_.data() + from, i.at - from);
      i.raw->Pieces(piece);
      from = i.at;
    }
    piece(text_.data() + from, text_.size() - from);
  }

 private:
  std::string text_;
  std::vector<Inner> inner_;
  std::size_t size_;
  bool sortedNames_;
};

namespace detail {

// Storage for the values a response is built of: the items of lists and objects and their shared
// holders. Blocks up to kPooledBytes come from a per-thread cache of free blocks by size (16-byte
// steps), so the thousands of objects a response is built of and freed as are not each a trip
// through the general allocator; larger ones come from it directly. A block freed by another thread
// joins that thread's cache; a thread keeps at most kMaxPooledBytes and returns them when it ends.
inline constexpr std::size_t kPooledBytes = 512;
inline constexpr std::size_t kMaxPooledBytes = std::size_t{2} << 20;
void* AllocateStorage(std::size_t bytes);
void FreeStorage(void* block, std::size_t bytes) noexcept;

// Whether `n` bytes at `a` and `b` are equal. Names are short: up to 16 bytes they are compared as
// two overlapping words (no library call).
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  const auto word = [](const char* p, auto zero) {
    decltype(zero) w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return word(a, std::uint64_t{}) == word(b, std::uint64_t{}) &&
           word(a + n - 8, std::uint64_t{}) == word(b + n - 8, std::uint64_t{});
  }
  if (n >= 4) {
    return word(a, std::uint32_t{}) == word(b, std::uint32_t{}) &&
           word(a + n - 4, std::uint32_t{}) == word(b + n - 4, std::uint32_t{});
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Copies `n` bytes from `from` to `to`; up to 16 bytes as two overlapping moves of a word or less
// (the ranges do not overlap).
inline void CopyBytes(char* to, const char* from, std::size_t n) {
  const auto move = [&](auto zero) {
    decltype(zero) a, b;
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
  };
  if (n > 16)
    std::memcpy(to, from, n);
  else if (n >= 8)
    move(std::uint64_t{});
  else if (n >= 4)
    move(std::uint32_t{});
  else if (n != 0) {
    // One to three bytes one by one (a loop here may become a call of memcpy).
    to[0] = from[0];
    if (n > 1) {
      to[1] = from[1];
      if (n > 2) to[2] = from[2];
    }
  }
}

// The standard allocator interface over that storage.
template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() noexcept = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateStorage(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeStorage(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail

// Members of an object value, in insertion order.
using ObjectMembers =
    std::vector<std::pair<std::string, Value>, detail::PooledAllocator<std::pair<std::string, Value>>>;
using ListItems = std::vector<Value>;

namespace detail {

// The shared holder of a list's or an object's storage (below).
inline constexpr std::size_t kSharedBlockBytes = 32;
inline void* AllocateSharedBlock() { return AllocateStorage(kSharedBlockBytes); }
inline void FreeSharedBlock(void* block) noexcept { FreeStorage(block, kSharedBlockBytes); }

// A reference-counted T (a list's items or an object's members) in one such block; copies share
// it. The count is changed without atomic instructions while the process has a single thread
// (as the standard library's shared pointers do).
template <class T>
class Shared {
  struct Block {
    _Atomic_word refs;
    T value;
  };
  static_assert(sizeof(Block) <= kSharedBlockBytes);

 public:
  explicit Shared(T value) : b_(new (AllocateSharedBlock()) Block{1, std::move(value)}) {}
  Shared(const Shared& o) noexcept : b_(o.b_) {
    if (b_) __gnu_cxx::__atomic_add_dispatch(&b_->refs, 1);
  }
  Shared(Shared&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Shared& operator=(const Shared& o) noexcept {
    Shared(o).Swap(*this);
    return *this;
  }
  Shared& operator=(Shared&& o) noexcept {
    Shared(std::move(o)).Swap(*this);
    return *this;
  }
  ~Shared() {
    if (b_ && __gnu_cxx::__exchange_and_add_dispatch(&b_->refs, -1) == 1) Destroy(b_);
  }
  void Swap(Shared& o) noexcept { std::swap(b_, o.b_); }
  T& operator*() const noexcept { return b_->value; }
  // Whether no other value shares the storage.
  bool Unique() const noexcept { return __atomic_load_n(&b_->refs, __ATOMIC_ACQUIRE) == 1; }

 private:
  // Out of line, so that destroying a value of any kind stays a small function.
  [[gnu::noinline]] static void Destroy(Block* b) noexcept {
    b->~Block();
    FreeSharedBlock(b);
  }

  Block* b_;
};

}  // namespace detail

// A value: null, boolean, 64-bit integer, double, text, list, object (ordered members) or a
// host object. Lists and objects share their storage between copies (copy-on-write), so copying a
// value is cheap whatever its size.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Int, Float, String, List, Object, Host };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s.data(), s.size()) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ListItems items) : v_(ListPtr(std::move(items))) {}
  Value(ObjectMembers members) : v_(ObjectPtr(std::move(members))) {}
  Value(std::shared_ptr<const HostObject> host) noexcept : v_(std::move(host)) {}

  static Value List() { return Value(ListItems{}); }
  static Value Object() { return Value(ObjectMembers{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  bool IsBool() const noexcept { return kind() == Kind::Boolean; }
  bool IsInt() const noexcept { return kind() == Kind::Int; }
  bool IsFloat() const noexcept { return kind() == Kind::Float; }
  bool IsNumber() const noexcept { return IsInt() || IsFloat(); }
  bool IsString() const noexcept { return kind() == Kind::String; }
  bool IsList() const noexcept { return kind() == Kind::List; }
  bool IsObject() const noexcept { return kind() == Kind::Object; }
  bool IsHost() const noexcept { return kind() == Kind::Host; }
  // Whether destroying this value frees or releases anything: a list, an object, a host object,
  // or a text too long to be kept inside the value itself. Null, booleans, numbers and short texts
  // own nothing: a holder of many values may skip destroying those.
  bool OwnsStorage() const noexcept {
    if (kind() < Kind::String) return false;
    if (kind() != Kind::String) return true;
    const std::string& s = *std::get_if<std::string>(&v_);
    const auto* inside = reinterpret_cast<const char*>(&s);
    return s.data() < inside || s.data() >= inside + sizeof s;
  }

  // Accessors; calling one of the wrong kind is a programming error (checked by std::get).
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  // The number as a double (Int or Float).
  double AsNumber() const { return IsInt() ? static_cast<double>(AsInt()) : AsFloat(); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ListItems& AsList() const { return *std::get<ListPtr>(v_); }
  const ObjectMembers& AsObject() const { return *std::get<ObjectPtr>(v_); }
  const std::shared_ptr<const HostObject>& AsHost() const { return std::get<HostPtr>(v_); }
  // The host object as T, or nullptr when this is no host object of that type.
  template <class T>
  const T* HostAs() const {
    return IsHost() ? dynamic_cast<const T*>(AsHost().get()) : nullptr;
  }

  // Mutable access; the storage is copied first when another value shares it.
  ListItems& MutableList();
  ObjectMembers& MutableObject();
  // The items of a list or the members of an object when this value alone holds them (no copy);
  // nullptr for another kind or storage shared with another value.
  ListItems* UniqueList() {
    auto* p = std::get_if<ListPtr>(&v_);
    return p && p->Unique() ? &**p : nullptr;
  }
  ObjectMembers* UniqueObject() {
    auto* p = std::get_if<ObjectPtr>(&v_);
    return p && p->Unique() ? &**p : nullptr;
  }

  // Object helpers. Find gives the member or nullptr; Set replaces a member or appends it.
  const Value* Find(std::string_view name) const;
  Value& Set(std::string name, Value v);
  // List helper.
  void Push(Value v) { MutableList().push_back(std::move(v)); }

  // Deep structural equality (host objects by identity, Int 1 differs from Float 1.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  using ListPtr = detail::Shared<ListItems>;
  using ObjectPtr = detail::Shared<ObjectMembers>;
  using HostPtr = std::shared_ptr<const HostObject>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, ListPtr, ObjectPtr, HostPtr> v_;
};

// The value of a number's text (JSON or GraphQL number syntax): an Int when it is an integer that
// fits 64 bits, a Float when it is finite as a double, otherwise a NumberText host object.
Value NumberValue(std::string_view text);
// The text of a NumberText value, or nullptr for any other value.
const std::string* NumberTextOf(const Value& v);
// The written list a value stands for, or nullptr for any other value.
const RawJson* RawJsonOf(const Value& v);

// The number in the form a JavaScript engine prints it (1, 1.5, 1e+21, 5e-7): used in messages
// and in JSON output, so that both read as the reference implementation writes them.
std::string FormatNumber(double d);
// The same written to `out` (at least kMaxNumberChars bytes); gives its length.
inline constexpr std::size_t kMaxNumberChars = 32;
std::size_t NumberChars(double d, char* out);
// The same appended to `out`, and an integer's decimal digits appended to `out` (no allocation
// beyond the text's own growth).
void AppendNumber(std::string& out, double d);
void AppendInteger(std::string& out, std::int64_t i);

// A value as messages show it: texts in double quotes, objects as { a: 1 }, lists as [1, 2],
// nesting beyond two levels as [Object] / [Array], lists beyond ten items shortened.
std::string Inspect(const Value& v);

}  // namespace graphql
