// The record model of the data service: record types with tagged, typed fields, and record
// values that the GraphQL engine reads as host objects. An application's schema plug-in
// describes its records with these types; the resolvers read and fill them.
//
//   RecordType dept("GDept", {{"Id", `json:"id"`, {Kind::Int64}}, {"Name", `json:"name"`, {Kind::String}}});
//   auto r = dept.New();
//   r->Set(1, graphql::Value("sales"));
//   graphql::Value v(std::shared_ptr<const Record>(r));   // the engine reads r->GetField("name")
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/Value.h"
#include "ormel/result/Result.h"

namespace graphqlresolve {

// Kinds of record fields. Integers and unsigned integers are held as 64-bit integers and
// checked against their width when set; DateTime and Bytes are held as text; Other (a kind the
// resolvers do not convert) is held as null.
enum class Kind : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uint,
  Float32,
  Float64,
  String,
  DateTime,
  Bytes,
  List,
  Record,
  Other
};
const char* KindName(Kind k);
bool IsIntegerKind(Kind k);
bool IsUnsignedKind(Kind k);
bool IsFloatKind(Kind k);

class RecordType;
class Record;

// Which fields a record made from rows holds: `slots[i]` is field i's place among the `held`
// values the record keeps, or kAbsent for a field it does not keep (that field reads as its zero
// value until it is set). One table serves every record of a statement's rows; it must live as
// long as those records (the producer's chunks keep it: RecordBlocks::Keep).
struct FieldSlots {
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  const std::uint32_t* slots = nullptr;
  std::uint32_t held = 0;
};

// The type of a field: a kind; for a record its record type; for a list the element kind and,
// for a list of records, the element record type.
struct TypeDesc {
  Kind kind = Kind::Other;
  Kind elemKind = Kind::Other;
  const RecordType* record = nullptr;
};

struct FieldDesc {
  FieldDesc(std::string n, std::string t, TypeDesc ty) : name(std::move(n)), tag(std::move(t)), type(ty) {}
  std::string name;  // the record's field name: the json name with its first letter in upper case
  std::string tag;   // items `key:"value"` separated by blanks
  TypeDesc type;
  // The value of the tag item `key`, or nothing.
  std::optional<std::string> Tag(std::string_view key) const;
  // The json name (the tag's "json" value, or empty).
  const std::string& Json() const { return json_; }

 private:
  friend class RecordType;
  std::string json_;
};

// The value of a tag text's item `key`, or nothing.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key);

// Storage for the records one producer makes one after the other (the records of one statement's
// rows): their blocks are cut in order from larger chunks, so that making them is a bump of a
// pointer and the records of a page lie side by side. The records of a chunk share one count:
// a record made here is held through the chunk's shared count (an aliasing shared pointer), so
// that letting a record go changes a count the page's other records share instead of one in the
// record's own block, and a chunk whose records own nothing is freed without visiting them. A
// chunk, with its records' values, goes when the producer has moved on from it and the last of
// its records is let go, on whatever thread that happens; records outlive their producer. A
// producer is used by one thread at a time.
class RecordBlocks {
 public:
  struct Chunk;
  RecordBlocks() noexcept = default;
  RecordBlocks(RecordBlocks&& o) noexcept { Swap(o); }
  RecordBlocks& operator=(RecordBlocks&& o) noexcept {
    RecordBlocks(std::move(o)).Swap(*this);
    return *this;
  }
  ~RecordBlocks() { Retire(); }
  // Sizes the next chunk for about `records` more records (a page's size; up to kMaxPerChunk).
  void Expect(std::size_t records) noexcept { want_ = records == 0 ? 1 : records; }
  // Keeps `what` (e.g. the field slots its records read, see FieldSlots) as long as any chunk cut
  // from here from now on: each new chunk holds it until the chunk goes.
  void Keep(std::shared_ptr<const void> what) noexcept { keep_ = std::move(what); }

  // A block of `bytes` (a multiple of 8) in the current chunk, which `chunk` is set to.
  void* Allocate(std::size_t bytes, Chunk*& chunk) {
    if (static_cast<std::size_t>(end_ - next_) < bytes) [[unlikely]]
      NextChunk(bytes);
    void* block = next_;
    next_ += bytes;
    chunk = chunk_;
    return block;
  }
  // Takes back the block Allocate gave last (no record was made in it).
  void Unallocate(std::size_t bytes) noexcept { next_ -= bytes; }
  // The shared count of the current chunk (the one Allocate cut the last block from).
  const std::shared_ptr<Chunk>& Owner() const noexcept { return owner_; }
  // Notes that a record of the chunk owns storage: its records are destroyed when it goes.
  static void MarkOwns(Chunk* chunk) noexcept;
  // Chunks of all producers not yet given back (for tests and diagnostics).
  static std::size_t LiveChunks() noexcept;

  static constexpr std::size_t kMaxPerChunk = 64;
  static constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 10;

 private:
  void Swap(RecordBlocks& o) noexcept {
    owner_.swap(o.owner_);
    keep_.swap(o.keep_);
    std::swap(chunk_, o.chunk_);
    std::swap(next_, o.next_);
    std::swap(end_, o.end_);
    std::swap(want_, o.want_);
  }
  // Lets the current chunk go (it is freed once its records are).
  void Retire() noexcept;
  // Retires the current chunk and starts one with room for a block of `bytes` at least.
  void NextChunk(std::size_t bytes);

  std::shared_ptr<Chunk> owner_;
  std::shared_ptr<const void> keep_;  // held by each new chunk (see Keep)
  Chunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t want_ = 4;  // records the next chunk is sized for
};

class RecordType {
 public:
  RecordType(std::string name, std::vector<FieldDesc> fields);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& Name() const { return name_; }
  // A number no other record type of the process has had (one made where another was freed
  // gets a new one): for what is worked out once per type and kept.
  std::uint64_t Serial() const { return serial_; }
  std::size_t NumField() const { return fields_.size(); }
  const FieldDesc& Field(std::size_t i) const { return fields_[i]; }
  const std::vector<FieldDesc>& Fields() const { return fields_; }
  // The index of the field of that record name / json name, or -1.
  int IndexByName(std::string_view name) const;
  int IndexByJson(std::string_view json) const;
  // Whether IndexByJson(json) is i, told without a search (i may be any number).
  bool IsIndexByJson(std::uint32_t i, std::string_view json) const {
    if (i >= firstJsons_.size()) return false;
    const FirstJson& f = firstJsons_[i];
    return f.size == json.size() && graphql::detail::SameBytes(f.data, json.data(), json.size());
  }
  // The same for a json name of up to 16 bytes, compared without a call; false for a longer one
  // (which IsIndexByJson or a search tells).
  bool IsShortIndexByJson(std::uint32_t i, std::string_view json) const {
    return json.size() <= 16 && IsIndexByJson(i, json);
  }
  // A new record of this type with every field at its zero value.
  std::shared_ptr<Record> New() const;
  // A new record whose values `fill` constructs in place, its block from `blocks`: for a caller
  // that would otherwise overwrite the zero values just copied in. `fill(rec, values, made)`
  // constructs values[0, n) in order, counting in `made` the values it has constructed (those are
  // destroyed if it throws), and says whether any of them owns storage
  // (graphql::Value::OwnsStorage); it may set a field through `rec` once that field is made. With
  // `held`, the record keeps only the fields it names (n = held->held, in slot order; the others
  // read as their zero value); without, every field (n = NumField()). The record says `unread`
  // (Record::Unread).
  template <class Fill>
  std::shared_ptr<Record> NewFilled(Fill&& fill, RecordBlocks& blocks, const FieldSlots* held = nullptr,
                                    std::uint64_t unread = 0) const;

  // Record fields can refer to types defined later: fill them in before use.
  void SetFieldRecord(std::size_t i, const RecordType* t) { fields_[i].type.record = t; }
  // The zero value of every field, in field order (what a new record starts from; a list is
  // shared until a record changes it).
  const std::vector<graphql::Value>& ZeroValues() const { return zeros_; }

 private:
  std::string name_;
  std::uint64_t serial_;
  std::vector<FieldDesc> fields_;
  std::vector<graphql::Value> zeros_;
  std::vector<std::string_view> jsons_;  // the fields' json names side by side, for IndexByJson
  // The json name of each field that no field before has (IndexByJson finds it), else a size no
  // name has.
  struct FirstJson {
    const char* data;
    std::size_t size;
  };
  std::vector<FirstJson> firstJsons_;
};

// The zero value of a field type: false, 0, 0.0, "", an empty list; null for a record, a
// date-time and other kinds.
graphql::Value ZeroValue(const TypeDesc& t);
bool IsZeroValue(const graphql::Value& v, const TypeDesc& t);

class Record final : public graphql::HostObject {
 public:
  // Records are made by RecordType::New and Clone only (Made is their key): one allocation
  // holds the record, its shared count and its values (a record made in a producer's chunk: the
  // record and its values, the count being the chunk's), which `values` points to once the
  // allocation is made; they start as copies of `from`, or as `build` makes them. A record made
  // in a chunk may keep only some fields (`held`): the others read as their zero value, and the
  // first of them set gives the record every field, in an array of its own.
  class Made {
    friend class RecordType;
    friend class Record;
    Made() = default;
  };
  Record(Made, const RecordType* type, graphql::Value* const* values, const graphql::Value* from);
  // A record in a chunk's block, its `count` values (at `values`, behind it) not yet made.
  Record(Made, const RecordType* type, graphql::Value* values, const std::uint32_t* slots,
         std::uint32_t count, RecordBlocks::Chunk* chunk, std::uint64_t unread) noexcept
      : type_(type), values_(values), slots_(slots), chunk_(chunk), unread_(unread), count_(count) {}
  ~Record() override;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const RecordType& Type() const { return *type_; }
  const graphql::Value& Get(std::size_t i) const {
    if (slots_ == nullptr) return values_[i];
    const std::uint32_t s = slots_[i];
    return s != FieldSlots::kAbsent ? values_[s] : type_->ZeroValues()[i];
  }
  // Whether the record keeps field i itself (else it reads as its zero value, see FieldSlots).
  bool Holds(std::size_t i) const noexcept { return slots_ == nullptr || slots_[i] != FieldSlots::kAbsent; }
  // Sets field i; the value must fit the field's kind (an integer within its width, a text for
  // texts, a list for lists, a record of the field's type or null for records).
  ormel::Status Set(std::size_t i, graphql::Value v);
  // Sets field i to a value the caller has checked against the field's kind (a float field
  // takes a double): for values converted for that kind, without checking again.
  void SetChecked(std::size_t i, graphql::Value v) {
    if (v.OwnsStorage()) MarkOwns();
    Slot(i) = std::move(v);
  }
  // Appends to a list field.
  ormel::Status Append(std::size_t i, graphql::Value v);
  // The field of that json name, as the GraphQL engine's default resolver reads it.
  std::optional<graphql::Value> GetField(std::string_view json) const override;
  // The same without a copy: the field where the record keeps it.
  const graphql::Value* FindField(std::string_view json, graphql::Value& scratch) const override;
  // The same, looking first at the field the hint names (and noting there the one found).
  const graphql::Value* FindFieldHinted(std::string_view json, graphql::Value& /*scratch*/,
                                        const graphql::FieldHint& hint) const override {
    // The common case without a call (so without saving registers): a short name at the hinted
    // index. Anything else, a longer name too, is looked for.
    const std::uint32_t h = hint.Get();
    if (type_->IsShortIndexByJson(h, json)) [[likely]]
      return &Get(h);
    return FindAndHint(json, hint);
  }
  std::shared_ptr<Record> Clone() const;
  // The fields (by index, below 64) a row had a column for but that were not read from it: they
  // hold their zero value, not the row's. A record read for a narrower selection says so, so that
  // a reader needing one of them reads the row again (see RowFill).
  std::uint64_t Unread() const noexcept { return unread_; }
  void MarkUnread(std::uint64_t fields) noexcept { unread_ = fields; }
  // Destroys the records made one after the other in [from, to) (a chunk's blocks, when the
  // chunk goes).
  static void DestroyBlocks(char* from, const char* to) noexcept;

 private:
  friend class RecordType;
  static std::shared_ptr<Record> Make(const RecordType* type, const graphql::Value* from);
  template <class Fill>
  static std::shared_ptr<Record> MakeIn(const RecordType* type, Fill& fill, RecordBlocks& blocks,
                                        const FieldSlots* held, std::uint64_t unread);
  // Field i where the record keeps it, for a change: a field the record does not keep gives the
  // record every field first (Widen).
  graphql::Value& Slot(std::size_t i) {
    if (slots_ == nullptr) return values_[i];
    const std::uint32_t s = slots_[i];
    return s != FieldSlots::kAbsent ? values_[s] : Widen()[i];
  }
  // Gives a record that keeps only some fields all of them, in an array of its own (the values it
  // kept copied, the others their zero values); gives the array.
  graphql::Value* Widen();
  // The values in the record's block (a record made in a chunk).
  graphql::Value* BlockValues() noexcept {
    return reinterpret_cast<graphql::Value*>(reinterpret_cast<char*>(this) + BlockBytes(0));
  }
  // FindField that looks first at the index `hint` names and notes there the index it finds.
  const graphql::Value* FindAndHint(std::string_view json, const graphql::FieldHint& hint) const;
  // Whether any value owns storage (see graphql::Value::OwnsStorage).
  bool AnyOwns() const noexcept;
  // `v` as this record may hold it: a record of this record's chunk (or one in a list) becomes a
  // copy counted on its own, so that no record of a chunk holds the chunk.
  graphql::Value Detached(graphql::Value v) const;
  // Notes that a value owns storage (the record's and its chunk's).
  void MarkOwns() noexcept {
    if (owns_) return;
    owns_ = true;
    if (chunk_) RecordBlocks::MarkOwns(chunk_);
  }

  const RecordType* type_;
  // The values: count_ values behind the record in its allocation (every field, or with slots_
  // the fields kept), or, once widened, an array of every field of its own.
  graphql::Value* values_;
  // Where each field is among the values kept (see FieldSlots), or null when values_ holds every
  // field in field order.
  const std::uint32_t* slots_ = nullptr;
  // The chunk the record was made in (its values are let go with the chunk), or null for a
  // record counted on its own.
  RecordBlocks::Chunk* chunk_ = nullptr;
  std::uint64_t unread_ = 0;  // see Unread
  std::uint32_t count_;       // kept here: a record may outlive its type (a cached result at exit)
  // False while no value owns storage: then freeing the record does not visit its values.
  bool owns_ = false;
  bool wide_ = false;  // values_ is an array of its own (new[]), the block's values left as they were

 public:
  // A record's block in a chunk: the record, then its values.
  static constexpr std::size_t BlockBytes(std::size_t values) noexcept {
    constexpr std::size_t a = alignof(graphql::Value);
    return (sizeof(Record) + a - 1) / a * a + values * sizeof(graphql::Value);
  }
};

template <class Fill>
std::shared_ptr<Record> RecordType::NewFilled(Fill&& fill, RecordBlocks& blocks, const FieldSlots* held,
                                              std::uint64_t unread) const {
  return Record::MakeIn(this, fill, blocks, held, unread);
}

template <class Fill>
std::shared_ptr<Record> Record::MakeIn(const RecordType* type, Fill& fill, RecordBlocks& blocks,
                                       const FieldSlots* held, std::uint64_t unread) {
  const std::uint32_t count = held != nullptr ? held->held : static_cast<std::uint32_t>(type->NumField());
  const std::size_t bytes = BlockBytes(count);
  RecordBlocks::Chunk* chunk;
  char* const p = static_cast<char*>(blocks.Allocate(bytes, chunk));
  auto* const values = reinterpret_cast<graphql::Value*>(p + BlockBytes(0));
  Record* const rec = ::new (static_cast<void*>(p))
      Record(Made(), type, values, held != nullptr ? held->slots : nullptr, count, chunk, unread);
  std::size_t made = 0;
  try {
    if (fill(*rec, values, made)) rec->MarkOwns();
  } catch (...) {
    // The record was never handed out: its values made so far go, its block is taken back.
    std::destroy_n(values, made);
    blocks.Unallocate(bytes);
    throw;
  }
  // Held through the chunk's count: the record goes with its chunk.
  return std::shared_ptr<Record>(blocks.Owner(), rec);
}

// A record as an engine value, and back.
inline graphql::Value RecordValue(std::shared_ptr<const Record> r) {
  return graphql::Value(std::shared_ptr<const graphql::HostObject>(std::move(r)));
}
inline const Record* AsRecord(const graphql::Value& v) { return v.HostAs<Record>(); }

// The record types every paged result shares: page information {HasNextPage, HasPreviousPage,
// TotalPageCount, TotalCount}, an aggregate {Field, Val}, and the aggregates by operation
// {Maxval, Minval, Sumval, Countval}.
const RecordType& PageInfoType();
const RecordType& AggrValueType();
const RecordType& AggrInfoType();
// A paged record type over an element type: {Data: list of elem, Pageinfo, Aggrinfo} with the
// json names "data", "pageinfo" and "aggrinfo".
std::unique_ptr<RecordType> MakePagedType(std::string name, const RecordType* elem);

// Whether v holds a value of kind k (integers in range of k's width).
ormel::Status CheckKind(Kind k, const graphql::Value& v);

}  // namespace graphqlresolve
