// Raw text of values and the names of their types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fenn/sqldb/Value.h"

namespace sqldb {
namespace {

// Only NULL has no text; the empty string gives "", which is not the same thing. In Timestamp, the
// first field is microseconds since the epoch and the second is an offset in seconds. For example,
// 946684800000000 µs is 2000-01-01T00:00:00Z, and +28800 s moves it to 08:00+08:00. Fractions keep
// only the digits they need, so 500000 µs prints as ".5".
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
    // The trace names the value's type in any failure inside the loop.
    SCOPED_TRACE(TypeName(c.v));
    EXPECT_EQ(ToText(c.v), c.text);
  }
}

// A value's cell stands for the same value of the same kind: NULL, 32- and 64-bit integers,
// doubles and texts (viewed, not copied) as cells of their own, every other kind referring to
// the value; the bytes counted are those of texts and byte strings only.
TEST(ValueTest, CellsStandForTheirValuesOfTheSameKind) {
  const std::string longText(100, 't');
  struct Case {
    Value v;
    Cell::Tag tag;
    std::size_t bytes;
  };
  const Case cases[] = {
      {std::monostate{}, Cell::Tag::Null, 0},
      {std::int32_t{-7}, Cell::Tag::Int32, 0},
      {std::int32_t{std::numeric_limits<std::int32_t>::min()}, Cell::Tag::Int32, 0},
      {std::int64_t{std::numeric_limits<std::int64_t>::max()}, Cell::Tag::Int64, 0},
      {-0.0, Cell::Tag::Double, 0},
      {1e300, Cell::Tag::Double, 0},
      {std::string(), Cell::Tag::Text, 0},
      {std::string("a\0b", 3), Cell::Tag::Text, 3},
      {longText, Cell::Tag::Text, 100},
      {Bytes{1, 2, 3, 4}, Cell::Tag::Other, 4},
      {std::int16_t{5}, Cell::Tag::Other, 0},
      {Int{5}, Cell::Tag::Other, 0},
      {std::uint64_t{5}, Cell::Tag::Other, 0},
      {1.5f, Cell::Tag::Other, 0},
      {true, Cell::Tag::Other, 0},
      {Timestamp{1, 3600, "X"}, Cell::Tag::Other, 0},
      {std::vector<std::string>{"abc"}, Cell::Tag::Other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TypeName(c.v) + " " + ToText(c.v).value_or("<null>"));
    // Tag, round trip, byte count and, for texts, the address viewed are each checked against the
    // case.
    const Cell cell = CellOf(c.v);
    EXPECT_EQ(cell.tag, c.tag);
    const Value back = ValueOf(cell);
    EXPECT_EQ(back, c.v);
    // The index must match as well, so an int16 5 that came back as an int32 5 fails here even
    // where the values compare equal.
    EXPECT_EQ(back.index(), c.v.index());
    // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
    if (const auto* d = std::get_if<double>(&c.v))
      EXPECT_EQ(std::signbit(std::get<double>(back)), std::signbit(*d));
    EXPECT_EQ(DataBytes(cell), c.bytes);
    if (const auto* s = std::get_if<std::string>(&c.v)) {
      // An equal data pointer shows the cell views the string held in c.v. Such a cell is only
      // good while c.v lives.
      EXPECT_EQ(cell.Text().data(), s->data());  // viewed, not copied
    }
  }
}

TEST(ValueTest, TypeNamesNameArraysByElement) {
  // Arrays are named by their element type, and the sqldb aliases keep their namespace.
  EXPECT_EQ(TypeName(Value(std::vector<float>{1.0f})), "std::vector<float>");
  EXPECT_EQ(TypeName(Value(std::vector<Uintptr>{})), "std::vector<sqldb::Uintptr>");
  EXPECT_EQ(TypeName(Value(Bytes{})), "sqldb::Bytes");
  EXPECT_EQ(TypeName(Value(std::int64_t{1})), "int64_t");
  EXPECT_EQ(TypeName(Value()), "null");
  EXPECT_EQ(TypeName(Value("text")), "std::string");  // a literal becomes a text
}

}  // namespace
}  // namespace sqldb
