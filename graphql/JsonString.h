// Quoted texts: JSON strings and GraphQL string literals, written by one escaper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace graphql {

enum class StringStyle : std::uint8_t {
  // A JSON string of a response: quote, backslash and the control characters below 0x20 escaped
  // (\b \f \n \r \t, the others as \u00xx); UTF-8 copied as it is; a byte that starts no valid
  // UTF-8 sequence written as U+FFFD, so that the text is always valid JSON.
  Json,
  // The same escapes, every byte from 0x80 copied as it is (the texts of messages, which are
  // checked when the response is written).
  JsonBytes,
  // A GraphQL string literal as the reference implementation prints it: quote, backslash, the
  // control characters, DEL and the C1 controls (U+0080 to U+009F) escaped (\b \f \n \r \t, the
  // others as \u00XX in capitals); other bytes copied as they are.
  GraphqlLiteral,
};

// Appends `s` in double quotes, escaped in `style`. Runs of bytes that need no escape (a whole
// text, most often) are copied in one append each.
void AppendQuotedString(std::string& out, std::string_view s, StringStyle style);

}  // namespace graphql
