/*
 * Keeps a registry of named drivers, a process-wide log sink and, for each opened database, a
 * connection pool behind DB, Tx and Rows handles. Open finds a registered driver and makes an
 * empty pool; no connection is made until the first statement. DB::Exec, Query and Begin take a
 * connection through Pool::Acquire, wrapped in a Lease that gives it back when released or
 * destroyed. Rows of a pool query keep that lease until they close; a Tx keeps its lease until it
 * commits or rolls back, and closes its open rows before each statement. A bad-connection error
 * restarts Exec, Query or Begin on another connection. Pool counters are guarded by its mutex, and
 * driver I/O runs outside it.
 */
#include "fenn/sqldb/DB.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>

namespace sqldb {

// Drivers report a broken connection with this error; IsBadConn's equality test is what triggers a
// retry.
const ormel::Error ErrBadConn("driver: bad connection");
bool IsBadConn(const ormel::Error& e) { return e == ErrBadConn; }

namespace {

// Attempts 0 and 1 retry and attempt 2 returns, so a statement is tried at most three times.
constexpr int kBadConnRetries = 2;

std::mutex gRegistryMu;
// Heap-allocated and never freed, so lookups stay valid during static destruction.
std::map<std::string, std::shared_ptr<Driver>>& Registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<Driver>>;
  return *m;
}

std::mutex gLogMu;
// An empty sink makes Log fall back to stderr for Warn and above.
std::function<void(LogLevel, const std::string&)>& Sink() {
  static auto* s = new std::function<void(LogLevel, const std::string&)>;
  return *s;
}

// Any value other than Debug, Info and Warn is named ERROR.
const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

ormel::Error ClosedError() { return ormel::Error("sqldb: database is closed"); }
ormel::Error WaitTimeoutError(std::chrono::milliseconds limit) {
  return ormel::Error("sqldb: no connection became free within " + std::to_string(limit.count()) + " ms");
}
ormel::Error TxDoneError() {
  return ormel::Error("sqldb: transaction has already been committed or rolled back");
}

}  // namespace

// A null driver is refused, and so is a second driver under a taken name; the first one stays
// registered.
ormel::Status Register(const std::string& name, std::shared_ptr<Driver> driver) {
  if (!driver) return ormel::Fail("sqldb: Register driver is nil");
  std::lock_guard<std::mutex> lk(gRegistryMu);
  if (!Registry().emplace(name, std::move(driver)).second) {
    return ormel::Fail("sqldb: Register called twice for driver " + name);
  }
  return ormel::Ok();
}

// The names come back sorted, because the registry is a std::map.
std::vector<std::string> Drivers() {
  std::lock_guard<std::mutex> lk(gRegistryMu);
  std::vector<std::string> names;
  for (const auto& [n, d] : Registry()) names.push_back(n);
  return names;
}

namespace {
std::atomic<std::size_t> gMaxValueBytes{std::numeric_limits<std::size_t>::max()};
}  // namespace

void SetMaxValueBytes(std::size_t n) { gMaxValueBytes.store(n, std::memory_order_relaxed); }
std::size_t MaxValueBytes() { return gMaxValueBytes.load(std::memory_order_relaxed); }

void SetLogSink(std::function<void(LogLevel, const std::string&)> sink) {
  std::lock_guard<std::mutex> lk(gLogMu);
  Sink() = std::move(sink);
}

// The sink runs with gLogMu held, so calls to it never overlap.
void Log(LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lk(gLogMu);
  if (Sink()) {
    Sink()(level, text);
  } else if (level >= LogLevel::Warn) {
    std::cerr << "[sqldb] " << LevelName(level) << " " << text << "\n";
  }
}

namespace detail {

// One pool: counts the connections it made, keeps idle ones, and hands connections or
// free places to waiting callers in the order they came.
struct Pool : std::enable_shared_from_this<Pool> {
  // Lives on the waiting Acquire caller's stack; its address sits in `waiters` only while that
  // caller waits.
  struct Waiter {
    std::condition_variable cv;
    bool ready = false;
    bool closed = false;
    std::unique_ptr<DriverConn> conn;  // a returned connection, or none: open a new one
  };

  std::shared_ptr<Driver> driver;
  std::string dsn;
  mutable std::mutex mu;
  // 0 means no bound, see HasRoom.
  int maxOpen = 0;
  int maxIdle = 2;
  std::chrono::milliseconds waitLimit{0};  // 0: wait as long as it takes
  // Counts open connections plus places reserved for a connection still being opened outside the
  // lock.
  int numOpen = 0;
  int inUse = 0;
  std::int64_t waitCount = 0;
  std::int64_t waitTimeouts = 0;
  bool closed = false;
  std::deque<std::unique_ptr<DriverConn>> idle;
  std::deque<Waiter*> waiters;

  ~Pool() {
    for (auto& c : idle) c->Close();
  }

  bool HasRoom() const { return maxOpen <= 0 || numOpen < maxOpen; }

  // With mu held: gives free places to waiters, first come first served.
  void HandPlacesLocked() {
    // Reserves a place (counts it open) for each waiter in turn. A waiter woken without `conn`
    // opens the connection itself.
    while (!waiters.empty() && HasRoom()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      ++numOpen;
      w->ready = true;
      w->cv.notify_one();
    }
  }

  ormel::Result<std::unique_ptr<DriverConn>> Acquire() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (closed) return tl::unexpected(ClosedError());
      std::unique_ptr<DriverConn> reuse;
      bool openNew = false;
      // Idle connections and new places go to a newcomer only when nobody queues, so a caller
      // never overtakes a waiter.
      if (waiters.empty() && !idle.empty()) {
        // Takes the most recently returned connection.
        reuse = std::move(idle.back());
        idle.pop_back();
      } else if (waiters.empty() && HasRoom()) {
        ++numOpen;
        openNew = true;
      } else {
        Waiter w;
        waiters.push_back(&w);
        ++waitCount;
        if (waitLimit.count() > 0) {
          // The predicate is tested again at the deadline, so a place handed over at that moment
          // is still taken.
          if (!w.cv.wait_for(lk, waitLimit, [&] { return w.ready; })) {
            // Nobody handed us a place: leave the line, so no place is handed to a gone caller.
            waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
            ++waitTimeouts;
            return tl::unexpected(WaitTimeoutError(waitLimit));
          }
        } else {
          w.cv.wait(lk, [&] { return w.ready; });
        }
        if (w.closed) return tl::unexpected(ClosedError());
        if (w.conn) {
          reuse = std::move(w.conn);
        } else {
          openNew = true;  // a place was counted for us
        }
      }
      ++inUse;
      lk.unlock();
      // Opening happens outside the lock. On failure the reserved place is given back and handed
      // on, and the count rises by one again only for the next opener.
      if (openNew) {
        auto r = driver->Open(dsn);
        if (r) return std::move(*r);
        lk.lock();
        --numOpen;
        --inUse;
        HandPlacesLocked();
        return tl::unexpected(r.error());
      }
      // A reused connection must pass a session reset. One that fails is closed, its place is
      // handed on, and the loop tries again from the start.
      auto st = reuse->ResetSession();
      if (st) return reuse;
      Log(LogLevel::Info, "sqldb: dropping a pooled connection that failed its reset: " + st.error().Text());
      reuse->Close();
      reuse.reset();
      lk.lock();
      --numOpen;
      --inUse;
      HandPlacesLocked();
    }
  }

  void Release(std::unique_ptr<DriverConn> c, bool bad) {
    if (!c) return;
    // A connection the driver reports as invalid is treated as bad and closed, never pooled.
    bad = bad || !c->IsValid();
    std::unique_lock<std::mutex> lk(mu);
    --inUse;
    if (!bad && !closed) {
      // A good connection goes straight to the first waiter and skips the idle list; that waiter's
      // place is already counted.
      if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->conn = std::move(c);
        w->ready = true;
        w->cv.notify_one();
        return;
      }
      if (static_cast<int>(idle.size()) < maxIdle) {
        idle.push_back(std::move(c));
        return;
      }
    }
    // The place goes to the next caller only once this connection is closed: the client never
    // holds more than maxOpen connections, not even for a moment (no I/O under the lock).
    lk.unlock();
    c->Close();
    lk.lock();
    // The closed connection's place is handed on only now, after Close returns.
    --numOpen;
    HandPlacesLocked();
  }
};

// A connection taken from a pool for one statement, a transaction or open rows.
struct Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<DriverConn> conn;
  // Safe to call twice: the first call moves `conn` out.
  void Release(bool bad = false) {
    if (conn) pool->Release(std::move(conn), bad);
  }
  ~Lease() { Release(); }
  // A connection of `pool`, leased.
  static ormel::Result<std::shared_ptr<Lease>> From(const std::shared_ptr<Pool>& pool) {
    auto c = pool->Acquire();
    if (!c) return tl::unexpected(c.error());
    auto lease = std::make_shared<Lease>();
    lease->pool = pool;
    lease->conn = std::move(*c);
    return lease;
  }
};

struct RowsState {
  std::unique_ptr<DriverRows> dr;
  std::shared_ptr<Lease> lease;  // rows of a pool hold their connection; rows of a Tx do not
  // The column names: the driver's kept list, or a copy of its Columns().
  std::shared_ptr<const std::vector<std::string>> kept;
  std::vector<std::string> own;
  // `kept` is shared with the driver when it offers one; otherwise `own` holds the copy made in
  // MakeRows.
  const std::vector<std::string>& Columns() const { return kept ? *kept : own; }
  std::vector<Value> values;
  std::vector<Cell> cells;
  std::size_t cellBytes = 0;
  // Set when a step fails or the owning transaction closes the rows; Rows::Err reports it.
  std::optional<ormel::Error> err;
  bool closed = false;

  // Idempotent. Releasing the lease here returns a pool query's connection as soon as its rows
  // close.
  ormel::Status Close() {
    if (closed) return ormel::Ok();
    closed = true;
    ormel::Status st = dr ? dr->Close() : ormel::Ok();
    dr.reset();
    if (lease) lease->Release();
    lease.reset();
    return st;
  }
  ~RowsState() { Close(); }
};

struct TxState {
  std::shared_ptr<Lease> lease;
  DriverTx* dtx = nullptr;
  bool done = false;
  // Weak, so rows the caller dropped are not kept alive; only the rows of the latest Query are
  // tracked.
  std::weak_ptr<RowsState> openRows;

  void CloseRows() {
    if (auto r = openRows.lock()) {
      if (!r->closed) {
        // A reader then sees through Err that its rows were cut short, rather than a plain end.
        if (!r->err) r->err = ormel::Error("sqldb: rows closed by a later use of their transaction");
        r->Close();
      }
    }
    openRows.reset();
  }

  // Ends the transaction; a connection whose commit or rollback failed is not pooled again.
  ormel::Status Finish(bool commit) {
    if (done) return tl::unexpected(TxDoneError());
    CloseRows();
    // Marked done before the driver call, so even after a failed commit a second Finish gives
    // TxDoneError.
    done = true;
    ormel::Status st = commit ? dtx->Commit() : dtx->Rollback();
    // A failed commit or rollback passes `bad`, so the connection is closed rather than pooled.
    lease->Release(!st);
    return st;
  }

  ~TxState() {
    if (!done) {
      auto st = Finish(false);
      if (!st) Log(LogLevel::Warn, "sqldb: rollback of a dropped transaction failed: " + st.error().Text());
    }
  }
};

namespace {

// Drivers may rewrite arguments in place; the first refused argument stops the check.
ormel::Status CheckArgs(DriverConn& c, std::vector<Value>& args) {
  for (auto& a : args) {
    auto st = c.CheckNamedValue(a);
    if (!st) return st;
  }
  return ormel::Ok();
}

ormel::Result<std::shared_ptr<RowsState>> MakeRows(std::unique_ptr<DriverRows> dr,
                                                   std::shared_ptr<Lease> lease) {
  auto s = std::make_shared<RowsState>();
  // Column names are fetched before `dr` moves in, so Columns works even after the rows close.
  s->kept = dr->KeptColumns();
  if (!s->kept) s->own = dr->Columns();
  s->dr = std::move(dr);
  s->lease = std::move(lease);
  return s;
}

ExecResult ToExecResult(const DriverResult& r) {
  ExecResult out;
  out.rowsAffected = r.RowsAffected();
  out.lastInsertId = r.LastInsertId();
  return out;
}

}  // namespace
}  // namespace detail

// ---- Rows ---------------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<detail::RowsState> s) : s_(std::move(s)) {
  // Cell storage is reached through pointers into the shared state, and those stay valid while
  // `s_` lives.
  if (s_) {
    cells_ = &s_->cells;
    cellBytes_ = &s_->cellBytes;
  }
}

const std::vector<Cell>& Rows::NoCells() {
  static const std::vector<Cell> none;
  return none;
}
// The source is left empty: no state and null cell pointers.
Rows::Rows(Rows&& o) noexcept
    : s_(std::move(o.s_)),
      cells_(std::exchange(o.cells_, nullptr)),
      cellBytes_(std::exchange(o.cellBytes_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  s_ = std::move(o.s_);
  cells_ = std::exchange(o.cells_, nullptr);
  cellBytes_ = std::exchange(o.cellBytes_, nullptr);
  return *this;
}
Rows::~Rows() {
  if (s_) s_->Close();
}

namespace {
// What a driver's step left: true on a row; else the rows are closed, with the error if any.
template <class Step>
bool Advance(detail::RowsState& s, const Step& r) {
  // A false step with no error is the normal end of the rows; both that and an error close them.
  if (r && *r) return true;
  if (!r) s.err = r.error();
  s.Close();
  return false;
}
}  // namespace

bool Rows::Next() {
  if (!s_ || s_->closed) return false;
  return Advance(*s_, s_->dr->Next(s_->values));
}

bool Rows::NextCells() {
  if (!s_ || s_->closed) return false;
  return Advance(*s_, s_->dr->NextCells(s_->values, s_->cells, s_->cellBytes));
}

ormel::Status Rows::Err() const {
  if (s_ && s_->err) return tl::unexpected(*s_->err);
  return ormel::Ok();
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return s_ ? s_->Columns() : none;
}

const std::shared_ptr<const std::vector<std::string>>& Rows::KeptColumns() const {
  static const std::shared_ptr<const std::vector<std::string>> none;
  return s_ ? s_->kept : none;
}

void Rows::ReadOnly(const std::vector<bool>& wanted) {
  if (s_ && s_->dr && !s_->closed) s_->dr->ReadOnly(wanted);
}

// Returns empty once the rows are closed, because Close resets `dr`.
std::vector<ColumnInfo> Rows::ColumnTypes() const {
  std::vector<ColumnInfo> out;
  if (!s_ || !s_->dr) return out;
  const std::vector<std::string>& names = s_->Columns();
  for (std::size_t i = 0; i < names.size(); ++i) {
    ColumnInfo c;
    c.name = names[i];
    c.databaseTypeName = s_->dr->ColumnTypeDatabaseTypeName(i);
    c.scanKind = s_->dr->ColumnTypeScanType(i);
    std::tie(c.length, c.hasLength) = s_->dr->ColumnTypeLength(i);
    std::tie(c.precision, c.scale, c.hasPrecisionScale) = s_->dr->ColumnTypePrecisionScale(i);
    std::tie(c.nullable, c.hasNullable) = s_->dr->ColumnTypeNullable(i);
    out.push_back(std::move(c));
  }
  return out;
}

const std::vector<Value>& Rows::Values() const {
  static const std::vector<Value> none;
  return s_ ? s_->values : none;
}

// Moves the values out, so Values afterwards holds moved-from entries.
void Rows::AppendValuesTo(std::vector<Value>& out) {
  if (!s_) return;
  out.insert(out.end(), std::make_move_iterator(s_->values.begin()),
             std::make_move_iterator(s_->values.end()));
}

std::optional<std::string> Rows::Text(std::size_t column) const {
  if (!s_ || column >= s_->values.size()) return std::nullopt;
  return ToText(s_->values[column]);
}

std::vector<std::optional<std::string>> Rows::TextRow() const {
  std::vector<std::optional<std::string>> out;
  if (!s_) return out;
  for (const auto& v : s_->values) out.push_back(ToText(v));
  return out;
}

ormel::Status Rows::Close() { return s_ ? s_->Close() : ormel::Ok(); }

// ---- Tx -------------------------------------------------------------------------------------

Tx::Tx(std::shared_ptr<detail::TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  s_ = std::move(o.s_);  // the replaced transaction, if any, rolls back
  return *this;
}
Tx::~Tx() = default;

namespace {
// The transaction's connection, ready for the next statement: rows still open are closed and
// the arguments checked.
ormel::Result<DriverConn*> StatementConn(detail::TxState* s, std::vector<Value>& args) {
  if (!s || s->done) return tl::unexpected(TxDoneError());
  // The transaction has one connection, so any rows still open on it end before the next
  // statement.
  s->CloseRows();
  DriverConn& c = *s->lease->conn;
  if (auto st = detail::CheckArgs(c, args); !st) return tl::unexpected(st.error());
  return &c;
}
}  // namespace

ormel::Result<ExecResult> Tx::Exec(std::string_view sql, std::vector<Value> args) {
  auto c = StatementConn(s_.get(), args);
  if (!c) return tl::unexpected(c.error());
  auto r = (*c)->Exec(sql, args);
  if (!r) return tl::unexpected(r.error());
  return detail::ToExecResult(**r);
}

ormel::Result<Rows> Tx::Query(std::string_view sql, std::vector<Value> args) {
  auto c = StatementConn(s_.get(), args);
  if (!c) return tl::unexpected(c.error());
  auto r = (*c)->Query(sql, args);
  if (!r) return tl::unexpected(r.error());
  // No lease: the connection stays the transaction's when these rows close.
  auto rs = detail::MakeRows(std::move(*r), nullptr);
  s_->openRows = *rs;
  return Rows(std::move(*rs));
}

ormel::Status Tx::Commit() { return s_ ? s_->Finish(true) : tl::unexpected(TxDoneError()); }
ormel::Status Tx::Rollback() { return s_ ? s_->Finish(false) : tl::unexpected(TxDoneError()); }

// ---- DB -------------------------------------------------------------------------------------

DB::DB(std::shared_ptr<detail::Pool> p) : p_(std::move(p)) {}
DB::~DB() { Close(); }

// Sets one pool limit, keeps idle within open, and closes idle connections beyond it
// (outside the lock).
static void SetPoolLimit(detail::Pool& p, int detail::Pool::*limit, int n) {
  std::vector<std::unique_ptr<DriverConn>> drop;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    // Negative settings are stored as 0, which means no bound for maxOpen and no idle connections
    // for maxIdle.
    p.*limit = n < 0 ? 0 : n;
    // For example, maxOpen 3 with maxIdle 5 lowers maxIdle to 3.
    if (p.maxOpen > 0 && p.maxIdle > p.maxOpen) p.maxIdle = p.maxOpen;
    while (static_cast<int>(p.idle.size()) > p.maxIdle) {
      drop.push_back(std::move(p.idle.front()));
      p.idle.pop_front();
    }
    // Only a raised or unchanged limit gets here with nothing dropped, so waiters may get places
    // at once.
    if (drop.empty()) p.HandPlacesLocked();  // a larger bound gives places at once
  }
  if (drop.empty()) return;
  // Their places are given on once they are closed, as a released connection's.
  for (auto& c : drop) c->Close();
  std::lock_guard<std::mutex> lk(p.mu);
  // The closed connections' places are counted off only after closing, as in Release.
  p.numOpen -= static_cast<int>(drop.size());
  p.HandPlacesLocked();
}

void DB::SetMaxOpenConns(int n) { SetPoolLimit(*p_, &detail::Pool::maxOpen, n); }

void DB::SetConnWaitLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lk(p_->mu);
  p_->waitLimit = limit.count() < 0 ? std::chrono::milliseconds(0) : limit;
}

void DB::SetMaxIdleConns(int n) { SetPoolLimit(*p_, &detail::Pool::maxIdle, n); }

ormel::Result<ExecResult> DB::Exec(std::string_view sql, std::vector<Value> args) {
  for (int attempt = 0;; ++attempt) {
    auto c = p_->Acquire();
    if (!c) return tl::unexpected(c.error());
    detail::Lease lease{p_, std::move(*c)};
    // Copied on each attempt because CheckArgs may rewrite the arguments, and a retry needs the
    // caller's originals.
    std::vector<Value> a = args;
    if (auto st = detail::CheckArgs(*lease.conn, a); !st) return tl::unexpected(st.error());
    auto r = lease.conn->Exec(sql, a);
    if (!r) {
      bool bad = IsBadConn(r.error());
      // A good connection whose statement failed still goes back to the pool; only a bad one is
      // closed.
      lease.Release(bad);
      if (bad && attempt < kBadConnRetries) continue;
      return tl::unexpected(r.error());
    }
    return detail::ToExecResult(**r);
  }
}

ormel::Result<Rows> DB::Query(std::string_view sql, std::vector<Value> args) {
  for (int attempt = 0;; ++attempt) {
    auto leased = detail::Lease::From(p_);
    if (!leased) return tl::unexpected(leased.error());
    std::shared_ptr<detail::Lease> lease = std::move(*leased);
    std::vector<Value> a = args;
    if (auto st = detail::CheckArgs(*lease->conn, a); !st) return tl::unexpected(st.error());
    auto r = lease->conn->Query(sql, a);
    if (!r) {
      bool bad = IsBadConn(r.error());
      lease->Release(bad);
      if (bad && attempt < kBadConnRetries) continue;
      return tl::unexpected(r.error());
    }
    // The lease moves into the rows, which keep the connection until they close.
    auto rs = detail::MakeRows(std::move(*r), std::move(lease));
    return Rows(std::move(*rs));
  }
}

ormel::Result<Tx> DB::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto leased = detail::Lease::From(p_);
    if (!leased) return tl::unexpected(leased.error());
    std::shared_ptr<detail::Lease> lease = std::move(*leased);
    // Begin gets the same bad-connection retries as a statement.
    auto t = lease->conn->Begin();
    if (!t) {
      bool bad = IsBadConn(t.error());
      lease->Release(bad);
      if (bad && attempt < kBadConnRetries) continue;
      return tl::unexpected(t.error());
    }
    auto s = std::make_shared<detail::TxState>();
    s->lease = std::move(lease);
    s->dtx = *t;
    return Tx(std::move(s));
  }
}

// Succeeds once a connection could be taken: an idle one passed its reset, or a new one opened.
ormel::Status DB::Ping() {
  auto c = p_->Acquire();
  if (!c) return tl::unexpected(c.error());
  p_->Release(std::move(*c), false);
  return ormel::Ok();
}

ormel::Status DB::Close() {
  std::deque<std::unique_ptr<DriverConn>> drop;
  {
    std::lock_guard<std::mutex> lk(p_->mu);
    if (p_->closed) return ormel::Ok();
    p_->closed = true;
    drop.swap(p_->idle);
    // Connections in use stay counted until released; Release then closes them, because `closed`
    // is set.
    p_->numOpen -= static_cast<int>(drop.size());
    // Each waiter wakes and returns ClosedError from Acquire.
    for (auto* w : p_->waiters) {
      w->closed = true;
      w->ready = true;
      w->cv.notify_one();
    }
    p_->waiters.clear();
  }
  // Every idle connection is closed; only the first error is returned.
  std::optional<ormel::Error> first;
  for (auto& c : drop) {
    auto st = c->Close();
    if (!st && !first) first = st.error();
  }
  if (first) return tl::unexpected(*first);
  return ormel::Ok();
}

PoolStats DB::Stats() const {
  std::lock_guard<std::mutex> lk(p_->mu);
  PoolStats s;
  s.maxOpen = p_->maxOpen;
  s.open = p_->numOpen;
  s.inUse = p_->inUse;
  s.idle = static_cast<int>(p_->idle.size());
  s.waitCount = p_->waitCount;
  s.waitTimeouts = p_->waitTimeouts;
  return s;
}

// Connections are opened lazily: the first Acquire opens one.
ormel::Result<std::shared_ptr<DB>> Open(const std::string& driverName, const std::string& dataSourceName) {
  std::shared_ptr<Driver> d;
  {
    std::lock_guard<std::mutex> lk(gRegistryMu);
    auto it = Registry().find(driverName);
    if (it == Registry().end()) return ormel::Fail("sqldb: unknown driver \"" + driverName + "\"");
    d = it->second;
  }
  auto p = std::make_shared<detail::Pool>();
  p->driver = std::move(d);
  p->dsn = dataSourceName;
  return std::shared_ptr<DB>(new DB(std::move(p)));
}

}  // namespace sqldb
