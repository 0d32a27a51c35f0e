// The engine's entry point: one request (document text, variables, operation name, root value,
// context) against a schema, from parsing to the response.
#pragma once

#include <any>
#include <cstdint>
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
  // Lists of objects written into JSON text as they are completed (see ListOutput), for a result
  // that is only written as the response.
  ListOutput listOutput = ListOutput::Values;
};

// Bounds on a request from outside.
struct Limits {
  ParseOptions parse;
  int maxSelectionDepth = 64;  // nesting of selections with fragment spreads followed
  std::size_t maxValidationErrors = 100;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct PreparedDocument;

// Whether a request's document is looked up in (and kept in) its schema's document cache
// (Schema::Documents()) or parsed and validated anew.
enum class DocumentCaching : std::uint8_t { Schema, None };

// Parses, validates and executes. Syntax, validation and variable errors give a result without
// data; resolver errors are listed with their path beside the partial data. The answer is the same
// with and without the cache.
ExecutionResult ExecuteRequest(const Schema& schema, Request request, const Limits& limits = {},
                               DocumentCaching caching = DocumentCaching::Schema);

// Executes a document prepared for `schema` (PrepareDocument, DocumentCache::Get); an invalid one
// answers its errors. `request.query` is not read.
ExecutionResult ExecutePrepared(const Schema& schema, const PreparedDocument& prepared, Request request);

}  // namespace graphql
