#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fenn/service/Front.h"

namespace {

// The reply form without key names, checked against the regular expression that defines it:
// every `"word":` is taken out wherever it stands, scanning from the left.
TEST(ReplyForm, RemovingKeyNamesAgreesWithTheRegularExpression) {
  const std::regex re("\"\\w+\":");
  const char* cases[] = {
      "",
      "null",
      R"({"data":{"dept":{"data":[{"id":1,"name":"sales 100%"}]}}})",
      R"({"data":null,"errors":[{"message":"x","locations":[{"line":1,"column":2}]}]})",
      R"({"a_1":"b","C":2})",
      R"({"":1})",              // an empty name stays
      R"({"a b":1,"a-b":2})",   // names with other characters stay
      R"({"a":"\"in":side"})",  // a key-like text inside a value goes too
      R"({"a":"x\"y\":z"})",
      R"(""a":)",  // overlapping quotes: the match starts at the second
      R"("a":"b":"c":)",
      R"({"a" :1})",  // a blank before the colon: no match
      R"({"a":)",     // the text ends right after
      R"({"a")",      // no colon
      R"({"a)",       // no closing quote
      "\"",
      "\"\"",
      "\"\":",
      "{\"\xc3\xa9t\xc3\xa9\":1,\"t\":\"\xe2\x82\xac\"}",  // bytes outside ASCII are no word characters
      R"(["x","y":"z"])",
      R"({"timestamp":"2026-12-15 04:00:00.1 +0000 UTC m=+1.5"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(fennservice::removeJsonKeyName(c), std::regex_replace(std::string(c), re, ""));
  }
}

}  // namespace
