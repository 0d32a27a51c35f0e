// Declared column types, time texts and addresses of the stand-in's store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/kavrinclient/Store.h"

namespace kavrin::store {
namespace {

// Each declaration is parsed and checked for code, size, precision, scale and character flag; case
// is ignored, as "bigint" and "nvarchar(100)" show.
TEST(StoreTest, DeclaredTypesMapToTypeCodes) {
  struct Case {
    const char* decl;
    uint16_t code, size;
    uint8_t precision;
    int8_t scale;
    uint8_t isCharacter;
  };
  // A length in parentheses becomes the size of character and binary types, an N prefix sets the
  // character flag, and VARCHAR(70000) is capped at 65535, the largest uint16_t.
  const Case cases[] = {
      {"INTEGER", 1, 4, 0, 0, 0},
      {"bigint", 2, 8, 0, 0, 0},
      {"REAL", 3, 8, 0, 0, 0},
      {"NUMBER(10,2)", 4, 8, 10, 2, 0},
      {"NUMBER(10)", 4, 8, 10, 0, 0},
      {"NUMBER", 4, 8, 0, 0, 0},
      {"DECIMAL(12, 4)", 5, 8, 12, 4, 0},
      {"DATE", 6, 8, 0, 0, 0},
      {"TIMESTAMP", 7, 8, 0, 0, 0},
      {"CHAR(3)", 8, 3, 0, 0, 0},
      {"VARCHAR(100)", 9, 100, 0, 0, 0},
      {"nvarchar(100)", 9, 100, 0, 0, 1},
      {"VARCHAR2(20)", 10, 20, 0, 0, 0},
      {"NCHAR(2)", 8, 2, 0, 0, 1},
      {"NVARCHAR2(7)", 10, 7, 0, 0, 1},
      {"BINARY(16)", 11, 16, 0, 0, 0},
      {"VARBINARY(64)", 12, 64, 0, 0, 0},
      {"CLOB", 13, 0, 0, 0, 0},
      {"BLOB", 14, 0, 0, 0, 0},
      {"INTERVAL", 15, 8, 0, 0, 0},
      {"BOOLEAN", 17, 4, 0, 0, 0},
      {"DATETIME", 18, 8, 0, 0, 0},
      {"TIMESTAMP WITH LOCAL TIME ZONE", 19, 8, 0, 0, 0},
      {"RAW(32)", 23, 32, 0, 0, 0},
      {"UINT32", 25, 4, 0, 0, 0},
      {"BIGINT UNSIGNED", 26, 8, 0, 0, 0},
      {"SMALLINT", 27, 2, 0, 0, 0},
      {"USMALLINT", 28, 2, 0, 0, 0},
      {"TINYINT", 29, 1, 0, 0, 0},
      {"UTINYINT", 30, 1, 0, 0, 0},
      {"FLOAT", 31, 4, 0, 0, 0},
      {"TIMESTAMP(6)   WITH TIME ZONE", 32, 10, 0, 0, 0},
      {"VARCHAR(70000)", 9, 65535, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decl);
    auto t = ParseDeclaredType(c.decl);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->code, c.code);
    EXPECT_EQ(t->size, c.size);
    EXPECT_EQ(t->precision, c.precision);
    EXPECT_EQ(t->scale, c.scale);
    EXPECT_EQ(t->isCharacter, c.isCharacter);
  }
  // An unknown name, an unclosed parenthesis and a non-numeric length all give an empty result.
  EXPECT_FALSE(ParseDeclaredType("GEOMETRY"));
  EXPECT_FALSE(ParseDeclaredType("VARCHAR(12"));
  EXPECT_FALSE(ParseDeclaredType("VARCHAR(x)"));
}

TEST(StoreTest, TimeTextsRoundTrip) {
  auto w = ParseTimeText("2000-01-01 08:00:00.000000+08:00");
  ASSERT_TRUE(w);
  // micros counts the written wall-clock time from 2000-01-01 00:00, with the offset kept apart:
  // 08:00 gives 8 × 3600 × 1000000 = 28800000000, and +08:00 gives 480 minutes.
  EXPECT_EQ(w->micros, 28800000000LL);
  EXPECT_EQ(w->offsetMinutes, 480);
  EXPECT_EQ(FormatTimeText(w->micros, w->offsetMinutes), "2000-01-01 08:00:00.000000+08:00");
  auto neg = ParseTimeText("1999-12-31 23:59:59.5-05:30");
  ASSERT_TRUE(neg);
  // Half a second before 2000-01-01 00:00 gives -500000; the fraction .5 is written back padded to
  // six digits.
  EXPECT_EQ(neg->micros, -500000);
  EXPECT_EQ(neg->offsetMinutes, -330);
  EXPECT_EQ(FormatTimeText(neg->micros, neg->offsetMinutes), "1999-12-31 23:59:59.500000-05:30");
  auto dateOnly = ParseTimeText("2024-02-29");
  ASSERT_TRUE(dateOnly);
  // A date alone reads as midnight; with no offset and false as the third argument the text stops
  // at the seconds.
  EXPECT_EQ(FormatTimeText(dateOnly->micros, std::nullopt, false), "2024-02-29 00:00:00");
  EXPECT_TRUE(ParseTimeText("2020-05-06T07:08:09Z"));
  // Rejected: an empty text, February 29 of a non-leap year, hour 25, an offset without minutes, a
  // non-date and a time without seconds.
  for (const char* bad :
       {"", "2023-02-29", "2020-01-01 25:00:00", "2020-01-01 10:00:00+8", "abc", "2020-01-01 10:00"}) {
    EXPECT_FALSE(ParseTimeText(bad)) << bad;
  }
}

TEST(StoreTest, LocalTimeUsesTheOffsetOfTheValuesOwnDate) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // Central European rules, no zone files needed
  // 2021-03-28 01:30 UTC is 03:30 summer time; 2021-03-27 12:00 UTC is 13:00 winter time.
  int64_t summer = ParseTimeText("2021-03-28 01:30:00")->micros;
  int64_t winter = ParseTimeText("2021-03-27 12:00:00")->micros;
  // UtcToLocal adds the offset in force at the value's own instant: two hours in summer, one in
  // winter.
  EXPECT_EQ(UtcToLocal(summer) - summer, 2LL * 3600 * 1000000);
  EXPECT_EQ(UtcToLocal(winter) - winter, 1LL * 3600 * 1000000);
  EXPECT_EQ(LocalToUtc(UtcToLocal(summer)), summer);
  EXPECT_EQ(LocalToUtc(UtcToLocal(winter)), winter);
  // TZ is put back as it was so later tests see the process's zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(StoreTest, AddressesNameFilesInsideTheDataDirectory) {
  // The colon of host:port becomes an underscore and .kvdb is appended under the directory.
  EXPECT_EQ(DatabasePath("/d", "127.0.0.1:1611"), "/d/127.0.0.1_1611.kvdb");
  EXPECT_EQ(DatabasePath("/d", "db-host_2:5"), "/d/db-host_2_5.kvdb");
  // An empty address, a leading dot, a slash, a space or a control character is refused.
  for (const char* bad : {"", "../x:1", ".hidden:1", "a/b:1", "a b:1", "host:1\n"}) {
    EXPECT_FALSE(DatabasePath("/d", bad)) << bad;
  }
  // A 201-character address is refused for its length.
  EXPECT_FALSE(DatabasePath("/d", std::string(201, 'a')));
}

}  // namespace
}  // namespace kavrin::store
