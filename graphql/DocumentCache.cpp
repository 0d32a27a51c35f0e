/*
 * Prepares a request text by parsing it, checking its selection nesting and validating it, each
 * stage only after the previous one succeeds, and records an estimate of the memory it holds.
 * DocumentCache keeps prepared documents in a most-recently-used-first list, with a map from a
 * view of each entry's text to its list position. Get looks up under the lock, prepares outside
 * it, then inserts and evicts under the lock again. Dropped entries are moved into a vector
 * declared before the lock, so they are freed after the mutex is released.
 */
#include "graphql/DocumentCache.h"

#include "graphql/Parser.h"
#include "graphql/Validation.h"

namespace graphql {

namespace {

// Counts capacities, not sizes, since capacity is what stays allocated.
std::size_t ErrorBytes(const std::vector<GraphQLError>& errors) {
  std::size_t n = errors.capacity() * sizeof(GraphQLError);
  for (const auto& e : errors) n += e.message.capacity() + e.locations.capacity() * sizeof(SourceLocation);
  return n;
}

}  // namespace

std::shared_ptr<const PreparedDocument> PrepareDocument(const Schema& schema, std::string query,
                                                        const Limits& limits, bool withPlan) {
  auto p = std::make_shared<PreparedDocument>();
  p->limits = limits;
  // The key text and the document's own copy of it: a syntax error keeps only the key.
  p->query = query;
  auto doc = Parse(std::move(query), limits.parse);
  if (!doc) {
    p->errors.push_back(std::move(doc.error()));
  } else if (auto deep = CheckSelectionDepth(*doc, limits.maxSelectionDepth)) {
    p->errors.push_back(std::move(*deep));
  } else {
    p->errors = Validate(schema, *doc, ValidateOptions{limits.maxValidationErrors});
  }
  // The document is kept only when error-free, so valid() is true exactly for kept documents.
  if (doc && p->errors.empty()) {
    p->document.emplace(std::move(*doc));
    if (withPlan) p->plan = MakeExecutionPlan(schema, *p->document);
  }
  p->bytes = sizeof(PreparedDocument) + p->query.capacity() + ErrorBytes(p->errors) +
             (p->document ? p->document->MemoryEstimate() : 0) + (p->plan ? MemoryEstimate(*p->plan) : 0);
  return p;
}

DocumentCache::DocumentCache(const Schema& schema, DocumentCacheOptions options)
    : schema_(schema), options_(options) {}

std::shared_ptr<const PreparedDocument> DocumentCache::Get(std::string_view query, const Limits& limits) {
  {
    std::lock_guard lock(mutex_);
    // A hit needs the same limits as well. The same text under other limits counts as a miss.
    if (auto it = index_.find(query); it != index_.end() && (*it->second)->limits == limits) {
      ++hits_;
      // splice moves the node to the front without invalidating iterators, so index_ stays
      // correct.
      order_.splice(order_.begin(), order_, it->second);
      return *it->second;
    }
    ++misses_;
  }
  // Prepared without the lock: other requests go on meanwhile (two threads may prepare the same
  // text at once; the first one kept wins).
  Entry made = PrepareDocument(schema_, std::string(query), limits);
  std::vector<Entry> dropped;
  std::lock_guard lock(mutex_);
  // With caching disabled or the entry too large, the document is returned without being kept.
  if (options_.maxEntries == 0 || made->bytes > options_.maxEntryBytes || made->bytes > options_.maxBytes)
    return made;
  // Another thread may have inserted the same text while this one was preparing.
  if (auto it = index_.find(query); it != index_.end()) {
    if ((*it->second)->limits == limits) return *it->second;
    // The same text checked under other limits: the newer one replaces it.
    bytes_ -= (*it->second)->bytes;
    dropped.push_back(std::move(*it->second));
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_front(made);
  // The key views made->query, which lives as long as the entry stays in order_. Eviction erases
  // the key before dropping the entry.
  index_.emplace(made->query, order_.begin());
  bytes_ += made->bytes;
  EvictLocked(dropped);
  return made;
}

void DocumentCache::EvictLocked(std::vector<Entry>& dropped) {
  while (!order_.empty() && (order_.size() > options_.maxEntries || bytes_ > options_.maxBytes)) {
    Entry& last = order_.back();
    index_.erase(last->query);
    bytes_ -= last->bytes;
    dropped.push_back(std::move(last));
    order_.pop_back();
    ++evictions_;
  }
}

void DocumentCache::SetOptions(const DocumentCacheOptions& options) {
  std::vector<Entry> dropped;
  std::lock_guard lock(mutex_);
  options_ = options;
  EvictLocked(dropped);
}

void DocumentCache::Clear() {
  std::vector<Entry> dropped;
  std::lock_guard lock(mutex_);
  // Entries are moved out, so their documents are freed after the lock is released.
  dropped.assign(std::make_move_iterator(order_.begin()), std::make_move_iterator(order_.end()));
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

DocumentCache::Stats DocumentCache::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{hits_, misses_, evictions_, order_.size(), bytes_};
}

}  // namespace graphql
