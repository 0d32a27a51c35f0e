// JSON forms: values from and to nlohmann JSON, and the response text of a result.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "graphql/Execution.h"
#include "graphql/Value.h"

namespace graphql {

// How deep arrays and objects of JSON from outside may nest (the outermost one is level 1).
inline constexpr int kMaxJsonDepth = 64;

// JSON text from outside (a request body, the variables of a request) as a value, read without
// recursion: integers that fit 64 bits signed are Ints, other finite numbers Floats, and numbers
// beyond both (an integer beyond 64 bits, 1e400) keep their text as a NumberText. A syntax error
// or nesting deeper than `maxDepth` gives a message for the client ("JSON ...") instead, and so
// does a text of more than `maxValues` values (scalars, lists and objects each count one): a few
// bytes per value in the text cost tens of bytes each in memory.
tl::expected<Value, std::string> ValueFromJsonText(std::string_view text, int maxDepth = kMaxJsonDepth,
                                                   std::size_t maxValues = SIZE_MAX);

// An nlohmann JSON document as a value, with the same nesting bound and message. Numbers are
// what nlohmann read: an integer beyond 64 bits unsigned arrives rounded to a double, so read
// text from outside with ValueFromJsonText, which keeps it exact.
tl::expected<Value, std::string> ValueFromJson(const nlohmann::json& j, int maxDepth = kMaxJsonDepth);
tl::expected<Value, std::string> ValueFromJson(const nlohmann::ordered_json& j, int maxDepth = kMaxJsonDepth);

// A value as JSON (host objects become null; non-finite numbers become null).
nlohmann::ordered_json ValueToJson(const Value& v);

struct ResponseJsonOptions {
  // Members of the objects inside "data" in ascending byte order of their names instead of the
  // order of the selection.
  bool sortDataKeys = false;
};

// The response: "data" when execution started (none when the request failed before), "errors"
// when there are any (each with "message", "locations" when there are places, "path" when known,
// "extensions" when not empty), "extensions" when not empty.
// Texts are kept as they are: dump it with nlohmann::json::error_handler_t::replace when resolvers
// may return text that is not UTF-8 (ResultToJsonText does that replacement itself).
nlohmann::ordered_json ResultToJson(const ExecutionResult& r, const ResponseJsonOptions& options = {});
// The same, written straight to text (compact).
std::string ResultToJsonText(const ExecutionResult& r, const ResponseJsonOptions& options = {});
// The same text from a result given up: the lists and objects of its data that it alone holds are
// freed as they are written (one walk of a large response instead of two); what it shares with
// other values is left to them. The result's data is null afterwards.
std::string ResultToJsonText(ExecutionResult&& r, const ResponseJsonOptions& options = {});

// A value as compact JSON text.
std::string ValueToJsonText(const Value& v, bool sortKeys = false);
// The same text from a value given up, as a RawJson: its lists and objects that it alone holds are
// freed as they are written, and the written lists inside it are kept with their places rather
// than copied. `v` is null afterwards.
std::shared_ptr<const RawJson> TakeRawJson(Value& v, bool sortKeys);

// The members of objects kept as rows of their values (a row holds an object's member values side
// by side, without names), in the order they are written.
struct RowMembers {
  std::vector<std::uint32_t> at;  // each member's place in a row
  // Each member's name as JSON text with its colon, after "{" for the first and "," for the others.
  std::vector<std::string> names;
};
// The members of an object whose names are `names` (a row's places in order), written in the order
// of the names or in ascending byte order of them (equal names in their order).
RowMembers MakeRowMembers(const std::vector<std::string_view>& names, bool sortKeys);
// The list of `rows` objects held in `values` (`width` values a row, `rows * width` in all) as
// TakeRawJson writes a list of the same objects. Where `borrowed` (as many) holds a pointer, the
// member is the value it points to (left as it is), else the one in `values`. The values are null
// afterwards.
std::shared_ptr<const RawJson> TakeRawJsonRows(Value* values, const Value* const* borrowed, std::size_t rows,
                                               std::size_t width, const RowMembers& members, bool sortKeys);

}  // namespace graphql
