// A 3-level nested paged query (20 rows per level: 1 + 20 + 400 statements) through the GraphQL
// engine, the resolvers and the kavrin driver over its SQLite stand-in, against the same
// statements run directly on SQLite from C. Prints queries/s of each and the ratio.
//
//   build/bench/dataservice/dataservice_bench [seconds per measurement, default 3] [uncached]
// With "uncached" only the service without the result cache is measured (for profiling).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "fenn/resolve/tests/ModelSchema.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace {

constexpr const char* kModel = R"q(dataschema:
  modeldef:
    - region:
        fields:
          id: "BigInt @pub @unique"
          name: "VarChar(64) @pub"
          depts: "dept @relation(fields:[id];references:[regionId])"
    - dept:
        fields:
          id: "BigInt @pub @unique"
          regionId: "BigInt @pub"
          name: "VarChar(64) @pub"
          emps: "emp @relation(fields:[id];references:[deptId])"
    - emp:
        fields:
          name: "VarChar(32) @pub"
          deptId: "BigInt @pub"
          salary: "Float @pub"
)q";

constexpr const char* kQuery =
    "{ region(pagecond: {first: 20}) { data { id name depts(pagecond: {first: 20}) { data { id name "
    "emps(pagecond: {first: 20}) { data { name salary } } } } } } }";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double PerSecond(double budget, F once) {
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  do {
    once();
    ++n;
  } while (Seconds(std::chrono::steady_clock::now() - start) < budget);
  return n / Seconds(std::chrono::steady_clock::now() - start);
}

// The same statements as the resolvers send, prepared once and run on SQLite directly.
double Direct(sqlite3* db, double budget) {
  sqlite3_stmt *regions = nullptr, *depts = nullptr, *emps = nullptr;
  sqlite3_prepare_v2(db, "select * from `region`  where 1=1   limit 20", -1, &regions, nullptr);
  sqlite3_prepare_v2(db, "select * from `dept`  where 1=1  and `regionId`=?  limit 20", -1, &depts, nullptr);
  sqlite3_prepare_v2(db, "select * from `emp`  where 1=1  and `deptId`=?  limit 20", -1, &emps, nullptr);
  long sink = 0;
  const double qps = PerSecond(budget, [&] {
    sqlite3_reset(regions);
    while (sqlite3_step(regions) == SQLITE_ROW) {
      sqlite3_reset(depts);
      sqlite3_bind_int64(depts, 1, sqlite3_column_int64(regions, 0));
      while (sqlite3_step(depts) == SQLITE_ROW) {
        sink += sqlite3_column_bytes(depts, 2);
        sqlite3_reset(emps);
        sqlite3_bind_int64(emps, 1, sqlite3_column_int64(depts, 0));
        while (sqlite3_step(emps) == SQLITE_ROW) sink += sqlite3_column_bytes(emps, 0);
      }
    }
  });
  sqlite3_finalize(regions);
  sqlite3_finalize(depts);
  sqlite3_finalize(emps);
  if (sink == 42) std::puts("");
  return qps;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 3.0;
  kavrin::testing::TestDataDir data;
  data.CreateDatabase("127.0.0.1:1611", "zezivazurazir", "pw#1");
  kavrindriver::RegisterDriver();
  using namespace graphqlresolve;
  if (!appDBManager().OpenAppDB("bench", "kavrin", "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED"))
    return 1;
  auto ds = dataschema::ParseDataSchema(kModel);
  if (!ds) return 1;
  dataschema::RegisterAppDModel("bench", *ds);
  auto model = testing::BuildModelSchema(*ds);

  sqlite3* db = data.OpenDirect("127.0.0.1:1611");
  sqlite3_exec(
      db,
      "create table `region` (`id` BIGINT, `name` VARCHAR(64), `uid` INTEGER PRIMARY KEY AUTOINCREMENT, "
      "`createat` "
      "BIGINT, `updateat` BIGINT);"
      "create table `dept` (`id` BIGINT, `regionId` BIGINT, `name` VARCHAR(64), `uid` INTEGER PRIMARY KEY "
      "AUTOINCREMENT, `createat` BIGINT, `updateat` BIGINT);"
      "create table `emp` (`name` VARCHAR(64), `deptId` BIGINT, `salary` REAL, `uid` INTEGER PRIMARY KEY "
      "AUTOINCREMENT, `createat` BIGINT, `updateat` BIGINT);"
      "create index `dept_region` on `dept`(`regionId`); create index `emp_dept` on `emp`(`deptId`);"
      "begin;",
      nullptr, nullptr, nullptr);
  for (int r = 1; r <= 20; ++r) {
    sqlite3_exec(db, ("insert into `region` (`id`, `name`) values (" + std::to_string(r) + ", 'r')").c_str(),
                 nullptr, nullptr, nullptr);
    for (int d = 1; d <= 20; ++d) {
      const int did = r * 100 + d;
      sqlite3_exec(db,
                   ("insert into `dept` (`id`, `regionId`, `name`) values (" + std::to_string(did) + ", " +
                    std::to_string(r) + ", 'd')")
                       .c_str(),
                   nullptr, nullptr, nullptr);
      for (int e = 1; e <= 20; ++e)
        sqlite3_exec(
            db,
            ("insert into `emp` (`name`, `deptId`, `salary`) values ('e', " + std::to_string(did) + ", 1.5)")
                .c_str(),
            nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);

  auto run = [&] {
    graphql::Request req;
    req.query = kQuery;
    req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value("bench")}});
    auto result = graphql::ExecuteRequest(*model->schema, std::move(req));
    if (!result.errors.empty()) {
      std::fprintf(stderr, "%s\n", graphql::ResultToJsonText(result).c_str());
      std::exit(1);
    }
    return graphql::ResultToJsonText(result).size();
  };
  run();
  const double uncached = PerSecond(budget, [&] {
    for (const char* t : {"region", "dept", "emp"}) dataCache().AgeData("bench", t);
    run();
  });
  if (argc > 2 && std::string(argv[2]) == "uncached") {
    std::printf("service (cache aged before each query): %.1f queries/s\n", uncached);
    return 0;
  }
  const double cached = PerSecond(budget, [&] { run(); });
  const double direct = Direct(db, budget);
  sqlite3_close(db);
  std::printf("service (cache aged before each query): %.1f queries/s\n", uncached);
  std::printf("service (served from the result cache): %.1f queries/s\n", cached);
  std::printf("direct statements on SQLite:            %.1f queries/s\n", direct);
  std::printf("ratio service/direct (uncached):        %.3f (goal >= 0.5)\n", uncached / direct);
  return 0;
}
