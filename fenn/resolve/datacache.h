// The result cache: query results per application under a key made of the statement, its
// typed arguments and the shape of the result; aged per table by writes, dropped 30 s after
// they were stored by a background sweep. The entries of all applications together hold at
// most a bound of bytes (by the estimate their callers give): past it the oldest entries make
// room, and a value larger than the whole bound is not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fenn/resolve/Conditions.h"
#include "graphql/Value.h"

namespace graphqlresolve {

// The cache key of a statement and its arguments: the statement text, then each argument as
// its type, its length and its text, so that no two different argument lists give one key. A
// statement whose "?" count differs from the argument count is logged; its key is built the
// same way.
std::string substituteSpaceHolder(std::string_view sql, const SqlArgs& args);
// Appends that key to `key`.
void AppendStatementKey(std::string& key, std::string_view sql, const SqlArgs& args);
// Appends the arguments' part of that key.
void AppendArgumentsKey(std::string& key, const SqlArgs& args);

class DataCache {
  // Where an entry stands in the order of storing: its application's and its own key.
  using Place = std::pair<const std::string*, const std::string*>;
  struct CachedDataInfo {
    graphql::Value data;
    std::string sql;
    std::int64_t timestamp = 0;
    int status = 1;         // 1 valid, 2 aged
    std::size_t bytes = 0;  // its value's estimate; its cost adds its key, statement and overhead
    std::size_t cost = 0;
    std::list<Place>::iterator place;
    // Which of its application's noted tables (below) its statement names: bit i for the i-th,
    // for the first `namesKnown` of them.
    std::uint64_t names = 0;
    std::size_t namesKnown = 0;
  };
  using Entries = std::unordered_map<std::string, CachedDataInfo>;
  struct AppEntries {
    Entries entries;
    // The tables (in backquotes) AgeData was given for the application, in order, at most
    // kNotedTables: whether an entry's statement names one is worked out once per entry.
    std::vector<std::string> noted;
  };

 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in nanoseconds
  static constexpr std::int64_t kMaxAgeNs = 30'000'000'000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;
  // What an entry costs besides its value, its key and its statement.
  static constexpr std::size_t kEntryOverhead = 128;
  // The most tables per application whose entries' statements are looked for once (past them,
  // AgeData searches every statement for the table).
  static constexpr std::size_t kNotedTables = 64;

  // With a sweep period, a background task sweeps every period; without one, only Sweep does.
  explicit DataCache(Clock clock = {},
                     std::optional<std::chrono::milliseconds> sweepPeriod = std::chrono::seconds(30));
  ~DataCache();
  DataCache(const DataCache&) = delete;
  DataCache& operator=(const DataCache&) = delete;

  // The most bytes all entries together may hold (at least one entry's overhead).
  void SetMaxBytes(std::size_t n);

  // `shape` names everything besides the statement that decides the cached value (result
  // shape, record type, paging arguments, selected page information). `bytes`: the estimated
  // size of the value; a hit gives it back through `bytesOut`.
  std::optional<graphql::Value> findData(const std::string& app, std::string_view sql, const SqlArgs& args,
                                         std::string_view shape = {});
  // With `agedSince` (an earlier Agings of the application), the value is stored only while
  // no write has aged the application's entries since: a value read from an older snapshot of
  // the database is not kept past a write that landed after the snapshot began.
  void CacheData(const std::string& app, std::string_view sql, const SqlArgs& args, graphql::Value value,
                 std::string_view shape = {}, std::size_t bytes = 0,
                 std::optional<std::uint64_t> agedSince = std::nullopt);
  // The same with the key built once by MakeKey, for a caller that looks up and then stores.
  static std::string MakeKey(std::string_view sql, const SqlArgs& args, std::string_view shape = {});
  // The same in two steps, for keys of one statement and shape with other argument values: the
  // head (shape and statement) made once, each key the head and its arguments. `marks`: the
  // statement's "?" count (an argument count that differs is logged, as MakeKey does).
  static std::string MakeKeyHead(std::string_view sql, std::string_view shape);
  static std::string KeyOfHead(std::string_view head, std::size_t marks, const SqlArgs& args);
  // Where a look-up found the entry of its key (valid or aged), so that the store that follows
  // under the same key need not search again. A ticket holds only while no entry was added or
  // removed since; a store given a stale ticket, or one of another key, searches as without it.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class DataCache;
    const DataCache* cache_ = nullptr;
    std::uint64_t changes_ = 0;
    Entries* entries_ = nullptr;
    Entries::iterator entry_;
  };
  std::optional<graphql::Value> findByKey(const std::string& app, const std::string& key,
                                          std::size_t* bytesOut = nullptr, Ticket* ticket = nullptr);
  void CacheByKey(const std::string& app, const std::string& key, std::string_view sql, graphql::Value value,
                  std::size_t bytes = 0, std::optional<std::uint64_t> agedSince = std::nullopt,
                  const Ticket* ticket = nullptr);
  // How often AgeData ran for the application (whatever the table).
  std::uint64_t Agings(const std::string& app) const;
  // Marks every entry of the application whose statement names the table (in backquotes) as
  // aged: it is never served again.
  void AgeData(const std::string& app, std::string_view table);
  // Removes every entry stored more than 30 s ago.
  void Sweep();
  std::size_t Size(const std::string& app) const;
  // The bytes all entries hold together (the sum of their costs).
  std::size_t Bytes() const;

 private:
  void Run(std::chrono::milliseconds period);
  // Removes the entry (under the lock); its value is moved to `dropped`, freed by the caller
  // after the lock is released.
  void EraseLocked(Entries& entries, Entries::iterator it, std::vector<graphql::Value>& dropped);
  // Works out for the entry whether its statement names each noted table it has not looked for.
  static void NoteNames(const std::vector<std::string>& noted, CachedDataInfo& info);

  Clock clock_;
  mutable std::mutex locker_;
  std::map<std::string, AppEntries, std::less<>> dataBuff_;
  std::map<std::string, std::uint64_t, std::less<>> agings_;
  std::list<Place> order_;  // oldest first
  std::size_t bytes_ = 0;
  std::uint64_t changes_ = 0;  // entries added or removed: tickets older than the count are stale
  std::size_t maxBytes_ = kDefaultMaxBytes;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The process's one cache (created with its sweep task on first use).
DataCache& dataCache();

}  // namespace graphqlresolve
