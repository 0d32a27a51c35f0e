// Parse + validate + execute of a typical data-service query (a paged list with filter, order and
// nested fields) and of a fragment-heavy document (1,660 spreads of one-field fragments, 69 KB)
// against the shared test schema, one core. bench.js runs the same requests with the reference
// implementation and graphql-jit on Node.js; run.sh prints all three.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "tests/oracle/TestSchema.h"

namespace {

using namespace graphql;

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(GRAPHQL_BENCH_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "{ ...f0 ... ...f1659 }" and 1,660 fragments "fragment fN on Query { hello }" (bench.js builds
// the same text).
std::string FragmentHeavy() {
  std::string doc = "{";
  for (int i = 0; i < 1660; ++i) doc += " ...f" + std::to_string(i);
  doc += " }\n";
  for (int i = 0; i < 1660; ++i) doc += "fragment f" + std::to_string(i) + " on Query { hello }\n";
  return doc;
}

struct Fixture {
  testschema::TestSchema schema = testschema::Make();
  std::string fragments = FragmentHeavy();
  std::string query = ReadFile("query.graphql");
  Value variables = ValueFromJsonText(ReadFile("variables.json")).value();
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

Request MakeRequest() {
  Request r;
  r.query = F().query;
  r.variables = F().variables;
  r.rootValue = F().schema.rootValue;
  r.context = F().schema.context;
  return r;
}

// The whole request: parse, validate, execute, every time (DocumentCaching::None; comparable to the
// reference). The *Cached lines take the document from the schema's document cache (kept after the
// first run; comparable to graphql-jit's compiled query).
void Typical(benchmark::State& state, DocumentCaching caching, bool json) {
  for (auto _ : state) {
    ExecutionResult result = ExecuteRequest(*F().schema.schema, MakeRequest(), {}, caching);
    if (!result.errors.empty()) state.SkipWithError(result.errors[0].message.c_str());
    if (json) {
      std::string text = ResultToJsonText(result);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(result);
  }
}
void BM_ParseValidateExecute(benchmark::State& state) { Typical(state, DocumentCaching::None, false); }
BENCHMARK(BM_ParseValidateExecute);
void BM_ParseValidateExecuteJson(benchmark::State& state) { Typical(state, DocumentCaching::None, true); }
BENCHMARK(BM_ParseValidateExecuteJson);
void BM_Cached(benchmark::State& state) { Typical(state, DocumentCaching::Schema, false); }
BENCHMARK(BM_Cached);
void BM_CachedJson(benchmark::State& state) { Typical(state, DocumentCaching::Schema, true); }
BENCHMARK(BM_CachedJson);

// The fragment-heavy document, whole request.
void FragmentHeavy(benchmark::State& state, DocumentCaching caching) {
  for (auto _ : state) {
    Request r;
    r.query = F().fragments;
    r.rootValue = F().schema.rootValue;
    ExecutionResult result = ExecuteRequest(*F().schema.schema, std::move(r), {}, caching);
    if (!result.errors.empty()) state.SkipWithError(result.errors[0].message.c_str());
    benchmark::DoNotOptimize(result);
  }
}
void BM_FragmentHeavy(benchmark::State& state) { FragmentHeavy(state, DocumentCaching::None); }
BENCHMARK(BM_FragmentHeavy)->Unit(benchmark::kMicrosecond);
void BM_FragmentHeavyCached(benchmark::State& state) { FragmentHeavy(state, DocumentCaching::Schema); }
BENCHMARK(BM_FragmentHeavyCached)->Unit(benchmark::kMicrosecond);

// The steps alone.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = Parse(F().query);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Parse);

void BM_Validate(benchmark::State& state) {
  auto doc = Parse(F().query);
  for (auto _ : state) {
    auto errors = Validate(*F().schema.schema, *doc);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_Validate);

void BM_Execute(benchmark::State& state) {
  auto doc = Parse(F().query);
  for (auto _ : state) {
    auto result = Execute(ExecuteParams{*F().schema.schema, *doc, F().schema.rootValue, F().schema.context,
                                        F().variables, std::nullopt});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Execute);

}  // namespace

BENCHMARK_MAIN();
