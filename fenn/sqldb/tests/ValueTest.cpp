// Raw text of values and the names of their types.
#include <gtest/gtest.h>

#include <limits>

#include "fenn/sqldb/Value.h"

namespace sqldb {
namespace {

TEST(ValueTest, EveryScalarHasARawTextAndNullHasNone) {
  struct Case {
    Value v;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::monostate{}, std::nullopt},
      {true, "true"},
      {false, "false"},
      {std::int8_t{-128}, "-128"},
      {std::int16_t{-32768}, "-32768"},
      {std::int32_t{std::numeric_limits<std::int32_t>::min()}, "-2147483648"},
      {std::int64_t{std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
      {Int{5000000000}, "5000000000"},
      {std::uint8_t{255}, "255"},
      {std::uint16_t{65535}, "65535"},
      {std::uint32_t{4294967295u}, "4294967295"},
      {std::uint64_t{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {Uint{7}, "7"},
      {0.1f, "0.1"},
      {2.5, "2.5"},
      {1e300, "1e+300"},
      {std::string("héllo"), "héllo"},
      {std::string(), ""},
      {Bytes{'a', 0, 'b'}, std::string("a\0b", 3)},
      {Timestamp{0, 0, "UTC"}, "1970-01-01T00:00:00Z"},
      {Timestamp{946684800000000LL, 28800, "UTC"}, "2000-01-01T08:00:00+08:00"},
      {Timestamp{946684800500000LL, -34200, "UTC"}, "1999-12-31T14:30:00.5-09:30"},
      {Timestamp{-1, 0, "UTC"}, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TypeName(c.v));
    EXPECT_EQ(ToText(c.v), c.text);
  }
}

TEST(ValueTest, TypeNamesNameArraysByElement) {
  EXPECT_EQ(TypeName(Value(std::vector<float>{1.0f})), "std::vector<float>");
  EXPECT_EQ(TypeName(Value(std::vector<Uintptr>{})), "std::vector<sqldb::Uintptr>");
  EXPECT_EQ(TypeName(Value(Bytes{})), "sqldb::Bytes");
  EXPECT_EQ(TypeName(Value(std::int64_t{1})), "int64_t");
  EXPECT_EQ(TypeName(Value()), "null");
  EXPECT_EQ(TypeName(Value("text")), "std::string");  // a literal becomes a text
}

}  // namespace
}  // namespace sqldb
