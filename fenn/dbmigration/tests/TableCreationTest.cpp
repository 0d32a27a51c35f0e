// Tables as the domain model declares them: a model with each kind of attribute is migrated into
// the kavrin stand-in, its table read back from SQLite, and mutations run against it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "examples/datalib/DataLib.h"
#include "fenn/dbmigration/DBMigration.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "platform/kavrinclient/testing/DirectRows.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace {

using nlohmann::json;

// Item carries each kind of attribute: sized texts, defaults of each kind, a named and an unnamed
// index, a unique field and a declared key. Part has a declared key and extends item, so its table
// shows a key without the generated one.
constexpr const char* kModel = R"q(dataschema:
  modeldef:
    - item:
        fields:
          code: "VarChar(16)! @pub @unique"
          title: "Char(8) @pub @default(\"untitled\")"
          qty: "Int @pub @default(7) @index(idx_item_qty)"
          price: "Decimal(10,2) @pub @default(1.5)"
          label: "NVarChar(4) @pub"
          at: "DateTime @pub @default(2024-01-02)"
          flag: "Boolean @pub @default(true)"
          note: "Text @pub @index()"
          sku: "BigInt @pub @primaryKey"
    - part:
        fields:
          pno: "BigInt! @pub @primaryKey"
          size: "SmallInt @pub"
          base: "item @extended @relation(fields:[pno];references:[sku])"
)q";

// Each test registers the kavrin driver, creates a database at kAddr, parses kModel and registers
// it under an app name of its own, then builds the GraphQL schema and the DB models from it. The
// direct SQLite handle opens on first use in Sql and is closed in TearDown.
class TableCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kavrindriver::RegisterDriver());
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw#1");
    auto ds = dataschema::ParseDataSchema(kModel);
    ASSERT_TRUE(ds) << ds.error().Text();
    app_ = "tables" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    dataschema::RegisterAppDModel(app_, *ds);
    schema_ = datalib::BuildModelSchema(*ds);
    tables_ = datalib::BuildDBModels(*ds, *schema_);
  }
  void TearDown() override {
    if (direct_) sqlite3_close(direct_);
  }

  // Runs MigrateKavrin on its own connection and transaction with its progress lines captured
  // away. It commits only on success and closes the connection before returning.
  ormel::Status Migrate() {
    auto db = sqldb::Open("kavrin", kDsn);
    if (!db) return tl::unexpected(db.error());
    auto tx = (*db)->Begin();
    if (!tx) return tl::unexpected(tx.error());
    ::testing::internal::CaptureStdout();
    auto st = dbmigration::MigrateKavrin(*tx, tables_.models);
    ::testing::internal::GetCapturedStdout();
    if (st) st = tx->Commit();
    (void)(*db)->Close();
    return st;
  }

  // Reads through a direct SQLite connection, bypassing the driver, so the results show exactly
  // what the migration and mutations stored.
  json Sql(const std::string& sql) {
    if (!direct_) direct_ = data_.OpenDirect(kAddr);
    return kavrin::testing::DirectRows(direct_, sql);
  }

  // Executes a request on the built schema with the app name under "appname" in the context; data
  // keys are sorted so that results compare by content.
  json Run(const std::string& query) {
    graphql::Request req;
    req.query = query;
    req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value(app_)}});
    auto r = graphql::ExecuteRequest(*schema_->schema, std::move(req));
    return json::parse(graphql::ResultToJsonText(r, {.sortDataKeys = true}));
  }

  static constexpr const char* kAddr = "127.0.0.1:1811";
  static constexpr const char* kDsn = "zezivazurazir/pw#1@127.0.0.1:1811?ssl_mode=PREFERRED";
  kavrin::testing::TestDataDir data_;
  sqlite3* direct_ = nullptr;
  std::string app_;
  std::unique_ptr<datalib::ModelSchema> schema_;
  datalib::DBTables tables_;
};

TEST_F(TableCreationTest, TablesCarryTypesSizesKeysDefaultsAndIndexes) {
  ASSERT_TRUE(Migrate());
  // Sku, a declared key beside the generated uid key, becomes UNIQUE. Title's text default is
  // quoted, flag's true becomes 1, and at's date becomes a UTC time stamp with microseconds. The
  // columns come in name order, as the built models list the fields.
  EXPECT_EQ(
      Sql("select sql from sqlite_master where name = 'item'"),
      json::array({json::array(
          {"CREATE TABLE `item` (`at` TIMESTAMP DEFAULT '2024-01-02 00:00:00.000000', `code` VARCHAR(16) NOT "
           "NULL UNIQUE, "
           "`createat` BIGINT, `flag` BOOLEAN DEFAULT 1, `label` NVARCHAR(4), `note` TEXT, `price` REAL "
           "DEFAULT 1.5, `qty` BIGINT DEFAULT 7, `sku` BIGINT UNIQUE, `title` CHAR(8) DEFAULT 'untitled', "
           "`uid` INTEGER PRIMARY KEY AUTOINCREMENT, `updateat` BIGINT)"})}));
  // An inheriting model has no generated key: its declared key is the table's key.
  EXPECT_EQ(Sql("select sql from sqlite_master where name = 'part'"),
            json::array({json::array(
                {"CREATE TABLE `part` (`pno` BIGINT NOT NULL, `size` INTEGER, PRIMARY KEY (`pno`))"})}));
  // The filter on non-null sql drops the indexes that SQLite creates on its own for UNIQUE and
  // PRIMARY KEY, leaving only the two declared indexes.
  EXPECT_EQ(Sql("select name, sql from sqlite_master where type = 'index' and sql is not null order by name"),
            json::parse(R"j([["idx_item_note","CREATE INDEX `idx_item_note` on `item` (`note`)"],)j"
                        R"j(["idx_item_qty","CREATE INDEX `idx_item_qty` on `item` (`qty`)"]])j"));

  // The resolvers need the app's database opened with the same DSN before any mutation runs.
  ASSERT_TRUE(graphqlresolve::appDBManager().OpenAppDB(app_, "kavrin", kDsn));
  // A create without the defaulted fields stores their defaults.
  auto made = Run(R"q(mutation { item { create(code: "a", sku: 1) { code } } })q");
  ASSERT_FALSE(made.contains("errors")) << made.dump();
  // typeof(price) must be real: the REAL column keeps 1.5 as a float, and flag's default reads
  // back as 1.
  EXPECT_EQ(Sql("select `code`, `title`, `qty`, typeof(`price`), `flag`, `at` from `item`"),
            json::parse(R"([["a","untitled",7,"real",1,"2024-01-02 00:00:00.000000"]])"));
  // A second row with the same unique value fails the mutation with the database's error.
  auto twice = Run(R"q(mutation { item { create(code: "a", sku: 2) { code } } })q");
  ASSERT_TRUE(twice.contains("errors")) << twice.dump();
  EXPECT_NE(twice["errors"][0]["message"].get<std::string>().find("UNIQUE"), std::string::npos)
      << twice.dump();
  // A missing not-null value fails likewise.
  auto nocode = Run(R"q(mutation { item { create(sku: 3) { code } } })q");
  ASSERT_TRUE(nocode.contains("errors")) << nocode.dump();
  EXPECT_NE(nocode["errors"][0]["message"].get<std::string>().find("NOT NULL"), std::string::npos)
      << nocode.dump();
  // Both failed creates left no row, so only "a" is stored.
  EXPECT_EQ(Sql("select count(*) from `item`"), json::parse("[[1]]"));
  // A text longer than its sized column is refused before any statement (it could not be read
  // back); the national types count characters.
  auto longCode = Run(R"q(mutation { item { create(code: "abcdefghijklmnopq", sku: 4) { code } } })q");
  ASSERT_TRUE(longCode.contains("errors")) << longCode.dump();
  EXPECT_EQ(longCode["errors"][0]["message"], "code: the text is longer than its column's 16");
  auto national =
      Run(R"q(mutation { item { create(code: "n", sku: 6, label: "\u00e9\u00e9\u00e9\u00e9") { code } } })q");
  // Four é characters are eight bytes in UTF-8 but four characters, so they fit NVARCHAR(4) and
  // the row is stored.
  EXPECT_FALSE(national.contains("errors")) << national.dump();
  auto list = Run(R"q({ item { data { code label } } })q");
  ASSERT_FALSE(list.contains("errors")) << list.dump();
  // The item table now holds "a" and "n".
  EXPECT_EQ(Sql("select count(*) from `item`"), json::parse("[[2]]"));

  // Existing tables are left unchanged by a later migration.
  Sql("insert into `item` (`code`, `sku`) values ('b', 5)");
  // The second migration finds item in DB_TABLES and skips it, so the row inserted directly
  // survives and the count is three.
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(Sql("select count(*) from `item`"), json::parse("[[3]]"));
}

// What a default must be for its column; a plug-in of the older form (db:"pk" alone).
TEST(TableStatementTest, DefaultsMustFitTheirColumnAndThePlainKeyStaysTheAutoIncrementKey) {
  using graphqlresolve::Kind;
  using graphqlresolve::RecordType;
  const struct {
    Kind kind;
    const char* tag;
    const char* want;  // the column's definition, or empty: refused
  } cases[] = {
      {Kind::Int64, R"(db:"default:12")", "`c` BIGINT DEFAULT 12"},
      {Kind::Int64, R"(db:"default:x")", ""},
      {Kind::Int64, R"(db:"default:1.5")", ""},
      {Kind::Float64, R"(db:"default:-2.5e3")", "`c` REAL DEFAULT -2.5e3"},
      {Kind::Float64, R"(db:"default:1%3Bx")", ""},
      {Kind::Bool, R"(db:"default:false")", "`c` BOOLEAN DEFAULT 0"},
      {Kind::Bool, R"(db:"default:yes")", ""},
      {Kind::String, R"(db:"default:it's %3B%22%25")", "`c` TEXT DEFAULT 'it''s ;\"%'"},
      {Kind::DateTime, R"(db:"default:soon")", ""},
      {Kind::String, R"(db:"type:VarChar;size:70000")", "`c` TEXT"},
      {Kind::String, R"(db:"type:Text;size:5")", "`c` TEXT"},
      {Kind::Int64, R"(db:"pk")", "`c` INTEGER PRIMARY KEY AUTOINCREMENT"},
      {Kind::String, R"(db:"key;notnull")", "`c` TEXT NOT NULL, PRIMARY KEY (`c`)"},
  };
  // Each case builds a one-field record whose field C becomes column c through
  // specializeColumnName, and compares the whole statement. An empty want means that
  // CreateTableStatement must fail.
  for (const auto& c : cases) {
    RecordType t("T", {{"C", std::string("json:\"c\" ") + c.tag, {c.kind}}});
    auto sql = dbmigration::CreateTableStatement("t", t);
    if (*c.want == 0) {
      EXPECT_FALSE(sql) << c.tag << " gave " << *sql;
    } else {
      ASSERT_TRUE(sql) << c.tag << ": " << sql.error().Text();
      EXPECT_EQ(*sql, std::string("create table `t` (") + c.want + ")") << c.tag;
    }
  }
  // A backquote in an index name fails ValidName, so no index statements are returned.
  RecordType bad("T", {{"C", R"(json:"c" db:"index:x`y")", {Kind::Int64}}});
  EXPECT_FALSE(dbmigration::CreateIndexStatements("t", bad));
}

}  // namespace
