// Database addresses from a system configuration file and a database TLS file, with passwords decrypted by a
// real key store made for the test.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ormel/ssl/aesutil/KeyMatWriter.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "viviriridi/api/DBConf.h"

namespace fs = std::filesystem;
using viviriridi::api::DatabaseConf;
using viviriridi::api::GetDBUrlByServiceConf;
using viviriridi::api::ReadDBConf;

namespace {

// Holds ':' and '@', the separators of both address forms; the expected addresses show it inserted
// unchanged.
constexpr const char* kPlain = "s3cret:@pw";

// While watched, every heap block given back is searched for the plain password: a block that
// still holds it was not wiped.
std::atomic<bool> g_watchFrees{false};
// Atomics, because the replaced deletes may run on any thread.
std::atomic<int> g_freedWithPassword{0};

// malloc_usable_size covers the whole usable block, which can be larger than what was asked for,
// so leftovers past the used part are found too.
void InspectFreed(void* p) noexcept {
  // When not watching, it returns before touching the block, so frees outside the watched call
  // cost only the flag load.
  if (p == nullptr || !g_watchFrees.load(std::memory_order_relaxed)) return;
  if (::memmem(p, ::malloc_usable_size(p), kPlain, ::strlen(kPlain)) != nullptr) ++g_freedWithPassword;
}

// Uses TMPDIR when set and non-empty, else /tmp; mkdtemp replaces the XXXXXX in the string's own
// buffer, and a failure throws.
std::string MakeTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Creates missing parent directories; the temporary stream is closed, and its text flushed, at the
// end of the statement.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class DBConfTest : public ::testing::Test {
 protected:
  // One key store for the process: the key store is set up on the first decryption and kept.
  static void SetUpTestSuite() {
    // The suite's strings live on the heap and are freed in TearDownTestSuite.
    keyDir_ = new std::string(MakeTempDir("dbconf-keys"));
    using namespace ormel::aesutil;
    // Builds a mask, then root records, then shared records made from both, and writes each as a
    // secret file in the key directory.
    auto mask = NewMask();
    ASSERT_TRUE(mask) << mask.error().Text();
    auto root = NewRootRecords({});
    ASSERT_TRUE(root) << root.error().Text();
    auto shared = NewSharedRecords({}, *root, *mask, true);
    ASSERT_TRUE(shared) << shared.error().Text();
    auto rootCopy = *root;
    ASSERT_TRUE(WriteSecretFile(*keyDir_ + "/mask", mask->span(), false));
    ASSERT_TRUE(WriteSecretFile(*keyDir_ + "/root.key", EncodeRecords(rootCopy), false));
    ASSERT_TRUE(WriteSecretFile(*keyDir_ + "/common_shared.key", EncodeRecords(*shared), false));
    ::setenv("CIPHER_ROOT", keyDir_->c_str(), 1);
    ::setenv("CIPHER_MASK_FILE", (*keyDir_ + "/mask").c_str(), 1);
    // The Cipher is set up only after CIPHER_ROOT and CIPHER_MASK_FILE point at the new files.
    ormel::sslauth::Cipher c;
    ASSERT_TRUE(c.Init());
    // Every database entry in these tests carries this one cipher text of kPlain.
    auto text = c.Encrypt(kPlain);
    ASSERT_TRUE(text) << text.error().Text();
    cipherText_ = new std::string(*text);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*keyDir_);
    delete keyDir_;
    delete cipherText_;
  }

  void SetUp() override {
    // Each test gets a fresh application root, so files never carry over between tests.
    appRoot_ = MakeTempDir("dbconf-app");
    ::setenv("APP_ROOT", appRoot_.c_str(), 1);
    ::setenv("APP_NAME", "dbapp", 1);
    ::setenv("APP_VERSION", "1.2", 1);
  }
  void TearDown() override {
    fs::remove_all(appRoot_);
    ::unsetenv("APP_ROOT");
    ::unsetenv("APP_NAME");
    ::unsetenv("APP_VERSION");
  }

  // Writes the system configuration (nullopt: none) and the TLS file (nullopt: none).
  void Files(const std::optional<std::string>& sysconf, const std::optional<std::string>& dbconf) {
    // The path matches APP_NAME and APP_VERSION as SetUp sets them.
    if (sysconf) WriteText(fs::path(appRoot_) / "etc/sysconf/dbapp-1.2.json", *sysconf);
    if (dbconf) WriteText(fs::path(appRoot_) / "etc/dbconf.json", *dbconf);
  }

  // A system configuration whose service "svc" has one database entry with `fields` (JSON members).
  static std::string Sysconf(const std::string& fields) {
    // The service list holds the tested entry first and a second mysql entry after it; the results
    // show that only the first entry is read and that the list of "other" is ignored.
    return R"({"processes": {}, "databases": {"other": [], "svc": [{)" + fields +
           R"(}, {"type": "mysql"}]}})";
  }
  static std::string Db(const std::string& type, const std::string& port) {
    // The port is pasted unquoted, so callers can pass a number, a quoted text or a float.
    return R"("serverName": "10.0.0.5", "port": )" + port + R"(, "passwd": ")" + *cipherText_ +
           R"(", "user": "alice", "type": ")" + type + R"(", "dbName": "shop")";
  }

  static std::string* keyDir_;
  static std::string* cipherText_;
  std::string appRoot_;
};
std::string* DBConfTest::keyDir_ = nullptr;
std::string* DBConfTest::cipherText_ = nullptr;

TEST_F(DBConfTest, ConnectionTexts) {
  struct Case {
    const char* label;
    std::string sysconf;
    std::string dbconf;
    std::string url;
    std::string type;
  };
  const std::string pw = kPlain;
  // In mysql form the address is user:password@tcp(host:port)/dbName. In kavrin form it is
  // dbName/password@host:port?ssl_mode=… with no user, and ssl_mode defaults to PREFERRED. TLS
  // parameters follow in the order cert, ca, key whatever the JSON order, and empty ones are
  // dropped. A mode that is not a text is written as its JSON text. A type other than mysql or
  // kavrin gives an empty address but keeps the type.
  const std::vector<Case> cases = {
      {"mysql", Sysconf(Db("mysql", "3306")), "{}", "alice:" + pw + "@tcp(10.0.0.5:3306)/shop", "mysql"},
      {"kavrin without TLS parameters", Sysconf(Db("kavrin", "1611")), "{}",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=PREFERRED", "kavrin"},
      {"kavrin with mode and CA", Sysconf(Db("kavrin", "1611")),
       R"({"ssl_mode": "REQUIRED", "ssl_ca": "/x/ca.pem"})",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=REQUIRED&ssl_ca=/x/ca.pem", "kavrin"},
      {"kavrin with every parameter, in the order cert, ca, key", Sysconf(Db("kavrin", "1611")),
       R"({"ssl_key": "/k.pem", "ssl_ca": "/ca.pem", "ssl_cert": "/c.pem", "ssl_mode": "VERIFY_CA"})",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=VERIFY_CA&ssl_cert=/c.pem&ssl_ca=/ca.pem&ssl_key=/k.pem",
       "kavrin"},
      {"empty TLS texts are left out", Sysconf(Db("kavrin", "1611")),
       R"({"ssl_cert": "", "ssl_key": "", "ssl_ca": "/ca.pem"})",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=PREFERRED&ssl_ca=/ca.pem", "kavrin"},
      {"a mode that is not a text", Sysconf(Db("kavrin", "1611")), R"({"ssl_mode": 1})",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=1", "kavrin"},
      {"port as a text", Sysconf(Db("kavrin", "\"1611\"")), "{}",
       "shop/" + pw + "@10.0.0.5:1611?ssl_mode=PREFERRED", "kavrin"},
      {"port as a whole float", Sysconf(Db("mysql", "3306.0")), "{}",
       "alice:" + pw + "@tcp(10.0.0.5:3306)/shop", "mysql"},
      {"another type gives no text", Sysconf(Db("oracle", "1521")), "{}", "", "oracle"},
      {"type absent: kavrin", Sysconf(R"("serverName": "h", "port": 1, "dbName": "d")"), "{}",
       "d/@h:1?ssl_mode=PREFERRED", "kavrin"},
      {"service absent: the defaults", R"({"databases": {"other": [{"type": "mysql"}]}})", "{}",
       "/@:0?ssl_mode=PREFERRED", "kavrin"},
      {"no databases: the defaults", R"({"processes": {}})", "{}", "/@:0?ssl_mode=PREFERRED", "kavrin"},
      {"databases not an object: the defaults", R"({"databases": []})", "{}", "/@:0?ssl_mode=PREFERRED",
       "kavrin"},
      {"empty list: the defaults", R"({"databases": {"svc": []}})", "{}", "/@:0?ssl_mode=PREFERRED",
       "kavrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Files(c.sysconf, c.dbconf);
    // A successful call must print nothing on standard output.
    testing::internal::CaptureStdout();
    auto r = GetDBUrlByServiceConf("svc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Url, c.url);
    EXPECT_EQ(r->DBType, c.type);
    // AddressSet is false exactly in the cases labelled "the defaults", where no entry for svc
    // could be read.
    EXPECT_EQ(r->AddressSet, std::string(c.label).find("the defaults") == std::string::npos);
    if (c.type == "kavrin") {
      // The kavrin form has no place for the user name.
      EXPECT_EQ(r->Url.find("alice"), std::string::npos);
    }
  }
}

TEST_F(DBConfTest, FailuresArePrintedAndNeverHoldThePassword) {
  struct Case {
    const char* label;
    std::optional<std::string> sysconf;
    std::optional<std::string> dbconf;
    std::string error;  // the whole text, or its start when it ends with "..."
  };
  // The expected errors name the full paths of the files in this test's application root.
  const std::string sysPath = appRoot_ + "/etc/sysconf/dbapp-1.2.json";
  const std::string dbPath = appRoot_ + "/etc/dbconf.json";
  const std::vector<Case> cases = {
      {"missing dbconf.json", Sysconf(Db("kavrin", "1611")), std::nullopt,
       "open " + dbPath + ": No such file or directory"},
      {"missing system configuration", std::nullopt, "{}", "open " + sysPath + ": No such file or directory"},
      {"system configuration not JSON", "{\"databases\": ", "{}",
       sysPath + ": [json.exception.parse_error..."},
      {"dbconf.json not JSON", Sysconf(Db("kavrin", "1611")), "ssl_mode=x", dbPath + ": [json.exception..."},
      {"system configuration not an object", "[1]", "{}", "var type not be matched"},
      {"service entry not a list", R"({"databases": {"svc": {"type": "mysql"}}})", "{}",
       "var type not be matched"},
      {"password not a text", Sysconf(R"("passwd": 12)"), "{}", "var type not be matched"},
      {"password not a cipher text", Sysconf(R"("passwd": "ABC")"), "{}",
       "decrypt data len 3 is less than minimal len 80"},
      {"dbconf.json not an object", Sysconf(Db("kavrin", "1611")), "[]", "var type not be matched"},
      {"ssl_cert not a text", Sysconf(Db("kavrin", "1611")), R"({"ssl_cert": 5})", "var type not be matched"},
      {"type not a text", Sysconf(R"("type": 3, "passwd": ")" + *cipherText_ + "\""), "{}",
       "var type not be matched"},
      // Values are copied and written out recursively: a deep one is refused, never followed.
      {"a value nested too deep",
       Sysconf(R"("user": )" + std::string(200000, '[') + std::string(200000, ']')), "{}",
       sysPath + ": nested deeper than 64 levels"},
      {"dbconf.json nested too deep", Sysconf(Db("kavrin", "1611")),
       R"({"ssl_mode": )" + std::string(65, '[') + std::string(65, ']') + "}",
       dbPath + ": nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the files of the previous case, since Files writes only what it is given.
    fs::remove_all(fs::path(appRoot_) / "etc");
    Files(c.sysconf, c.dbconf);
    testing::internal::CaptureStdout();
    auto r = GetDBUrlByServiceConf("svc");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value()) << r->Url;
    const std::string& text = r.error().Text();
    // A trailing "..." asks only for a matching start, so only the fixed beginning of the parser's
    // message is checked.
    if (c.error.size() > 3 && c.error.ends_with("...")) {
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // Errors of reading the files are printed as they are returned; a wrong dbtype is only returned.
    if (std::string(c.label) != "type not a text") {
      EXPECT_EQ(printed, text + "\n");
    }
    // Neither the returned text nor the printed one may contain the decrypted password.
    EXPECT_EQ(text.find(kPlain), std::string::npos);
    EXPECT_EQ(printed.find(kPlain), std::string::npos);
  }
}

TEST_F(DBConfTest, ReadDBConfDefaultsAndValues) {
  // An environment variable missing: the defaults, without reading any file.
  ::unsetenv("APP_VERSION");
  auto d = ReadDBConf("svc");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const DatabaseConf defaults = {{"dbipaddr", ""}, {"dbport", 0},        {"dbpsw", ""},
                                 {"dbuser", ""},   {"dbtype", "kavrin"}, {"dbname", ""}};
  EXPECT_EQ(*d, defaults);
  ::setenv("APP_VERSION", "", 1);
  d = ReadDBConf("svc");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, defaults);

  ::setenv("APP_VERSION", "1.2", 1);
  Files(Sysconf(Db("mysql", "5432")), std::nullopt);
  d = ReadDBConf("svc");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // dbpsw holds the decrypted text, not the cipher text written in the file.
  const DatabaseConf want = {{"dbipaddr", "10.0.0.5"}, {"dbport", "5432"},  {"dbpsw", kPlain},
                             {"dbuser", "alice"},      {"dbtype", "mysql"}, {"dbname", "shop"}};
  EXPECT_EQ(*d, want);
  // readDBParam needs the TLS file.
  EXPECT_FALSE(viviriridi::api::readDBParam(*d).has_value());
}

}  // namespace

// The allocation side is malloc too, so the replaced deletes pair with it (also under ASan);
// GCC cannot see that the replaced operator new is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // malloc(0) may return null, so a zero-size request asks for one byte to keep new's non-null
  // result; a failure throws bad_alloc, as new must.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every replaced delete, sized or not, inspects the block before freeing it, so no deallocation
// path escapes the watch.
void operator delete(void* p) noexcept {
  InspectFreed(p);
  std::free(p);
}
// The size is ignored; free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept {
  InspectFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  InspectFreed(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  InspectFreed(p);
  std::free(p);
}

// A failure after the password was decrypted (the TLS file missing or broken, a wrong dbtype)
// leaves no copy of it in memory given back.
TEST_F(DBConfTest, FailuresAfterDecryptionWipeThePassword) {
  // Holds a password that can be decrypted, so each failure below happens after decryption.
  const std::string withPassword = Sysconf(Db("kavrin", "1611"));
  struct Case {
    const char* label;
    std::string sysconf;
    std::optional<std::string> dbconf;
  };
  const std::vector<Case> cases = {
      {"missing dbconf.json", withPassword, std::nullopt},
      {"dbconf.json not JSON", withPassword, "ssl_mode=x"},
      {"ssl_cert not a text", withPassword, R"({"ssl_cert": 5})"},
      {"type not a text", Sysconf(R"("type": 3, "passwd": ")" + *cipherText_ + "\""), "{}"},
  };
  // The key store is set up by a first decryption, outside the watch.
  Files(withPassword, "{}");
  // This also shows that the files and the key store work before the failure cases run.
  ASSERT_TRUE(GetDBUrlByServiceConf("svc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(fs::path(appRoot_) / "etc");
    Files(c.sysconf, c.dbconf);
    testing::internal::CaptureStdout();
    // Reset before the watch starts, so counts from earlier cases do not carry over.
    g_freedWithPassword = 0;
    // The watch covers only the call itself; the test's own strings are freed outside it.
    g_watchFrees = true;
    const bool failed = !GetDBUrlByServiceConf("svc").has_value();
    g_watchFrees = false;
    // The captured text is read only after the watch ends, and then discarded.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    // Any freed block that still holds the plain password counts as a password that was not wiped.
    EXPECT_EQ(g_freedWithPassword.load(), 0);
  }
}
