/*
 * Gives std::string buffers the shared quoting escaper, with no bytes already tested as plain.
 */
#include "graphql/JsonString.h"

namespace graphql {

void AppendQuotedString(std::string& out, std::string_view s, StringStyle style) {
  AppendQuotedTo(out, s, style);
}

}  // namespace graphql
