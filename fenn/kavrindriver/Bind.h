// Binding the arguments of one execution to a statement handle: argument i to position i.
// Texts, byte arrays and timestamps are copied into buffers the driver owns and frees after
// the execution; numbers and numeric arrays are handed to the client where they lie (in the
// caller's argument list, which outlives the execution).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fenn/sqldb/Value.h"
#include "ormel/result/Result.h"
#include "platform/kavrinclient/kvx.h"

namespace kavrindriver {

class kavrinConnection;

// An argument whose client type code and buffer the caller chose. The driver binds the
// caller's buffer unchanged and never frees it.
struct KavrinParameter : sqldb::CustomValue {
  std::string name;
  std::int16_t parameteType = 0;
  void* pbuf = nullptr;
  std::uint8_t direction = KVX_PARAM_INPUT;
  std::uint32_t bufSize = 0;
  std::string TypeName() const override { return "kavrindriver::KavrinParameter"; }
};

struct KavrinBind {
  std::string name;            // always empty
  std::uint32_t maxSize = 0;   // declared capacity (kept, not given to the client)
  std::uint16_t dataType = 0;  // client type code
  std::uint32_t length = 0;    // size given to kvx_bind_by_pos2: the value's bytes, or one batch row's slot
  void* pbuf = nullptr;        // the data
  std::uint8_t direction = KVX_PARAM_INPUT;
  std::uint8_t parameterType = 0;  // 1: converted by the driver, which owns pbuf
  std::vector<std::uint16_t> ind;  // row lengths of a text or byte batch
  std::int32_t boolValue = 0;      // the 32-bit form of a boolean argument
};

// One slot per argument: the zeroed locators of its rows, kept until the statement has run.
using LocatorList = std::vector<std::vector<st_kvx_lob>>;

// Binds every argument (at least one) on the handle. The returned list must be freed with
// freeBinds once kvx_execute has returned; it never moves while the client may read it.
ormel::Result<std::vector<KavrinBind>> bindParameter(kavrinConnection& conn, kvx_stmt_t stmt,
                                                     const std::vector<sqldb::Value>& args,
                                                     LocatorList& locators);
// The same into `binds` (its binds are freed first; its room is kept from call to call).
ormel::Status bindParameter(kavrinConnection& conn, kvx_stmt_t stmt, const std::vector<sqldb::Value>& args,
                            LocatorList& locators, std::vector<KavrinBind>& binds);
// Frees the buffers the driver allocated for the binds.
void freeBinds(std::vector<KavrinBind>& binds);

// The kavrin timestamp record (code 32): microseconds since 2000-01-01 00:00:00 on the
// value's own wall clock (its UTC instant plus its zone offset), then the zone offset in
// minutes (truncated toward zero); bytes 10 and 11 are not written.
inline constexpr std::size_t kTimestampRecordSize = 12;
// 0 on success, else the bounded copy's error number.
int EncodeTimestamp(const sqldb::Timestamp& t, unsigned char* record);

}  // namespace kavrindriver
