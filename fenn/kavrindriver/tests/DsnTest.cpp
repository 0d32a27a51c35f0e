// The kavrin connection string: every parameter, id, range and error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenn/kavrindriver/Dsn.h"

namespace kavrindriver {
namespace {

using P = dsnParameter;

// Tests ParseDSN, which splits a connection string into an address, a user, a password and two
// ordered parameter lists, and parseDSNstring, which cuts the parameter text into name and value
// pairs. The helpers build expected entries by numeric id. Tables of accepted and refused strings
// run through ParseDSN, and each result is compared field by field or by its exact error text.
// Further tests check that the prefix changes nothing, that errors leave out the password, and
// that ClearSecrets empties only the address and credentials.
dsnParameter I32(std::int32_t type, std::int32_t v) { return P{type, v, 4}; }
dsnParameter I64(std::int32_t type, std::int64_t v) { return P{type, v, 4}; }
// The length is the string's byte size, so the 256-character ssl_ca case expects an entry of
// length 256.
dsnParameter Text(std::int32_t type, const std::string& v) {
  return P{type, v, static_cast<std::int32_t>(v.size())};
}

// One accepted string with the fields ParseDSN must give. conn and stmt are compared as whole
// vectors, so the order and any repeated parameter both count.
struct Good {
  std::string dsn;
  std::string url, user, password;
  std::vector<dsnParameter> conn, stmt;
};

// Parameters go to one of two lists by name. For example, connect_timeout=30 and socket_timeout=-5
// land in ConnPara as ids 116 and 117, while prefetch_rows=+100 and prefetch_buffer=4294967297
// land in StmtPara as ids 201 and 202. The large value keeps all 64 bits, and the leading '+' is
// accepted.
TEST(DsnTest, ParsesAddressCredentialsAndParametersInOrder) {
  const std::string s256(256, 'k');
  const std::vector<Good> cases = {
      {"user:pw@10.0.0.1:1611", "10.0.0.1:1611", "user", "pw", {}, {}},
      {"kavrin://user:pw@10.0.0.1:1611", "10.0.0.1:1611", "user", "pw", {}, {}},
      {"Kavrin://user:pw@h:1", "h:1", "Kavrin", "//user:pw", {}, {}},  // the prefix is case-sensitive
      {"kavrin://", "", "", "", {}, {}},                               // the prefix alone passes
      {"db/p@ss@w0rd@h:1", "h:1", "db", "p@ss@w0rd", {}, {}},          // user part ends at the last '@'
      {"a:b/c@h:1", "h:1", "a", "b/c", {}, {}},                        // first of ':' and '/' splits
      {"a/b:c@h:1", "h:1", "a", "b:c", {}, {}},
      {"justuser@h:1", "h:1", "justuser", "", {}, {}},
      {"@h:1", "h:1", "", "", {}, {}},
      {"h:1?prefetch_rows=5", "h:1", "", "", {}, {I64(201, 5)}},  // no '@': no user, all server part
      {"u:p@h:1?", "h:1", "u", "p", {}, {}},
      {"u:p@h:1?x?ssl_mode=REQUIRED", "h:1?x", "u", "p", {I32(112, 2)}, {}},  // the last '?' starts
                                                                              // parameters
      {"u:p@h:1?ssl_mode=DISABLED&ssl_mode=preferred;ssl_mode=REQUIRED&ssl_mode=verify_ca&ssl_mode=VERIFY_"
       "FULL",
       "h:1",
       "u",
       "p",
       {I32(112, 0), I32(112, 1), I32(112, 2), I32(112, 3), I32(112, 4)},
       {}},
      {"u:p@h:1?exit_commit=true&serveroutput=false&exit_commit=false",
       "h:1",
       "u",
       "p",
       {I32(103, 1), I32(104, 0), I32(103, 0)},
       {}},
      {"u:p@h:1?charset_type=gbk;charset_type=UTF8&charset_type=GBK&charset_type=utf8",
       "h:1",
       "u",
       "p",
       {Text(105, "GBK"), Text(105, "UTF8"), Text(105, "GBK"), Text(105, "UTF8")},
       {}},
      {"u:p@h:1?ssl_ca=/x/ca.pem&ssl_cert=/x/c.pem&ssl_key=/x/k.pem&ssl_keypwd=a=b=c&ssl_crl=/x/"
       "crl&ssl_cipher=AES",
       "h:1",
       "u",
       "p",
       {Text(109, "/x/ca.pem"), Text(110, "/x/c.pem"), Text(111, "/x/k.pem"), Text(114, "a=b=c"),
        Text(113, "/x/crl"), Text(115, "AES")},
       {}},
      {"u:p@h:1?ssl_ca=" + s256, "h:1", "u", "p", {Text(109, s256)}, {}},
      {"u:p@h:1?connect_timeout=30&socket_timeout=-5&prefetch_rows=+100&prefetch_buffer=4294967297",
       "h:1",
       "u",
       "p",
       {I64(116, 30), I64(117, -5)},
       {I64(201, 100), I64(202, 4294967297LL)}},
      {"u:p@h:1?;;prefetch_rows=1&&;&connect_timeout=2;", "h:1", "u", "p", {I64(116, 2)}, {I64(201, 1)}},
      // The form the data service builds: database name, password, address, TLS parameters.
      {"zezivazurazir/Pa$$w0rd@127.0.0.1:1611?ssl_mode=REQUIRED&ssl_ca=/x/ca.pem",
       "127.0.0.1:1611",
       "zezivazurazir",
       "Pa$$w0rd",
       {I32(112, 2), Text(109, "/x/ca.pem")},
       {}},
  };
  // The trace names the failing string, since all cases share one test.
  for (const Good& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    // Stops the test before d-> is read on an error result.
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->URL, c.url);
    EXPECT_EQ(d->Username, c.user);
    EXPECT_EQ(d->Password, c.password);
    EXPECT_EQ(d->ConnPara, c.conn);
    EXPECT_EQ(d->StmtPara, c.stmt);
  }
}

TEST(DsnTest, PrefixGivesTheSameDsnAsWithout) {
  const std::string body = "u:p@h:1?ssl_mode=REQUIRED&prefetch_rows=3";
  auto a = ParseDSN(body);
  auto b = ParseDSN("kavrin://" + body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->URL, b->URL);
  EXPECT_EQ(a->Username, b->Username);
  EXPECT_EQ(a->Password, b->Password);
  EXPECT_EQ(a->ConnPara, b->ConnPara);
  EXPECT_EQ(a->StmtPara, b->StmtPara);
}

// Each refusal is matched by exact text. In the "not support yet" messages the name sits with no
// spaces around it. A length of 256 passes (see the case above), while 257 is "too long".
// ssl_keypwd needs ssl_key earlier in the string, even when ssl_key comes after it. Only the first
// failure is reported: in the last case "bogus" is named and the later ssl_mode=x is never
// reached.
TEST(DsnTest, RefusesWithTheParametersOwnText) {
  const std::string s257(257, 'k');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the dsn string is empty"},
      {"u:p@h:1?exit_commit=yes", "the value of parameter exit_commit is invalid"},
      {"u:p@h:1?exit_commit=TRUE", "the value of parameter exit_commit is invalid"},
      {"u:p@h:1?serveroutput=", "the value of parameter serveroutput is invalid"},
      {"u:p@h:1?charset_type=Utf8", "the value of parameter charset_type is invalid"},
      {"u:p@h:1?ssl_mode=Required", "the value of parameter ssl_mode is invalid"},
      {"u:p@h:1?ssl_mode=2", "the value of parameter ssl_mode is invalid"},
      {"u:p@h:1?ssl_ca", "the value of parameter ssl_ca is empty"},
      {"u:p@h:1?ssl_cert=", "the value of parameter ssl_cert is empty"},
      {"u:p@h:1?ssl_key=" + s257, "the value of parameter ssl_key is too long"},
      {"u:p@h:1?ssl_crl=" + s257, "the value of parameter ssl_crl is too long"},
      {"u:p@h:1?ssl_cipher=", "the value of parameter ssl_cipher is empty"},
      {"u:p@h:1?ssl_keypwd=x", "the parameter ssl_key is expected before ssl_keypwd"},
      {"u:p@h:1?ssl_keypwd=x&ssl_key=/k", "the parameter ssl_key is expected before ssl_keypwd"},
      {"u:p@h:1?ssl_key=/k&ssl_keypwd=", "the value of parameter ssl_keypwd is empty"},
      {"u:p@h:1?connect_timeout=", "the value of parameter connect_timeout is invalid"},
      {"u:p@h:1?socket_timeout=10s", "the value of parameter socket_timeout is invalid"},
      {"u:p@h:1?prefetch_rows= 5", "the value of parameter prefetch_rows is invalid"},
      {"u:p@h:1?prefetch_buffer=99999999999999999999", "the value of parameter prefetch_buffer is invalid"},
      {"u:p@h:1?sort=binary", "the value of parametersortis not support yet"},
      {"u:p@h:1?nls_comp", "the value of parameternls_compis not support yet"},
      {"u:p@h:1?length_semamtics=CHAR", "the value of parameterlength_semamticsis not support yet"},
      {"u:p@h:1?numberric_characters=.,", "the value of parameternumberric_charactersis not support yet"},
      {"u:p@h:1?Sort=binary", "invalid parameter Sort"},
      {"u:p@h:1?timeout=5", "invalid parameter timeout"},
      {"u:p@h:1?prefetch_rows=5&bogus=1&ssl_mode=x", "invalid parameter bogus"},  // the first failure ends it
  };
  // Asserted false first, because error() is read only from a failed result.
  for (const auto& [dsn, text] : cases) {
    SCOPED_TRACE(dsn);
    auto d = ParseDSN(dsn);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), text);
  }
  // Every refused name, whatever its value.
  for (const char* name : {"sort", "language", "nls_comp", "territory", "nls_currency", "iso_currency",
                           "rdbms_version", "nchar_conv_excp", "length_semamtics", "nls_characterset",
                           "nchar_characterset", "numberric_characters"}) {
    // Every refused name gets the value "true", so the name alone decides the refusal.
    auto d = ParseDSN(std::string("u:p@h:1?") + name + "=true");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), std::string("the value of parameter") + name + "is not support yet");
  }
}

// ssl_mode=bad fails after the credentials are parsed, and the password must not show up anywhere
// in the message.
TEST(DsnTest, ErrorsNeverCarryThePassword) {
  auto d = ParseDSN("u:Secr3tPw@h:1?ssl_mode=bad");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text().find("Secr3tPw"), std::string::npos);
}

// Pieces split at '&' or ';' and empty pieces are dropped. A name with no '=' gets an empty value.
// Only the first '=' splits, so "c=x=y" keeps "x=y".
TEST(DsnTest, ParameterPiecesSplitAtTheFirstEquals) {
  EXPECT_EQ(parseDSNstring("a=1&b;c=x=y;;&d="),
            (std::vector<parameterKV>{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"d", ""}}));
  EXPECT_TRUE(parseDSNstring("").empty());
  EXPECT_TRUE(parseDSNstring("&;&").empty());
}

// Only URL, Username and Password are emptied. StmtPara still holds its one prefetch_rows entry.
TEST(DsnTest, ClearSecretsEmptiesAddressAndCredentials) {
  auto d = ParseDSN("u:p@h:1?prefetch_rows=2");
  ASSERT_TRUE(d);
  d->ClearSecrets();
  EXPECT_EQ(d->URL, "");
  EXPECT_EQ(d->Username, "");
  EXPECT_EQ(d->Password, "");
  EXPECT_EQ(d->StmtPara.size(), 1u);  // the lists stay
}

}  // namespace
}  // namespace kavrindriver
