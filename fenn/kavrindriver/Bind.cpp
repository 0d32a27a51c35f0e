/*
 * Turns sqldb::Value arguments into KavrinBind records and binds them to a statement through the
 * kvx client. bindParameter runs each argument through Convert, which picks a layout by the
 * variant's type. Scalars and numeric arrays point into the argument itself; texts, bytes and
 * timestamps are copied into malloc'd buffers; a KavrinParameter passes the caller's own buffer.
 * Each bind is then bound as one value or as a batch of rows, and all arguments must carry the
 * same row count. freeBinds releases the copied buffers afterwards.
 */
#include "fenn/kavrindriver/Bind.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/kavrindriver/SafeCopy.h"

namespace kavrindriver {
namespace {

// A single text or byte value of 8000 bytes binds inline as CHAR or BINARY; at 8001 bytes it
// switches to CLOB or BLOB, written through a locator.
constexpr std::uint32_t kMaxInline = 8000;               // longer texts and byte arrays go through a locator
// Sizes of 2^30 (1073741824) bytes or more are refused, which is why the error text gives the
// limit as 1073741823.
constexpr std::size_t kMaxValue = std::size_t{1} << 30;  // longest text or byte array taken
// Each batch row's length is kept in a uint16 entry, so no element may be longer than 65535 bytes.
constexpr std::size_t kMaxRowLength = 0xFFFF;            // a batch row length is 16 bits
constexpr std::int64_t kBaseUnixMicros = 946684800LL * 1000000LL;  // 2000-01-01 00:00:00 UTC

// Copies into driver buffers; nullptr when memory runs out.
void* cString(const void* data, std::size_t n) {  // the bytes and a zero
  // Allocates n+1 bytes, so an empty text still gets a buffer holding just the terminating zero.
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, data, n);
  p[n] = '\0';
  return p;
}
void* cByte(const void* data, std::size_t n) {  // the bytes
  // An empty byte array still allocates one byte, so a null result can only mean memory ran out.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && n) std::memcpy(p, data, n);
  return p;
}
// calloc sizes and zeroes in one step; the extra byte keeps the request nonzero when n is 0.
void* cNewBuf(std::size_t n) { return std::calloc(n + 1, 1); }  // n zeroed bytes and one spare

// A bind and the number of rows it carries.
struct Converted {
  KavrinBind bind;
  // rows stays 1 for a scalar and is the element count for an array; bindParameter compares it
  // across arguments.
  std::size_t rows = 1;
};
using ConvertResult = ormel::Result<Converted>;

ormel::Error Unknown(const sqldb::Value& v) {
  return ormel::Error("unknown basic type [" + sqldb::TypeName(v) + "]");
}

ormel::Error TooLong(std::size_t n) {
  return ormel::Error("a value of " + std::to_string(n) +
                      " bytes is too long to bind (the limit is 1073741823)");
}

template <class T>
Converted Numeric(std::uint16_t code, const T& v) {
  Converted c;
  c.bind.dataType = code;
  c.bind.length = sizeof(T);
  c.bind.maxSize = sizeof(T);
  c.bind.pbuf = const_cast<T*>(&v);  // the value stays in the caller's argument list
  c.bind.parameterType = 1;
  return c;
}

template <class T>
Converted NumericArray(std::uint16_t code, const std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  Converted c;
  c.bind.dataType = code;
  c.bind.length = sizeof(T);
  c.bind.maxSize = sizeof(T);
  c.bind.pbuf = const_cast<T*>(v.data());  // the array's own storage
  c.bind.parameterType = 1;
  c.rows = v.size();
  return c;
}

// The length cast to uint32 cannot overflow, because anything of 2^30 bytes or more was refused
// above. maxSize is the largest possible value for a locator and 8000 otherwise.
ConvertResult parseSingleParameterString(const std::string& s) {
  if (s.size() >= kMaxValue) return tl::unexpected(TooLong(s.size()));
  Converted c;
  bool lob = s.size() > kMaxInline;
  c.bind.dataType = lob ? KVX_TYPE_CLOB : KVX_TYPE_CHAR;
  c.bind.maxSize = lob ? 0xFFFFFFFFu : kMaxInline;
  c.bind.length = static_cast<std::uint32_t>(s.size());
  c.bind.pbuf = cString(s.data(), s.size());
  if (!c.bind.pbuf) return ormel::Fail("malloc failed");
  c.bind.parameterType = 1;
  return c;
}

// Same size rules as for texts, choosing BLOB or BINARY, and the copy carries no terminating zero.
ConvertResult parseSingleParameterByte(const sqldb::Bytes& b) {
  if (b.size() >= kMaxValue) return tl::unexpected(TooLong(b.size()));
  Converted c;
  bool lob = b.size() > kMaxInline;
  c.bind.dataType = lob ? KVX_TYPE_BLOB : KVX_TYPE_BINARY;
  c.bind.maxSize = lob ? 0xFFFFFFFFu : kMaxInline;
  c.bind.length = static_cast<std::uint32_t>(b.size());
  c.bind.pbuf = cByte(b.data(), b.size());
  if (!c.bind.pbuf) return ormel::Fail("malloc failed");
  c.bind.parameterType = 1;
  return c;
}

// The record buffer starts zeroed and is filled by EncodeTimestamp. On failure it is freed here,
// since this bind never reaches the list that freeBinds walks.
ConvertResult parseSingleParameterTime(const sqldb::Timestamp& t) {
  Converted c;
  c.bind.dataType = KVX_TYPE_TIMESTAMP_TZ;
  c.bind.maxSize = kTimestampRecordSize;
  c.bind.length = kTimestampRecordSize;
  c.bind.pbuf = cNewBuf(kTimestampRecordSize);
  if (!c.bind.pbuf) return ormel::Fail("malloc failed");
  c.bind.parameterType = 1;
  if (int rc = EncodeTimestamp(t, static_cast<unsigned char*>(c.bind.pbuf)); rc != 0) {
    std::free(c.bind.pbuf);
    return ormel::Fail("memcpy failed, errno is" + std::to_string(rc));
  }
  return c;
}

// Text and byte batches: one slot per row in one buffer, and the row lengths.
template <class Elem>
ConvertResult SlotBatch(const std::vector<Elem>& items, bool text) {
  // Every element is checked before anything is allocated, so a too-long element fails with
  // nothing to free.
  std::size_t longest = 0;
  for (const auto& e : items) {
    if (e.size() >= kMaxValue) return tl::unexpected(TooLong(e.size()));
    if (e.size() > kMaxRowLength) {
      return ormel::Fail("a batch element of " + std::to_string(e.size()) +
                         " bytes is longer than a row length can carry (65535 bytes)");
    }
    longest = std::max(longest, e.size());
  }
  // Example: texts {"ab","xyz"} give longest 3 and slot 4, an 8-byte zeroed buffer with rows at
  // offsets 0 and 4, and row lengths {2, 3}. The same bytes as a byte batch use slot 3, with no
  // room for a zero.
  std::size_t slot = longest + (text ? 1 : 0);
  Converted c;
  c.rows = items.size();
  c.bind.dataType = text ? KVX_TYPE_VARCHAR : KVX_TYPE_BINARY;
  c.bind.maxSize = kMaxInline;
  c.bind.length = static_cast<std::uint32_t>(slot);
  c.bind.parameterType = 1;
  // ind.resize may throw std::bad_alloc; it is reported the same way as a failed malloc.
  try {
    c.bind.ind.resize(items.size());
  } catch (const std::bad_alloc&) {
    return ormel::Fail("malloc failed");
  }
  c.bind.pbuf = cNewBuf(items.size() * slot);  // zeroed: each text ends with a zero inside its row
  if (!c.bind.pbuf) return ormel::Fail("malloc failed");
  auto* base = static_cast<unsigned char*>(c.bind.pbuf);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!items[k].empty()) std::memcpy(base + k * slot, items[k].data(), items[k].size());
    // The uint16 cast cannot truncate, because every element was checked against 65535 above.
    c.bind.ind[k] = static_cast<std::uint16_t>(items[k].size());
  }
  return c;
}

// Each timestamp takes one kTimestampRecordSize record in a single zeroed buffer; if any record
// fails to encode, the whole buffer is freed.
ConvertResult convertTimestampslice2Pointer(const std::vector<sqldb::Timestamp>& ts) {
  Converted c;
  c.rows = ts.size();
  c.bind.dataType = KVX_TYPE_TIMESTAMP_TZ;
  c.bind.maxSize = kTimestampRecordSize;
  c.bind.length = kTimestampRecordSize;
  c.bind.parameterType = 1;
  c.bind.pbuf = cNewBuf(ts.size() * kTimestampRecordSize);
  if (!c.bind.pbuf) return ormel::Fail("alloc memory failed");
  auto* base = static_cast<unsigned char*>(c.bind.pbuf);
  for (std::size_t k = 0; k < ts.size(); ++k) {
    if (int rc = EncodeTimestamp(ts[k], base + k * kTimestampRecordSize); rc != 0) {
      std::free(c.bind.pbuf);
      return ormel::Fail("memcpy failed, errno is" + std::to_string(rc));
    }
  }
  return c;
}

// The byte count a caller-typed buffer must have for its code; -1 for texts and binaries
// (at most 8000), -2 for large objects (any), 0 for an unknown code.
int ExpectedSize(std::int16_t code) {
  switch (code) {
    case 1:
    case 17:
    case 25:
    case 31:
      return 4;
    case 2:
    case 3:
    case 6:
    case 7:
    case 18:
    case 19:
    case 26:
      return 8;
    case 32:
      return static_cast<int>(kTimestampRecordSize);  // the client reads the whole record
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return -1;
    case 13:
    case 14:
      return -2;
    case 27:
    case 28:
      return 2;
    case 29:
    case 30:
      return 1;
    default:
      return 0;
  }
}

// A code that maps to 8 fits only with bufSize 8, so bufSize 4 is refused. A code that maps to -1
// fits any bufSize up to 8000, and -2 fits any size.
ConvertResult parseKavrinParameter(const KavrinParameter& p) {
  int expected = ExpectedSize(p.parameteType);
  if (expected == 0) return ormel::Fail("unknow type [" + std::to_string(p.parameteType) + "]");
  bool fits = expected == -2 || (expected == -1 && p.bufSize <= kMaxInline) ||
              (expected > 0 && p.bufSize == static_cast<std::uint32_t>(expected));
  if (!fits) return ormel::Fail("buffer size not match the data type");
  Converted c;
  c.bind.dataType = static_cast<std::uint16_t>(p.parameteType);
  c.bind.maxSize = p.bufSize;
  c.bind.length = p.bufSize;
  c.bind.pbuf = p.pbuf;
  c.bind.direction = p.direction;
  c.bind.parameterType = 0;  // the caller's buffer: never freed by the driver
  return c;
}

// Converts one argument (parseSingleBasicParameter, parseBatchBasicParameter and helpers).
ConvertResult Convert(const sqldb::Value& arg) {
  return std::visit(
      [&](const auto& x) -> ConvertResult {
        using T = std::decay_t<decltype(x)>;
        // An absent value binds a CHAR with no buffer and zero length; freeBinds skips it because
        // pbuf is null.
        if constexpr (std::is_same_v<T, std::monostate>) {
          Converted c;
          c.bind.dataType = KVX_TYPE_CHAR;
          c.bind.maxSize = 0xFFFF;
          c.bind.parameterType = 1;
          return c;
        } else if constexpr (std::is_same_v<T, bool>) {
          Converted c;
          c.bind.dataType = KVX_TYPE_INTEGER;
          c.bind.length = 4;
          c.bind.maxSize = 4;
          c.bind.boolValue = x ? 1 : 0;  // pbuf set once the bind has its place in the list
          c.bind.parameterType = 1;
          return c;
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return Numeric(KVX_TYPE_TINYINT, x);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return Numeric(KVX_TYPE_SMALLINT, x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return Numeric(KVX_TYPE_INTEGER, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Numeric(KVX_TYPE_BIGINT, x);
        } else if constexpr (std::is_same_v<T, sqldb::Int>) {
          return Numeric(KVX_TYPE_BIGINT, x.v);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return Numeric(KVX_TYPE_UTINYINT, x);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          return Numeric(KVX_TYPE_USMALLINT, x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return Numeric(KVX_TYPE_UINT32, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Numeric(KVX_TYPE_UINT64, x);
        } else if constexpr (std::is_same_v<T, sqldb::Uint>) {
          return Numeric(KVX_TYPE_UINT64, x.v);
        } else if constexpr (std::is_same_v<T, sqldb::Uintptr>) {
          return Numeric(KVX_TYPE_UINT64, x.v);  // a pointer-width unsigned binds as UINT64
        } else if constexpr (std::is_same_v<T, float>) {
          return Numeric(KVX_TYPE_FLOAT, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return Numeric(KVX_TYPE_REAL, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return parseSingleParameterString(x);
        } else if constexpr (std::is_same_v<T, sqldb::Bytes>) {
          return parseSingleParameterByte(x);
        } else if constexpr (std::is_same_v<T, sqldb::Timestamp>) {
          return parseSingleParameterTime(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const sqldb::CustomValue>>) {
          // A custom value is accepted only when it is a KavrinParameter; any other CustomValue is
          // reported as an unknown type.
          const auto* p = dynamic_cast<const KavrinParameter*>(x.get());
          if (!p) return tl::unexpected(Unknown(arg));
          return parseKavrinParameter(*p);
        } else {
          // Arrays: one row per element.
          if constexpr (std::is_same_v<T, std::vector<bool>> || std::is_same_v<T, std::vector<float>> ||
                        std::is_same_v<T, std::vector<double>> ||
                        std::is_same_v<T, std::vector<sqldb::Uintptr>>) {
            // Arrays of bool, float, double and Uintptr have no batch layout here and are refused
            // as unknown types.
            return tl::unexpected(Unknown(arg));
          } else {
            // An empty array is refused before any layout is chosen, so a batch never has zero
            // rows and SlotBatch never sizes a zero-row buffer.
            if (x.empty())
              return ormel::Fail("an array argument needs at least one element [" + sqldb::TypeName(arg) +
                                 "]");
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              return SlotBatch(x, true);
            } else if constexpr (std::is_same_v<T, std::vector<sqldb::Bytes>>) {
              return SlotBatch(x, false);
            } else if constexpr (std::is_same_v<T, std::vector<sqldb::Timestamp>>) {
              return convertTimestampslice2Pointer(x);
            } else if constexpr (std::is_same_v<T, std::vector<std::int8_t>>) {
              return NumericArray(KVX_TYPE_TINYINT, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) {
              return NumericArray(KVX_TYPE_SMALLINT, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
              return NumericArray(KVX_TYPE_INTEGER, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>> ||
                                 std::is_same_v<T, std::vector<sqldb::Int>>) {
              return NumericArray(KVX_TYPE_BIGINT, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
              return NumericArray(KVX_TYPE_USMALLINT, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
              return NumericArray(KVX_TYPE_UINT32, x);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>> ||
                                 std::is_same_v<T, std::vector<sqldb::Uint>>) {
              return NumericArray(KVX_TYPE_UINT64, x);
            } else {
              return tl::unexpected(Unknown(arg));
            }
          }
        }
      },
      arg);
}

ormel::Status bindWithSingleParam(kavrinConnection& conn, kvx_stmt_t stmt, std::uint32_t pos, KavrinBind& b,
                                  std::vector<st_kvx_lob>& locators) {
  // For CLOB and BLOB, the position is first bound to the argument's locator slot, and then the
  // text or bytes are written through it. locators needs at least one entry, which bindParameter
  // sizes to the row count.
  if (b.dataType == KVX_TYPE_CLOB || b.dataType == KVX_TYPE_BLOB) {
    if (kvx_bind_by_pos2(stmt, pos, b.dataType, locators.data(), sizeof(st_kvx_lob), nullptr, b.direction) !=
        0) {
      return tl::unexpected(conn.getKvxErrror("kvx_bind_by_pos2"));
    }
    if (b.dataType == KVX_TYPE_CLOB) {
      if (kvx_write_clob(stmt, pos, static_cast<const char*>(b.pbuf), b.length, nullptr) != 0) {
        return tl::unexpected(conn.getKvxErrror("kvx_write_clob"));
      }
    } else if (kvx_write_blob(stmt, pos, b.pbuf, b.length) != 0) {
      return tl::unexpected(conn.getKvxErrror("kvx_write_blob"));
    }
    return ormel::Ok();
  }
  // A one-element text or byte array keeps its slot layout, bound with the element's own
  // length: its slot's terminating zero is not part of the value.
  std::uint32_t size = b.ind.empty() ? b.length : b.ind[0];
  if (kvx_bind_by_pos2(stmt, pos, b.dataType, b.pbuf, static_cast<std::int32_t>(size), nullptr,
                       b.direction) != 0) {
    return tl::unexpected(conn.getKvxErrror("kvx_bind_by_pos2"));
  }
  return ormel::Ok();
}

ormel::Status bindWithBatchParam(kavrinConnection& conn, kvx_stmt_t stmt, std::uint32_t pos, KavrinBind& b,
                                 std::size_t rows) {
  // The statement's parameter-set size becomes the row count, and b.length is the per-row stride.
  // Only VARCHAR and BINARY slot batches pass ind as each row's real length; numeric and timestamp
  // rows are always full.
  kvx_set_paramset_size(stmt, static_cast<std::uint32_t>(rows));
  std::uint16_t* lengths =
      (b.dataType == KVX_TYPE_VARCHAR || b.dataType == KVX_TYPE_BINARY) ? b.ind.data() : nullptr;
  if (kvx_bind_by_pos2(stmt, pos, b.dataType, b.pbuf, static_cast<std::int32_t>(b.length), lengths,
                       b.direction) != 0) {
    return tl::unexpected(conn.getKvxErrror("kvx_bind_by_pos2"));
  }
  return ormel::Ok();
}

}  // namespace

int EncodeTimestamp(const sqldb::Timestamp& t, unsigned char* record) {
  // The record holds the local wall time in microseconds since 2000-01-01 in its first 8 bytes and
  // the offset in minutes at byte 8. Example: unixMicros 946684800000000 with offsetSeconds 3600
  // gives wall 3600000000 and minutes 60.
  std::int64_t wall = t.unixMicros + static_cast<std::int64_t>(t.offsetSeconds) * 1000000 - kBaseUnixMicros;
  // The division truncates toward zero, so an offset of -5430 seconds gives -90 minutes.
  std::int16_t minutes = static_cast<std::int16_t>(t.offsetSeconds / 60);
  if (int rc = BoundedCopy(record, kTimestampRecordSize, &wall, sizeof wall); rc != 0) return rc;
  // A nonzero code from BoundedCopy is returned unchanged; the callers report it in their failure
  // text.
  return BoundedCopy(record + 8, kTimestampRecordSize - 8, &minutes, sizeof minutes);
}

ormel::Result<std::vector<KavrinBind>> bindParameter(kavrinConnection& conn, kvx_stmt_t stmt,
                                                     const std::vector<sqldb::Value>& args,
                                                     LocatorList& locators) {
  // Convenience form that fills and returns a fresh list.
  std::vector<KavrinBind> binds;
  if (auto st = bindParameter(conn, stmt, args, locators, binds); !st) return tl::unexpected(st.error());
  return binds;
}

ormel::Status bindParameter(kavrinConnection& conn, kvx_stmt_t stmt, const std::vector<sqldb::Value>& args,
                            LocatorList& locators, std::vector<KavrinBind>& binds) {
  // Buffers left from an earlier use of the same list are released before the list is reused.
  freeBinds(binds);
  binds.reserve(args.size());  // the client keeps addresses into the list: it never reallocates
  // Each argument gets its own locator list, sized below to that argument's row count.
  locators.assign(args.size(), {});
  // A single execution after a batch on the same handle must not keep the batch's row count.
  kvx_set_paramset_size(stmt, 1);
  std::size_t firstRows = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto c = Convert(args[i]);
    if (!c) {
      freeBinds(binds);
      return tl::unexpected(c.error());
    }
    binds.push_back(std::move(c->bind));
    KavrinBind& b = binds.back();
    // The bool's buffer can only point at the copy held in binds, after push_back; reserve keeps
    // that address valid for the rest of the loop.
    if (std::holds_alternative<bool>(args[i])) b.pbuf = &b.boolValue;
    // The first argument fixes the row count. For example, a 3-element array followed by a scalar
    // fails, because the scalar carries 1 row.
    if (i == 0) firstRows = c->rows;
    if (c->rows != firstRows) {
      freeBinds(binds);
      return ormel::Fail("batch bind params len are not same");
    }
    locators[i].assign(c->rows, st_kvx_lob{});
    // The argument's index is used as its bind position.
    auto pos = static_cast<std::uint32_t>(i);
    auto st = c->rows == 1 ? bindWithSingleParam(conn, stmt, pos, b, locators[i])
                           : bindWithBatchParam(conn, stmt, pos, b, c->rows);
    // On any failure, every bind converted so far, this one included, is freed and the list is
    // emptied.
    if (!st) {
      freeBinds(binds);
      return tl::unexpected(st.error());
    }
  }
  return ormel::Ok();
}

void freeBinds(std::vector<KavrinBind>& binds) {
  // Frees only the buffers this file copied: parameterType 1 together with the timestamp type or a
  // type from CHAR to BLOB. Caller buffers with parameterType 0 are never freed.
  for (KavrinBind& b : binds) {
    bool owned =
        b.dataType == KVX_TYPE_TIMESTAMP_TZ || (b.dataType >= KVX_TYPE_CHAR && b.dataType <= KVX_TYPE_BLOB);
    if (b.parameterType == 1 && owned && b.pbuf) std::free(b.pbuf);
    // pbuf is cleared for every bind, whether its buffer was freed or not.
    b.pbuf = nullptr;
  }
  binds.clear();
}

}  // namespace kavrindriver
