#include "fenn/kavrindriver/Rows.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/kavrindriver/SafeCopy.h"
#include "fenn/sqldb/DB.h"

namespace kavrindriver {
namespace {

using sqldb::ScanKind;

constexpr std::uint16_t kNull = 0xFFFF;
constexpr std::uint32_t kLobPiece = 8192;

bool IsTextType(std::uint16_t type) {
  return type == KVX_TYPE_CHAR || type == KVX_TYPE_VARCHAR || type == KVX_TYPE_VARCHAR2;
}

// What a column's described size comes to in bytes, plus one, computed wide and held to what the
// client's 16-bit buffer size can carry: six bytes per character for a size described in
// characters, bytes for the others.
std::uint16_t DescribedSize(const kavrinColumn& c) {
  std::uint32_t n = static_cast<std::uint32_t>(c.maxSize) * (c.isCharacter ? 6u : 1u) + 1u;
  return static_cast<std::uint16_t>(n > 0xFFFFu ? 0xFFFFu : n);
}

// A column buffer: the described size as above, except that a text column (CHAR, VARCHAR) whose
// size is described in bytes gets four bytes per unit: a sized text column counts characters
// (a VarChar(64) holds 64 characters of UTF-8, up to 256 bytes), whatever unit the client names.
std::uint16_t BufferSize(const kavrinColumn& c) {
  if (c.isCharacter || !IsTextType(c.cdataType)) return DescribedSize(c);
  const std::uint32_t n = static_cast<std::uint32_t>(c.maxSize) * 4u + 1u;
  return static_cast<std::uint16_t>(n > 0xFFFFu ? 0xFFFFu : n);
}

// The fixed-width value of a column's buffer (its first `length` bytes, at most sizeof(T)):
// 0, or the copy's error number.
template <class T>
int ReadFixed(const kavrinColumn& c, T* v) {
  *v = T{};
  std::size_t n = c.length < sizeof(T) ? c.length : sizeof(T);
  if (c.pbuf != nullptr) {  // the bounded copy's accepted case: n fits, the buffers are apart
    std::memcpy(v, c.pbuf, n);
    return 0;
  }
  return BoundedCopy(v, sizeof(T), c.pbuf, n);
}

ormel::Error CopyError(int rc) { return ormel::Error("memcpy failed, errno is" + std::to_string(rc)); }

// A fixed-width value at the start of a column buffer.
template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sets a row slot to a value, in place when it holds that kind already.
template <class T>
void Store(sqldb::Value& slot, T v) {
  if (auto* held = std::get_if<T>(&slot)) {
    *held = std::move(v);
  } else {
    slot.template emplace<T>(std::move(v));
  }
}

// Reads a fixed-width column into a row slot as T, and notes the kind delivered.
template <class T>
ormel::Status PutFixed(kavrinColumn& c, sqldb::Value& slot, std::uint16_t kind) {
  T v;
  if (int rc = ReadFixed(c, &v); rc != 0) return tl::unexpected(CopyError(rc));
  Store(slot, v);
  c.gdataType = kind;
  return ormel::Ok();
}

constexpr std::int64_t kBaseUnixMicros = 946684800LL * 1000000LL;  // 2000-01-01 00:00:00 UTC

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The instant of a local wall-clock time, with the zone's offset at that date (so a value
// from the other side of a daylight-saving change gets its own offset).
sqldb::Timestamp FromLocalWallClock(std::int64_t wallMicros) {
  std::int64_t secs = FloorDiv(wallMicros, 1000000);
  std::int64_t frac = wallMicros - secs * 1000000;
  time_t wall = static_cast<time_t>(secs) + 946684800;
  struct tm tmv {};
  gmtime_r(&wall, &tmv);
  tmv.tm_isdst = -1;
  tzset();
  time_t instant = mktime(&tmv);  // normalises tmv to the local time of the instant
  sqldb::Timestamp t;
  t.unixMicros = static_cast<std::int64_t>(instant) * 1000000 + frac;
  t.offsetSeconds = static_cast<std::int32_t>(tmv.tm_gmtoff);
  t.zone = "Local";
  return t;
}

}  // namespace

const std::map<std::uint16_t, kavrinTypeInfo>& dbTypesInfoMap() {
  static const std::map<std::uint16_t, kavrinTypeInfo> m = {
      {1, {"INTEGER", ScanKind::Int32, false, false}},
      {2, {"BIGINT", ScanKind::Int64, false, false}},
      {3, {"REAL", ScanKind::Float64, false, false}},
      {4, {"NUMBER", ScanKind::Float64, true, false}},
      {5, {"DECIMAL", ScanKind::Float64, true, false}},
      {6, {"DATE", ScanKind::Timestamp, false, false}},
      {7, {"TIMESTAMP", ScanKind::Timestamp, false, false}},
      {8, {"CHAR", ScanKind::Text, false, true}},
      {9, {"VARCHAR", ScanKind::Text, false, true}},
      {10, {"VARCHAR", ScanKind::Text, false, true}},
      {11, {"BINARY", ScanKind::Bytes, false, true}},
      {12, {"VARBINARY", ScanKind::Bytes, false, true}},
      {13, {"CLOB", ScanKind::Text, false, false}},
      {14, {"BLOB", ScanKind::BytesRef, false, false}},
      {17, {"BOOLEAN", ScanKind::Bool, false, false}},
      {19, {"TIMESTAMP WITH LOCAL TIMEZONE", ScanKind::Timestamp, false, false}},
      {23, {"RAW", ScanKind::Bytes, false, true}},
      {25, {"UINT32", ScanKind::Uint32, false, false}},
      {26, {"UINT64", ScanKind::Uint64, false, false}},
      {27, {"SMALLINT", ScanKind::Int16, false, false}},
      {28, {"USMALLINT", ScanKind::Uint16, false, false}},
      {29, {"TINYINT", ScanKind::Int8, false, false}},
      {30, {"UTINYINT", ScanKind::Uint8, false, false}},
      {31, {"FLOAT", ScanKind::Float32, false, false}},
      {32, {"TIMESTAMP WITH TIMEZONE", ScanKind::Timestamp, false, false}},
  };
  return m;
}

ormel::Status kavrinConnection::describeColumns(kvx_stmt_t stmt, std::vector<kavrinColumn>& columns) {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    kavrinColumn& c = columns[k];
    st_kvx_column_desc d{};
    if (kvx_desc_column_by_id(stmt, static_cast<std::uint32_t>(k), &d) != 0) {
      return tl::unexpected(getKvxErrror("kvx_desc_column_by_id"));
    }
    // cParseColumn
    c.name = d.name ? d.name : "";
    c.maxSize = d.size;
    c.precision = d.precision;
    c.scale = d.scale;
    c.cdataType = d.type;
    c.nullable = d.nullable;
    c.isCharacter = d.is_character;
    if (c.cdataType == KVX_TYPE_CLOB || c.cdataType == KVX_TYPE_BLOB) {
      c.maxSize = kLobPiece;
      c.typeLength = kLobPiece - 1;
      c.length = 44;
      continue;  // read piece by piece, never bound
    }
    if (c.cdataType == KVX_TYPE_NUMBER || c.cdataType == KVX_TYPE_DECIMAL) {
      c.maxSize = 8;
      c.typeLength = 7;
      continue;
    }
    c.typeLength = static_cast<std::uint16_t>(DescribedSize(c) - 1u);
    c.maxSize = BufferSize(c);
  }
  return ormel::Ok();
}

namespace {
// The client type a column is fetched as.
std::uint16_t BindType(const kavrinColumn& c) {
  if (c.cdataType == KVX_TYPE_NUMBER || c.cdataType == KVX_TYPE_DECIMAL)
    return (c.precision == 0 || c.scale != 0) ? KVX_TYPE_REAL : KVX_TYPE_BIGINT;
  if (c.cdataType == KVX_TYPE_DATE) return KVX_TYPE_TIMESTAMP;
  return c.cdataType;
}

bool Bound(const kavrinColumn& c) {
  return c.wanted && c.cdataType != KVX_TYPE_CLOB && c.cdataType != KVX_TYPE_BLOB;
}
// Each column's buffer starts at a multiple of this within the rows' one block.
constexpr std::size_t kBufferAlign = alignof(std::max_align_t);
std::size_t Aligned(std::size_t n) { return (n + kBufferAlign - 1) / kBufferAlign * kBufferAlign; }
}  // namespace

ormel::Status kavrinRows::bindWanted() {
  bound = true;
  // One block holds the buffers of every bound column.
  std::size_t total = 0;
  for (const kavrinColumn& c : columns)
    if (Bound(c)) total += Aligned(c.maxSize);
  if (total > 0) {
    buffers = static_cast<unsigned char*>(std::malloc(total));
    if (!buffers) return ormel::Fail("malloc failed");
  }
  std::size_t at = 0;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    kavrinColumn& c = columns[k];
    if (!Bound(c)) continue;
    c.pbuf = buffers + at;
    at += Aligned(c.maxSize);
    if (kvx_bind_column(stmtHandler, static_cast<std::uint32_t>(k), BindType(c), c.maxSize, c.pbuf,
                        &c.length) != 0) {
      freeBuffers();
      return tl::unexpected(conn->getKvxErrror("kvx_execute"));
    }
  }
  return ormel::Ok();
}

void kavrinRows::freeBuffers() {
  for (kavrinColumn& c : columns) c.pbuf = nullptr;
  std::free(buffers);
  buffers = nullptr;
}

void kavrinRows::ReadOnly(const std::vector<bool>& wanted) {
  if (bound) return;  // rows were read already: every column stays as it was bound
  for (std::size_t k = 0; k < columns.size(); ++k) columns[k].wanted = k >= wanted.size() || wanted[k];
}

kavrinRows::kavrinRows(kavrinConnection* c, std::vector<kavrinColumn> cols, kvx_stmt_t stmt,
                       std::shared_ptr<const std::vector<std::string>> names)
    : conn(c), columns(std::move(cols)), stmtHandler(stmt), names_(std::move(names)) {}

kavrinRows::~kavrinRows() { Close(); }

std::vector<std::string> kavrinRows::Columns() const {
  if (names_) return *names_;
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

ormel::Status kavrinRows::Close() {
  if (closed) return ormel::Ok();
  closed = true;
  freeBuffers();
  return ormel::Ok();
}

inline ormel::Result<bool> kavrinRows::fetch() {
  if (closed) return false;
  if (!bound) {
    if (auto st = bindWanted(); !st) {
      closed = true;
      return tl::unexpected(st.error());
    }
  }
  retCode = kvx_fetch(stmtHandler, &rowCount);
  if (retCode != 0) return tl::unexpected(conn->getKvxErrror("kvx_fetch"));
  return rowCount != 0;
}

ormel::Result<bool> kavrinRows::Next(std::vector<sqldb::Value>& dest) {
  auto r = fetch();
  if (!r || !*r) return r;
  if (auto st = next(dest); !st) return tl::unexpected(st.error());
  return true;
}

namespace {
// Makes a row slot NULL; a slot that is NULL already is left as it is.
inline void PutNull(sqldb::Value& slot) {
  if (slot.index() != 0) slot.emplace<std::monostate>();
}

// Puts the value of a bound column into its row slot where that is direct: NULL, and the
// common types (whole numbers, doubles, texts); false for every other column, which nextValue
// converts.
inline bool PutDirect(kavrinColumn& c, sqldb::Value& slot) {
  if (c.pbuf == nullptr) return false;  // not bound: a large object, read piece by piece
  if (c.length == kNull) {
    PutNull(slot);
    return true;
  }
  switch (c.cdataType) {
    case KVX_TYPE_INTEGER:
      if (c.length < 4) return false;
      Store(slot, Load<std::int32_t>(c.pbuf));
      c.gdataType = kGoInt32;
      return true;
    case KVX_TYPE_BIGINT:
      if (c.length < 8) return false;
      Store(slot, Load<std::int64_t>(c.pbuf));
      c.gdataType = kGoInt64;
      return true;
    case KVX_TYPE_REAL:
      if (c.length < 8) return false;
      Store(slot, Load<double>(c.pbuf));
      c.gdataType = kGoFloat64;
      return true;
    case KVX_TYPE_CHAR:
    case KVX_TYPE_VARCHAR:
    case KVX_TYPE_VARCHAR2: {
      const char* text = reinterpret_cast<const char*>(c.pbuf);
      const std::size_t n = std::min<std::size_t>(c.length, c.maxSize);
      if (auto* held = std::get_if<std::string>(&slot)) {
        held->assign(text, n);
      } else {
        slot.emplace<std::string>(text, n);
      }
      c.gdataType = kGoText;
      return true;
    }
    default:
      return false;
  }
}
}  // namespace

ormel::Status kavrinRows::next(std::vector<sqldb::Value>& dest) {
  // Every slot is assigned below: a slot that held the same kind in the last row is
  // overwritten in place (a text keeps its storage). The columns and slots are held in locals,
  // so that the stores into the slots do not make the loop read the vectors' bounds again.
  const std::size_t n = columns.size();
  dest.resize(n);
  kavrinColumn* const cols = columns.data();
  sqldb::Value* const slots = dest.data();
  for (std::size_t k = 0; k < n; ++k) {
    kavrinColumn& c = cols[k];
    sqldb::Value& slot = slots[k];
    if (!c.wanted) {
      PutNull(slot);
      continue;
    }
    if (PutDirect(c, slot)) continue;
    if (auto st = nextValue(k, c, slot); !st) return st;
  }
  return ormel::Ok();
}

namespace {
// The cell of a bound column where PutDirect would put its value directly (the text viewed in
// the column's buffer); false for every other column.
inline bool CellDirect(kavrinColumn& c, sqldb::Cell& cell, std::size_t& bytes) {
  using Tag = sqldb::Cell::Tag;
  if (c.pbuf == nullptr) return false;
  if (c.length == kNull) {
    cell.tag = Tag::Null;
    return true;
  }
  switch (c.cdataType) {
    case KVX_TYPE_INTEGER:
      if (c.length < 4) return false;
      cell.tag = Tag::Int32;
      cell.i = Load<std::int32_t>(c.pbuf);
      c.gdataType = kGoInt32;
      return true;
    case KVX_TYPE_BIGINT:
      if (c.length < 8) return false;
      cell.tag = Tag::Int64;
      cell.i = Load<std::int64_t>(c.pbuf);
      c.gdataType = kGoInt64;
      return true;
    case KVX_TYPE_REAL:
      if (c.length < 8) return false;
      cell.tag = Tag::Double;
      cell.d = Load<double>(c.pbuf);
      c.gdataType = kGoFloat64;
      return true;
    case KVX_TYPE_CHAR:
    case KVX_TYPE_VARCHAR:
    case KVX_TYPE_VARCHAR2:
      cell.tag = Tag::Text;
      cell.chars = reinterpret_cast<const char*>(c.pbuf);
      cell.size = std::min<std::size_t>(c.length, c.maxSize);
      bytes += cell.size;
      c.gdataType = kGoText;
      return true;
    default:
      return false;
  }
}
}  // namespace

ormel::Status kavrinRows::nextCells(std::vector<sqldb::Value>& dest, std::vector<sqldb::Cell>& cells,
                                    std::size_t& bytes) {
  // The common cells are read from the buffers; any other value is converted into its slot of
  // `dest` as next does, and its cell refers to it.
  const std::size_t n = columns.size();
  dest.resize(n);
  cells.resize(n);
  kavrinColumn* const cols = columns.data();
  sqldb::Value* const slots = dest.data();
  sqldb::Cell* const out = cells.data();
  std::size_t sum = 0;  // counted in a local: the stores into the cells cannot change it
  for (std::size_t k = 0; k < n; ++k) {
    kavrinColumn& c = cols[k];
    sqldb::Cell& cell = out[k];
    if (!c.wanted) {
      cell.tag = sqldb::Cell::Tag::Null;
      continue;
    }
    if (CellDirect(c, cell, sum)) continue;
    if (auto st = nextValue(k, c, slots[k]); !st) return st;
    cell = sqldb::CellOf(slots[k]);
    sum += sqldb::DataBytes(cell);
  }
  bytes = sum;
  return ormel::Ok();
}

ormel::Result<bool> kavrinRows::NextCells(std::vector<sqldb::Value>& dest, std::vector<sqldb::Cell>& cells,
                                          std::size_t& bytes) {
  // Once the columns are bound, the fetch is called here directly (no result of its own per row).
  if (closed || !bound) [[unlikely]] {
    auto r = fetch();
    if (!r || !*r) return r;
  } else {
    retCode = kvx_fetch(stmtHandler, &rowCount);
    if (retCode != 0) [[unlikely]]
      return tl::unexpected(conn->getKvxErrror("kvx_fetch"));
    if (rowCount == 0) return false;
  }
  if (auto st = nextCells(dest, cells, bytes); !st) [[unlikely]]
    return tl::unexpected(st.error());
  return true;
}

ormel::Status kavrinRows::nextValue(std::size_t k, kavrinColumn& c, sqldb::Value& slot) {
  bool lob = c.cdataType == KVX_TYPE_CLOB || c.cdataType == KVX_TYPE_BLOB;
  if (!lob && c.length == kNull) {
    slot = std::monostate{};
    return ormel::Ok();
  }
  ormel::Status st = ormel::Ok();
  switch (c.cdataType) {
    case KVX_TYPE_INTEGER:
      st = PutFixed<std::int32_t>(c, slot, kGoInt32);
      break;
    case KVX_TYPE_BIGINT:
      st = PutFixed<std::int64_t>(c, slot, kGoInt64);
      break;
    case KVX_TYPE_REAL:
      st = PutFixed<double>(c, slot, kGoFloat64);
      break;
    case KVX_TYPE_NUMBER:
    case KVX_TYPE_DECIMAL:  // nextTypeIsNumber
      if (c.precision == 0 || c.scale != 0) {
        st = PutFixed<double>(c, slot, kGoFloat64);
      } else {
        st = PutFixed<std::int64_t>(c, slot, kGoInt64);
      }
      break;
    case KVX_TYPE_DATE:
    case KVX_TYPE_TIMESTAMP:
    case KVX_TYPE_DATETIME: {
      std::int64_t v = 0;
      if (int rc = ReadFixed(c, &v); rc != 0) return tl::unexpected(CopyError(rc));
      slot = sqldb::Timestamp{v + kBaseUnixMicros, 0, "UTC"};
      c.gdataType = kGoTimestamp;
      break;
    }
    case KVX_TYPE_TIMESTAMP_LTZ: {
      std::int64_t v = 0;
      if (int rc = ReadFixed(c, &v); rc != 0) return tl::unexpected(CopyError(rc));
      slot = FromLocalWallClock(v);
      c.gdataType = kGoTimestamp;
      break;
    }
    case KVX_TYPE_TIMESTAMP_TZ: {  // nextTypeIsTimestampTZ: 8 bytes of microseconds, then 2 of minutes
      std::int64_t micros = 0;
      std::int16_t minutes = 0;
      std::size_t n = c.length < 8 ? c.length : 8;
      if (int rc = BoundedCopy(&micros, sizeof micros, c.pbuf, n); rc != 0)
        return tl::unexpected(CopyError(rc));
      std::size_t m = c.length > 8 ? std::min<std::size_t>(c.length - 8u, 2u) : 0u;
      if (int rc = BoundedCopy(&minutes, sizeof minutes, c.pbuf + 8, m); rc != 0)
        return tl::unexpected(CopyError(rc));
      std::int64_t instant = micros - static_cast<std::int64_t>(minutes) * 60000000LL + kBaseUnixMicros;
      slot = sqldb::Timestamp{instant, static_cast<std::int32_t>(minutes) * 60, "UTC"};
      c.gdataType = kGoTimestamp;
      break;
    }
    case KVX_TYPE_CLOB: {
      auto v = readLob(k, true);
      if (!v) return tl::unexpected(v.error());
      slot = std::move(*v);
      c.gdataType = kGoText;
      break;
    }
    case KVX_TYPE_BLOB: {
      auto v = readLob(k, false);
      if (!v) return tl::unexpected(v.error());
      slot = sqldb::Bytes(v->begin(), v->end());
      c.gdataType = kGoBytes;
      break;
    }
    case KVX_TYPE_CHAR:
    case KVX_TYPE_VARCHAR:
    case KVX_TYPE_VARCHAR2: {
      const char* text = reinterpret_cast<const char*>(c.pbuf);
      const std::size_t n = std::min<std::size_t>(c.length, c.maxSize);
      if (auto* held = std::get_if<std::string>(&slot)) {
        held->assign(text, n);
      } else {
        slot.emplace<std::string>(text, n);
      }
      c.gdataType = kGoText;
    } break;
    case KVX_TYPE_BINARY:
    case KVX_TYPE_VARBINARY:
    case KVX_TYPE_RAW:
      slot = sqldb::Bytes(c.pbuf, c.pbuf + std::min<std::size_t>(c.length, c.maxSize));
      c.gdataType = kGoBytes;
      break;
    case KVX_TYPE_BOOLEAN: {  // nextTypeIsBool
      std::int32_t v = 0;
      if (int rc = ReadFixed(c, &v); rc != 0) return tl::unexpected(CopyError(rc));
      Store(slot, v != 0);
      c.gdataType = kGoBool;
      break;
    }
    case KVX_TYPE_UINT32:
      st = PutFixed<std::uint32_t>(c, slot, kGoInt32);
      break;
    case KVX_TYPE_UINT64:
      st = PutFixed<std::uint64_t>(c, slot, kGoUint64);
      break;
    case KVX_TYPE_SMALLINT:
      st = PutFixed<std::int16_t>(c, slot, kGoInt16);
      break;
    case KVX_TYPE_USMALLINT:
      st = PutFixed<std::uint16_t>(c, slot, kGoInt16);
      break;
    case KVX_TYPE_TINYINT:
      st = PutFixed<std::int8_t>(c, slot, kGoInt8);
      break;
    case KVX_TYPE_UTINYINT:
      st = PutFixed<std::uint8_t>(c, slot, kGoInt8);
      break;
    case KVX_TYPE_FLOAT:
      st = PutFixed<float>(c, slot, kGoFloat32);
      break;
    default:
      return ormel::Fail("Unsupported kavrin datatyape, type id is " + std::to_string(c.cdataType));
  }
  return st;
}

ormel::Result<std::string> kavrinRows::readLob(std::size_t k, bool text) {
  std::string out;
  // On the stack: a heap buffer of this size per value cost an allocation from the system (and
  // its page faults) each time under load.
  std::array<char, kLobPiece> piece;
  std::uint32_t offset = 0;
  for (;;) {
    std::uint32_t chars = 0, bytes = 0, end = 0;
    int rc = text ? kvx_read_clob_by_id(stmtHandler, static_cast<std::uint32_t>(k), offset, piece.data(),
                                        kLobPiece, &chars, &bytes, &end)
                  : kvx_read_blob_by_id(stmtHandler, static_cast<std::uint32_t>(k), offset, piece.data(),
                                        kLobPiece, &bytes, &end);
    if (rc != 0) {
      conn->getKvxErrror(text ? "kvx_read_clob_by_id" : "kvx_read_blob_by_id");  // keeps the client's code
      return ormel::Fail(text ? "Read clob failded" : "Read blob failded");
    }
    std::uint32_t n = bytes < kLobPiece ? bytes : kLobPiece;
    // Past the bound on one value no further piece is read: the read fails as any failed read.
    if (out.size() + n > sqldb::MaxValueBytes())
      return ormel::Fail(text ? "Read clob failded" : "Read blob failded");
    out.append(piece.data(), n);
    offset += n;
    if (end == 1) break;
    if (n == 0) return ormel::Fail(text ? "Read clob failded" : "Read blob failded");  // no progress
  }
  return out;
}

namespace {
const kavrinTypeInfo* InfoOf(const std::vector<kavrinColumn>& cols, std::size_t i) {
  if (i >= cols.size()) return nullptr;
  auto it = dbTypesInfoMap().find(cols[i].cdataType);
  return it == dbTypesInfoMap().end() ? nullptr : &it->second;
}
}  // namespace

std::string kavrinRows::ColumnTypeDatabaseTypeName(std::size_t i) const {
  const kavrinTypeInfo* t = InfoOf(columns, i);
  return t ? t->dbTypeName : std::string();
}

sqldb::ScanKind kavrinRows::ColumnTypeScanType(std::size_t i) const {
  const kavrinTypeInfo* t = InfoOf(columns, i);
  return t ? t->scanType : ScanKind::None;
}

std::pair<std::int64_t, bool> kavrinRows::ColumnTypeLength(std::size_t i) const {
  const kavrinTypeInfo* t = InfoOf(columns, i);
  if (!t || !t->allowsLength) return {0, false};
  return {static_cast<std::int64_t>(columns[i].typeLength), true};
}

std::tuple<std::int64_t, std::int64_t, bool> kavrinRows::ColumnTypePrecisionScale(std::size_t i) const {
  const kavrinTypeInfo* t = InfoOf(columns, i);
  if (!t || !t->allowsPrecisionScale) return {0, 0, false};
  return {static_cast<std::uint8_t>(columns[i].precision), static_cast<std::uint8_t>(columns[i].scale), true};
}

std::pair<bool, bool> kavrinRows::ColumnTypeNullable(std::size_t i) const {
  if (i >= columns.size()) return {false, false};
  return {columns[i].nullable != 0, true};
}

}  // namespace kavrindriver
