// Schema plug-ins as the service loads them: the ABI tag check, the entry points, the schema
// store over published versions, and the migration's tables in the kavrin stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "fenn/dbmigration/DBMigration.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/service/Plugin.h"
#include "fenn/service/PluginAbi.h"
#include "fenn/service/SchemaStore.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "ormel/utils/compressionex.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace fs = std::filesystem;
using fennservice::Plugin;

namespace {

// Builds the path of a fixture plug-in in the fixture build directory, so "fenn_fixture_company"
// becomes FENN_FIXTURE_BUILD_DIR + "/libfenn_fixture_company.so".
std::string Lib(const std::string& name) {
  return std::string(FENN_FIXTURE_BUILD_DIR) + "/lib" + name + ".so";
}

// Makes a fresh directory under /tmp and deletes it with everything in it when the object goes
// away, so published versions never outlive the test that made them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/fennplugtestXXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(PluginTest, GoodPluginPassesTheTagCheckAndGivesItsSchema) {
  auto p = Plugin::Open(Lib("fenn_fixture_company"));
  ASSERT_TRUE(p) << p.error().Text();
  // Function looks the symbol up and gives it the typed signature of the GetSchema entry point.
  auto get = (*p)->Function<fennplugin::GetSchemaFn>("GetSchema");
  ASSERT_TRUE(get);
  std::shared_ptr<graphql::Schema> schema;
  std::string err;
  // The entry point fills the shared pointer through an out-parameter and reports failure as
  // false, leaving its reason in err.
  ASSERT_TRUE((*get)(&schema, &err)) << err;
  ASSERT_TRUE(schema);
  (*p)->KeepLoaded();
  // The schema is the engine's own type: the service runs it directly (one type identity).
  graphql::Request req;
  // An introspection query for a type the fixture defines; a result without errors shows the
  // plug-in's schema object runs in the service's own engine.
  req.query = "{ __type(name: \"GDept\") { name } }";
  auto r = graphql::ExecuteRequest(*schema, std::move(req));
  EXPECT_TRUE(r.errors.empty()) << graphql::ResultToJsonText(r);
}

TEST(PluginTest, BrokenPluginsAreRefusedWithTheirReason) {
  struct Case {
    const char* lib;
    const char* symbol;  // looked up after the tag check; empty: the open itself fails
    const char* text;
  } cases[] = {
      {"fenn_fixture_badtag", "", "has ABI tag \"fenn-plugin/0 built elsewhere\", expected"},
      {"fenn_fixture_nodelete", "SetDeleteObjectFunc",
       "plugin: symbol SetDeleteObjectFunc not found in plugin "},
      {"fenn_fixture_company", "NoSuchEntry", "plugin: symbol NoSuchEntry not found in plugin "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    auto p = Plugin::Open(Lib(c.lib));
    // An empty symbol marks the case where Open itself must fail, which here is only the bad ABI
    // tag; the error text only has to contain the expected part.
    if (std::string(c.symbol).empty()) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Text().find(c.text), std::string::npos) << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    auto s = (*p)->Lookup(c.symbol);
    ASSERT_FALSE(s);
    // Lookup errors are the fixed prefix followed by the full library path, e.g. "plugin: symbol
    // NoSuchEntry not found in plugin " + Lib("fenn_fixture_company"); the nodelete fixture opens
    // fine and fails only at this lookup.
    EXPECT_EQ(s.error().Text(), c.text + Lib(c.lib));
  }
  // A missing file only has to fail; its error text is not checked.
  auto missing = Plugin::Open("/nonexistent/appgraphqlschema.so");
  EXPECT_FALSE(missing);
}

class SchemaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fennservice::SetSchemaRoot(root_.Path());
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw#1");
    ASSERT_TRUE(kavrindriver::RegisterDriver());
    // The pool of each load: the test database, unless `poolFails` says the settings are wrong.
    fennservice::SetPoolOpener([this](const std::string& app) -> ormel::Status {
      // The count lets tests see whether a version was loaded again or served from what was kept.
      ++poolOpens_;
      if (poolFails_) return ormel::Fail("database settings of zezivazurazir are missing");
      // Opens the app's pool through the "kavrin" driver with a "user/password@address" string.
      return graphqlresolve::appDBManager().OpenAppDB(app, "kavrin",
                                                      std::string("zezivazurazir/pw#1@") + kAddr);
    });
  }
  // The lambda captures this, so it is cleared before the fixture is destroyed and later tests
  // cannot call into a dead object.
  void TearDown() override { fennservice::SetPoolOpener({}); }
  // Unzips a fixture archive into root/app/version, the app and version pair that getSchemaData is
  // later asked for.
  void Publish(const std::string& fixture, const std::string& app, const std::string& ver) {
    auto st = ormel::compressionex::DecompressZip(std::string(FENN_FIXTURE_DIR) + "/" + fixture + ".zip",
                                                  root_.Path() + "/" + app + "/" + ver);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A different port from the one the migration test uses, so the two databases never meet.
  static constexpr const char* kAddr = "127.0.0.1:1712";
  TempDir root_;
  kavrin::testing::TestDataDir data_;
  bool poolFails_ = false;
  int poolOpens_ = 0;
};

TEST_F(SchemaStoreTest, LoadsPublishedVersionsAndRefusesBrokenOnes) {
  Publish("fenn_fixture_company", "storeok", "v");
  Publish("fenn_fixture_company", "storeok", "v2");
  Publish("fenn_fixture_nodelete", "storenodelete", "v");
  Publish("fenn_fixture_badtag", "storebadtag", "v");
  Publish("fenn_fixture_schemafails", "storefails", "v");
  auto a = fennservice::getSchemaData("storeok", "v");
  auto b = fennservice::getSchemaData("storeok", "v2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->schema.get(), b->schema.get());  // each version has its own plug-in copy
  EXPECT_EQ(fennservice::getSchemaData("storeok", "v")->schema.get(), a->schema.get());  // buffered
  // Broken plug-ins and an app that was never published must all yield no schema data.
  for (const char* app : {"storenodelete", "storebadtag", "storefails", "nosuchapp"})
    EXPECT_FALSE(fennservice::getSchemaData(app, "v")) << app;
  // Versions that are not a single plain path component are refused even when they would reach a
  // published directory, e.g. "v/../v" leads to storeok/v and still fails.
  for (const char* ver : {"..", "../storeok/v", "", "v/../v"})
    EXPECT_FALSE(fennservice::getSchemaData("storeok", ver)) << ver;
}

// A version whose pool cannot be opened is not kept: each request tries again, and once the
// settings are right the version serves.
TEST_F(SchemaStoreTest, AVersionWithoutItsPoolIsNotKept) {
  Publish("fenn_fixture_company", "storenopool", "v");
  poolFails_ = true;
  EXPECT_FALSE(fennservice::getSchemaData("storenopool", "v"));
  EXPECT_FALSE(fennservice::getSchemaData("storenopool", "v"));
  // Two failed loads caused two pool opens, so nothing was kept after a failure.
  EXPECT_EQ(poolOpens_, 2);
  poolFails_ = false;
  auto s = fennservice::getSchemaData("storenopool", "v");
  ASSERT_TRUE(s);
  EXPECT_EQ(poolOpens_, 3);
  EXPECT_EQ(fennservice::getSchemaData("storenopool", "v")->schema.get(), s->schema.get());
  // The count stays at 3: once a load succeeds, the version is kept and its pool is not opened
  // again.
  EXPECT_EQ(poolOpens_, 3);
}

TEST(PathNameTest, OnlySinglePathComponents) {
  for (const char* good : {"v", "shop", "1.0.2", "a_b-c", "V9"})
    EXPECT_TRUE(fennservice::ValidPathName(good)) << good;
  // Refused names cover empty and dot names, a leading dot or dash, separators, spaces and
  // newlines.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "-x", "a b", "a\nb", "temp/../x"})
    EXPECT_FALSE(fennservice::ValidPathName(bad)) << bad;
}

TEST(MigrationTest, CreatesMissingTablesOnceWithBigIntsAndKeys) {
  kavrin::testing::TestDataDir data;
  const std::string addr = "127.0.0.1:1711";
  data.CreateDatabase(addr, "zezivazurazir", "pw#1");
  ASSERT_TRUE(kavrindriver::RegisterDriver());
  // The DSN carries a query option after the address, and the migration has to accept it.
  const std::string dsn = "zezivazurazir/pw#1@" + addr + "?ssl_mode=PREFERRED";
  ::testing::internal::CaptureStdout();
  // DBMigrate reports its work on stdout, so the output is captured to check which branch each
  // table took.
  auto st = dbmigration::DBMigrate(Lib("fenn_fixture_company"), dsn, "kavrin");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  // Each printed line as a whole: the text ending in a blank, one more blank, the table.
  EXPECT_NE(("\n" + out).find("\n[DBMigrator] CreateTable:  dept\n"), std::string::npos) << out;

  sqlite3* db = data.OpenDirect(addr);
  auto sqlOf = [&](const std::string& t) {
    sqlite3_stmt* s = nullptr;
    // sqlite_master keeps each table's creating statement; a missing table yields an empty string.
    sqlite3_prepare_v2(db, "select sql from sqlite_master where name = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    std::string r =
        sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    return r;
  };
  // Columns come out in alphabetical order, integer fields as BIGINT, and uid as INTEGER PRIMARY
  // KEY AUTOINCREMENT; manager has no uid, so it gets no key.
  EXPECT_EQ(sqlOf("dept"),
            "CREATE TABLE `dept` (`createat` BIGINT, `id` BIGINT UNIQUE, `name` VARCHAR(64), `uid` INTEGER "
            "PRIMARY KEY "
            "AUTOINCREMENT, "
            "`updateat` BIGINT)");
  EXPECT_EQ(
      sqlOf("emp"),
      "CREATE TABLE `emp` (`createat` BIGINT, `deptId` BIGINT, `name` VARCHAR(255), `salary` REAL, `uid` "
      "INTEGER PRIMARY "
      "KEY AUTOINCREMENT, `updateat` BIGINT)");
  EXPECT_EQ(sqlOf("manager"), "CREATE TABLE `manager` (`level` BIGINT, `mid` BIGINT)");
  sqlite3_close(db);

  ::testing::internal::CaptureStdout();
  // A second run over the same database finds the tables already there and only reports them.
  st = dbmigration::DBMigrate(Lib("fenn_fixture_company"), dsn, "kavrin");
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(("\n" + out).find("\n[DBMigrator] table is existed:  dept\n"), std::string::npos) << out;

  auto missing = dbmigration::DBMigrate("/nonexistent/appdbschema.so", dsn, "kavrin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "[DBMigrator] not find schema file: /nonexistent/appdbschema.so");
  // A plug-in that fails the tag check stops the migration as well.
  auto badTag = dbmigration::DBMigrate(Lib("fenn_fixture_badtag"), dsn, "kavrin");
  EXPECT_FALSE(badTag);
  // The mapper opens before a strategy is chosen: a database type without a driver is its error.
  for (const char* type : {"mysql", "oracle", ""}) {
    ::testing::internal::CaptureStdout();
    // Each unknown type, including the empty one, fails with the driver's message and also prints
    // it.
    auto unknown = dbmigration::DBMigrate(Lib("fenn_fixture_company"), dsn, type);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(unknown) << type;
    EXPECT_EQ(unknown.error().Text(), std::string("sqldb: unknown driver \"") + type + "\"");
    EXPECT_NE(out.find("[DBMigrator] sqldb: unknown driver"), std::string::npos) << out;
  }
}

TEST(MigrationTest, StatementNamesComeOnlyInNarrowForm) {
  using graphqlresolve::Kind;
  // Names are quoted with backticks, so a field whose name holds one gets no statement.
  graphqlresolve::RecordType bad("X", {{"Na`me", "json:\"na`me\"", {Kind::String}}});
  EXPECT_FALSE(dbmigration::CreateTableStatement("t", bad));
  graphqlresolve::RecordType ok("X", {{"Name", "json:\"name\"", {Kind::String}}});
  // The same rule applies to the table name, so text that would end the quote and add SQL is
  // refused.
  EXPECT_FALSE(dbmigration::CreateTableStatement("t`; drop table x; --", ok));
  // A string field maps to TEXT, and the column takes the field name with its first letter
  // lowered.
  EXPECT_EQ(*dbmigration::CreateTableStatement("t", ok), "create table `t` (`name` TEXT)");
  // Only the first letter is lowered: "UserName" becomes "userName".
  EXPECT_EQ(dbmigration::specializeColumnName("UserName"), "userName");
}

TEST(MigrationTest, ACountThatIsNotANumberIsAnErrorNamingTheTable) {
  EXPECT_EQ(*dbmigration::ReadCount("0", "dept"), 0);
  EXPECT_EQ(*dbmigration::ReadCount("12", "dept"), 12);
  // Empty text, letters, trailing text, a leading blank and a value too large for the count type
  // are all refused.
  for (const char* bad : {"", "x", "12abc", " 1", "99999999999999999999999"}) {
    auto n = dbmigration::ReadCount(bad, "dept");
    ASSERT_FALSE(n) << bad;
    // rfind at position 0 checks only the prefix, so anything after the table name is free.
    EXPECT_EQ(n.error().Text().rfind("[DBMigrator] count of table dept is not a number: ", 0), 0u) << bad;
  }
}
