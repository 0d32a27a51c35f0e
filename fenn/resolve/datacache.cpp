#include "fenn/resolve/datacache.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>

#include "fenn/common/Common.h"

namespace graphqlresolve {

namespace {
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  Node* e = a->second.Find(key, Hash(key));
  if (e == nullptr) return std::nullopt;
  if (ticket != nullptr) {
    ticket->cache_ = this;
    ticket->changes_ = changes_;
    ticket->entries_ = &a->second;
    ticket->entry_ = e;
  }
  fenn::common::Logger().Info("hit cache data: ", e->info.status);
  if (e->info.status == 2) {
    // The caller reads again and stores under this key, freeing this value: its page record is
    // asked for now, so that it has arrived by then.
    if (e->info.data.IsHost()) {
      const auto at = reinterpret_cast<std::uintptr_t>(e->info.data.AsHost().get());
      // From the record's shared count and allocation slot before it to its first values.
      for (std::uintptr_t p = at - 64; p < at + 256; p += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(p), 1, 1);
    }
    return std::nullopt;
  }
  if (bytesOut != nullptr) *bytesOut = e->info.bytes;
  return e->info.data;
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

void DataCache::EraseLocked(Entries& entries, Node* n, std::vector<graphql::Value>& dropped) {
  bytes_ -= n->info.cost;
  ++changes_;
  order_.erase(n->info.place);
  dropped.push_back(std::move(n->info.data));
  entries.Erase(n);
}

DataCache::Entries::~Entries() {
  for (Slot& s : slots_) {
    if (s.node == nullptr) continue;
    s.node->~Node();
    ::operator delete(s.node);
  }
}

DataCache::Node* DataCache::Entries::Find(std::string_view key, std::uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.node == nullptr) return nullptr;
    if (s.hash == hash && s.node->Key() == key) return s.node;
  }
}

DataCache::Node* DataCache::Entries::Insert(std::string_view key, std::uint64_t hash) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  void* room = ::operator new(sizeof(Node) + key.size());
  Node* n = new (room) Node;
  n->hash = hash;
  n->keySize = key.size();
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(n + 1));
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{hash, n};
  ++size_;
  return n;
}

void DataCache::Entries::Grow() {
  std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.node == nullptr) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void DataCache::Entries::Erase(Node* n) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = n->hash & mask;
  while (slots_[i].node != n) i = (i + 1) & mask;
  // Later slots of the same run move back where their probe from home passes the hole.
  for (std::size_t j = (i + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --size_;
  n->~Node();
  ::operator delete(n);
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
  Entries& entries = a->second;
  // The look-up's entry when nothing was added or removed since and it is this key's.
  const bool held = ticket != nullptr && ticket->cache_ == this && ticket->changes_ == changes_ &&
                    ticket->entries_ == &entries && ticket->entry_->Key() == key;
  const std::uint64_t hash = held ? ticket->entry_->hash : Hash(key);
  Node* e = held ? ticket->entry_ : entries.Find(key, hash);
  if (cost > maxBytes_) {
    // A value that cannot be kept leaves no older one of its key behind.
    if (e != nullptr) EraseLocked(entries, e, dropped);
    fenn::common::Logger().Info("result not cached: about ", cost, " bytes, more than the cache holds (",
                                maxBytes_, ")");
    return;
  }
  if (e != nullptr) {
    // The entry it replaces keeps its place in the table (its key and statement storage) but
    // leaves the count and becomes the newest, so the room is made from the others.
    bytes_ -= e->info.cost;
    replaced = std::move(e->info.data);
    order_.splice(order_.end(), order_, e->info.place);
  }
  while (bytes_ + cost > maxBytes_ && !order_.empty() && (e == nullptr || order_.front().second != e)) {
    auto [oldApp, oldNode] = order_.front();
    EraseLocked(dataBuff_.find(*oldApp)->second, oldNode, dropped);
  }
  if (e == nullptr) {
    e = entries.Insert(key, hash);  // the key is copied only for a new entry
    e->info.place = order_.insert(order_.end(), Place{&a->first, e});
  }
  CachedDataInfo& info = e->info;
  info.data = std::move(value);
  info.sql.assign(sql);
  info.timestamp = now;
  info.status = 1;
  info.bytes = bytes;
  info.cost = cost;
  bytes_ += cost;
}

void DataCache::AgeData(const std::string& app, std::string_view table) {
  const std::string quoted = "`" + std::string(table) + "`";
  std::lock_guard lk(locker_);
  ++agings_[app];
  auto a = dataBuff_.find(app);
  if (a == dataBuff_.end()) return;
  // An entry aged already stays so: its statement is not read again.
  a->second.ForEach([&](Node& n) {
    if (n.info.status != 2 && n.info.sql.find(quoted) != std::string::npos) n.info.status = 2;
  });
}

void DataCache::Sweep() {
  const std::int64_t now = clock_();
  std::vector<graphql::Value> dropped;  // freed after the lock is released
  std::lock_guard lk(locker_);
  std::vector<Node*> old;
  for (auto& [app, entries] : dataBuff_) {
    old.clear();
    entries.ForEach([&](Node& n) {
      if (now - n.info.timestamp > kMaxAgeNs) old.push_back(&n);
    });
    for (Node* n : old) EraseLocked(entries, n, dropped);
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
  return a == dataBuff_.end() ? 0 : a->second.size();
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
