// A 3-level nested paged query (20 rows per level: 1 + 20 + 400 statements) through the GraphQL
// engine, the resolvers and the kavrin driver over its SQLite stand-in, against the same
// statements run directly on SQLite from C. Prints queries/s of each and the ratio. The answer
// is written as the service's front writes it (fenn::common::ReplyJsonText), checked at start.
//
//   build/bench/dataservice/dataservice_bench [seconds per measurement, default 3] [mode]
// A mode measures only one path (for profiling): "uncached" (the service, result cache aged
// before each query), "cached" (the service from the result cache), "prepared" (the engine with
// resolvers that only hand back the records of an earlier run: what a query costs without any
// statement, look-up or record building) or "direct" (the peer).
// A negative number -N runs each measured path exactly N times (for counters divided per query).
// With 0 seconds each measured path runs once after the warm-up query, so a profile of
// `ServiceQuery` or `DirectQuery` (e.g. callgrind --toggle-collect='*DirectQuery*') shows one
// query plus the warm-up.
//
// Both paths run the same statements: the service takes one connection for the whole query
// (the pool's hand-out check, "SELECT 1", run on every connection the pool hands out again) and
// runs the query's statements inside one read transaction; the peer runs that check once, then
// its statements between "BEGIN" and "ROLLBACK" too. The counts are compared at start.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "examples/datalib/DataLib.h"
#include "fenn/common/Allocator.h"
#include "fenn/common/Common.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "platform/kavrinclient/kvx_test.h"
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
  // A negative budget is a number of runs instead of seconds (-300: exactly 300 runs), so that
  // counters of whole runs (perf stat) divide by a known count.
  const long runs = budget < 0 ? static_cast<long>(-budget) : 0;
  long n = 0;
  do {
    once();
    ++n;
  } while (runs > 0 ? n < runs : Seconds(std::chrono::steady_clock::now() - start) < budget);
  return n / Seconds(std::chrono::steady_clock::now() - start);
}

// The statements of one query as the service sends them, prepared once and run on SQLite
// directly (DirectQuery, which returns how many ran); the values the query returns are read
// (ids, names, salaries).
struct DirectStatements {
  sqlite3_stmt *probe = nullptr, *begin = nullptr, *end = nullptr, *regions = nullptr, *depts = nullptr,
               *emps = nullptr;
  long sink = 0;
  explicit DirectStatements(sqlite3* db) {
    sqlite3_prepare_v2(db, "SELECT 1", -1, &probe, nullptr);
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "ROLLBACK", -1, &end, nullptr);
    sqlite3_prepare_v2(db, "select * from `region`  where 1=1   limit 20", -1, &regions, nullptr);
    sqlite3_prepare_v2(db, "select * from `dept`  where 1=1  and `regionId`=?  limit 20", -1, &depts,
                       nullptr);
    sqlite3_prepare_v2(db, "select * from `emp`  where 1=1  and `deptId`=?  limit 20", -1, &emps, nullptr);
  }
  ~DirectStatements() {
    for (sqlite3_stmt* st : {probe, begin, end, regions, depts, emps}) sqlite3_finalize(st);
  }
  // Takes the connection as the service does for a query: the pool's hand-out check (counted),
  // then the read transaction (begun and ended by the client, not counted as statements).
  void Open(long& statements) {
    sqlite3_reset(probe);
    while (sqlite3_step(probe) == SQLITE_ROW) sink += sqlite3_column_int(probe, 0);
    ++statements;
    Run(begin);
  }
  void Close() { Run(end); }
  static void Run(sqlite3_stmt* st) {
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "%s failed\n", sqlite3_sql(st));
      std::exit(1);
    }
  }
  // Starts a statement with its key (a relation's key; none for the top level). Counts it.
  void Start(sqlite3_stmt* st, long& statements, std::optional<sqlite3_int64> key = std::nullopt) {
    sqlite3_reset(st);
    if (key) sqlite3_bind_int64(st, 1, *key);
    ++statements;
  }
  // Columns: region (id, name, ...), dept (id, regionId, name, ...), emp (name, deptId, salary, ...).
  void Text(sqlite3_stmt* st, int col) {
    sink += sqlite3_column_bytes(st, col) + (sqlite3_column_text(st, col) != nullptr ? 1 : 0);
  }
};

[[gnu::noinline]] long DirectQuery(DirectStatements& d) {
  long statements = 0;
  d.Open(statements);
  d.Start(d.regions, statements);
  while (sqlite3_step(d.regions) == SQLITE_ROW) {
    d.sink += sqlite3_column_int64(d.regions, 0);
    d.Text(d.regions, 1);
    d.Start(d.depts, statements, sqlite3_column_int64(d.regions, 0));
    while (sqlite3_step(d.depts) == SQLITE_ROW) {
      d.sink += sqlite3_column_int64(d.depts, 0);
      d.Text(d.depts, 2);
      d.Start(d.emps, statements, sqlite3_column_int64(d.depts, 0));
      while (sqlite3_step(d.emps) == SQLITE_ROW) {
        d.Text(d.emps, 0);
        d.sink += static_cast<long>(sqlite3_column_double(d.emps, 2));
      }
    }
  }
  d.Close();
  return statements;
}

// The bound's measuring resolver: the result of the field for that parent record as the real
// resolver gave it on the first call, handed back as it is on every later call (the parents are
// themselves such kept records, so their addresses name them).
std::map<std::pair<const void*, const void*>, graphql::Value> prepared;

graphql::ResolveResult PreparedQuery(const graphql::ResolveParams& p,
                                     const graphqlresolve::TypeRegistry& reg) {
  const void* parent = p.source.IsHost() ? p.source.AsHost().get() : nullptr;
  auto [it, inserted] = prepared.try_emplace({parent, p.info.fieldName.data()});
  if (inserted) {
    auto r = graphqlresolve::QueryTable(p, reg);
    if (!r) return r;
    it->second = std::move(*r);
  }
  return it->second;
}

// One query through the engine, the resolvers and the driver, answered as the service's front
// answers it (the same writer: members inside "data" sorted by name).
[[gnu::noinline]] std::string RunQuery(const graphql::Schema& schema) {
  graphql::Request req;
  req.query = kQuery;
  req.context = graphql::Value(graphql::ObjectMembers{{"appname", graphql::Value("bench")}});
  req.listOutput = fenn::common::kReplyListOutput;     // as the service's front asks for a reply
  graphqlresolve::ReadInOneTransaction(req, "bench");  // as the service's front does for a query
  auto result = graphql::ExecuteRequest(schema, std::move(req));
  if (!result.errors.empty()) {
    std::fprintf(stderr, "%s\n", graphql::ResultToJsonText(result).c_str());
    std::exit(1);
  }
  return fenn::common::ReplyJsonText(std::move(result));
}

// The measured query (profiles collect what runs inside it).
[[gnu::noinline]] std::size_t ServiceQuery(const graphql::Schema& schema) { return RunQuery(schema).size(); }

// Whether `answer` is the reply the service's front gives: compact, every object's members in
// ascending byte order of their names (what a sorted re-reading writes back, byte for byte),
// 20 × 20 × 20 employees.
bool IsFrontsAnswer(const std::string& answer) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || parsed.dump() != answer) return false;
  std::size_t employees = 0;
  for (const auto& r : parsed["data"]["region"]["data"])
    for (const auto& d : r["depts"]["data"]) employees += d["emps"]["data"].size();
  return employees == 20 * 20 * 20;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 3.0;
  // The process keeps freed memory as fennservice does (unless GLIBC_TUNABLES sets it).
  fenn::common::KeepFreedMemory();
  kavrin::testing::TestDataDir data;
  data.CreateDatabase("127.0.0.1:1611", "zezivazurazir", "pw#1");
  kavrindriver::RegisterDriver();
  using namespace graphqlresolve;
  if (!appDBManager().OpenAppDB("bench", "kavrin", "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED"))
    return 1;
  auto ds = dataschema::ParseDataSchema(kModel);
  if (!ds) return 1;
  dataschema::RegisterAppDModel("bench", *ds);
  auto model = datalib::BuildModelSchema(*ds);
  auto preparedModel =
      datalib::BuildModelSchema(*ds, datalib::Resolvers{&PreparedQuery, &QueryExtendTable, &CreateDataObject,
                                                        &UpdateDataObject, &DeleteDataObject});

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

  const std::string mode = argc > 2 ? argv[2] : "";
  auto age = [] {
    for (const char* t : {"region", "dept", "emp"}) dataCache().AgeData("bench", t);
  };
  ServiceQuery(*model->schema);  // warm-up: the pool's first logon, statements prepared
  DirectStatements direct(db);
  DirectQuery(direct);

  // The service and the peer must run the same statements for one query.
  age();
  const std::int64_t before = kvx_test_statements_run();
  ServiceQuery(*model->schema);
  const std::int64_t serviceStatements = kvx_test_statements_run() - before;
  const long directStatements = DirectQuery(direct);
  std::printf("statements per query: service %lld, direct %ld\n", static_cast<long long>(serviceStatements),
              directStatements);
  if (serviceStatements != directStatements) {
    std::fprintf(stderr, "the service and the peer run different statements\n");
    return 1;
  }

  // The answer is the front's (cache aged: every statement runs); from the result cache and from
  // the prepared records (one run through the real resolvers, kept) it is the same, byte for byte.
  age();
  const std::string answer = RunQuery(*model->schema);
  if (!IsFrontsAnswer(answer)) {
    std::fprintf(stderr, "the answer is not the service's reply\n");
    return 1;
  }
  if (RunQuery(*model->schema) != answer) {
    std::fprintf(stderr, "the result cache answers differently\n");
    return 1;
  }
  if (RunQuery(*preparedModel->schema) != answer || RunQuery(*preparedModel->schema) != answer) {
    std::fprintf(stderr, "the prepared records answer differently\n");
    return 1;
  }
  std::printf("answer: %zu bytes, as the service's front writes it\n", answer.size());

  double uncached = 0, cached = 0, preparedRate = 0, directRate = 0;
  if (mode.empty() || mode == "uncached")
    uncached = PerSecond(budget, [&] {
      age();
      ServiceQuery(*model->schema);
    });
  if (mode.empty() || mode == "cached") cached = PerSecond(budget, [&] { ServiceQuery(*model->schema); });
  if (mode.empty() || mode == "prepared")
    preparedRate = PerSecond(budget, [&] { ServiceQuery(*preparedModel->schema); });
  if (mode.empty() || mode == "direct") directRate = PerSecond(budget, [&] { DirectQuery(direct); });
  if (uncached > 0) std::printf("service (cache aged before each query): %.1f queries/s\n", uncached);
  if (cached > 0) std::printf("service (served from the result cache): %.1f queries/s\n", cached);
  if (preparedRate > 0) std::printf("engine over prepared records:           %.1f queries/s\n", preparedRate);
  if (directRate > 0) std::printf("direct statements on SQLite:            %.1f queries/s\n", directRate);
  if (uncached > 0 && directRate > 0)
    std::printf("ratio service/direct (uncached):        %.3f (goal >= 0.5)\n", uncached / directRate);
  // The service runs the peer's statements and the engine's work on their records at least:
  // 1/uncached >= 1/prepared + 1/direct, so the ratio is at most prepared/(prepared + direct).
  if (preparedRate > 0 && directRate > 0)
    std::printf("bound on the ratio (engine + SQLite):   %.3f\n", preparedRate / (preparedRate + directRate));
  if (direct.sink == 42) std::puts("");
  return 0;
}
