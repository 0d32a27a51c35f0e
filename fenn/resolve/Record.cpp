/*
 * Describes and stores the rows that queries resolve. RecordType holds a named list of fields with
 * their json names and zero values, and makes Records whose values lie in the same allocation as
 * the record. Set and Append check each value against its field's kind before storing it.
 * RecordBlocks carves chunks of memory for many records; a chunk is freed as one when its last
 * holder lets go, and record destructors run only if a record of the chunk owns storage.
 */
#include "fenn/resolve/Record.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ext/atomicity.h>
#include <limits>
#include <memory>
#include <new>

namespace graphqlresolve {

// Gives the names used in CheckKind's error texts; List reads "slice" and Record reads "struct".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Int:
      return "int";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Uint:
      return "uint";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::DateTime:
      return "datetime";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "slice";
    case Kind::Record:
      return "struct";
    case Kind::Other:
      return "other";
  }
  return "other";
}

// These range tests need Kind to declare the integer kinds as one run from Int8 to Uint, with the
// unsigned ones last, from Uint8 to Uint.
bool IsIntegerKind(Kind k) { return k >= Kind::Int8 && k <= Kind::Uint; }
bool IsUnsignedKind(Kind k) { return k >= Kind::Uint8 && k <= Kind::Uint; }
bool IsFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

// For the tag json:"a b" db:"x" and key "db", the name "json" differs, so the scan moves past its
// closing quote, skips the blank and returns "x"; an absent key gives nullopt.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  // Items: key:"value", separated by blanks; a value may hold blanks inside its quotes.
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    const std::size_t colon = tag.find(':', i);
    // An item without a colon followed by a quote ends the scan with nullopt, even when the key
    // appears later in the tag.
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"')
      return std::nullopt;
    const std::string_view name = tag.substr(i, colon - i);
    // Values have no escapes: the next quote ends the value.
    const std::size_t close = tag.find('"', colon + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == key) return std::string(tag.substr(colon + 2, close - colon - 2));
    i = close + 1;
  }
  return std::nullopt;
}

std::optional<std::string> FieldDesc::Tag(std::string_view key) const { return LookupTag(tag, key); }

namespace {
std::atomic<std::uint64_t> recordTypeSerials{0};
}  // namespace

// Serials start at 1, each new type taking the next; the relaxed add only has to keep them
// distinct.
RecordType::RecordType(std::string name, std::vector<FieldDesc> fields)
    : name_(std::move(name)),
      serial_(recordTypeSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      fields_(std::move(fields)) {
  zeros_.reserve(fields_.size());
  for (auto& f : fields_) {
    f.json_ = f.Tag("json").value_or("");
    zeros_.push_back(ZeroValue(f.type));  // the kind alone decides it, not the record type
  }
  jsons_.reserve(fields_.size());
  for (const auto& f : fields_) jsons_.emplace_back(f.json_);  // `fields_` keeps its place from now on
  firstJsons_.reserve(jsons_.size());
  // For the json names "a", "b", "a", the sizes stored are 1, 1 and ~0: only the first field with
  // a given name keeps a size that a real name's length can equal.
  for (std::size_t i = 0; i < jsons_.size(); ++i) {
    const bool first = IndexByJson(jsons_[i]) == static_cast<int>(i);
    firstJsons_.push_back({jsons_[i].data(), first ? jsons_[i].size() : ~std::size_t{0}});
  }
}

int RecordType::IndexByName(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return static_cast<int>(i);
  return -1;
}

// The length and the first byte are compared before the other bytes. An empty json matches the
// first field that has no json item, and a name shared by several fields gives the first of them.
int RecordType::IndexByJson(std::string_view json) const {
  const std::size_t n = json.size();
  for (std::size_t i = 0; i < jsons_.size(); ++i) {
    const std::string_view f = jsons_[i];
    if (f.size() == n &&
        (n == 0 || (f[0] == json[0] && graphql::detail::SameBytes(f.data(), json.data(), n))))
      return static_cast<int>(i);
  }
  return -1;
}

std::shared_ptr<Record> RecordType::New() const { return Record::Make(this, zeros_.data()); }

// Every integer kind falls to the default and gets an int64 zero; DateTime, Record and Other start
// as null.
graphql::Value ZeroValue(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Bool:
      return graphql::Value(false);
    case Kind::Float32:
    case Kind::Float64:
      return graphql::Value(0.0);
    case Kind::String:
    case Kind::Bytes:
      return graphql::Value(std::string());
    case Kind::List:
      return graphql::Value::List();
    case Kind::Record:
    case Kind::DateTime:
    case Kind::Other:
      return graphql::Value();
    default:
      return graphql::Value(std::int64_t{0});
  }
}

// Null counts as zero for every kind. A non-null Record or Other value is never zero, and an
// integer field holding 0.0 is not zero, because only IsInt values are compared.
bool IsZeroValue(const graphql::Value& v, const TypeDesc& t) {
  if (v.IsNull()) return true;
  switch (t.kind) {
    case Kind::Bool:
      return v.IsBool() && !v.AsBool();
    case Kind::Float32:
    case Kind::Float64:
      return v.IsNumber() && v.AsNumber() == 0.0;
    case Kind::String:
    case Kind::Bytes:
    case Kind::DateTime:
      return v.IsString() && v.AsString().empty();
    case Kind::List:
      return v.IsList() && v.AsList().empty();
    case Kind::Record:
      return false;
    case Kind::Other:
      return false;
    default:
      return v.IsInt() && v.AsInt() == 0;
  }
}

namespace {
// For example, Fits<std::int8_t> accepts -128..127 and refuses 128.
template <class T>
bool Fits(std::int64_t v) {
  return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
         v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
}
}  // namespace

// Integers travel as int64, so Uint64 and Uint take only the non-negative half, while float kinds
// accept ints as well. DateTime also takes null, a Record field takes null or a hosted Record, and
// Other takes anything.
ormel::Status CheckKind(Kind k, const graphql::Value& v) {
  auto bad = [&] { return ormel::Fail(std::string("value does not fit a field of kind ") + KindName(k)); };
  switch (k) {
    case Kind::Bool:
      return v.IsBool() ? ormel::Ok() : bad();
    case Kind::Int8:
      return v.IsInt() && Fits<std::int8_t>(v.AsInt()) ? ormel::Ok() : bad();
    case Kind::Int16:
      return v.IsInt() && Fits<std::int16_t>(v.AsInt()) ? ormel::Ok() : bad();
    case Kind::Int32:
      return v.IsInt() && Fits<std::int32_t>(v.AsInt()) ? ormel::Ok() : bad();
    case Kind::Int64:
    case Kind::Int:
      return v.IsInt() ? ormel::Ok() : bad();
    case Kind::Uint8:
      return v.IsInt() && v.AsInt() >= 0 && v.AsInt() <= 0xff ? ormel::Ok() : bad();
    case Kind::Uint16:
      return v.IsInt() && v.AsInt() >= 0 && v.AsInt() <= 0xffff ? ormel::Ok() : bad();
    case Kind::Uint32:
      return v.IsInt() && v.AsInt() >= 0 && v.AsInt() <= 0xffffffffLL ? ormel::Ok() : bad();
    case Kind::Uint64:
    case Kind::Uint:
      return v.IsInt() && v.AsInt() >= 0 ? ormel::Ok() : bad();
    case Kind::Float32:
    case Kind::Float64:
      return v.IsNumber() ? ormel::Ok() : bad();
    case Kind::String:
    case Kind::Bytes:
      return v.IsString() ? ormel::Ok() : bad();
    case Kind::DateTime:
      return v.IsString() || v.IsNull() ? ormel::Ok() : bad();
    case Kind::List:
      return v.IsList() ? ormel::Ok() : bad();
    case Kind::Record:
      return v.IsNull() || v.HostAs<Record>() != nullptr ? ormel::Ok() : bad();
    case Kind::Other:
      return ormel::Ok();
  }
  return bad();
}

struct RecordBlocks::Chunk {
  std::atomic<bool> owns{false};     // whether a record of the chunk owns storage
  char* first = nullptr;             // its blocks: [first, end)
  char* end = nullptr;               // set when the producer moves on (the blocks cut until then)
  std::shared_ptr<const void> keep;  // what its records read besides their type (RecordBlocks::Keep)
};

namespace {
// A chunk's head: the Chunk, then its shared count (one allocation for both), keeping its blocks
// 16-byte aligned.
constexpr std::size_t kCountAt = 48;
// Bytes 0 to 48 hold the Chunk, 48 to 96 the shared count, and the blocks start at 96; each of
// these offsets is a multiple of 16.
constexpr std::size_t kChunkHead = 96;
static_assert(sizeof(RecordBlocks::Chunk) <= kCountAt);

std::atomic<std::size_t> liveChunks{0};

// Lets a chunk's records go once its last holder lets it go: they are destroyed only when one of
// them owns storage (else they are not visited). The memory goes with the shared count (InChunk).
struct FreeChunk {
  // Runs before the count's memory is given back, so the records are destroyed while the chunk
  // still exists; then the Chunk itself goes, dropping its hold on keep.
  void operator()(RecordBlocks::Chunk* chunk) const noexcept {
    if (chunk->owns.load(std::memory_order_acquire)) Record::DestroyBlocks(chunk->first, chunk->end);
    chunk->~Chunk();
    liveChunks.fetch_sub(1, std::memory_order_relaxed);
  }
};

// The allocator of a chunk's shared count: its place in the chunk's head; giving it back frees
// the chunk's memory (after FreeChunk has let the records go).
template <class T>
struct InChunk {
  using value_type = T;
  char* chunk;
  explicit InChunk(char* c) noexcept : chunk(c) {}
  template <class U>
  InChunk(const InChunk<U>& o) noexcept : chunk(o.chunk) {}
  // Places the count at kCountAt without allocating, which is why the shared_ptr made in NextChunk
  // cannot fail for lack of memory.
  T* allocate(std::size_t /*one*/) noexcept {
    static_assert(sizeof(T) <= kChunkHead - kCountAt && alignof(T) <= 16);
    return reinterpret_cast<T*>(chunk + kCountAt);
  }
  // The count's memory is the chunk's own, so giving it back frees the whole chunk with the
  // operator delete that matches NextChunk's operator new.
  void deallocate(T*, std::size_t) noexcept { ::operator delete(static_cast<void*>(chunk)); }
  template <class U>
  bool operator==(const InChunk<U>& o) const noexcept {
    return chunk == o.chunk;
  }
};
}  // namespace

void RecordBlocks::NextChunk(std::size_t bytes) {
  Retire();
  // With want_ = 4, bytes = 200 and both caps larger, per is 4 and size is 96 + 800 = 896; a block
  // larger than kMaxChunkBytes still gets a chunk of one.
  const std::size_t per = std::max<std::size_t>(1, std::min({want_, kMaxPerChunk, kMaxChunkBytes / bytes}));
  const std::size_t size = kChunkHead + per * bytes;
  char* p = static_cast<char*>(::operator new(size));
  auto* c = ::new (static_cast<void*>(p)) Chunk;
  c->first = c->end = p + kChunkHead;
  c->keep = keep_;
  liveChunks.fetch_add(1, std::memory_order_relaxed);
  owner_ = std::shared_ptr<Chunk>(c, FreeChunk{}, InChunk<Chunk>(p));  // cannot throw: no allocation
  chunk_ = c;
  next_ = p + kChunkHead;
  end_ = p + size;
  // For example, want_ = 4 makes the next chunk ask for 8 blocks, and so on up to kMaxPerChunk.
  want_ = std::min(want_ * 2, kMaxPerChunk);  // a long run of rows gets larger chunks
}

void RecordBlocks::MarkOwns(Chunk* chunk) noexcept { chunk->owns.store(true, std::memory_order_relaxed); }

std::size_t RecordBlocks::LiveChunks() noexcept { return liveChunks.load(std::memory_order_relaxed); }

// Does nothing when no chunk is open, so it may be called again. Afterwards the chunk lives only
// as long as other holders of its count.
void RecordBlocks::Retire() noexcept {
  if (chunk_ == nullptr) return;
  chunk_->end = next_;  // read by whoever frees the chunk, after the count's release
  chunk_ = nullptr;
  owner_.reset();
  next_ = end_ = nullptr;
}

namespace {
// Allocates a record's block from the engine's per-thread cache of blocks (a query's records are
// made and freed by the thousand): its shared count and the record, then room for `count`
// values, and tells where those go through `at`.
template <class T>
struct WithValues {
  using value_type = T;
  // allocate_shared rebinds this allocator to its control-block type. The converting constructor
  // carries count and at over, so the rebound allocator still sizes the values and reports where
  // they go.
  std::size_t count = 0;
  graphql::Value** at = nullptr;

  WithValues(std::size_t n, graphql::Value** where) : count(n), at(where) {}
  template <class U>
  WithValues(const WithValues<U>& o) : count(o.count), at(o.at) {}

  // Rounds the control block's size up to Value's alignment: a control block of 60 bytes with an
  // 8-aligned Value puts the values at byte 64.
  static std::size_t Head(std::size_t n) {
    constexpr std::size_t a = alignof(graphql::Value);
    return (n * sizeof(T) + a - 1) / a * a;
  }
  T* allocate(std::size_t n) {
    char* p = static_cast<char*>(graphql::detail::AllocateStorage(Bytes(n)));
    *at = reinterpret_cast<graphql::Value*>(p + Head(n));
    return reinterpret_cast<T*>(p);
  }
  // Bytes serves both allocate and deallocate, so the size given back equals the size taken.
  void deallocate(T* q, std::size_t n) noexcept { graphql::detail::FreeStorage(q, Bytes(n)); }
  std::size_t Bytes(std::size_t n) const { return Head(n) + count * sizeof(graphql::Value); }
  template <class U>
  bool operator==(const WithValues<U>& o) const {
    return count == o.count && at == o.at;
  }
};
}  // namespace

// Walks records laid end to end in [from, to), reading each block's size before the destructor
// runs, since the record cannot be read after it.
void Record::DestroyBlocks(char* from, const char* to) noexcept {
  while (from < to) {
    auto* r = reinterpret_cast<Record*>(from);
    from += BlockBytes(r->count_);
    r->~Record();
  }
}

// from must hold NumField values, such as a type's zero values or another record's values.
std::shared_ptr<Record> Record::Make(const RecordType* type, const graphql::Value* from) {
  graphql::Value* at = nullptr;  // set by the allocation, read by the record's constructor
  return std::allocate_shared<Record>(WithValues<Record>(type->NumField(), &at), Made(), type, &at, from);
}

Record::Record(Made, const RecordType* type, graphql::Value* const* values, const graphql::Value* from)
    : type_(type), values_(*values), count_(static_cast<std::uint32_t>(type->NumField())) {
  std::uninitialized_copy_n(from, count_, values_);
  owns_ = AnyOwns();
}

bool Record::AnyOwns() const noexcept {
  for (std::size_t i = 0; i < count_; ++i)
    if (values_[i].OwnsStorage()) return true;
  return false;
}

// Values that own nothing need no destructor call: a record of numbers and short texts is freed
// without reading its values again.
Record::~Record() {
  if (!owns_) return;
  if (!wide_) {
    std::destroy_n(values_, count_);
    return;
  }
  // A widened record holds two sets of values: the heap array from Widen, freed here, and the
  // originals still in its block.
  delete[] values_;
  std::destroy_n(BlockValues(), count_);
}

// Copies every field through Get into a heap array of NumField values; from then on, values_ is
// indexed by field directly.
graphql::Value* Record::Widen() {
  // Only a record made in a chunk keeps some fields (its values in its block).
  const std::size_t n = type_->NumField();
  std::unique_ptr<graphql::Value[]> all(new graphql::Value[n]);
  for (std::size_t i = 0; i < n; ++i) all[i] = Get(i);
  MarkOwns();  // the array is freed with the record
  values_ = all.release();
  slots_ = nullptr;
  wide_ = true;
  return values_;
}

// A record without slots_ has all its values in field order and is copied in one step. Otherwise
// each field that has a slot is copied, and the rest keep their zero value.
std::shared_ptr<Record> Record::Clone() const {
  std::shared_ptr<Record> copy;
  if (slots_ == nullptr) {
    copy = Make(type_, values_);
  } else {
    copy = Make(type_, type_->ZeroValues().data());
    for (std::size_t i = 0; i < copy->count_; ++i)
      if (slots_[i] != FieldSlots::kAbsent) copy->values_[i] = values_[slots_[i]];
    // Make judged ownership from the zero values, so it is computed again after the copies.
    copy->owns_ = copy->AnyOwns();
  }
  copy->unread_ = unread_;
  return copy;
}

// A Record field that names its type also refuses a record of another type. An int stored in a
// float field becomes a double, so 3 is kept as 3.0.
ormel::Status Record::Set(std::size_t i, graphql::Value v) {
  // A plug-in's record type may have fewer fields than a caller expects (page or aggregate info).
  if (i >= type_->NumField()) return ormel::Fail(type_->Name() + ": no field " + std::to_string(i));
  const auto& f = type_->Field(i);
  if (auto ok = CheckKind(f.type.kind, v); !ok) return ormel::Fail(ok.error().Wrap(f.name));
  if (f.type.kind == Kind::Record && !v.IsNull() && f.type.record != nullptr &&
      &v.HostAs<Record>()->Type() != f.type.record)
    return ormel::Fail(f.name + ": record of another type");
  if (IsFloatKind(f.type.kind) && v.IsInt()) v = graphql::Value(static_cast<double>(v.AsInt()));
  if (chunk_ != nullptr) v = Detached(std::move(v));
  if (v.OwnsStorage()) MarkOwns();
  Slot(i) = std::move(v);
  return ormel::Ok();
}

// Looks only at the value itself or at the items of a list value, not deeper; a list is rewritten
// only when one of its items belongs to this record's chunk.
graphql::Value Record::Detached(graphql::Value v) const {
  const auto ours = [this](const graphql::Value& x) {
    const Record* r = AsRecord(x);
    return r != nullptr && r->chunk_ == chunk_;
  };
  if (chunk_ == nullptr) return v;
  if (ours(v)) return RecordValue(AsRecord(v)->Clone());
  if (v.IsList() && std::any_of(v.AsList().begin(), v.AsList().end(), ours))
    for (graphql::Value& x : v.MutableList())
      if (ours(x)) x = RecordValue(AsRecord(x)->Clone());
  return v;
}

ormel::Status Record::Append(std::size_t i, graphql::Value v) {
  if (i >= type_->NumField()) return ormel::Fail(type_->Name() + ": no field " + std::to_string(i));
  const auto& f = type_->Field(i);
  if (f.type.kind != Kind::List) return ormel::Fail(f.name + ": not a list");
  // A null item in a list of records skips the kind check.
  if (f.type.elemKind != Kind::Record || !v.IsNull())
    if (auto ok = CheckKind(f.type.elemKind, v); !ok) return ormel::Fail(ok.error().Wrap(f.name));
  MarkOwns();  // a list holds its items in storage of its own
  graphql::Value item = Detached(std::move(v));
  Slot(i).Push(std::move(item));
  return ormel::Ok();
}

std::optional<graphql::Value> Record::GetField(std::string_view json) const {
  const int i = type_->IndexByJson(json);
  if (i < 0) return std::nullopt;
  return Get(static_cast<std::size_t>(i));
}

const graphql::Value* Record::FindField(std::string_view json, graphql::Value&) const {
  const int i = type_->IndexByJson(json);
  return i < 0 ? nullptr : &Get(static_cast<std::size_t>(i));
}

// Tries the index remembered in hint first. On a miss it scans and stores the found index, so
// later records of the same type find that field at once.
const graphql::Value* Record::FindAndHint(std::string_view json, const graphql::FieldHint& hint) const {
  if (const std::uint32_t h = hint.Get(); type_->IsIndexByJson(h, json)) return &Get(h);  // a longer name
  const int i = type_->IndexByJson(json);
  if (i < 0) return nullptr;
  hint.Set(static_cast<std::uint32_t>(i));
  return &Get(static_cast<std::size_t>(i));
}

const RecordType& PageInfoType() {
  static const RecordType t("Pageinfo",
                            {FieldDesc("HasNextPage", "json:\"hasNextPage\"", {Kind::Bool}),
                             FieldDesc("HasPreviousPage", "json:\"hasPreviousPage\"", {Kind::Bool}),
                             FieldDesc("TotalPageCount", "json:\"totalPageCount\"", {Kind::Int64}),
                             FieldDesc("TotalCount", "json:\"totalCount\"", {Kind::Int64})});
  return t;
}

const RecordType& AggrValueType() {
  static const RecordType t("AggrValue", {FieldDesc("Field", "json:\"field\"", {Kind::String}),
                                          FieldDesc("Val", "json:\"val\"", {Kind::String})});
  return t;
}

const RecordType& AggrInfoType() {
  static const RecordType t("Aggrinfo", [] {
    std::vector<FieldDesc> f;
    for (const char* n : {"Maxval", "Minval", "Sumval", "Countval"}) {
      std::string json = n;
      // Lowers the first letter, so "Maxval" gets the json name "maxval".
      json[0] = static_cast<char>(json[0] - 'A' + 'a');
      f.emplace_back(n, "json:\"" + json + "\"", TypeDesc{Kind::List, Kind::Record, &AggrValueType()});
    }
    return f;
  }());
  return t;
}

// elem is kept as a pointer in the data field, so it must outlive the returned type.
std::unique_ptr<RecordType> MakePagedType(std::string name, const RecordType* elem) {
  return std::make_unique<RecordType>(
      std::move(name),
      std::vector<FieldDesc>{
          FieldDesc("Data", "json:\"data\"", {Kind::List, Kind::Record, elem}),
          FieldDesc("Pageinfo", "json:\"pageinfo\"", {Kind::Record, Kind::Other, &PageInfoType()}),
          FieldDesc("Aggrinfo", "json:\"aggrinfo\"", {Kind::Record, Kind::Other, &AggrInfoType()})});
}

}  // namespace graphqlresolve
