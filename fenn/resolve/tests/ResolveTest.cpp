// The resolvers through the GraphQL engine over real tables of the kavrin stand-in: the exact
// statements and arguments of each query and mutation shape, and results compared with what
// SQLite holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/tests/ModelSchema.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace graphqlresolve {
namespace {

using nlohmann::json;

// A driver that records every statement and its arguments, then hands it to the kavrin driver.
struct Statement {
  std::string sql;
  std::vector<std::string> args;
  bool operator==(const Statement&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Statement& s) {
  o << s.sql << " [";
  for (const auto& a : s.args) o << a << ";";
  return o << "]";
}
std::mutex gMu;
std::vector<Statement> gLog;

void Record(std::string_view sql, const std::vector<sqldb::Value>& args) {
  Statement s{std::string(sql), {}};
  for (const auto& a : args) s.args.push_back(sqldb::ToText(a).value_or("NULL"));
  std::lock_guard lk(gMu);
  gLog.push_back(std::move(s));
}

class RecordingConn final : public sqldb::DriverConn {
 public:
  explicit RecordingConn(std::unique_ptr<sqldb::DriverConn> c) : c_(std::move(c)) {}
  ormel::Result<std::unique_ptr<sqldb::DriverStmt>> Prepare(std::string_view sql) override { return c_->Prepare(sql); }
  ormel::Result<std::unique_ptr<sqldb::DriverResult>> Exec(std::string_view sql,
                                                          const std::vector<sqldb::Value>& args) override {
    Record(sql, args);
    return c_->Exec(sql, args);
  }
  ormel::Result<std::unique_ptr<sqldb::DriverRows>> Query(std::string_view sql,
                                                         const std::vector<sqldb::Value>& args) override {
    Record(sql, args);
    return c_->Query(sql, args);
  }
  ormel::Result<sqldb::DriverTx*> Begin() override { return c_->Begin(); }
  ormel::Status ResetSession() override { return c_->ResetSession(); }
  ormel::Status CheckNamedValue(sqldb::Value& v) override { return c_->CheckNamedValue(v); }
  bool IsValid() const override { return c_->IsValid(); }
  ormel::Status Close() override { return c_->Close(); }

 private:
  std::unique_ptr<sqldb::DriverConn> c_;
};

class RecordingDriver final : public sqldb::Driver {
 public:
  ormel::Result<std::unique_ptr<sqldb::DriverConn>> Open(const std::string& dsn) override {
    auto c = kavrin_.Open(dsn);
    if (!c) return tl::unexpected(c.error());
    return std::unique_ptr<sqldb::DriverConn>(std::make_unique<RecordingConn>(std::move(*c)));
  }

 private:
  kavrindriver::KavrinStruct kavrin_;
};

constexpr const char* kModel = R"q(dataschema:
  modeldef:
    - dept:
        fields:
          id: "BigInt @pub @unique"
          name: "VarChar(64) @pub"
          emps: "emp @relation(fields:[id];references:[deptId])"
          empNames: "emp(name) @relation(fields:[id];references:[deptId])"
    - emp:
        fields:
          name: "VarChar(32) @pub"
          deptId: "BigInt @pub"
          salary: "Float @pub"
          dept: "dept @relation(fields:[deptId];references:[id])"
    - addr:
        fields:
          id: "BigInt @pub @unique"
          city: "Text @pub"
    - person:
        fields:
          pid: "BigInt @pub @unique"
          nick: "Text @pub"
          addrId: "BigInt @pub"
          home: "addr @pub @relation(fields:[addrId];references:[id])"
    - manager:
        fields:
          mid: "BigInt @pub"
          level: "Int @pub"
          base: "person @extended @relation(fields:[mid];references:[pid])"
)q";

constexpr const char* kAddr = "127.0.0.1:1611";

class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)sqldb::Register("recording", std::make_shared<RecordingDriver>());
    kavrindriver::RegisterDriver();
  }

  void SetUp() override {
    app_ = std::string("app") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw#1");
    ASSERT_TRUE(appDBManager().OpenAppDB(app_, "recording", "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED"));
    auto ds = dataschema::ParseDataSchema(kModel);
    ASSERT_TRUE(ds) << ds.error().Text();
    dataschema::RegisterAppDModel(app_, *ds);
    model_ = testing::BuildModelSchema(*ds);
    for (const char* ddl : {
             "create table `dept` (`id` INTEGER, `name` TEXT, `uid` INTEGER PRIMARY KEY AUTOINCREMENT, `createat` "
             "INTEGER, `updateat` INTEGER)",
             "create table `emp` (`name` TEXT, `deptId` INTEGER, `salary` REAL, `uid` INTEGER PRIMARY KEY "
             "AUTOINCREMENT, `createat` INTEGER, `updateat` INTEGER)",
             "create table `addr` (`id` INTEGER, `city` TEXT, `uid` INTEGER PRIMARY KEY AUTOINCREMENT, `createat` "
             "INTEGER, `updateat` INTEGER)",
             "create table `person` (`pid` INTEGER, `nick` TEXT, `addrId` INTEGER, `uid` INTEGER PRIMARY KEY "
             "AUTOINCREMENT, `createat` INTEGER, `updateat` INTEGER)",
             "create table `manager` (`mid` INTEGER, `level` INTEGER)"})
      Sql(ddl);
  }
  void TearDown() override {
    if (direct_) sqlite3_close(direct_);
  }

  // Runs SQL directly on the SQLite file (the oracle); returns the rows as JSON arrays of texts.
  json Sql(const std::string& sql) {
    if (!direct_) direct_ = data_.OpenDirect(kAddr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(direct_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(direct_);
    json rows = json::array();
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      json row = json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.push_back(nullptr);
        } else if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
          row.push_back(sqlite3_column_int64(st, i));
        } else {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.push_back(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

  json Run(const std::string& query, const std::string& variables = "{}", const std::string& transid = "") {
    {
      std::lock_guard lk(gMu);
      gLog.clear();
    }
    graphql::Request req;
    req.query = query;
    req.variables = graphql::ValueFromJson(json::parse(variables));
    req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value(app_)}});
    if (!transid.empty()) req.rootValue = graphql::Value(graphql::ObjectMembers{{"transid", graphql::Value(transid)}});
    auto result = graphql::ExecuteRequest(*model_->schema, std::move(req));
    return json::parse(graphql::ResultToJsonText(result, {.sortDataKeys = true}));
  }

  std::vector<Statement> Log() {
    std::lock_guard lk(gMu);
    return gLog;
  }

  void Depts(int n) {
    Sql("begin");
    for (int i = 1; i <= n; ++i)
      Sql("insert into `dept` (`id`, `name`, `createat`) values (" + std::to_string(i) + ", 'd" + std::to_string(i) +
          "', " + std::to_string(1000 + i) + ")");
    Sql("commit");
  }
  // {"id":..,"name":..} of the dept rows SQLite gives for a where/order/limit tail.
  json DeptRows(const std::string& tail) {
    json out = json::array();
    for (const auto& r : Sql("select `id`, `name` from `dept` " + tail)) out.push_back({{"id", r[0]}, {"name", r[1]}});
    return out;
  }

  std::string app_;
  kavrin::testing::TestDataDir data_;
  sqlite3* direct_ = nullptr;
  std::unique_ptr<testing::ModelSchema> model_;
};

const char* kPageFields = "pageinfo { hasNextPage hasPreviousPage totalCount totalPageCount }";

TEST_F(ResolveTest, TopLevelPagedQueryReadsAtMostAThousandRows) {
  Depts(3);
  auto r = Run(std::string("{ dept(orderbycond: [{field: \"id\", orderdir: \"desc\"}]) { data { id name } ") + kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("order by `id` desc"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"],
            json({{"hasNextPage", false}, {"hasPreviousPage", false}, {"totalCount", -1}, {"totalPageCount", -1}}));
  EXPECT_EQ(Log(), (std::vector<Statement>{{"select * from `dept`  where 1=1   order by `id` desc limit 1000", {}}}));
}

TEST_F(ResolveTest, FirstAfterAroundACursor) {
  Depts(40);
  auto r = Run(std::string("{ dept(pagecond: {cursorname: \"id\", first: 10, after: \"5\"}, orderbycond: [{field: \"id\"}]) "
                           "{ data { id name } ") + kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` > 5 order by `id` limit 10"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], true);
  EXPECT_EQ(Log(), (std::vector<Statement>{{"select * from `dept`  where 1=1  and `id` > ?  order by `id` asc limit 10", {"5"}}}));
}

TEST_F(ResolveTest, LastBeforeWithTwentyFiveRowsBeforeTheCursor) {
  Depts(40);
  auto r = Run(std::string("{ dept(pagecond: {cursorname: \"id\", last: 10, before: \"26\"}, orderbycond: [{field: \"id\"}]) "
                           "{ data { id name } ") + kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 26 and `id` > 15 order by `id`"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], true);
  EXPECT_EQ(Log(), (std::vector<Statement>{
                       {"select `id` from `dept`  where 1=1  and `id` < ? order by `id` desc limit 10, 1", {"26"}},
                       {"select * from `dept`  where 1=1  and `id` > ?  order by `id` asc limit 10", {"15"}}}));
}

TEST_F(ResolveTest, LastBeforeWithFourRowsBeforeTheCursor) {
  Depts(40);
  auto r = Run(std::string("{ dept(pagecond: {cursorname: \"id\", last: 10, before: \"5\"}, orderbycond: [{field: \"id\"}], "
                           "filtercond: \"gt(id,0)\") { data { id name } ") + kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 5 order by `id`"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], false);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  // The filter's argument comes first, then the before value.
  EXPECT_EQ(Log(), (std::vector<Statement>{
                       {"select `id` from `dept`  where 1=1  and (`id` > ?) and `id` < ? order by `id` desc limit 10, 1",
                        {"0", "5"}},
                       {"select count(*) from `dept`  where 1=1  and (`id` > ?) and `id` < ? order by `id` desc",
                        {"0", "5"}},
                       {"select * from `dept`  where 1=1  and (`id` > ?)  order by `id` asc limit 4", {"0"}}}));
}

TEST_F(ResolveTest, DescendingCursorTurnsTheComparisons) {
  Depts(40);
  auto r = Run(R"q({ dept(pagecond: {cursorname: "id", first: 5, after: "20"}, orderbycond: [{field: "id", orderdir: "desc"}]) { data { id name } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 20 order by `id` desc limit 5"));
  EXPECT_EQ(Log()[0].sql, "select * from `dept`  where 1=1  and `id` < ?  order by `id` desc limit 5");
  Run(R"q({ dept(pagecond: {cursorname: "id", last: 5, before: "20"}, orderbycond: [{field: "id", orderdir: "desc"}]) { data { id } } })q");
  EXPECT_EQ(Log()[0].sql, "select `id` from `dept`  where 1=1  and `id` > ? order by `id` asc limit 5, 1");
}

TEST_F(ResolveTest, AggregationOnATimestampColumnWithoutData) {
  Depts(12);
  auto r = Run(R"q({ dept(filtercond: "lte(id,10)", aggrcond: [{field: "createat", aggrop: "max"}, {field: "createat", aggrop: "min"}, {field: "id", aggrop: "count"}, {field: "id", aggrop: "sum"}]) { aggrinfo { maxval { field val } minval { field val } sumval { field val } countval { field val } } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const json want = Sql("select max(`createat`), min(`createat`), sum(`id`), count(`id`) from `dept` where `id` <= 10")[0];
  const json& a = r["data"]["dept"]["aggrinfo"];
  EXPECT_EQ(a["maxval"], json::parse(R"q([{"field":"createat","val":")q" + std::to_string(want[0].get<int>()) + "\"}]"));
  EXPECT_EQ(a["minval"], json::parse(R"q([{"field":"createat","val":")q" + std::to_string(want[1].get<int>()) + "\"}]"));
  EXPECT_EQ(a["sumval"], json::parse(R"q([{"field":"id","val":")q" + std::to_string(want[2].get<int>()) + "\"}]"));
  EXPECT_EQ(a["countval"], json::parse(R"q([{"field":"id","val":")q" + std::to_string(want[3].get<int>()) + "\"}]"));
  // No list statement: "data" is not selected.
  EXPECT_EQ(Log(), (std::vector<Statement>{{"select count(`id`) `count_id`, max(`createat`) `max_createat`, "
                                            "min(`createat`) `min_createat`, sum(`id`) `sum_id` from `dept`  where 1=1  "
                                            "and (`id` <= ?)",
                                            {"10"}}}));
}

}  // namespace
}  // namespace graphqlresolve
