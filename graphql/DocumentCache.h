// Documents parsed and validated once: a repeated request text skips lexing, parsing and
// validation. A cache belongs to one schema (a new schema brings a new, empty cache) and is shared
// by every thread that runs requests against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Error.h"
#include "graphql/Graphql.h"

namespace graphql {

// A request text after parsing, the nesting check and validation against one schema: either a
// valid document, or the errors that end the request before execution (one syntax or nesting
// error, or the validation errors). Immutable once made; shared by the requests that use it.
struct PreparedDocument {
  std::string query;                      // the text it was made from
  Limits limits;                          // the bounds it was checked under
  std::optional<ast::Document> document;  // when it parsed
  std::vector<GraphQLError> errors;       // empty: valid
  // What execution resolves once for a valid document (MakeExecutionPlan); nullptr: none.
  std::shared_ptr<const ExecutionPlan> plan;
  std::size_t bytes = 0;  // about how much memory it holds
  bool valid() const { return document && errors.empty(); }
};

// Parses, checks the nesting of and validates `query` against `schema` (no cache); with `withPlan`,
// a valid document also gets its execution plan (worth it for a document that runs again).
std::shared_ptr<const PreparedDocument> PrepareDocument(const Schema& schema, std::string query,
                                                        const Limits& limits = {}, bool withPlan = true);

struct DocumentCacheOptions {
  std::size_t maxEntries = 256;          // 0: nothing is kept
  std::size_t maxBytes = 32u << 20;      // all entries together (estimated)
  std::size_t maxEntryBytes = 4u << 20;  // a larger document is prepared but not kept
};

// A bounded least-recently-used cache of prepared documents of one schema, keyed by the exact
// request text (and the limits it was checked under). Safe to use from any number of threads; a
// document handed out stays alive while it is used, even when evicted meanwhile.
class DocumentCache {
 public:
  explicit DocumentCache(const Schema& schema, DocumentCacheOptions options = {});
  DocumentCache(const DocumentCache&) = delete;
  DocumentCache& operator=(const DocumentCache&) = delete;

  // The prepared document of `query` under `limits`: kept from an earlier request, or prepared now
  // (and kept within the bounds).
  std::shared_ptr<const PreparedDocument> Get(std::string_view query, const Limits& limits = {});

  // New bounds; entries beyond them are dropped at once.
  void SetOptions(const DocumentCacheOptions& options);
  void Clear();

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;  // entries dropped to keep the bounds
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  Stats stats() const;

 private:
  using Entry = std::shared_ptr<const PreparedDocument>;
  using Order = std::list<Entry>;  // most recently used first
  // Drops least recently used entries beyond the bounds into `dropped` (freed after the lock).
  void EvictLocked(std::vector<Entry>& dropped);

  const Schema& schema_;
  mutable std::mutex mutex_;
  DocumentCacheOptions options_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view the entries' query
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace graphql
