#include "fenn/kavrindriver/Bind.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/kavrindriver/SafeCopy.h"

namespace kavrindriver {
namespace {

constexpr std::uint32_t kMaxInline = 8000;  // longer texts and byte arrays go through a locator

// A zero-terminated copy of bytes (cString) or a plain copy (cByte); nullptr when memory runs out.
void* cString(const void* data, std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, data, n);
  p[n] = '\0';
  return p;
}
void* cByte(const void* data, std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && n) std::memcpy(p, data, n);
  return p;
}

template <class T>
KavrinBind Numeric(std::uint16_t code, const T& v) {
  KavrinBind b;
  b.dataType = code;
  b.length = sizeof(T);
  b.maxSize = sizeof(T);
  b.pbuf = const_cast<T*>(&v);  // the value stays in the caller's argument list
  b.direction = KVX_PARAM_INPUT;
  b.parameterType = 1;
  return b;
}

ormel::Result<KavrinBind> Unknown(const sqldb::Value& v) {
  return ormel::Fail("unknown basic type [" + sqldb::TypeName(v) + "]");
}

ormel::Result<KavrinBind> parseSingleParameterString(const std::string& s) {
  KavrinBind b;
  b.dataType = s.size() > kMaxInline ? KVX_TYPE_CLOB : KVX_TYPE_CHAR;
  b.maxSize = s.size() > kMaxInline ? 0xFFFFFFFFu : kMaxInline;
  b.length = static_cast<std::uint32_t>(s.size());
  b.pbuf = cString(s.data(), s.size());
  if (!b.pbuf) return ormel::Fail("malloc failed");
  b.parameterType = 1;
  return b;
}

ormel::Result<KavrinBind> parseSingleParameterByte(const sqldb::Bytes& bytes) {
  KavrinBind b;
  b.dataType = bytes.size() > kMaxInline ? KVX_TYPE_BLOB : KVX_TYPE_BINARY;
  b.maxSize = bytes.size() > kMaxInline ? 0xFFFFFFFFu : kMaxInline;
  b.length = static_cast<std::uint32_t>(bytes.size());
  b.pbuf = cByte(bytes.data(), bytes.size());
  if (!b.pbuf) return ormel::Fail("malloc failed");
  b.parameterType = 1;
  return b;
}

// Converts one argument into its bind (parseSingleBasicParameter and its helpers).
ormel::Result<KavrinBind> Convert(const sqldb::Value& arg) {
  return std::visit(
      [&](const auto& x) -> ormel::Result<KavrinBind> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          KavrinBind b;
          b.dataType = KVX_TYPE_CHAR;
          b.maxSize = 0xFFFF;
          b.parameterType = 1;
          return b;
        } else if constexpr (std::is_same_v<T, bool>) {
          KavrinBind b;
          b.dataType = KVX_TYPE_INTEGER;
          b.length = 4;
          b.maxSize = 4;
          b.boolValue = x ? 1 : 0;
          b.parameterType = 1;
          return b;  // pbuf points at boolValue once the bind has its place in the list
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
        } else {
          return Unknown(arg);
        }
      },
      arg);
}

ormel::Status bindWithSingleParam(kavrinConnection& conn, kvx_stmt_t stmt, std::uint32_t pos, KavrinBind& b,
                                  std::vector<st_kvx_lob>& locators) {
  if (b.dataType == KVX_TYPE_CLOB || b.dataType == KVX_TYPE_BLOB) {
    if (kvx_bind_by_pos2(stmt, pos, b.dataType, locators.data(), sizeof(st_kvx_lob), nullptr, b.direction) != 0) {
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
  if (kvx_bind_by_pos2(stmt, pos, b.dataType, b.pbuf, static_cast<std::int32_t>(b.length), nullptr, b.direction) !=
      0) {
    return tl::unexpected(conn.getKvxErrror("kvx_bind_by_pos2"));
  }
  return ormel::Ok();
}

}  // namespace

ormel::Result<std::vector<KavrinBind>> bindParameter(kavrinConnection& conn, kvx_stmt_t stmt,
                                                     const std::vector<sqldb::Value>& args, LocatorList& locators) {
  std::vector<KavrinBind> binds;
  binds.reserve(args.size());  // the client keeps addresses into the list: it never reallocates
  locators.assign(args.size(), {});
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto b = Convert(args[i]);
    if (!b) {
      freeBinds(binds);
      return tl::unexpected(b.error());
    }
    binds.push_back(std::move(*b));
    KavrinBind& bind = binds.back();
    if (std::holds_alternative<bool>(args[i])) bind.pbuf = &bind.boolValue;
    locators[i].assign(1, st_kvx_lob{});
    auto st = bindWithSingleParam(conn, stmt, static_cast<std::uint32_t>(i), bind, locators[i]);
    if (!st) {
      freeBinds(binds);
      return tl::unexpected(st.error());
    }
  }
  return binds;
}

void freeBinds(std::vector<KavrinBind>& binds) {
  for (KavrinBind& b : binds) {
    bool owned = b.dataType == KVX_TYPE_TIMESTAMP_TZ || (b.dataType >= KVX_TYPE_CHAR && b.dataType <= KVX_TYPE_BLOB);
    if (b.parameterType == 1 && owned && b.pbuf) std::free(b.pbuf);
    b.pbuf = nullptr;
  }
  binds.clear();
}

}  // namespace kavrindriver
