// The resolvers through the GraphQL engine over real tables of the kavrin stand-in: the exact
// statements and arguments of each query and mutation shape, and results compared with what
// SQLite holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "examples/datalib/DataLib.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/RequestCost.h"
#include "fenn/resolve/ResultBudget.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "fenn/resolve/resolveinternal.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "platform/kavrinclient/kvx_test.h"
#include "platform/kavrinclient/testing/DirectRows.h"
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
std::vector<const void*> gConns;  // the connection of each recorded statement
int gResets = 0;                  // hand-out checks of pooled connections
// Called with a statement's index in the log before the statement runs.
std::function<void(std::size_t)> gBefore;

void Record(const void* conn, std::string_view sql, const std::vector<sqldb::Value>& args) {
  Statement s{std::string(sql), {}};
  for (const auto& a : args) s.args.push_back(sqldb::ToText(a).value_or("NULL"));
  std::size_t index = 0;
  {
    std::lock_guard lk(gMu);
    index = gLog.size();
    gLog.push_back(std::move(s));
    gConns.push_back(conn);
  }
  if (gBefore) gBefore(index);
}

class RecordingConn final : public sqldb::DriverConn {
 public:
  explicit RecordingConn(std::unique_ptr<sqldb::DriverConn> c) : c_(std::move(c)) {}
  ormel::Result<std::unique_ptr<sqldb::DriverStmt>> Prepare(std::string_view sql) override {
    return c_->Prepare(sql);
  }
  ormel::Result<std::unique_ptr<sqldb::DriverResult>> Exec(std::string_view sql,
                                                           const std::vector<sqldb::Value>& args) override {
    Record(this, sql, args);
    return c_->Exec(sql, args);
  }
  ormel::Result<std::unique_ptr<sqldb::DriverRows>> Query(std::string_view sql,
                                                          const std::vector<sqldb::Value>& args) override {
    Record(this, sql, args);
    return c_->Query(sql, args);
  }
  ormel::Result<sqldb::DriverTx*> Begin() override { return c_->Begin(); }
  ormel::Status ResetSession() override {
    {
      std::lock_guard lk(gMu);
      ++gResets;
    }
    return c_->ResetSession();
  }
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
          born: "DateTime @pub"
          photo: "Blob"
          open_time: "BigInt @pub"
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
    - sample:
        fields:
          id: "BigInt @pub @unique"
          small: "SmallInt @pub"
          ratio: "Float @pub"
          label: "Text @pub"
          at: "DateTime @pub"
          ok: "Boolean @pub"
          raw: "Blob"
    - typed:
        fields:
          tid: "BigInt @pub @unique"
          num: "Int @pub"
          small: "SmallInt @pub"
          tiny: "TinyInt @pub"
          ratio: "Float @pub"
          label: "VarChar(16) @pub"
          at: "DateTime @pub"
          ok: "Boolean @pub"
          raw: "Blob @pub"
          labels: "sample(label) @pub @relation(fields:[tid];references:[small])"
    - heir:
        fields:
          hid: "BigInt @pub"
          base: "typed @extended @relation(fields:[hid];references:[tid])"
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
    ASSERT_TRUE(
        appDBManager().OpenAppDB(app_, "recording", "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED"));
    auto ds = dataschema::ParseDataSchema(kModel);
    ASSERT_TRUE(ds) << ds.error().Text();
    dataschema::RegisterAppDModel(app_, *ds);
    model_ = datalib::BuildModelSchema(*ds);
    for (const char* ddl :
         {"create table `dept` (`id` BIGINT, `name` TEXT, `uid` INTEGER PRIMARY KEY AUTOINCREMENT, "
          "`createat` "
          "BIGINT, `updateat` BIGINT)",
          "create table `emp` (`name` TEXT, `deptId` BIGINT, `salary` REAL, `uid` INTEGER PRIMARY KEY "
          "AUTOINCREMENT, `createat` BIGINT, `updateat` BIGINT)",
          "create table `addr` (`id` BIGINT, `city` TEXT, `born` TIMESTAMP, `photo` BLOB, `open_time` "
          "BIGINT, `uid` INTEGER PRIMARY KEY AUTOINCREMENT, `createat` "
          "BIGINT, `updateat` BIGINT)",
          "create table `person` (`pid` BIGINT, `nick` TEXT, `addrId` BIGINT, `uid` INTEGER PRIMARY KEY "
          "AUTOINCREMENT, `createat` BIGINT, `updateat` BIGINT)",
          "create table `manager` (`mid` BIGINT, `level` INTEGER)",
          "create table `sample` (`id` BIGINT, `small` BIGINT, `extra` TEXT, `ratio` REAL, `label` TEXT, "
          "`at` TIMESTAMP, `ok` BOOLEAN, `raw` BLOB)",
          "create table `typed` (`tid` BIGINT, `num` INTEGER, `small` SMALLINT, `tiny` TINYINT, `ratio` "
          "REAL, "
          "`label` VARCHAR(16), `at` TIMESTAMP, `ok` BOOLEAN, `raw` BLOB, `uid` INTEGER PRIMARY KEY "
          "AUTOINCREMENT, `createat` BIGINT, `updateat` BIGINT)",
          "create table `heir` (`hid` BIGINT)"})
      Sql(ddl);
  }
  void TearDown() override {
    gBefore = nullptr;
    if (direct_) sqlite3_close(direct_);
  }

  // Runs SQL directly on the SQLite file (the oracle); returns the rows as JSON arrays of texts.
  json Sql(const std::string& sql) {
    if (!direct_) direct_ = data_.OpenDirect(kAddr);
    return kavrin::testing::DirectRows(direct_, sql);
  }

  json Run(const std::string& query, const std::string& variables = "{}", const std::string& transid = "") {
    {
      std::lock_guard lk(gMu);
      gLog.clear();
      gConns.clear();
      gResets = 0;
    }
    graphql::Request req;
    req.query = query;
    auto vars = graphql::ValueFromJsonText(variables);
    EXPECT_TRUE(vars.has_value()) << vars.error();
    if (vars) req.variables = std::move(*vars);
    req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value(app_)}});
    if (budget_)
      req.context = graphql::Value(graphql::ObjectMembers{
          {"appname", graphql::Value(app_)},
          {ResultBudget::kContextKey, graphql::Value(std::shared_ptr<const graphql::HostObject>(budget_))}});
    if (!transid.empty())
      req.rootValue = graphql::Value(graphql::ObjectMembers{{"transid", graphql::Value(transid)}});
    else if (oneRead_)
      ReadInOneTransaction(req, app_);  // as the service's front does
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
      Sql("insert into `dept` (`id`, `name`, `createat`) values (" + std::to_string(i) + ", 'd" +
          std::to_string(i) + "', " + std::to_string(1000 + i) + ")");
    Sql("commit");
  }
  // {"id":..,"name":..} of the dept rows SQLite gives for a where/order/limit tail.
  json DeptRows(const std::string& tail) {
    json out = json::array();
    for (const auto& r : Sql("select `id`, `name` from `dept` " + tail))
      out.push_back({{"id", r[0]}, {"name", r[1]}});
    return out;
  }

  std::string app_;
  bool oneRead_ = true;  // requests without "transid" get their one read transaction
  kavrin::testing::TestDataDir data_;
  sqlite3* direct_ = nullptr;
  std::unique_ptr<datalib::ModelSchema> model_;
  std::shared_ptr<const ResultBudget> budget_;  // the requests' result budget (none: unbounded)
};

const char* kPageFields = "pageinfo { hasNextPage hasPreviousPage totalCount totalPageCount }";

TEST_F(ResolveTest, TopLevelPagedQueryReadsAtMostAThousandRows) {
  Depts(3);
  auto r = Run(std::string("{ dept(orderbycond: [{field: \"id\", orderdir: \"desc\"}]) { data { id name } ") +
               kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("order by `id` desc"));
  EXPECT_EQ(
      r["data"]["dept"]["pageinfo"],
      json({{"hasNextPage", false}, {"hasPreviousPage", false}, {"totalCount", -1}, {"totalPageCount", -1}}));
  EXPECT_EQ(
      Log(),
      (std::vector<Statement>{{"select * from `dept`  where 1=1   order by `id` desc limit 1000", {}}}));
}

TEST_F(ResolveTest, FirstAfterAroundACursor) {
  Depts(40);
  auto r = Run(
      std::string(
          "{ dept(pagecond: {cursorname: \"id\", first: 10, after: \"5\"}, orderbycond: [{field: \"id\"}]) "
          "{ data { id name } ") +
      kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` > 5 order by `id` limit 10"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], true);
  EXPECT_EQ(Log(),
            (std::vector<Statement>{
                {"select * from `dept`  where 1=1  and `id` > ?  order by `id` asc limit 10", {"5"}}}));
}

TEST_F(ResolveTest, LastBeforeWithTwentyFiveRowsBeforeTheCursor) {
  Depts(40);
  auto r = Run(
      std::string(
          "{ dept(pagecond: {cursorname: \"id\", last: 10, before: \"26\"}, orderbycond: [{field: \"id\"}]) "
          "{ data { id name } ") +
      kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 26 and `id` > 15 order by `id`"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], true);
  EXPECT_EQ(Log(),
            (std::vector<Statement>{
                {"select `id` from `dept`  where 1=1  and `id` < ? order by `id` desc limit 10, 1", {"26"}},
                {"select * from `dept`  where 1=1  and `id` > ?  order by `id` asc limit 10", {"15"}}}));
}

TEST_F(ResolveTest, LastBeforeWithFourRowsBeforeTheCursor) {
  Depts(40);
  auto r = Run(
      std::string(
          "{ dept(pagecond: {cursorname: \"id\", last: 10, before: \"5\"}, orderbycond: [{field: \"id\"}], "
          "filtercond: \"gt(id,0)\") { data { id name } ") +
      kPageFields + " } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 5 order by `id`"));
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasPreviousPage"], false);
  EXPECT_EQ(r["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  // The filter's argument comes first, then the before value.
  EXPECT_EQ(
      Log(),
      (std::vector<Statement>{
          {"select `id` from `dept`  where 1=1  and (`id` > ?) and `id` < ? order by `id` desc limit 10, 1",
           {"0", "5"}},
          {"select count(*) from `dept`  where 1=1  and (`id` > ?) and `id` < ? order by `id` desc",
           {"0", "5"}},
          {"select * from `dept`  where 1=1  and (`id` > ?)  order by `id` asc limit 4", {"0"}}}));
}

TEST_F(ResolveTest, DescendingCursorTurnsTheComparisons) {
  Depts(40);
  auto r = Run(
      R"q({ dept(pagecond: {cursorname: "id", first: 5, after: "20"}, orderbycond: [{field: "id", orderdir: "desc"}]) { data { id name } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `id` < 20 order by `id` desc limit 5"));
  EXPECT_EQ(Log()[0].sql, "select * from `dept`  where 1=1  and `id` < ?  order by `id` desc limit 5");
  Run(R"q({ dept(pagecond: {cursorname: "id", last: 5, before: "20"}, orderbycond: [{field: "id", orderdir: "desc"}]) { data { id } } })q");
  EXPECT_EQ(Log()[0].sql, "select `id` from `dept`  where 1=1  and `id` > ? order by `id` asc limit 5, 1");
}

TEST_F(ResolveTest, AggregationOnATimestampColumnWithoutData) {
  Depts(12);
  auto r = Run(
      R"q({ dept(filtercond: "lte(id,10)", aggrcond: [{field: "createat", aggrop: "max"}, {field: "createat", aggrop: "min"}, {field: "id", aggrop: "count"}, {field: "id", aggrop: "sum"}]) { aggrinfo { maxval { field val } minval { field val } sumval { field val } countval { field val } } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const json want =
      Sql("select max(`createat`), min(`createat`), sum(`id`), count(`id`) from `dept` where `id` <= 10")[0];
  const json& a = r["data"]["dept"]["aggrinfo"];
  EXPECT_EQ(a["maxval"],
            json::parse(R"q([{"field":"createat","val":")q" + std::to_string(want[0].get<int>()) + "\"}]"));
  EXPECT_EQ(a["minval"],
            json::parse(R"q([{"field":"createat","val":")q" + std::to_string(want[1].get<int>()) + "\"}]"));
  EXPECT_EQ(a["sumval"],
            json::parse(R"q([{"field":"id","val":")q" + std::to_string(want[2].get<int>()) + "\"}]"));
  EXPECT_EQ(a["countval"],
            json::parse(R"q([{"field":"id","val":")q" + std::to_string(want[3].get<int>()) + "\"}]"));
  // No list statement: "data" is not selected.
  EXPECT_EQ(
      Log(),
      (std::vector<Statement>{{"select count(`id`) `count_id`, max(`createat`) `max_createat`, "
                               "min(`createat`) `min_createat`, sum(`id`) `sum_id` from `dept`  where 1=1  "
                               "and (`id` <= ?)",
                               {"10"}}}));
}

TEST_F(ResolveTest, BelongsToAndOneToManyWithAndWithoutReferenceField) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 10.5), ('bob', 1, 20), ('cy', 2, 5), "
      "('dan', 0, 1)");
  auto r = Run(
      R"q({ dept(orderbycond: [{field: "id"}]) { data { name emps(orderbycond: [{field: "name"}]) { data { name salary } } empNames } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"q([
      {"name":"sales","emps":{"data":[{"name":"ann","salary":10.5},{"name":"bob","salary":20}]},"empNames":["ann","bob"]},
      {"name":"ops","emps":{"data":[{"name":"cy","salary":5}]},"empNames":["cy"]}])q"));
  const auto log = Log();
  EXPECT_NE(
      std::find(
          log.begin(), log.end(),
          Statement{"select * from `emp`  where 1=1  and `deptId`=?  order by `name` asc limit 1000", {"1"}}),
      log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      Statement{"select * from `emp`  where 1=1  and `deptId`=?  limit 1000", {"2"}}),
            log.end());

  // Belongs-to: the record whose id equals the row's deptId; a zero key is the field's error.
  auto b = Run(R"q({ emp(orderbycond: [{field: "name"}]) { data { name dept { id name } } } })q");
  ASSERT_TRUE(b.contains("errors")) << b.dump();
  EXPECT_EQ(b["errors"].size(), 1u);
  EXPECT_EQ(b["errors"][0]["message"], "not find related conds");
  EXPECT_EQ(b["errors"][0]["path"], json::parse(R"q(["emp","data",3,"dept"])q"));
  EXPECT_EQ(b["data"]["emp"]["data"][0], json::parse(R"q({"name":"ann","dept":{"id":1,"name":"sales"}})q"));
  EXPECT_EQ(b["data"]["emp"]["data"][3], json::parse(R"q({"name":"dan","dept":null})q"));
}

TEST_F(ResolveTest, APagedAndAListFieldOfOneStatementKeepTheirOwnCachedValues) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales')");
  Sql("insert into `emp` (`name`, `deptId`) values ('ann', 1)");
  for (int round = 0; round < 2; ++round) {
    auto r = Run(R"q({ dept { data { emps { data { name } } empNames } } })q");
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["data"]["dept"]["data"][0],
              json::parse(R"q({"emps":{"data":[{"name":"ann"}]},"empNames":["ann"]})q"));
  }
  EXPECT_TRUE(Log().empty()) << "the second round is served from the cache";
  // Requests that differ only in paging or in the selected page information get their own.
  auto a = Run(R"q({ dept(pagecond: {first: 1}) { data { name } pageinfo { hasNextPage } } })q");
  auto c =
      Run(R"q({ dept(pagecond: {last: 1}) { data { name } pageinfo { hasNextPage hasPreviousPage } } })q");
  EXPECT_EQ(a["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(c["data"]["dept"]["pageinfo"], json::parse(R"q({"hasNextPage":true,"hasPreviousPage":true})q"));
  auto d = Run(R"q({ dept(pagecond: {first: 1}) { data { name } } })q");
  auto e = Run(R"q({ dept(pagecond: {first: 1}) { data { name } pageinfo { hasNextPage } } })q");
  EXPECT_EQ(e["data"]["dept"]["pageinfo"]["hasNextPage"], true);
}

// Rows are read only for the fields the request reads; a cached page read so serves a request
// that reads no more, and one that reads more runs the statement again. Every answer is what
// SQLite holds.
TEST_F(ResolveTest, APageReadForFewerFieldsIsReadAgainForMore) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 1.5), ('bob', 2, 2.5), ('cy', 1, 3)");
  const auto emps = [&](bool name, bool salary, bool dept) {
    json out = json::array();
    for (const auto& r :
         Sql("select `emp`.`name`, `salary`, `dept`.`id`, `dept`.`name` from `emp` join `dept` "
             "on `dept`.`id` = `emp`.`deptId` order by `emp`.`name`")) {
      json e = json::object();
      if (name) e["name"] = r[0];
      if (salary) e["salary"] = json::parse(r[1].get<std::string>());
      if (dept) e["dept"] = {{"id", r[2]}, {"name", r[3]}};
      out.push_back(e);
    }
    return out;
  };
  const std::string args = R"q((orderbycond: [{field: "name"}]))q";
  struct Case {
    std::string selection;  // of the elements
    bool statement;         // whether the page's statement runs (else it comes from the cache)
    bool name, salary, dept;
  };
  const std::vector<Case> cases = {
      {"name", true, true, false, false},
      {"name", false, true, false, false},
      // the cached page lacks the salaries: read again, whole
      {"name salary", true, true, true, false},
      {"salary", false, false, true, false},
      {"name", false, true, false, false},
      // through a fragment, with an alias
      {"...E", false, false, true, false},
      // a field with a resolver reads the relation's key from the record
      {"dept { id name }", false, false, false, true},
  };
  for (const auto& c : cases) {
    const bool fragment = c.selection == "...E";
    json r = Run("{ emp" + args + " { data { " + c.selection + " } } }" +
                 (fragment ? " fragment E on empType { pay: salary }" : ""));
    if (fragment) {
      for (auto& e : r["data"]["emp"]["data"]) e["salary"] = e["pay"], e.erase("pay");
    }
    ASSERT_FALSE(r.contains("errors")) << c.selection << ": " << r.dump();
    EXPECT_EQ(r["data"]["emp"]["data"], emps(c.name, c.salary, c.dept)) << c.selection;
    const auto log = Log();
    const bool ran = std::any_of(log.begin(), log.end(), [](const Statement& st) {
      return st.sql.starts_with("select * from `emp`");
    });
    EXPECT_EQ(ran, c.statement) << c.selection;
  }
  // A page of another statement read for the names only, then with a field that has a resolver:
  // read again, with the relation's key.
  const std::string other = R"q((orderbycond: [{field: "name", orderdir: "asc"}, {field: "salary"}]))q";
  ASSERT_FALSE(Run("{ emp" + other + " { data { name } } }").contains("errors"));
  json r = Run("{ emp" + other + " { data { name dept { id name } } } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["emp"]["data"], emps(true, false, true));
  const auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const Statement& st) { return st.sql.starts_with("select * from `emp`"); }));
}

TEST_F(ResolveTest, CacheIsAgedByACreateOnTheTable) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'a')");
  const std::string q = "{ dept { data { id name } } }";
  Run(q);
  Run(q);
  EXPECT_TRUE(Log().empty());
  auto m = Run(R"q(mutation { dept { create(id: 2, name: "b") { id name createat } } })q");
  ASSERT_FALSE(m.contains("errors")) << m.dump();
  EXPECT_EQ(m["data"]["dept"]["create"], json::parse(R"q({"id":2,"name":"b","createat":0})q"));
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].sql, "insert into `dept`(`createat`,`id`,`name`) values (?,?,?)");
  EXPECT_EQ(Log()[0].args[1], "2");
  auto r = Run(q);
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("")) << r.dump();
  EXPECT_EQ(Log().size(), 1u);
}

// Pages the result cache keeps hold records made for an earlier request: requests on several
// threads read them, and new ones, while creates age the cache under them; every answer is what
// SQLite holds.
TEST_F(ResolveTest, CachedPagesStayValidForRequestsOnSeveralThreads) {
  Sql("begin");
  for (int d = 1; d <= 30; ++d) {
    Sql("insert into `dept` (`id`, `name`) values (" + std::to_string(d) + ", 'a department named " +
        std::to_string(d) + "')");
    for (int e = 0; e < 3; ++e)
      Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('" +
          (e == 0 ? "e" + std::to_string(d) : "an employee with a long name " + std::to_string(d * 10 + e)) +
          "', " + std::to_string(d) + ", " + std::to_string(d * 10 + e) + ".5)");
  }
  Sql("commit");
  const int sizes[] = {5, 12, 30};
  auto query = [](int n) {
    return "{ dept(orderbycond: [{field: \"id\"}], pagecond: {first: " + std::to_string(n) +
           "}) { data { id name emps(orderbycond: [{field: \"name\"}]) { data { name salary } } } } }";
  };
  std::map<int, json> want;
  for (int n : sizes) {
    json depts = json::array();
    for (const auto& d : Sql("select `id`, `name` from `dept` order by `id` limit " + std::to_string(n))) {
      json emps = json::array();
      for (const auto& e :
           Sql("select `name`, `salary` from `emp` where `deptId` = " + d[0].dump() + " order by `name`"))
        emps.push_back({{"name", e[0]}, {"salary", json::parse(e[1].get<std::string>())}});
      depts.push_back({{"id", d[0]}, {"name", d[1]}, {"emps", {{"data", emps}}}});
    }
    want[n] = depts;
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const int n = sizes[(t + i) % 3];
        auto r = Run(query(n));
        ASSERT_FALSE(r.contains("errors")) << r.dump();
        ASSERT_EQ(r["data"]["dept"]["data"], want.at(n)) << "page of " << n;
      }
    });
  }
  // Departments beyond every page: each create ages the cached pages of the table.
  for (int k = 0; k < 6; ++k) {
    auto m = Run("mutation { dept { create(id: " + std::to_string(1000 + k) + ", name: \"late\") { id } } }");
    EXPECT_FALSE(m.contains("errors")) << m.dump();
  }
  for (auto& t : readers) t.join();
}

TEST_F(ResolveTest, UpdateAndDeleteStatementsAndTheirRefusals) {
  Sql("insert into `emp` (`name`, `deptId`) values ('ann', 1), ('x', 2), ('x', 3)");
  auto u = Run(R"q(mutation { emp { update(uid: 1) { name } } })q");
  ASSERT_FALSE(u.contains("errors")) << u.dump();
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].sql, "update `emp` set `updateat`=? where 1=1 and `uid`=?");
  EXPECT_EQ(Log()[0].args[1], "1");
  EXPECT_NE(Sql("select `updateat` from `emp` where `uid` = 1")[0][0], nullptr);

  auto noKey = Run(R"q(mutation { emp { update(name: "z") { name } } })q");
  EXPECT_EQ(noKey["errors"][0]["message"], "risk: update op not with condition ");
  EXPECT_EQ(noKey["errors"][0]["path"], json::parse(R"q(["emp","update"])q"));
  auto noArgs = Run(R"q(mutation { emp { delete { name } } })q");
  EXPECT_EQ(noArgs["errors"][0]["message"], "risk: delete op not with condition ");
  EXPECT_TRUE(Log().empty());

  auto d = Run(R"q(mutation { emp { delete(name: "x") { name } } })q");
  ASSERT_FALSE(d.contains("errors")) << d.dump();
  EXPECT_EQ(Log(), (std::vector<Statement>{{"delete from `emp` where 1=1 and `name`=?", {"x"}}}));
  EXPECT_EQ(Sql("select `name` from `emp`"), json::parse(R"q([["ann"]])q"));
  // Matching no row is no error.
  EXPECT_FALSE(Run(R"q(mutation { emp { delete(name: "none") { name } } })q").contains("errors"));
}

TEST_F(ResolveTest, ValuesWithSqlCharactersStayValues) {
  const std::string nasty = std::string("a'b`c?d\"; drop table `dept`; --") + std::string(1, '\0') + "e";
  json vars = {{"n", nasty}};
  auto m = Run("mutation($n: String) { dept { create(id: 5, name: $n) { name } } }", vars.dump());
  ASSERT_FALSE(m.contains("errors")) << m.dump();
  EXPECT_EQ(Sql("select `name` from `dept` where `id` = 5"), json::array({json::array({nasty})}));
  auto r = Run("query($n: String) { dept(name: $n) { data { id name } } }", vars.dump());
  EXPECT_EQ(r["data"]["dept"]["data"], json::array({{{"id", 5}, {"name", nasty}}})) << r.dump();
  EXPECT_EQ(Log()[0], (Statement{"select * from `dept`  where 1=1  and `name`=?  limit 1000", {nasty}}));
  // Filter values, too.
  auto f = Run(R"q({ dept(filtercond: "eq(name,'x`?y')") { data { id } } })q");
  ASSERT_FALSE(f.contains("errors")) << f.dump();
  EXPECT_EQ(Log()[0].args, std::vector<std::string>{"x`?y"});
}

TEST_F(ResolveTest, BadPagingAndFilterArgumentsNeverReadMoreThanAThousandRows) {
  Depts(3);
  struct Case {
    std::string args;
    std::string sql;  // empty: a field error
    std::string error;
  } cases[] = {
      {"pagecond: {first: -5}", "select * from `dept`  where 1=1   limit 0", ""},
      {"pagecond: {first: 1000000000}", "select * from `dept`  where 1=1   limit 1000", ""},
      {"pagecond: {cursorname: \"id\", first: 2, after: \"x\"}",
       "select * from `dept`  where 1=1  and `id` > ?  limit 2", ""},
      {"pagecond: {cursorname: \"nosuch\", first: 2, after: \"1\"}",
       "select * from `dept`  where 1=1   limit 2", ""},
      {"filtercond: \"eq(nosuch,1)\"", "", "the field is not existed, check your inputs"},
      {"filtercond: \"eq(id,1) or 1=1\"", "", "invalid filter: text after a bracket: or 1=1"},
      {"orderbycond: [{field: \"id`; drop\"}]", "", "the field is not existed, check your inputs"},
      {"aggrcond: [{field: \"x\", aggrop: \"max\"}]", "", "the field is not existed, check your inputs"},
      {"filtercond: \"eq(name)\"", "",
       "invalid filter: operator eq takes one field and one value, not 1 operands"},
      {"filtercond: \"eq(id,101,102)\"", "",
       "invalid filter: operator eq takes one field and one value, not 3 operands"},
      {"filtercond: \"eq(name,Sybil, Jr)\"", "",
       "invalid filter: operator eq takes one field and one value, not 3 operands"},
  };
  for (const auto& c : cases) {
    auto r = Run("{ dept(" + c.args + ") { data { id } } }");
    if (c.sql.empty()) {
      ASSERT_TRUE(r.contains("errors")) << c.args;
      EXPECT_EQ(r["errors"][0]["message"], c.error) << c.args;
      EXPECT_TRUE(Log().empty()) << c.args;
    } else {
      ASSERT_FALSE(r.contains("errors")) << c.args << r.dump();
      ASSERT_EQ(Log().size(), 1u) << c.args;
      EXPECT_EQ(Log()[0].sql, c.sql) << c.args;
    }
  }
  // Null paging values in variables count as absent.
  auto r = Run("query($l: Int, $f: Int) { dept(pagecond: {first: $f, last: $l}) { data { id } } }",
               R"q({"f":2,"l":null})q");
  EXPECT_EQ(Log()[0].sql, "select * from `dept`  where 1=1   limit 2");
}

// Aggregation entries whose operations are all unsupported, or no entries at all, run the
// aggregation statement, whose failure fails the field.
TEST_F(ResolveTest, AggregatesOfOnlyUnsupportedOperationsFailTheField) {
  Sql("insert into `addr` (`id`, `open_time`) values (1, 5)");
  auto r =
      Run(R"q({ addr(aggrcond: [{field: "open_time", aggrop: "avg"}]) { aggrinfo { maxval { val } } } })q");
  ASSERT_TRUE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["errors"][0]["message"], "sql query is failed");
  EXPECT_EQ(r["data"]["addr"], nullptr);
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log().back().sql.rfind("select  from `addr`", 0), 0u) << Log().back().sql;
  // No entries at all run the same statement with nothing to select, and fail the same way.
  auto none = Run(R"q({ addr(aggrcond: []) { data { id } aggrinfo { maxval { val } } } })q");
  ASSERT_TRUE(none.contains("errors")) << none.dump();
  EXPECT_EQ(none["errors"][0]["message"], "sql query is failed");
  EXPECT_EQ(none["data"]["addr"], nullptr);
  EXPECT_EQ(Log().back().sql.rfind("select  from `addr`", 0), 0u) << Log().back().sql;
}

// A failure reading the result's columns is told apart from a statement that failed.
TEST_F(ResolveTest, ColumnsThatCannotBeReadFailTheFieldWithTheirOwnText) {
  Depts(1);
  const struct {
    const char* api;
    const char* message;
  } cases[] = {
      {"kvx_desc_column_by_id", "get row columns failed"},
      {"kvx_get_column_count", "get row columns failed"},
      {"kvx_execute", "query table failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    kvx_test_inject_failure(c.api, 0, 1, KVX_ERR_EXECUTE);
    // A statement of its own each time: none of its columns were described before.
    auto r = Run("{ dept(filtercond: \"gt(id," + std::to_string(100 + n++) + ")\") { data { id } } }");
    kvx_test_clear_failures();
    ASSERT_TRUE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["errors"][0]["message"], c.message);
  }
}

// A plug-in whose aggregate lists name no record type gets a field error, not a crash.
TEST_F(ResolveTest, AnAggregateListWithoutRecordTypeIsAFieldError) {
  Depts(2);
  const TypeDesc noRecord{Kind::List, Kind::Record, nullptr};
  RecordType aggr("BadAggrinfo", {FieldDesc("Maxval", "json:\"maxval\"", noRecord),
                                  FieldDesc("Minval", "json:\"minval\"", noRecord),
                                  FieldDesc("Sumval", "json:\"sumval\"", noRecord),
                                  FieldDesc("Countval", "json:\"countval\"", noRecord)});
  RecordType paged("BadDeptwithpage",
                   {FieldDesc("Data", "json:\"data\"", {Kind::List, Kind::Record, model_->elems.at("dept")}),
                    FieldDesc("Pageinfo", "json:\"pageinfo\"", {Kind::Record, Kind::Other, &PageInfoType()}),
                    FieldDesc("Aggrinfo", "json:\"aggrinfo\"", {Kind::Record, Kind::Other, &aggr})});
  const RecordType* good = model_->reg.at("dept");
  model_->reg["dept"] = &paged;
  auto r = Run(R"q({ dept(aggrcond: [{field: "id", aggrop: "max"}]) { aggrinfo { maxval { val } } } })q");
  model_->reg["dept"] = good;
  ASSERT_TRUE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["errors"][0]["message"], "data type of model is not struct");
}

// A library's page and aggregate information types are checked for what a query sets in them:
// each fault is named with its type, wherever the paged type is reached from the registry.
TEST(InfoTypesTest, PageAndAggregateTypesThatCannotTakeWhatAQuerySetsAreNamed) {
  RecordType elem("Gthing", {FieldDesc("Id", "json:\"id\"", {Kind::Int64})});
  RecordType twoFields("ShortPageinfo",
                       {FieldDesc("HasNextPage", "json:\"hasNextPage\"", {Kind::Bool}),
                        FieldDesc("HasPreviousPage", "json:\"hasPreviousPage\"", {Kind::Bool})});
  RecordType textCount("TextPageinfo",
                       {FieldDesc("HasNextPage", "json:\"hasNextPage\"", {Kind::Bool}),
                        FieldDesc("HasPreviousPage", "json:\"hasPreviousPage\"", {Kind::Bool}),
                        FieldDesc("TotalPageCount", "json:\"totalPageCount\"", {Kind::Int64}),
                        FieldDesc("TotalCount", "json:\"totalCount\"", {Kind::String})});
  RecordType oneField("ShortAggrValue", {FieldDesc("Field", "json:\"field\"", {Kind::String})});
  const auto aggrOf = [](const std::string& name, TypeDesc entries) {
    return std::make_unique<RecordType>(
        name, std::vector<FieldDesc>{FieldDesc("Maxval", "json:\"maxval\"", entries),
                                     FieldDesc("Countval", "json:\"countval\"", entries)});
  };
  auto shortAggr = aggrOf("ShortAggrinfo", {Kind::List, Kind::Record, &oneField});
  auto noRecord = aggrOf("NoRecordAggrinfo", {Kind::List, Kind::Record, nullptr});
  auto notAList = aggrOf("PlainAggrinfo", {Kind::Record, Kind::Other, &AggrValueType()});
  const auto paged = [&](const std::string& name, const RecordType* info, const RecordType* aggr) {
    return std::make_unique<RecordType>(
        name, std::vector<FieldDesc>{
                  FieldDesc("Data", "json:\"data\"", {Kind::List, Kind::Record, &elem}),
                  FieldDesc("Pageinfo", "json:\"pageinfo\"", {Kind::Record, Kind::Other, info}),
                  FieldDesc("Aggrinfo", "json:\"aggrinfo\"", {Kind::Record, Kind::Other, aggr})});
  };
  const auto good = MakePagedType("Goodwithpage", &elem);
  const std::string pageSets =
      " cannot take what a query sets in it (HasNextPage, HasPreviousPage: Bool; TotalPageCount, TotalCount: "
      "Int64): ";
  struct Case {
    std::string name;
    std::unique_ptr<RecordType> paged;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"made by MakePagedType", MakePagedType("Thingwithpage", &elem), ""});
  cases.push_back({"no information at all", paged("Barewithpage", nullptr, nullptr), ""});
  cases.push_back(
      {"page information of two fields", paged("Shortwithpage", &twoFields, &AggrInfoType()),
       "the page information ShortPageinfo of Shortwithpage" + pageSets + "ShortPageinfo: no field 2"});
  cases.push_back({"a count of text", paged("Textwithpage", &textCount, &AggrInfoType()),
                   "the page information TextPageinfo of Textwithpage" + pageSets + "TotalCount: "});
  cases.push_back(
      {"aggregate entries of one field", paged("Aggrwithpage", &PageInfoType(), shortAggr.get()),
       "the aggregate list ShortAggrinfo.Maxval of Aggrwithpage cannot take what a query sets in an "
       "entry (Field, Val: String): ShortAggrValue: no field 1"});
  cases.push_back({"aggregate entries of no record type",
                   paged("Norecwithpage", &PageInfoType(), noRecord.get()),
                   "the aggregate list NoRecordAggrinfo.Maxval of Norecwithpage names no record type for its "
                   "entries"});
  cases.push_back(
      {"an aggregate that is no list", paged("Plainwithpage", &PageInfoType(), notAList.get()),
       "the aggregate list PlainAggrinfo.Maxval of Plainwithpage cannot take what a query sets in an "
       "entry (Field, Val: String): Maxval: not a list"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered itself, and reached only through a one-to-many field of another model's element.
    RecordType owner("Gowner",
                     {FieldDesc("Things", "json:\"things\" onetomany:\"fkey:id;assfkey:id;data:thing\"",
                                {Kind::Record, Kind::Other, c.paged.get()})});
    auto ownerPaged = MakePagedType("Ownerwithpage", &owner);
    for (const TypeRegistry& reg : {TypeRegistry{{"good", good.get()}, {"thing", c.paged.get()}},
                                    TypeRegistry{{"owner", ownerPaged.get()}}}) {
      auto st = CheckInfoTypes(reg);
      if (c.error.empty()) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error);
      }
    }
  }
  // An element's own field named like the information of a page is no page information.
  RecordType plain("Gplain",
                   {FieldDesc("Pageinfo", "json:\"pageinfo\"", {Kind::Record, Kind::Other, &twoFields})});
  auto plainPaged = MakePagedType("Plainwithpage", &plain);
  EXPECT_TRUE(CheckInfoTypes(TypeRegistry{{"plain", plainPaged.get()}}));
}

TEST_F(ResolveTest, SelectionsThroughFragmentsCountAsSelected) {
  Depts(2);
  auto inlineForm = Run("{ dept(pagecond: {first: 1}) { data { id } pageinfo { hasNextPage } } }");
  auto named =
      Run("{ dept(pagecond: {first: 1}) { ...F } } fragment F on deptwithpageType { data { id } pageinfo { "
          "hasNextPage } }");
  auto inl = Run(
      "{ dept(pagecond: {first: 1}) { ... on deptwithpageType { data { id } pageinfo { hasNextPage } } } }");
  EXPECT_EQ(named, inlineForm);
  EXPECT_EQ(inl, inlineForm);
  EXPECT_EQ(inlineForm["data"]["dept"]["pageinfo"]["hasNextPage"], true);
}

TEST_F(ResolveTest, PageInformationWithoutRowsOrWithoutDataIsAllZero) {
  Depts(3);
  const json zero =
      json::parse(R"q({"hasNextPage":false,"hasPreviousPage":false,"totalCount":0,"totalPageCount":0})q");
  const std::string page = std::string(" ") + kPageFields;
  struct Case {
    const char* what;
    std::string query;
  };
  const Case cases[] = {
      {"no row matches", R"q({ dept(filtercond: "gt(id,100)") { data { id })q" + page + " } }"},
      {"data not selected", "{ dept(pagecond: {first: 2}) {" + page + " } }"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round as the cache leaves it
    for (const auto& c : cases) {
      auto r = Run(c.query);
      ASSERT_FALSE(r.contains("errors")) << c.what << ": " << r.dump();
      EXPECT_EQ(r["data"]["dept"]["pageinfo"], zero) << c.what;
    }
  }
  // A page cached for a selection without page information still gives it when it is asked for.
  auto plain = Run("{ dept(pagecond: {first: 2}) { data { id } } }");
  EXPECT_EQ(plain["data"]["dept"], json::parse(R"q({"data":[{"id":1},{"id":2}]})q"));
  auto paged = Run("{ dept(pagecond: {first: 2}) { data { id }" + page + " } }");
  EXPECT_EQ(paged["data"]["dept"]["pageinfo"]["hasNextPage"], true);
  EXPECT_EQ(paged["data"]["dept"]["pageinfo"]["totalCount"], -1);
}

TEST(RelationTagTest, TheFirstRelationKeyInItsOrderOfPrecedenceCounts) {
  struct Case {
    const char* tag;
    const char* relType;
    const char* data;
    const char* fkey;
    const char* assfkey;
    const char* reffield;
  };
  const Case cases[] = {
      {R"t(json:"emps" onetomany:"data:emp;fkey:id;assfkey:deptId")t", "onetomany", "emp", "id", "deptId",
       ""},
      {R"t(json:"dept" belongsto:"data:dept;fkey:deptId;assfkey:id;reffield:name")t", "onetoone", "dept",
       "deptId", "id", "name"},
      // An inheritance key wins over a relation, wherever it stands; belongs-to over one-to-many.
      {R"t(belongsto:"data:a;fkey:x" json:"f" extend_from:"data:base;fkey:id;assfkey:uid")t", "", "base",
       "id", "uid", ""},
      {R"t(onetomany:"data:b;fkey:y" belongsto:"data:a;fkey:x")t", "onetoone", "a", "x", "", ""},
      // The first item of a key counts; a value may hold blanks.
      {R"t(onetomany:"data:first;fkey:k" onetomany:"data:second")t", "onetomany", "first", "k", "", ""},
      {R"t(json:"a b" onetomany:"data:emp; fkey:id")t", "onetomany", "emp", "", "", ""},
      // A malformed item ends the items: what follows it is not read.
      {R"t(json:"x" broken onetomany:"data:emp")t", "", "", "", "", ""},
      {R"t(onetomany:"data:emp;fkey:id)t", "", "", "", "", ""},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const FieldDesc f("F", c.tag, TypeDesc{Kind::String});
    detail::RelatedDataParam rel;
    detail::parseRelatedFieldTag(f, rel);
    EXPECT_EQ(rel.RelType, c.relType) << c.tag;
    EXPECT_EQ(rel.DSName, c.data) << c.tag;
    EXPECT_EQ(rel.FKey, c.fkey) << c.tag;
    EXPECT_EQ(rel.AssFKey, c.assfkey) << c.tag;
    EXPECT_EQ(rel.RefFieldName, c.reffield) << c.tag;
    EXPECT_EQ(rel.RefFieldType.kind, Kind::String) << c.tag;
  }
}

TEST_F(ResolveTest, AStoredNullTextReadsBackAsText) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'NULL'), (2, NULL)");
  auto r = Run(R"q({ dept(orderbycond: [{field: "id"}]) { data { id name } } })q");
  EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"q([{"id":1,"name":"NULL"},{"id":2,"name":""}])q"));
}

// Every column type into a record field, NULL into each (the field's zero value), a value that
// does not fit its field (the zero value), and a column the model does not know (not read).
TEST_F(ResolveTest, ColumnsOfEveryTypeFillTheirFields) {
  struct Case {
    const char* values;  // id, small, extra, ratio, label, at, ok, raw
    const char* want;
  } cases[] = {
      {"1, -3, 'x', 2.5, 'a''b`?', '2024-01-02 03:04:05.000000', 1, x'616263'",
       R"q({"id":1,"small":-3,"ratio":2.5,"label":"a'b`?","at":"2024-01-02T03:04:05Z","ok":true,"raw":"abc"})q"},
      {"2, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
       R"q({"id":2,"small":0,"ratio":0.0,"label":"","at":null,"ok":false,"raw":""})q"},
      {"3, 40000, 7, 3, '12', NULL, 0, x''",
       R"q({"id":3,"small":0,"ratio":3.0,"label":"12","at":null,"ok":false,"raw":""})q"},
      {"4, 32767, NULL, -0.125, '', '1999-12-31 23:59:59.500000', 1, NULL",
       R"q({"id":4,"small":32767,"ratio":-0.125,"label":"","at":"1999-12-31T23:59:59.5Z","ok":true,"raw":""})q"},
  };
  for (const auto& c : cases) Sql(std::string("insert into `sample` values (") + c.values + ")");
  auto r = Run(R"q({ sample(orderbycond: [{field: "id"}]) { data { id small ratio label at ok raw } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const json& rows = r["data"]["sample"]["data"];
  ASSERT_EQ(rows.size(), std::size(cases)) << r.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].values);
    EXPECT_EQ(rows[i], json::parse(cases[i].want));
  }
}

// A value its field's type cannot take never reaches a table: the scalars refuse it (variables
// and literals) before any resolver runs, and what the scalars let through is bound only as the
// field's declared kind (40000 is a GraphQL Int but not a SmallInt). After each refusal the table
// holds what it held and reads back cleanly.
TEST_F(ResolveTest, ValuesOfTheWrongTypeNeverReachATable) {
  Sql("alter table `sample` add column `uid` INTEGER");
  Sql("alter table `sample` add column `createat` BIGINT");
  Sql("alter table `sample` add column `updateat` BIGINT");
  Sql("insert into `sample` (`id`, `small`, `ratio`, `label`, `ok`, `uid`) values (1, 2, 0.5, 'a', 1, 1)");
  const json before = Sql("select * from `sample`");
  struct Case {
    const char* field;
    const char* type;   // the variable's type
    const char* value;  // JSON of the variable; also written as a literal
  } cases[] = {
      {"id", "Int64", R"("not-a-number")"},
      {"id", "Int64", "1.5"},
      {"id", "Int64", R"("1.5")"},
      {"id", "Int64", R"(" 12")"},
      {"id", "Int64", R"("9223372036854775808")"},
      {"id", "Int64", "9223372036854775808"},
      {"id", "Int64", "true"},
      {"uid", "Int64", R"("x1")"},
      {"small", "Int", R"("7")"},
      {"small", "Int", "1.5"},
      {"small", "Int", "40000"},
      {"ratio", "Float", R"("1.5")"},
      {"ratio", "Float", "true"},
      {"ok", "Boolean", R"("true")"},
      {"ok", "Boolean", "1"},
      {"label", "String", "12"},
      {"label", "String", "false"},
      {"at", "DateTime", R"("yesterday")"},
      {"at", "DateTime", "5"},
      {"at", "DateTime", R"("2024-02-30")"},
      {"at", "DateTime", R"("2024-01-01 25:00:00")"},
  };
  const char* shapes[] = {
      "mutation(VARS) { sample { create(FIELD: VALUE) { id } } }",
      "mutation(VARS) { sample { update(uid: 1, FIELD: VALUE) { id } } }",
      "mutation(VARS) { sample { delete(FIELD: VALUE) { id } } }",
      "query(VARS) { sample(FIELD: VALUE) { data { id } } }",
  };
  auto replace = [](std::string s, const std::string& what, const std::string& with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
      s.replace(at, what.size(), with);
    return s;
  };
  for (const auto& c : cases) {
    for (const char* shape : shapes) {
      for (bool literal : {false, true}) {
        std::string q = replace(shape, "FIELD", c.field);
        if (literal) {
          q = replace(replace(q, "(VARS)", ""), "VALUE", c.value);
        } else {
          q = replace(replace(q, "VARS", std::string("$v: ") + c.type), "VALUE", "$v");
        }
        SCOPED_TRACE(q + " with " + c.value);
        auto r = Run(q, literal ? "{}" : std::string(R"({"v":)") + c.value + "}");
        EXPECT_TRUE(r.contains("errors")) << r.dump();
        EXPECT_EQ(Sql("select * from `sample`"), before);
      }
    }
  }
  auto list = Run(R"q({ sample { data { id small ratio label at ok } } })q");
  EXPECT_FALSE(list.contains("errors")) << list.dump();

  // What the types take is stored as the declared kind: an Int64 text as an integer, a
  // date-time as the instant it names.
  auto ok =
      Run(R"q(mutation($i: Int64, $t: DateTime) { sample { create(id: $i, at: $t, small: 3) { id } } })q",
          R"({"i":"12","t":"2024-01-02T03:04:05+01:00"})");
  ASSERT_FALSE(ok.contains("errors")) << ok.dump();
  EXPECT_EQ(Sql("select typeof(`id`), `id` from `sample` where `id` = 12"),
            json::parse(R"([["integer",12]])"));
  auto back = Run(R"q({ sample(id: "12") { data { id at small } } })q");
  EXPECT_EQ(back["data"]["sample"]["data"],
            json::parse(R"([{"id":12,"at":"2024-01-02T02:04:05Z","small":3}])"))
      << back.dump();
}

TEST_F(ResolveTest, InheritanceCreateReadAndInList) {
  ASSERT_TRUE(appDBManager().BeginTransaction("t1", app_));
  auto m = Run(R"q(mutation { manager { create(mid: 7, level: 2, nick: "boss") { mid level nick } } })q",
               "{}", "t1");
  ASSERT_FALSE(m.contains("errors")) << m.dump();
  // The result shows the inherited field just written, read inside the transaction.
  EXPECT_EQ(m["data"]["manager"]["create"], json::parse(R"q({"mid":7,"level":2,"nick":"boss"})q"));
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].sql, "insert into `manager`(`level`,`mid`) values (?,?)");
  EXPECT_EQ(log[0].args, (std::vector<std::string>{"2", "7"}));
  EXPECT_EQ(log[1].sql, "insert into `person`(`createat`,`nick`,`pid`) values (?,?,?)");
  EXPECT_EQ(log[1].args[2], "7");
  ASSERT_TRUE(appDBManager().CommitTransaction("t1", app_));
  Sql("insert into `manager` (`mid`, `level`) values (8, 1), (9, 1)");
  Sql("insert into `person` (`pid`, `nick`) values (8, 'boss'), (9, 'other')");

  auto r = Run(R"q({ manager(nick: "boss", orderbycond: [{field: "mid"}]) { data { mid level nick } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["manager"]["data"],
            json::parse(R"q([{"mid":7,"level":2,"nick":"boss"},{"mid":8,"level":1,"nick":"boss"}])q"));
  const auto read = Log();
  EXPECT_EQ(read[0], (Statement{"select `pid` from `person` where 1=1 and `nick`=?", {"boss"}}));
  EXPECT_EQ(
      read[1],
      (Statement{"select * from `manager`  where 1=1  and `mid` in (?,?)  order by `mid` asc limit 1000",
                 {"7", "8"}}));
  EXPECT_EQ(read[2], (Statement{"select `nick` from `person`  where 1=1  and `pid`=? ", {"7"}}));

  auto u = Run(R"q(mutation { manager { update(mid: 7, level: 3, nick: "chief") { mid level nick } } })q");
  ASSERT_FALSE(u.contains("errors")) << u.dump();
  EXPECT_EQ(Log()[0], (Statement{"update `manager` set `level`=? where 1=1 and `mid`=?", {"3", "7"}}));
  EXPECT_EQ(Log()[1].sql, "update `person` set `nick`=?,`updateat`=? where 1=1 and `pid`=?");
  EXPECT_EQ(Sql("select `nick` from `person` where `pid` = 7"), json::parse(R"q([["chief"]])q"));
  auto d = Run(R"q(mutation { manager { delete(mid: 8) { mid } } })q");
  ASSERT_FALSE(d.contains("errors")) << d.dump();
  EXPECT_EQ(Log(), (std::vector<Statement>{{"delete from `manager` where 1=1 and `mid`=?", {"8"}},
                                           {"delete from `person` where 1=1 and `pid`=?", {"8"}}}));
  // An update matching no row succeeds with the same record.
  // An update matching no row succeeds with the same record; its inherited field, whose base row
  // is missing, gives the record's own value.
  auto noRow = Run(R"q(mutation { manager { update(mid: 99, level: 3, nick: "n") { mid level nick } } })q");
  ASSERT_FALSE(noRow.contains("errors")) << noRow.dump();
  EXPECT_EQ(noRow["data"]["manager"]["update"], json::parse(R"q({"mid":99,"level":3,"nick":"n"})q"));
  // Without any key field (neither its own key nor the linking fields) an update is refused.
  auto noKey = Run(R"q(mutation { manager { update(level: 3, nick: "x") { mid } } })q");
  ASSERT_TRUE(noKey.contains("errors")) << noKey.dump();
  EXPECT_EQ(noKey["errors"][0]["message"], "risk: update op not with condition ");
  EXPECT_TRUE(Log().empty());
  // A create whose own group is empty writes its insert without columns; the database refuses
  // it and the field fails with that error (never a silent skip).
  auto ownless = Run(R"q(mutation { manager { create(nick: "only") { nick } } })q");
  ASSERT_TRUE(ownless.contains("errors")) << ownless.dump();
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log()[0].sql, "insert into `manager`(``) values ()");

  auto none = Run(R"q({ manager(nick: "nobody") { data { mid } } })q");
  EXPECT_EQ(none["data"]["manager"]["data"], json::array());
  EXPECT_EQ(Log()[1].sql, "select * from `manager`  where 1=1  and 1<>1  limit 1000");
}

// Inherited fields and relations at their edges: a zero key reads nothing, a missing base row
// without a value of the record's own is a field error, a single record without a row is null,
// and an empty related result read through the base model is served from the cache.
TEST_F(ResolveTest, InheritedFieldsAndRelationsAtTheirEdges) {
  Sql("insert into `manager` (`mid`, `level`) values (0, 1), (9, 2)");
  auto zero = Run(R"q({ manager(mid: 0) { data { mid nick } } })q");
  ASSERT_FALSE(zero.contains("errors")) << zero.dump();
  EXPECT_EQ(zero["data"]["manager"]["data"], json::parse(R"q([{"mid":0,"nick":""}])q"));
  ASSERT_EQ(Log().size(), 1u) << "a zero key runs no statement for the inherited field";

  auto missing = Run(R"q({ manager(mid: 9) { data { mid nick } } })q");
  ASSERT_TRUE(missing.contains("errors")) << missing.dump();
  EXPECT_EQ(missing["errors"][0]["message"], "not find field value");
  EXPECT_EQ(missing["errors"][0]["path"], json::parse(R"q(["manager","data",0,"nick"])q"));

  Sql("insert into `emp` (`name`, `deptId`) values ('lone', 77)");
  Sql("insert into `dept` (`id`, `name`) values (5, 'empty')");
  auto single = Run(R"q({ emp(name: "lone") { data { name dept { name } } } })q");
  ASSERT_FALSE(single.contains("errors")) << single.dump();
  EXPECT_EQ(single["data"]["emp"]["data"], json::parse(R"q([{"name":"lone","dept":null}])q"));

  // A model-typed inherited field whose related row is missing: null, and the empty related
  // result is served from the cache the second time.
  Sql("insert into `person` (`pid`, `nick`, `addrId`) values (4, 'p', 55)");
  Sql("insert into `manager` (`mid`, `level`) values (4, 1)");
  const std::string q = R"q({ manager(mid: 4) { data { mid home { city } } } })q";
  auto first = Run(q);
  ASSERT_FALSE(first.contains("errors")) << first.dump();
  EXPECT_EQ(first["data"]["manager"]["data"], json::parse(R"q([{"mid":4,"home":null}])q"));
  auto addrReads = [&] {
    int n = 0;
    for (const auto& st : Log()) n += st.sql.find("from `addr`") != std::string::npos;
    return n;
  };
  ASSERT_EQ(addrReads(), 1) << ::testing::PrintToString(Log());
  auto again = Run(q);
  EXPECT_EQ(again, first);
  EXPECT_EQ(addrReads(), 0) << "the empty related result is served from the cache: "
                            << ::testing::PrintToString(Log());
}

// A mutation of a data name that has no entry in the type registry runs and answers a null result.
TEST_F(ResolveTest, AMutationWithoutARegistryEntryAnswersNull) {
  ASSERT_EQ(model_->reg.erase("dept"), 1u);
  auto r = Run(R"q(mutation { dept { create(id: 4, name: "kept") { id name } } })q");
  EXPECT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["create"], nullptr) << r.dump();
  EXPECT_EQ(Sql("select `id`, `name` from `dept`"), json::parse(R"([[4,"kept"]])"));
}

// A request's cost does not depend on how its fields are written (inline, fragments, spreads),
// grows with the rows its pages can bring, and a document that spreads fragments into one another
// many times over is answered past the bound without walking every spread.
TEST_F(ResolveTest, ARequestsCostFollowsItsFieldsAndPagesNotItsWriting) {
  const auto cost = [&](const std::string& q, std::uint64_t stopAbove = 1u << 30) {
    auto doc = graphql::Parse(q);
    EXPECT_TRUE(doc.has_value()) << q;
    return doc ? RequestCost(*model_->schema, *doc, stopAbove) : 0;
  };
  const std::uint64_t inline_ = cost("{ dept { data { id name emps { data { name } } } } }");
  EXPECT_GT(inline_, 0u);
  EXPECT_EQ(cost("{ dept { ...D } } fragment D on deptwithpageType { data { id ... on deptType { name emps { "
                 "data { name } } } } }"),
            inline_);
  EXPECT_EQ(cost("{ a: dept { data { id } } b: dept { data { id } } }"),
            2 * cost("{ dept { data { id } } }"));
  EXPECT_LT(cost("{ dept(pagecond: {first: 10}) { data { id name } } }"),
            cost("{ dept { data { id name } } }"));
  EXPECT_EQ(cost("{ __typename dept { __typename data { id } } }"), cost("{ dept { data { id } } }"));
  // 2^30 spreads of one field: stopped as soon as the bound is passed.
  std::string doubling = "{ dept { ...F0 } }";
  for (int i = 0; i < 30; ++i)
    doubling += " fragment F" + std::to_string(i) + " on deptwithpageType { ...F" + std::to_string(i + 1) +
                " ...F" + std::to_string(i + 1) + " }";
  doubling += " fragment F30 on deptwithpageType { data { id } }";
  EXPECT_GT(cost(doubling, 100000), 100000u);
}

// An argument on an inherited field is bound as its declared type, as the same argument on the
// base model is: every scalar type finds the same row through both, and a value one step off
// finds it through neither.
TEST_F(ResolveTest, InheritedFieldArgumentsAreBoundAsTheirDeclaredType) {
  auto made = Run(
      R"q(mutation { typed { create(tid: 1, num: 70000, small: -7, tiny: 3, ratio: 2.5, label: "é", at: "2024-01-02T03:04:05Z", ok: true, raw: "hi") { tid } } })q");
  ASSERT_FALSE(made.contains("errors")) << made.dump();
  Sql("insert into `heir` (`hid`) values (1)");
  const struct {
    const char* match;
    const char* miss;
  } cases[] = {
      {"tid: \"1\"", "tid: 2"},
      {"num: 70000", "num: 70001"},
      {"small: -7", "small: 7"},
      {"tiny: 3", "tiny: 4"},
      {"ratio: 2.5", "ratio: 2.25"},
      {"label: \"é\"", "label: \"e\""},
      {"at: \"2024-01-02T03:04:05Z\"", "at: \"2024-01-02T03:04:06Z\""},
      {"ok: true", "ok: false"},
      {"raw: \"hi\"", "raw: \"ho\""},
  };
  for (const auto& c : cases) {
    for (const auto& [arg, rows] : {std::pair{c.match, 1u}, std::pair{c.miss, 0u}}) {
      SCOPED_TRACE(arg);
      auto base = Run(std::string("{ typed(") + arg + ") { data { tid } } }");
      ASSERT_FALSE(base.contains("errors")) << base.dump();
      EXPECT_EQ(base["data"]["typed"]["data"].size(), rows) << base.dump();
      auto heir = Run(std::string("{ heir(") + arg + ") { data { hid } } }");
      ASSERT_FALSE(heir.contains("errors")) << heir.dump();
      EXPECT_EQ(heir["data"]["heir"]["data"].size(), rows) << heir.dump();
    }
  }
}

// A NULL in a list of plain values read through a relation is the element type's zero value, as
// the same NULL in a record field is; so is a NULL plain value read through the base model of an
// inheriting model (which types the inherited field as one value).
TEST_F(ResolveTest, ANullInAListOfPlainValuesIsTheElementsZeroValue) {
  Sql("insert into `sample` (`id`, `small`, `label`) values (10, 1, 'a'), (11, 1, NULL), (12, 1, ''), "
      "(13, 2, NULL)");
  Sql("insert into `typed` (`tid`) values (1), (2)");
  Sql("insert into `heir` (`hid`) values (2)");
  Sql("insert into `dept` (`id`, `name`) values (1, 'd')");
  Sql("insert into `emp` (`name`, `deptId`) values ('ann', 1), (NULL, 1)");
  auto records = Run("{ sample(small: 1) { data { label } } }");
  EXPECT_EQ(records["data"]["sample"]["data"], json::parse(R"([{"label":"a"},{"label":""},{"label":""}])"));
  auto own = Run(R"q({ typed(orderbycond: [{field: "tid"}]) { data { labels } } })q");
  ASSERT_FALSE(own.contains("errors")) << own.dump();
  EXPECT_EQ(own["data"]["typed"]["data"], json::parse(R"([{"labels":["a","",""]},{"labels":[""]}])"));
  auto inherited = Run("{ heir { data { hid labels } } }");
  ASSERT_FALSE(inherited.contains("errors")) << inherited.dump();
  EXPECT_EQ(inherited["data"]["heir"]["data"], json::parse(R"([{"hid":2,"labels":""}])"));
  auto names = Run("{ dept { data { empNames emps { data { name } } } } }");
  ASSERT_FALSE(names.contains("errors")) << names.dump();
  EXPECT_EQ(names["data"]["dept"]["data"][0]["empNames"], json::parse(R"(["ann",""])")) << names.dump();
  EXPECT_EQ(names["data"]["dept"]["data"][0]["emps"]["data"], json::parse(R"([{"name":"ann"},{"name":""}])"));
}

// Rows read whole before the record's own statements run (an inherited relation) are charged as
// they arrive: past the budget no further row is fetched (a fetch failure planted further on is
// never reached).
TEST_F(ResolveTest, RowsReadWholeAreChargedAsTheyArrive) {
  Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
      "insert into `manager` (`mid`, `level`) select i, 1 from n");
  budget_ = std::make_shared<ResultBudget>(std::size_t{3000});
  kvx_test_inject_failure("kvx_fetch", 200, 1, KVX_ERR_EXECUTE);
  auto r = Run("{ manager { data { mid home { city } } } }");
  kvx_test_clear_failures();
  ASSERT_TRUE(r.contains("errors")) << r.dump().substr(0, 300);
  // The front answers a request past its budget with the budget's error (the field's own text is
  // the read's): the budget was passed before the planted failure was fetched.
  EXPECT_TRUE(budget_->Exceeded()) << r.dump().substr(0, 300);
  EXPECT_LT(budget_->Used(), std::size_t{6000});
  EXPECT_EQ(Log().size(), 1u) << "no statement ran for a row";
}

TEST_F(ResolveTest, AModelTypedInheritedFieldReadsTheInheritedRow) {
  Sql("insert into `addr` (`id`, `city`) values (3, 'Oslo')");
  Sql("insert into `person` (`pid`, `nick`, `addrId`) values (7, 'boss', 3)");
  Sql("insert into `manager` (`mid`, `level`) values (7, 2)");
  auto r = Run("{ manager { data { mid home { city } } } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["manager"]["data"], json::parse(R"q([{"mid":7,"home":{"city":"Oslo"}}])q"));
}

TEST_F(ResolveTest, InheritedFieldArgumentsOverManyBaseRowsUseASubSelect) {
  Sql("begin");
  for (int i = 1; i <= 40000; ++i)
    Sql("insert into `person` (`pid`, `nick`) values (" + std::to_string(i) + ", 'n')");
  Sql("insert into `manager` (`mid`, `level`) values (39999, 1), (5, 1)");
  Sql("commit");
  auto r = Run(R"q({ manager(nick: "n", orderbycond: [{field: "mid"}]) { data { mid } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["manager"]["data"], json::parse(R"q([{"mid":5},{"mid":39999}])q"));
  EXPECT_EQ(Log()[1].sql,
            "select * from `manager`  where 1=1  and `mid` in (select `pid` from `person` where 1=1 and "
            "`nick`=?)  order by "
            "`mid` asc limit 1000");
  // The key set is not read whole before the bound is checked: a budget far below the 40000 keys'
  // rows still serves the request, which reads only the keys up to the bound.
  budget_ = std::make_shared<ResultBudget>(std::size_t{200} * 1024);
  auto bounded = Run(R"q({ manager(nick: "n", orderbycond: [{field: "mid"}]) { data { mid } } })q");
  ASSERT_FALSE(bounded.contains("errors")) << bounded.dump();
  EXPECT_EQ(bounded["data"]["manager"]["data"], json::parse(R"q([{"mid":5},{"mid":39999}])q"));
  EXPECT_FALSE(budget_->Exceeded());
}

TEST_F(ResolveTest, ASecondTableFailingInsideATransactionRollsBackTheFirst) {
  Sql("drop table `person`");
  ASSERT_TRUE(appDBManager().BeginTransaction("t2", app_));
  auto m = Run(R"q(mutation { manager { create(mid: 7, level: 2, nick: "boss") { mid } } })q", "{}", "t2");
  ASSERT_TRUE(m.contains("errors"));
  EXPECT_EQ(m["errors"][0]["path"], json::parse(R"q(["manager","create"])q"));
  ASSERT_EQ(Log().size(), 2u);
  ASSERT_TRUE(appDBManager().RollbackTransaction("t2", app_));
  EXPECT_EQ(Sql("select count(*) from `manager`"), json::parse("[[0]]"));
}

TEST_F(ResolveTest, DateTimeAndBlobColumnsAreReadBack) {
  Sql("insert into `addr` (`id`, `city`, `born`, `photo`) values (1, 'x', '2024-01-02 03:04:05.000000', "
      "x'616263')");
  auto r = Run("{ addr { data { id born photo } } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["addr"]["data"],
            json::parse(R"q([{"id":1,"born":"2024-01-02T03:04:05Z","photo":"abc"}])q"));
}

TEST_F(ResolveTest, FortyConcurrentNestedQueriesShareTwentyConnections) {
  Sql("begin");
  for (int d = 1; d <= 30; ++d) {
    Sql("insert into `dept` (`id`, `name`) values (" + std::to_string(d) + ", 'd')");
    Sql("insert into `emp` (`name`, `deptId`) values ('e', " + std::to_string(d) + ")");
  }
  Sql("insert into `manager` (`mid`, `level`) values (1, 1), (2, 2)");
  Sql("insert into `person` (`pid`, `nick`) values (1, 'a'), (2, 'b')");
  Sql("commit");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        graphql::Request req;
        // Distinct filters keep the result cache out of the way.
        req.query = "{ dept(filtercond: \"gt(id," + std::to_string(-t * 10 - i) +
                    ")\") { data { id emps { data { name } } } } manager(filtercond: \"gt(mid," +
                    std::to_string(-t * 10 - i) + ")\") { data { mid nick } } }";
        req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value(app_)}});
        auto r = graphql::ExecuteRequest(*model_->schema, std::move(req));
        const json j = json::parse(graphql::ResultToJsonText(r));
        if (j.contains("errors") || j["data"]["dept"]["data"].size() != 30 ||
            j["data"]["manager"]["data"].size() != 2)
          ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(appDBManager().getDB(app_)->Stats().open, 20);
}

TEST_F(ResolveTest, AnAggregateOfAFieldWithAnUnderscoreKeepsItsWholeName) {
  Sql("insert into `addr` (`id`, `open_time`) values (1, 5), (2, 9)");
  auto r = Run(
      R"q({ addr(aggrcond: [{field: "open_time", aggrop: "max"}, {field: "open_time", aggrop: "avg"}]) { data { id } aggrinfo { maxval { field val } sumval { field } } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["addr"]["aggrinfo"],
            json::parse(R"q({"maxval":[{"field":"open_time","val":"9"}],"sumval":[]})q"));
  EXPECT_EQ(Log().back().sql, "select max(`open_time`) `max_open_time` from `addr`  where 1=1 ");
  // Again: the rows come from the cache, the aggregate is computed anew on a copy.
  auto again = Run(
      R"q({ addr(aggrcond: [{field: "open_time", aggrop: "max"}]) { data { id } aggrinfo { maxval { val } } } })q");
  EXPECT_EQ(again["data"]["addr"]["aggrinfo"]["maxval"], json::parse(R"q([{"val":"9"}])q"));
  EXPECT_EQ(Log().size(), 1u);
  auto plain = Run(R"q({ addr { data { id } aggrinfo { maxval { val } } } })q");
  EXPECT_EQ(plain["data"]["addr"]["aggrinfo"], nullptr) << "the cached record holds no aggregate";
  EXPECT_TRUE(Log().empty());
}

TEST_F(ResolveTest, NoPoolForTheApplicationIsTheFieldsError) {
  app_ = "nopool";
  auto r = Run("{ dept { data { id } } }");
  EXPECT_EQ(r["errors"][0]["message"], "not find DB by appname:  nopool");
}

// What the resolvers read from the data model follows a model registered again: a field that
// is no longer public stops being a condition.
TEST_F(ResolveTest, ARegisteredModelReplacesWhatTheResolversReadFromTheOldOne) {
  Depts(3);
  const char* query = "{ dept(name: \"d2\") { data { id } } }";
  auto r = Run(query);
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"([{"id":2}])"));
  EXPECT_EQ(Log(),
            (std::vector<Statement>{{"select * from `dept`  where 1=1  and `name`=?  limit 1000", {"d2"}}}));
  std::string changed = kModel;
  const std::string pub = "name: \"VarChar(64) @pub\"";
  changed.replace(changed.find(pub), pub.size(), "name: \"VarChar(64)\"");
  auto ds = dataschema::ParseDataSchema(changed);
  ASSERT_TRUE(ds) << ds.error().Text();
  dataschema::RegisterAppDModel(app_, *ds);
  r = Run(query);
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"].size(), 3u);
  EXPECT_EQ(Log(), (std::vector<Statement>{{"select * from `dept`  where 1=1   limit 1000", {}}}));
}

// A model registered again while a request runs: the sibling calls after it read the new one
// (a field no longer public stops being a condition), though the request's calls share their
// field's work.
TEST_F(ResolveTest, AModelRegisteredDuringARequestReachesTheSiblingCallsAfterIt) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 10.5), ('bob', 2, 20)");
  std::string changed = kModel;
  const std::string pub = "name: \"VarChar(32) @pub\"";
  changed.replace(changed.find(pub), pub.size(), "name: \"VarChar(32)\"");
  auto ds = dataschema::ParseDataSchema(changed);
  ASSERT_TRUE(ds) << ds.error().Text();
  bool registered = false;
  gBefore = [&](std::size_t index) {
    if (registered || !Log()[index].sql.starts_with("select * from `emp`")) return;
    registered = true;
    dataschema::RegisterAppDModel(app_, *ds);  // after the first department's statement started
  };
  auto r =
      Run(R"q({ dept(orderbycond: [{field: "id"}]) { data { id emps(name: "ann") { data { name } } } } })q");
  gBefore = nullptr;
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(
      r["data"]["dept"]["data"],
      json::parse(
          R"q([{"id":1,"emps":{"data":[{"name":"ann"}]}},{"id":2,"emps":{"data":[{"name":"bob"}]}}])q"));
  std::vector<Statement> emps;
  for (const auto& s : Log())
    if (s.sql.starts_with("select * from `emp`")) emps.push_back(s);
  EXPECT_EQ(emps,
            (std::vector<Statement>{
                {"select * from `emp`  where 1=1  and `deptId`=? and `name`=?  limit 1000", {"1", "ann"}},
                {"select * from `emp`  where 1=1  and `deptId`=?  limit 1000", {"2"}}}));
}

// Sibling calls whose paging gives each its own statement ("last" counts back from each
// department's end: fewer rows than asked lower the page size, more add a cursor condition) run
// each its own, though they share their node's work.
TEST_F(ResolveTest, SiblingCallsWithTheirOwnPageSizeOrCursorRunTheirOwnStatements) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'one'), (2, 'two'), (3, 'three')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('a', 1, 1), ('b', 2, 2), ('c', 2, 3), ('d', 3, "
      "4), "
      "('e', 3, 5), ('f', 3, 6)");
  auto r = Run(R"q({ dept(orderbycond: [{field: "id"}]) { data { id
      emps(pagecond: {cursorname: "salary", last: 2}, orderbycond: [{field: "salary"}]) { data { name } } } } })q");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"q([{"id":1,"emps":{"data":[{"name":"a"}]}},
      {"id":2,"emps":{"data":[{"name":"b"},{"name":"c"}]}},{"id":3,"emps":{"data":[{"name":"e"},{"name":"f"}]}}])q"));
  std::vector<Statement> pages;
  for (const auto& s : Log())
    if (s.sql.starts_with("select * from `emp`")) pages.push_back(s);
  const std::string head = "select * from `emp`  where 1=1  and `deptId`=?";
  EXPECT_EQ(pages, (std::vector<Statement>{
                       {head + "  order by `salary` asc limit 1", {"1"}},
                       {head + "  order by `salary` asc limit 2", {"2"}},
                       {head + " and `salary` > ?  order by `salary` asc limit 2", {"3", "4"}}}));
}

// The row plans a thread keeps for the statements of sibling fields belong to one record type:
// a type made again (after the old one is freed, perhaps where it was) with a field more before
// the others, over the same columns, fills its records by its own fields. The models are made
// again a few times, so that a type is made where an older one was.
TEST_F(ResolveTest, ARecordTypeMadeAgainWithAnotherFieldOrderFillsItsOwnFields) {
  Depts(3);
  std::string changed = kModel;
  const std::string id = "          id: \"BigInt @pub @unique\"\n";
  const std::size_t at = changed.find(id);
  ASSERT_NE(at, std::string::npos);
  changed.insert(at, "          code: \"BigInt @pub\"\n");  // no column of the table
  const std::string all = "{ dept { data { id name } } }";
  std::set<int> idIndexes;
  for (int round = 0; round < 6; ++round) {
    auto ds = dataschema::ParseDataSchema(round % 3 == 2 ? changed : kModel);
    ASSERT_TRUE(ds) << ds.error().Text();
    dataschema::RegisterAppDModel(app_, *ds);
    model_.reset();
    model_ = datalib::BuildModelSchema(*ds);
    idIndexes.insert(model_->elems.at("dept")->IndexByJson("id"));
    dataCache().AgeData(app_, "dept");
    json r = Run(all);
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("")) << round;
    r = Run("{ dept(name: \"d2\") { data { id name } } }");
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("where `name` = 'd2'")) << round;
  }
  EXPECT_EQ(idIndexes.size(), 2u) << "the models place the field differently";
}

// Rows are turned into records as they are read: a read that fails after some rows fails the
// field, and no part of the page is kept in the result cache.
TEST_F(ResolveTest, AReadFailingAfterSomeRowsFailsTheFieldAndCachesNothing) {
  Depts(5);
  const char* query = "{ dept { data { id name } } }";
  kvx_test_inject_failure("kvx_fetch", 2, 1, KVX_ERR_EXECUTE);
  auto r = Run(query);
  kvx_test_clear_failures();
  ASSERT_TRUE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["errors"][0]["message"], "query table failed");
  EXPECT_EQ(r["errors"][0]["path"], json::parse(R"(["dept"])"));
  r = Run(query);
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["dept"]["data"], DeptRows("order by `uid`"));
  EXPECT_EQ(Log().size(), 1u) << "the failed page was cached";
}

// What another connection commits while a request runs, and which connection and snapshot the
// request's statements read: a query shares one connection and one read transaction; a mutation
// runs each statement on its own (autocommit) or inside the request's transaction.
TEST_F(ResolveTest, AQueryRequestReadsOneSnapshotOnOneConnection) {
  struct Case {
    const char* name;
    const char* query;
    bool oneRead;           // the request's reads attached (as the front does)
    const char* transid;    // "": none
    std::size_t at;         // the hook runs before this statement
    const char* write;      // committed by another connection there (nullptr: none)
    const char* seen;       // read by another connection there
    const char* seenValue;  // what it reads
    const char* pointer;    // into the result
    const char* expected;   // the value there
    bool oneConnection;     // every statement ran on one connection
  };
  const char* nested = R"q({ dept(orderbycond: [{field: "id"}]) { data { id emps { data { name } } } } })q";
  const char* create =
      R"q(mutation { dept { create(id: 3, name: "c") { id emps { data { name } } empNames } } })q";
  const Case cases[] = {
      {"a query reads the snapshot of its first statement", nested, true, "", 2,
       "insert into `emp` (`name`, `deptId`) values ('new', 2)", "select count(*) from `emp`", "[[3]]",
       "/data/dept/data/1/emps/data", R"([{"name":"cy"}])", true},
      {"each statement on its own sees the write", nested, false, "", 2,
       "insert into `emp` (`name`, `deptId`) values ('new', 2)", "select count(*) from `emp`", "[[3]]",
       "/data/dept/data/1/emps/data", R"([{"name":"cy"},{"name":"new"}])", false},
      {"a mutation runs each statement on its own", create, true, "", 2,
       "insert into `emp` (`name`, `deptId`) values ('new', 3)", "select count(*) from `dept` where `id` = 3",
       "[[1]]", "/data/dept/create/empNames", R"(["new"])", false},
      {"a mutation in the request's transaction reads it", create, true, "tq", 1, nullptr,
       "select count(*) from `dept` where `id` = 3", "[[0]]", "/data/dept/create/emps/data", "[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("delete from `dept`");
    Sql("delete from `emp`");
    Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops')");
    Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 10.5), ('cy', 2, 5)");
    for (const char* t : {"dept", "emp"}) dataCache().AgeData(app_, t);
    oneRead_ = c.oneRead;
    bool hooked = false;
    gBefore = [&](std::size_t i) {
      if (i != c.at) return;
      hooked = true;
      if (c.write != nullptr) {
        Sql(c.write);
        dataCache().AgeData(app_, "emp");  // as a write through the service does
      }
      EXPECT_EQ(Sql(c.seen), json::parse(c.seenValue));
    };
    if (*c.transid != '\0') ASSERT_TRUE(appDBManager().BeginTransaction(c.transid, app_));
    auto r = Run(c.query, "{}", c.transid);
    gBefore = nullptr;
    if (*c.transid != '\0') ASSERT_TRUE(appDBManager().CommitTransaction(c.transid, app_));
    ASSERT_TRUE(hooked);
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r.at(json::json_pointer(c.pointer)), json::parse(c.expected)) << r.dump();
    std::vector<const void*> conns;
    {
      std::lock_guard lk(gMu);
      conns = gConns;
    }
    if (c.oneConnection) {
      ASSERT_GT(conns.size(), 1u);
      EXPECT_EQ(std::count(conns.begin(), conns.end(), conns.front()), static_cast<long>(conns.size()));
    }
    EXPECT_EQ(appDBManager().getDB(app_)->Stats().inUse, 0) << "a connection kept past its request";
    // The next request reads what was committed: nothing read from the older snapshot was cached.
    if (c.write != nullptr && c.query == nested) {
      auto again = Run(nested);
      EXPECT_EQ(again["data"]["dept"]["data"][1]["emps"]["data"],
                json::parse(R"([{"name":"cy"},{"name":"new"}])"))
          << again.dump();
    }
  }
}

// A statement that fails ends the request's read transaction and gives its connection back; the
// next statement is handed a connection anew (checked), as a statement on its own would be, and
// the other fields keep their rows.
TEST_F(ResolveTest, AFailedStatementOfAQueryReleasesTheRequestsConnection) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops'), (3, 'hr')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 10.5), ('cy', 2, 5), ('di', 3, 1)");
  struct Case {
    const char* api;  // the client call that fails once
    std::uint32_t skip;
    const char* path;  // the field that fails
  };
  const Case cases[] = {
      {"kvx_execute", 1, R"(["dept","data",0,"emps"])"},  // the first child statement does not start
      {"kvx_execute", 2, R"(["dept","data",1,"emps"])"},  // the second one
      {"kvx_fetch", 4, R"(["dept","data",0,"emps"])"},    // rows of the first child fail while read
  };
  const char* query = R"q({ dept(orderbycond: [{field: "id"}]) { data { id emps { data { name } } } } })q";
  Run(query);  // a connection waits in the pool: each hand-out below is checked
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + std::to_string(c.skip));
    for (const char* t : {"dept", "emp"}) dataCache().AgeData(app_, t);
    int inUseAtLast = -1;
    gBefore = [&](std::size_t i) {
      if (i == 3) inUseAtLast = appDBManager().getDB(app_)->Stats().inUse;
    };
    kvx_test_inject_failure(c.api, c.skip, 1, KVX_ERR_EXECUTE);
    auto r = Run(query);
    kvx_test_clear_failures();
    gBefore = nullptr;
    ASSERT_TRUE(r.contains("errors")) << r.dump();
    ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
    EXPECT_EQ(r["errors"][0]["path"], json::parse(c.path));
    const json emps = json::parse(R"([[{"name":"ann"}],[{"name":"cy"}],[{"name":"di"}]])");
    for (std::size_t d = 0; d < 3; ++d) {
      const json& field = r["data"]["dept"]["data"][d]["emps"];
      if (json::parse(c.path)[2] == d) {
        EXPECT_TRUE(field.is_null()) << r.dump();
      } else {
        EXPECT_EQ(field["data"], emps[d]) << r.dump();
      }
    }
    EXPECT_EQ(inUseAtLast, 1) << "the failed connection is held beside a new one";
    {
      std::lock_guard lk(gMu);
      EXPECT_EQ(gResets, 2) << "one hand-out for the request and one after the failure";
    }
    EXPECT_EQ(appDBManager().getDB(app_)->Stats().inUse, 0);
  }
}

// The sibling calls of one field node (the employees of each department) share what their node
// and arguments decide, while each keeps its parent's key; aliases of the field with other
// arguments or another selection, and another request's variables, get statements of their own.
TEST_F(ResolveTest, SiblingCallsKeepTheirOwnParentKeyAndArguments) {
  Sql("insert into `dept` (`id`, `name`) values (1, 'sales'), (2, 'ops')");
  Sql("insert into `emp` (`name`, `deptId`, `salary`) values ('ann', 1, 10.5), ('bob', 1, 20), ('cy', 2, 5), "
      "('dan', 2, 30)");
  const std::string tail = "  where 1=1  and `deptId`=? ";
  struct Case {
    const char* name;
    const char* query;
    const char* variables;
    std::vector<Statement> statements;  // the employees' statements, in any order
    const char* depts;                  // /data/dept/data
  };
  const Case cases[] = {
      {"aliases with other arguments",
       R"q({ dept(orderbycond: [{field: "id"}]) { data { id
            hi: emps(filtercond: "gt(salary,10)") { data { name } }
            byName: emps(orderbycond: [{field: "name", orderdir: "desc"}], pagecond: {first: 1}) { data { name } } } } })q",
       "{}",
       {{"select * from `emp`" + tail + "and (`salary` > ?)  limit 1000", {"1", "10"}},
        {"select * from `emp`" + tail + "and (`salary` > ?)  limit 1000", {"2", "10"}},
        {"select * from `emp`" + tail + " order by `name` desc limit 1", {"1"}},
        {"select * from `emp`" + tail + " order by `name` desc limit 1", {"2"}}},
       R"q([{"id":1,"hi":{"data":[{"name":"ann"},{"name":"bob"}]},"byName":{"data":[{"name":"bob"}]}},
            {"id":2,"hi":{"data":[{"name":"dan"}]},"byName":{"data":[{"name":"dan"}]}}])q"},
      {"variables of this request",
       R"q(query($f: String, $n: Int) { dept(orderbycond: [{field: "id"}]) { data { id
            emps(filtercond: $f, pagecond: {first: $n}) { data { name } } } } })q",
       R"q({"f":"lt(salary,25)","n":5})q",
       {{"select * from `emp`" + tail + "and (`salary` < ?)  limit 5", {"1", "25"}},
        {"select * from `emp`" + tail + "and (`salary` < ?)  limit 5", {"2", "25"}}},
       R"q([{"id":1,"emps":{"data":[{"name":"ann"},{"name":"bob"}]}},{"id":2,"emps":{"data":[{"name":"cy"}]}}])q"},
      {"other variables in the next request",
       R"q(query($f: String, $n: Int) { dept(orderbycond: [{field: "id"}]) { data { id
            emps(filtercond: $f, pagecond: {first: $n}) { data { name } } } } })q",
       R"q({"f":"gt(salary,6)","n":1})q",
       {{"select * from `emp`" + tail + "and (`salary` > ?)  limit 1", {"1", "6"}},
        {"select * from `emp`" + tail + "and (`salary` > ?)  limit 1", {"2", "6"}}},
       R"q([{"id":1,"emps":{"data":[{"name":"ann"}]}},{"id":2,"emps":{"data":[{"name":"dan"}]}}])q"},
      {"the same arguments with another selection",
       R"q({ dept(orderbycond: [{field: "id"}]) { data { id
            a: emps(pagecond: {first: 3}) { data { name } }
            b: emps(pagecond: {first: 3}) { data { name salary } pageinfo { hasNextPage } } } } })q",
       "{}",
       {{"select * from `emp`" + tail + " limit 3", {"1"}},
        {"select * from `emp`" + tail + " limit 3", {"2"}}},
       R"q([{"id":1,"a":{"data":[{"name":"ann"},{"name":"bob"}]},
             "b":{"data":[{"name":"ann","salary":10.5},{"name":"bob","salary":20}],"pageinfo":{"hasNextPage":false}}},
            {"id":2,"a":{"data":[{"name":"cy"},{"name":"dan"}]},
             "b":{"data":[{"name":"cy","salary":5},{"name":"dan","salary":30}],"pageinfo":{"hasNextPage":false}}}])q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"dept", "emp"}) dataCache().AgeData(app_, t);
    auto r = Run(c.query, c.variables);
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["data"]["dept"]["data"], json::parse(c.depts)) << r.dump();
    std::vector<Statement> emps;
    for (const auto& s : Log())
      if (s.sql.starts_with("select * from `emp`")) emps.push_back(s);
    auto expected = c.statements;
    const auto bySql = [](const Statement& a, const Statement& b) {
      return std::tie(a.sql, a.args) < std::tie(b.sql, b.args);
    };
    std::sort(emps.begin(), emps.end(), bySql);
    std::sort(expected.begin(), expected.end(), bySql);
    // An alias with the same statement may take the other's cached rows: each statement at most
    // twice, every expected one at least once.
    emps.erase(std::unique(emps.begin(), emps.end()), emps.end());
    EXPECT_EQ(emps, expected);
  }

  // An argument refused for every sibling call is each call's error, at its own path.
  auto bad = Run(
      R"q({ dept(orderbycond: [{field: "id"}]) { data { id emps(filtercond: "eq(nosuch,1)") { data { name } } } } })q");
  ASSERT_TRUE(bad.contains("errors")) << bad.dump();
  ASSERT_EQ(bad["errors"].size(), 2u) << bad.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bad["errors"][i]["message"], "the field is not existed, check your inputs");
    EXPECT_EQ(bad["errors"][i]["path"],
              json::parse("[\"dept\",\"data\"," + std::to_string(i) + ",\"emps\"]"));
  }
}

}  // namespace
}  // namespace graphqlresolve
