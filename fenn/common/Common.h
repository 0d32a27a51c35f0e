// Shared pieces of the data service: its logger, the error values its resolvers return,
// ErrPrint, unique transaction ids, and telling a mutation request from a query.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "ormel/result/Result.h"
#include "ormel/ulog/Logger.h"

namespace fenn::common {

// Fixed error texts of the resolvers.
inline constexpr const char* ERR_MODEL_TYPE_NO_STRUCT = "data type of model is not struct";
inline constexpr const char* ERR_MODEL_NOT_FIND_RELATED_CONDS = "not find related conds";
inline constexpr const char* ERR_MODEL_NOT_FIND_DATA_TYPE = "not find data type";
inline constexpr const char* ERR_FIELD_NOT_FIND = "the field is not existed, check your inputs";
inline constexpr const char* ERR_SQL_QUERY_FAILED = "sql query is failed";
inline constexpr const char* ERR_TYPE_MISMATCHED = "mismatched type";
inline constexpr const char* ERR_CODE_GET_BEAN_FAILED = "get bean failed";
inline constexpr const char* ERR_CODE_DATA_NOTIFIER_NULL_IF = "data notifier has not interface";
// Texts of log lines.
inline constexpr const char* ERR_INFO_DB_CLOSE_FAILED = "internal error: closing db is failed";
inline constexpr const char* ERR_INFO_TYPE_CONV_FAILED = "internal error: conversing type is failed";

// The data service's logger ("quillon/fenn"); discards everything until InitLog ran.
ormel::ulog::LoggerWrapper& Logger();

// Sets up logging from "$APP_ROOT/etc/log.json" (or "log.json" when APP_ROOT is empty or the
// file is missing), printing the path it chose. The argument is not used.
void InitLog(std::string_view logDir = {});

// Prints "<error text> file:<caller's file> line:<caller's line>" on standard output; nothing
// for no error.
void ErrPrint(const ormel::Error* err, std::source_location at = std::source_location::current());
inline void ErrPrint(const ormel::Error& err, std::source_location at = std::source_location::current()) {
  ErrPrint(&err, at);
}

// A transaction id that this process never hands out twice (the time in nanoseconds, raised
// past the last id when the clock stands still or steps back).
std::string NewTransID();

// Whether the operation that a request runs is a mutation, judged from the parsed document
// (comments, blanks and several operations included): the operation named `operationName`, or
// the only one. A document that does not parse, or names no such operation, is no mutation.
bool IsMutationRequest(std::string_view query, std::string_view operationName = {});

}  // namespace fenn::common
