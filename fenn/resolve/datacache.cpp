#include "fenn/resolve/datacache.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>

#include "fenn/common/Common.h"

namespace graphqlresolve {

namespace {
// The time of the latest clock tick (a few milliseconds at most behind), read without asking
// the clock's source: an entry's age is counted in tens of seconds.
std::int64_t NowNs() {
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

namespace {
void AppendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}
}  // namespace

std::string DataCache::MakeKey(std::string_view sql, const SqlArgs& args, std::string_view shape) {
  std::string k;
  k.reserve(shape.size() + sql.size() + 24 + 40 * args.size());
  AppendNumber(k, shape.size());
  k.append(1, ':').append(shape).append(1, '|');
  AppendStatementKey(k, sql, args);
  return k;
}

std::string DataCache::MakeKeyHead(std::string_view sql, std::string_view shape) {
  std::string k;
  k.reserve(shape.size() + sql.size() + 24);
  AppendNumber(k, shape.size());
  k.append(1, ':').append(shape).append(1, '|').append(sql);
  return k;
}

std::string DataCache::KeyOfHead(std::string_view head, std::size_t marks, const SqlArgs& args) {
  if (marks != args.size()) fenn::common::Logger().Warn("spaceHolder Count is not equal to that of argVal");
  std::string k;
  k.reserve(head.size() + 40 * args.size());
  k.append(head);
  AppendArgumentsKey(k, args);
  return k;
}

std::string substituteSpaceHolder(std::string_view sql, const SqlArgs& args) {
  std::string key;
  AppendStatementKey(key, sql, args);
  return key;
}

void AppendStatementKey(std::string& key, std::string_view sql, const SqlArgs& args) {
  const auto marks = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
  if (marks != args.size()) fenn::common::Logger().Warn("spaceHolder Count is not equal to that of argVal");
  key.append(sql);
  AppendArgumentsKey(key, args);
}

void AppendArgumentsKey(std::string& key, const SqlArgs& args) {
  for (const auto& a : args) {
    key.push_back('\0');
    // Texts and 64-bit integers (the usual arguments) written where they are, the rest through
    // their text; both give "<type>:<length of the text>:<text>".
    if (const auto* text = std::get_if<std::string>(&a)) {
      key.append(sqldb::TypeName(a)).append(1, ':');
      AppendNumber(key, text->size());
      key.append(1, ':').append(*text);
      continue;
    }
    if (const auto* n = std::get_if<std::int64_t>(&a)) {
      char digits[24];
      const std::string_view text(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
      key.append(sqldb::TypeName(a)).append(1, ':');
      AppendNumber(key, text.size());
      key.append(1, ':').append(text);
      continue;
    }
    const auto text = sqldb::ToText(a);
    key.append(text ? sqldb::TypeName(a) : "NULL");
    key.push_back(':');
    AppendNumber(key, text ? text->size() : 0);
    key.push_back(':');
    if (text) key.append(*text);
  }
}

DataCache::DataCache(Clock clock, std::optional<std::chrono::milliseconds> sweepPeriod)
    : clock_(clock ? std::move(clock) : Clock(NowNs)) {
  if (sweepPeriod) {
    std::cout << "agingDataMonitor aging: "
              << std::chrono::duration_cast<std::chrono::seconds>(*sweepPeriod).count() << " (s)"
              << std::endl;
    sweeper_ = std::thread([this, p = *sweepPeriod] { Run(p); });
  }
}

DataCache::~DataCache() {
  {
    std::lock_guard lk(locker_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void DataCache::Run(std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lk(locker_);
  for (;;) {
    if (stopCv_.wait_until(lk, next, [this] { return stopping_; })) return;
    next += period;
    lk.unlock();
    Sweep();
    lk.lock();
  }
}

std::optional<graphql::Value> DataCache::findData(const std::string& app, std::string_view sql,
                                                  const SqlArgs& args, std::string_view shape) {
  return findByKey(app, MakeKey(sql, args, shape));
}

std::optional<graphql::Value> DataCache::findByKey(const std::string& app, const std::string& key,
                                                   std::size_t* bytesOut, Ticket* ticket) {
  if (ticket != nullptr) *ticket = Ticket();
  std::lock_guard lk(locker_);
  auto a = dataBuff_.find(app);
  if (a == dataBuff_.end()) return std::nullopt;
  Entries& entries = a->second.entries;
  auto e = entries.find(key);
  if (e == entries.end()) return std::nullopt;
  if (ticket != nullptr) {
    ticket->cache_ = this;
    ticket->changes_ = changes_;
    ticket->entries_ = &entries;
    ticket->entry_ = e;
  }
  fenn::common::Logger().Info("hit cache data: ", e->second.status);
  if (e->second.status == 2) {
    // The caller reads again and stores under this key, freeing this value: its page record is
    // asked for now, so that it has arrived by then.
    if (e->second.data.IsHost()) {
      const auto at = reinterpret_cast<std::uintptr_t>(e->second.data.AsHost().get());
      // From the record's shared count and allocation slot before it to its first values.
      for (std::uintptr_t p = at - 64; p < at + 256; p += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(p), 1, 1);
    }
    return std::nullopt;
  }
  if (bytesOut != nullptr) *bytesOut = e->second.bytes;
  return e->second.data;
}

void DataCache::CacheData(const std::string& app, std::string_view sql, const SqlArgs& args,
                          graphql::Value value, std::string_view shape, std::size_t bytes,
                          std::optional<std::uint64_t> agedSince) {
  CacheByKey(app, MakeKey(sql, args, shape), sql, std::move(value), bytes, agedSince);
}

void DataCache::SetMaxBytes(std::size_t n) {
  std::lock_guard lk(locker_);
  maxBytes_ = std::max(n, kEntryOverhead);
}

void DataCache::EraseLocked(Entries& entries, Entries::iterator it, std::vector<graphql::Value>& dropped) {
  bytes_ -= it->second.cost;
  ++changes_;
  order_.erase(it->second.place);
  dropped.push_back(std::move(it->second.data));
  entries.erase(it);
}

void DataCache::CacheByKey(const std::string& app, const std::string& key, std::string_view sql,
                           graphql::Value value, std::size_t bytes, std::optional<std::uint64_t> agedSince,
                           const Ticket* ticket) {
  const std::int64_t now = clock_();
  const std::size_t cost = bytes + key.size() + sql.size() + kEntryOverhead;
  std::vector<graphql::Value> dropped;  // freed after the lock is released
  graphql::Value replaced;              // the value stored before under the key: the same
  std::lock_guard lk(locker_);
  if (agedSince) {
    auto aged = agings_.find(app);
    if ((aged == agings_.end() ? 0 : aged->second) != *agedSince) return;  // read before a later write
  }
  auto a = dataBuff_.try_emplace(app).first;
  Entries& entries = a->second.entries;
  // The look-up's entry when nothing was added or removed since and it is this key's.
  const bool held = ticket != nullptr && ticket->cache_ == this && ticket->changes_ == changes_ &&
                    ticket->entries_ == &entries && ticket->entry_->first == key;
  auto e = held ? ticket->entry_ : entries.find(key);
  if (cost > maxBytes_) {
    // A value that cannot be kept leaves no older one of its key behind.
    if (e != entries.end()) EraseLocked(entries, e, dropped);
    fenn::common::Logger().Info("result not cached: about ", cost, " bytes, more than the cache holds (",
                                maxBytes_, ")");
    return;
  }
  if (e != entries.end()) {
    // The entry it replaces keeps its place in the table (its key and statement storage) but
    // leaves the count and becomes the newest, so the room is made from the others.
    bytes_ -= e->second.cost;
    replaced = std::move(e->second.data);
    order_.splice(order_.end(), order_, e->second.place);
  }
  while (bytes_ + cost > maxBytes_ && !order_.empty() &&
         (e == entries.end() || order_.front().second != &e->first)) {
    auto [oldApp, oldKey] = order_.front();
    Entries& owner = dataBuff_.find(*oldApp)->second.entries;
    EraseLocked(owner, owner.find(*oldKey), dropped);
  }
  if (e == entries.end()) {
    e = entries.try_emplace(key).first;  // the key is copied only for a new entry
    ++changes_;
    e->second.place = order_.insert(order_.end(), Place{&a->first, &e->first});
  }
  CachedDataInfo& info = e->second;
  info.data = std::move(value);
  if (info.sql != sql) {  // a new entry (a replaced one has its key's statement already)
    info.sql.assign(sql);
    info.names = 0;
    info.namesKnown = 0;
  }
  NoteNames(a->second.noted, info);
  info.timestamp = now;
  info.status = 1;
  info.bytes = bytes;
  info.cost = cost;
  bytes_ += cost;
}

void DataCache::NoteNames(const std::vector<std::string>& noted, CachedDataInfo& info) {
  for (; info.namesKnown < noted.size(); ++info.namesKnown)
    if (info.sql.find(noted[info.namesKnown]) != std::string::npos)
      info.names |= std::uint64_t{1} << info.namesKnown;
}

void DataCache::AgeData(const std::string& app, std::string_view table) {
  std::string quoted;
  quoted.reserve(table.size() + 2);
  quoted.append(1, '`').append(table).append(1, '`');
  std::lock_guard lk(locker_);
  ++agings_[app];
  auto a = dataBuff_.find(app);
  if (a == dataBuff_.end()) return;
  std::vector<std::string>& noted = a->second.noted;
  auto n = std::find(noted.begin(), noted.end(), quoted);
  if (n == noted.end() && noted.size() < kNotedTables) n = noted.insert(noted.end(), std::move(quoted));
  // An entry aged already stays so: its statement is not read again.
  if (n == noted.end()) {  // more tables than are noted: each statement searched
    for (auto& [key, info] : a->second.entries)
      if (info.status != 2 && info.sql.find(quoted) != std::string::npos) info.status = 2;
    return;
  }
  const std::uint64_t bit = std::uint64_t{1} << (n - noted.begin());
  for (auto& [key, info] : a->second.entries) {
    if (info.status == 2) continue;
    NoteNames(noted, info);
    if ((info.names & bit) != 0) info.status = 2;
  }
}

void DataCache::Sweep() {
  const std::int64_t now = clock_();
  std::vector<graphql::Value> dropped;  // freed after the lock is released
  std::lock_guard lk(locker_);
  for (auto& [app, held] : dataBuff_) {
    Entries& entries = held.entries;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (now - it->second.timestamp > kMaxAgeNs) EraseLocked(entries, it, dropped);
      it = next;
    }
  }
}

std::uint64_t DataCache::Agings(const std::string& app) const {
  std::lock_guard lk(locker_);
  auto a = agings_.find(app);
  return a == agings_.end() ? 0 : a->second;
}

std::size_t DataCache::Size(const std::string& app) const {
  std::lock_guard lk(locker_);
  auto a = dataBuff_.find(app);
  return a == dataBuff_.end() ? 0 : a->second.entries.size();
}

std::size_t DataCache::Bytes() const {
  std::lock_guard lk(locker_);
  return bytes_;
}

DataCache& dataCache() {
  static DataCache cache;
  return cache;
}

}  // namespace graphqlresolve
