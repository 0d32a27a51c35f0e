// The fixed error texts of the data service's resolvers (no other dependency, so parsers that
// only need the texts stay free of the logger).
#pragma once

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

}  // namespace fenn::common
