// The shared test schema built with our engine; schema.js builds the same one with the reference
// implementation. Used by the case tables, the differential test and the benchmark.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "graphql/Schema.h"
#include "graphql/Value.h"

namespace graphql::testschema {

// State of the mutations; reset before every request.
struct State {
  std::mutex mutex;
  std::int64_t counter = 0;
  std::vector<std::int64_t> log;
};

struct TestSchema {
  std::shared_ptr<Schema> schema;
  std::shared_ptr<State> state;
  Value rootValue;  // {"hello": "world"}
  Value context;    // {"user": "tester"}
  void Reset() const;
};

// Builds and finalizes the schema (aborts the test program when it does not finalize).
TestSchema Make();

}  // namespace graphql::testschema
