// The custom scalars of the data service's schemas: Int64 and DateTime. A schema plug-in adds
// them with AddPluginScalars; the built-in Int, Float, Boolean and String are the engine's.
//
// Input coercion (variables and literals alike) refuses, with a GraphQL error before any
// resolver runs, every value the type cannot represent:
//   Int64     an integer that fits 64 bits signed, or a text of one ("-12"); nothing else
//             (no fractions, no exponents, no blanks, no booleans).
//   DateTime  a text "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", the time
//             optionally with a fraction of a second and "Z" or an offset "+HH:MM"/"-HH:MM";
//             the date and time must exist (month 1-12, day of that month, 00:00:00-23:59:60).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "graphql/Schema.h"

namespace graphqlresolve {

class Int64Scalar final : public graphql::CustomScalar {
 public:
  graphql::ScalarResult<graphql::Value> Serialize(const graphql::Value& v) const override;
  graphql::ScalarResult<graphql::Value> ParseValue(const graphql::Value& v) const override;
  graphql::ScalarResult<graphql::Value> ParseLiteral(const graphql::Literal& l) const override;
};

class DateTimeScalar final : public graphql::CustomScalar {
 public:
  graphql::ScalarResult<graphql::Value> ParseValue(const graphql::Value& v) const override;
  graphql::ScalarResult<graphql::Value> ParseLiteral(const graphql::Literal& l) const override;
};

// The integer a text spells in decimal ("-12"), when it fits 64 bits signed.
std::optional<std::int64_t> Int64FromText(std::string_view text);
// A date-time text in one of the forms DateTimeScalar takes: the instant (microseconds since
// 1970-01-01 00:00:00 UTC) and the offset it was written in (0 without one).
struct DateTimeParts {
  std::int64_t unixMicros = 0;
  std::int32_t offsetSeconds = 0;
};
std::optional<DateTimeParts> ParseDateTimeText(std::string_view text);
bool IsDateTimeText(std::string_view text);

struct PluginScalars {
  const graphql::ScalarType* int64 = nullptr;
  const graphql::ScalarType* dateTime = nullptr;
};
// Adds "Int64" and "DateTime" to a schema that is being built.
PluginScalars AddPluginScalars(graphql::Schema& s);

}  // namespace graphqlresolve
