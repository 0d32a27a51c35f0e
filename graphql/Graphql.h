// The engine's entry point: one request (document text, variables, operation name, root value,
// context) against a schema, from parsing to the response.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "graphql/Execution.h"
#include "graphql/Parser.h"
#include "graphql/Schema.h"
#include "graphql/Validation.h"
#include "graphql/Value.h"

namespace graphql {

struct Request {
  std::string query;
  Value variables;  // an object, or null for none; values for undeclared variables are ignored
  std::optional<std::string> operationName;
  Value rootValue;
  Value context;
  // The application's own object for this request (a transaction, a cache, the caller's
  // identity): every resolver of the request reaches the same one, typed and mutable, through
  // ResolveParams::Context<T>(). Empty: none.
  std::any userContext;
};

// Bounds on a request from outside.
struct Limits {
  ParseOptions parse;
  int maxSelectionDepth = 64;  // nesting of selections with fragment spreads followed
  std::size_t maxValidationErrors = 100;
};

// Parses, validates and executes. Syntax, validation and variable errors give a result without
// data; resolver errors are listed with their path beside the partial data.
ExecutionResult ExecuteRequest(const Schema& schema, Request request, const Limits& limits = {});

}  // namespace graphql
