// The kavrin client stand-in: the kvx_ calls of kvx.h over SQLite database files.
//
// An address names a database file in the data directory (Store.h). A connection is one
// SQLite connection; a statement one prepared SQLite statement with the client's parameter
// and column bindings. Errors are kept per connection and per thread.
#include "platform/kavrinclient/kvx.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kavrinclient/Store.h"
#include "platform/kavrinclient/kvx_test.h"

namespace {

using kavrin::store::ColumnType;

constexpr int64_t kMicros = 1000000;

// ---- errors -------------------------------------------------------------------------

struct ErrorSlot {
  int32_t code = 0;
  std::string message;
};
thread_local ErrorSlot tlsError;

// ---- test hooks: failure injection and handle counts --------------------------------

struct InjectRule {
  uint32_t skip = 0;
  uint32_t count = 0;
  int32_t code = 0;
};
std::mutex gInjectMu;
std::map<std::string, InjectRule> gInject;
std::atomic<bool> gAnyInject{false};  // whether gInject holds a rule (read without the lock)
std::atomic<int64_t> gLiveConns{0};
std::atomic<int64_t> gLiveStmts{0};
std::atomic<int64_t> gPeakConns{0};
std::atomic<int64_t> gStatementsRun{0};  // statements started by callers (not the client's own)
// Whether statement attribute 210 is known (kvx_test_set_columns_version, env
// KAVRIN_WITHOUT_COLUMNS_VERSION=1), and how often callers asked for it.
std::atomic<bool> gColumnsVersionKnown{true};
std::atomic<int64_t> gColumnsVersionAsks{0};

// The handles alive now. A call checks its handle here before touching it, so a null, freed or
// made-up handle fails cleanly with KVX_ERR_INVALID_HANDLE instead of reading freed memory.
std::shared_mutex gHandlesMu;
std::unordered_set<const void*> gLiveHandles;

bool RegisterHandle(const void* h) {
  std::unique_lock lk(gHandlesMu);
  try {
    return gLiveHandles.insert(h).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Counts handles freed: a thread remembers the last handle it found alive and trusts it
// without the lock while no handle has been freed since (a fetch per row then takes no lock).
// The two are read on every call: kept in the static TLS block (initial-exec), so no dynamic TLS
// look-up of a shared library runs per call (16 bytes, within the loader's reserve should the
// library be opened after start).
std::atomic<uint64_t> gHandlesFreed{0};
__attribute__((tls_model("initial-exec"))) thread_local const void* tlsLiveHandle = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tlsLiveHandleFreed = 0;

// False when the handle was not alive (freed before, or never made).
bool UnregisterHandle(const void* h) {
  std::unique_lock lk(gHandlesMu);
  const bool erased = gLiveHandles.erase(h) == 1;
  if (erased) gHandlesFreed.fetch_add(1, std::memory_order_acq_rel);
  return erased;
}

// The look-up in the set of live handles, for a handle other than the one this thread found
// alive last (or after a handle was freed since).
__attribute__((noinline)) bool LiveHandleSlow(const void* h, uint64_t freed) {
  std::shared_lock lk(gHandlesMu);
  if (gLiveHandles.count(h) != 1) return false;
  tlsLiveHandle = h;
  tlsLiveHandleFreed = freed;
  return true;
}

// Written where it is called: a fetch per row checks its handle with two loads and compares.
inline bool LiveHandle(const void* h) {
  if (!h) return false;
  const uint64_t freed = gHandlesFreed.load(std::memory_order_acquire);
  if (h == tlsLiveHandle && freed == tlsLiveHandleFreed) [[likely]]
    return true;
  return LiveHandleSlow(h, freed);
}

bool InjectedSlow(const char* api, int32_t* code);

// Whether a test injected a failure of this call (the check without one costs one load).
inline bool Injected(const char* api, int32_t* code) {
  return gAnyInject.load(std::memory_order_acquire) && InjectedSlow(api, code);
}

__attribute__((noinline)) bool InjectedSlow(const char* api, int32_t* code) {
  std::lock_guard<std::mutex> lk(gInjectMu);
  if (gInject.empty()) return false;
  auto it = gInject.find(api);
  if (it == gInject.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count == 0) return false;
  --it->second.count;
  *code = it->second.code;
  if (it->second.count == 0) gInject.erase(it);
  gAnyInject.store(!gInject.empty(), std::memory_order_release);
  return true;
}

__attribute__((constructor)) void ReadInjectEnvironment() {
  if (const char* without = std::getenv("KAVRIN_WITHOUT_COLUMNS_VERSION");
      without && std::strcmp(without, "1") == 0)
    gColumnsVersionKnown.store(false);
  const char* env = std::getenv("KAVRIN_INJECT");
  if (!env) return;
  std::string all(env);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    unsigned skip = 0, count = 0;
    int code = 0;
    char api[64] = {};
    if (std::sscanf(item.c_str(), "%63[^:]:%u:%u:%d", api, &skip, &count, &code) == 4) {
      kvx_test_inject_failure(api, skip, count, code);
    }
    start = end + 1;
  }
}

// ---- handles -------------------------------------------------------------------------

struct Param {
  bool bound = false;
  int32_t type = 0;
  const unsigned char* data = nullptr;
  int32_t size = 0;
  const uint16_t* lengths = nullptr;
  std::string lob;  // content written through the locator (codes 13, 14)
};

// How a fetch fills a bound column when the value has the storage class its type expects
// (`Plain`: always through the general conversion).
enum class FastFill : uint8_t { Plain, Int32, Int64, Double, Text };

struct ColumnBind {
  bool bound = false;
  FastFill fast = FastFill::Plain;  // worked out when the column is bound
  uint16_t type = 0;
  uint16_t size = 0;
  unsigned char* buffer = nullptr;
  uint16_t* indicator = nullptr;
};

// What the declaration of a result column says, worked out once per prepared statement.
struct ColumnMeta {
  bool known = false;
  bool declared = false;  // the declared type is one the client knows
  ColumnType type;
  int notNull = 0;
};

// The column descriptions of one prepared statement, valid while SQLite has not prepared it
// again (a schema change) since they were worked out.
struct StatementMeta {
  int reprepares = 0;
  uint64_t version = 0;  // 0: not worked out since the statement was prepared
  std::vector<ColumnMeta> columns;
};

// The versions of column descriptions handed out (KVX_ATTR_COLUMNS_VERSION), unique in the process.
std::atomic<uint64_t> gColumnsVersions{0};

// A prepared statement kept by its connection for the next preparation of the same text. While
// a statement handle (or a run of the text) uses it, it stays in the cache marked `taken`, so
// giving it back costs no allocation.
struct CachedStatement {
  sqlite3_stmt* st = nullptr;
  StatementMeta meta;
  bool taken = false;
};

struct ConnState;

}  // namespace

struct kvx_stmt_s {
  std::shared_ptr<ConnState> conn;
  sqlite3_stmt* st = nullptr;
  std::string text;       // the prepared text
  bool reusable = false;  // creates or drops no table: its connection may keep it
  StatementMeta meta;
  std::vector<Param> params;
  uint32_t paramsetSize = 1;
  int32_t prefetchRows = 1;
  int32_t prefetchBuffer = 0;
  std::vector<std::string> creates, drops;  // tables the prepared text creates or drops
  bool hasResult = false;                   // executed, with a result set
  bool needStep = false;                    // the next fetch steps first
  bool done = false;                        // the result set is finished
  bool rowValid = false;                    // a fetched row is current (LOB reads)
  uint32_t affected = 0;
  std::vector<ColumnBind> columns;
};

namespace {

struct ConnState {
  sqlite3* db = nullptr;
  bool connected = false;
  bool lost = false;
  bool internal = false;  // the client's own catalogue statements run
  std::string user;
  int32_t autocommit = 1;
  int32_t exitCommit = 0;
  int32_t serverOutput = 0;
  int32_t sslMode = 1;
  int32_t connectTimeout = 0;
  int32_t socketTimeout = 0;
  std::string charset = "UTF8";
  std::map<int32_t, std::string> sslTexts;
  ErrorSlot error;
  std::set<kvx_stmt_s*> stmts;
  std::vector<std::string>* collectCreates = nullptr;
  std::vector<std::string>* collectDrops = nullptr;
  // Prepared statements by text, reset, for the next preparation of the same text.
  std::unordered_map<std::string, CachedStatement> stmtCache;

  // Finalizes the kept statements; a taken one is left to the handle that uses it.
  void DropStatementCache() {
    for (auto& [text, cached] : stmtCache)
      if (!cached.taken) sqlite3_finalize(cached.st);
    stmtCache.clear();
  }

  ~ConnState() {
    DropStatementCache();
    if (db) sqlite3_close_v2(db);
  }
};

// At most this many prepared statements are kept per connection.
constexpr std::size_t kStatementCacheSize = 64;

// Takes the connection's prepared statement of this text, if it keeps one not in use: it stays
// in the cache, taken, until KeepOrFinalize or ForgetTaken.
std::optional<CachedStatement> TakeCached(ConnState* c, const std::string& text) {
  auto it = c->stmtCache.find(text);
  if (it == c->stmtCache.end() || it->second.taken) return std::nullopt;
  it->second.taken = true;
  return CachedStatement{it->second.st, std::move(it->second.meta), true};
}

// Drops the cache's entry of a taken statement that its user finalizes.
void ForgetTaken(ConnState* c, const std::string& text, sqlite3_stmt* st) {
  if (!c) return;
  auto it = c->stmtCache.find(text);
  if (it != c->stmtCache.end() && it->second.taken && it->second.st == st) c->stmtCache.erase(it);
}

// Gives a statement back to its connection (reset, without bindings), or finalizes it when the
// connection already keeps another one of that text or cannot keep it.
void KeepOrFinalize(ConnState* c, const std::string& text, CachedStatement cached) {
  if (!c || !c->connected || !c->db) {
    ForgetTaken(c, text, cached.st);
    sqlite3_finalize(cached.st);
    return;
  }
  sqlite3_reset(cached.st);
  sqlite3_clear_bindings(cached.st);
  auto it = c->stmtCache.find(text);
  if (it != c->stmtCache.end()) {
    if (it->second.st == cached.st) {  // taken from here: kept again
      it->second.meta = std::move(cached.meta);
      it->second.taken = false;
    } else {
      sqlite3_finalize(cached.st);
    }
    return;
  }
  if (c->stmtCache.size() >= kStatementCacheSize) {
    auto victim = c->stmtCache.begin();
    while (victim != c->stmtCache.end() && victim->second.taken) ++victim;
    if (victim == c->stmtCache.end()) {  // every kept statement is in use
      sqlite3_finalize(cached.st);
      return;
    }
    sqlite3_finalize(victim->second.st);
    c->stmtCache.erase(victim);
  }
  cached.taken = false;
  try {
    c->stmtCache.emplace(text, std::move(cached));
  } catch (const std::bad_alloc&) {
    sqlite3_finalize(cached.st);
  }
}

}  // namespace

struct kvx_conn_s {
  std::shared_ptr<ConnState> st;
};

namespace {

int Fail(ConnState* c, int32_t code, std::string message) {
  tlsError.code = code;
  tlsError.message = message;
  if (c) {
    c->error.code = code;
    c->error.message = std::move(message);
  }
  return KVX_ERROR;
}

void Clear(ConnState* c) {
  if (c) {
    c->error.code = 0;
    c->error.message.clear();
  }
}

std::string SqlMessage(ConnState* c) { return c && c->db ? sqlite3_errmsg(c->db) : "unknown database error"; }

int32_t StepErrorCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return KVX_ERR_BUSY;
    case SQLITE_CONSTRAINT:
      return KVX_ERR_CONSTRAINT;
    default:
      return KVX_ERR_EXECUTE;
  }
}

ConnState* ConnOf(kvx_conn_t conn) { return LiveHandle(conn) ? conn->st.get() : nullptr; }

bool ValidStmt(kvx_stmt_t stmt) { return LiveHandle(stmt); }

// The failures of StmtEntry, in the order it checks them (out of the calls' way).
__attribute__((noinline, cold)) int InvalidStmt() {
  return Fail(nullptr, KVX_ERR_INVALID_HANDLE, "invalid statement handle");
}
__attribute__((noinline, cold)) int StmtRefused(ConnState* c, const char* api, bool injected, int32_t code) {
  if (injected) return Fail(c, code, std::string("injected failure of ") + api);
  if (c->lost) return Fail(c, KVX_ERR_CONNECTION_LOST, "connection to the server was lost");
  return Fail(c, KVX_ERR_NOT_CONNECTED, "the connection is not connected");
}

// Common entry of a statement call: a valid handle of a live connection. Written where it is
// called (a fetch per row passes it).
inline int StmtEntry(kvx_stmt_t stmt, const char* api, ConnState** out) {
  if (!ValidStmt(stmt)) [[unlikely]]
    return InvalidStmt();
  ConnState* c = stmt->conn.get();
  Clear(c);
  int32_t code = 0;
  const bool injected = Injected(api, &code);
  if (injected || c->lost || !c->connected) [[unlikely]]
    return StmtRefused(c, api, injected, code);
  *out = c;
  return KVX_SUCCESS;
}

int ConnEntry(kvx_conn_t conn, const char* api, bool needConnected, ConnState** out) {
  ConnState* c = ConnOf(conn);
  if (!c) return Fail(nullptr, KVX_ERR_INVALID_HANDLE, "invalid connection handle");
  Clear(c);
  int32_t code = 0;
  if (Injected(api, &code)) return Fail(c, code, std::string("injected failure of ") + api);
  if (c->lost) return Fail(c, KVX_ERR_CONNECTION_LOST, "connection to the server was lost");
  if (needConnected && !c->connected)
    return Fail(c, KVX_ERR_NOT_CONNECTED, "the connection is not connected");
  *out = c;
  return KVX_SUCCESS;
}

bool IsCatalogue(const char* name) {
  return name && (std::strcmp(name, "kvx_users") == 0 || std::strcmp(name, "kvx_table_owners") == 0);
}

// Keeps users out of the catalogue tables and notes the tables a text creates or drops,
// so that their owner can be recorded once the statement has run.
int Authorize(void* arg, int action, const char* a1, const char* a2, const char*, const char* inner) {
  auto* c = static_cast<ConnState*>(arg);
  if (c->internal) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
      if (a1 && std::strcmp(a1, "kvx_users") == 0) return SQLITE_DENY;
      if (a1 && std::strcmp(a1, "kvx_table_owners") == 0 &&
          !(inner && std::strcmp(inner, "DB_TABLES") == 0)) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return IsCatalogue(a1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TABLE:
      if (a1 && std::strncmp(a1, "kvx_", 4) == 0) return SQLITE_DENY;
      if (c->collectCreates && a1) c->collectCreates->push_back(a1);
      return SQLITE_OK;
    case SQLITE_DROP_TABLE:
      if (IsCatalogue(a1)) return SQLITE_DENY;
      if (c->collectDrops && a1) c->collectDrops->push_back(a1);
      return SQLITE_OK;
    case SQLITE_DROP_VIEW:
    case SQLITE_CREATE_VIEW:
      return a1 && strcasecmp(a1, "DB_TABLES") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      (void)a2;
      return SQLITE_OK;
  }
}

bool RunInternal(ConnState* c, const char* sql, const std::string& arg) {
  c->internal = true;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(c->db, sql, -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    if (sqlite3_bind_parameter_count(st) >= 2) {
      sqlite3_bind_text(st, 2, c->user.data(), static_cast<int>(c->user.size()), SQLITE_TRANSIENT);
    }
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  c->internal = false;
  return ok;
}

void RecordOwners(ConnState* c, const std::vector<std::string>& creates,
                  const std::vector<std::string>& drops) {
  for (const auto& t : drops) RunInternal(c, "DELETE FROM kvx_table_owners WHERE table_name = ?", t);
  for (const auto& t : creates) {
    RunInternal(c, "INSERT OR IGNORE INTO kvx_table_owners(table_name, owner) VALUES(?, ?)", t);
  }
}

bool ExecSimple(ConnState* c, const char* sql) {
  c->internal = true;
  bool ok = sqlite3_exec(c->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  c->internal = false;
  return ok;
}

// With autocommit off, a statement opens the transaction that commit or rollback ends.
// `st` is the statement about to run: a read-only one begins a deferred transaction.
int EnsureTransaction(ConnState* c, sqlite3_stmt* st) {
  if (c->autocommit || !sqlite3_get_autocommit(c->db)) return KVX_SUCCESS;
  const bool readOnly = sqlite3_stmt_readonly(st) != 0;
  c->internal = true;
  int rc = sqlite3_exec(c->db, readOnly ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  c->internal = false;
  if (rc != SQLITE_OK) return Fail(c, StepErrorCode(rc), "cannot begin a transaction: " + SqlMessage(c));
  return KVX_SUCCESS;
}

// True when what is left of a text after its first statement holds another statement.
bool HasMoreStatements(sqlite3* db, const char* tail) {
  while (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &next, &rest) != SQLITE_OK) return true;  // something is there
    if (next) {
      sqlite3_finalize(next);
      return true;
    }
    if (rest == tail) break;
    tail = rest;
  }
  return false;
}

// Runs every statement of a text to its end; `multiple` allows more than one.
int RunText(ConnState* c, const char* sql, bool multiple) {
  if (!multiple) {
    // A single statement run before on this connection (such as a liveness probe).
    std::string text = sql;
    if (auto cached = TakeCached(c, text)) {
      gStatementsRun.fetch_add(1, std::memory_order_relaxed);
      int rc = EnsureTransaction(c, cached->st);
      if (rc == KVX_SUCCESS) {
        while ((rc = sqlite3_step(cached->st)) == SQLITE_ROW) {
        }
        rc = rc == SQLITE_DONE ? KVX_SUCCESS : Fail(c, StepErrorCode(rc), SqlMessage(c));
      }
      KeepOrFinalize(c, text, std::move(*cached));
      return rc;
    }
  }
  const char* tail = sql;
  int count = 0;
  while (tail && *tail) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> creates, drops;
    c->collectCreates = &creates;
    c->collectDrops = &drops;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(c->db, tail, -1, &st, &rest);
    c->collectCreates = c->collectDrops = nullptr;
    if (rc != SQLITE_OK)
      return Fail(c, StepErrorCode(rc) == KVX_ERR_BUSY ? KVX_ERR_BUSY : KVX_ERR_SQL, SqlMessage(c));
    if (!st) break;  // only blanks or comments left
    if (!multiple && HasMoreStatements(c->db, rest)) {
      sqlite3_finalize(st);
      return Fail(c, KVX_ERR_MULTI_STATEMENT,
                  "the text holds more than one statement: run it with kvx_query_multiple");
    }
    if (EnsureTransaction(c, st) != KVX_SUCCESS) {
      sqlite3_finalize(st);
      return KVX_ERROR;
    }
    gStatementsRun.fetch_add(1, std::memory_order_relaxed);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Fail(c, StepErrorCode(rc), SqlMessage(c));
      sqlite3_finalize(st);
      return KVX_ERROR;
    }
    if (!multiple && creates.empty() && drops.empty()) {
      KeepOrFinalize(c, sql, CachedStatement{st, {}});
    } else {
      sqlite3_finalize(st);
    }
    RecordOwners(c, creates, drops);
    ++count;
    tail = rest;
  }
  if (count == 0 && !multiple) return Fail(c, KVX_ERR_SQL, "the text holds no statement");
  return KVX_SUCCESS;
}

void ResetResult(kvx_stmt_s* s) {
  s->hasResult = false;
  s->needStep = false;
  s->done = false;
  s->rowValid = false;
}

// What the handle held of its statement's last preparation and runs: parameter and column
// bindings, tables it creates or drops, its batch size, affected rows and result.
void ClearPreparation(kvx_stmt_s* s) {
  s->params.clear();
  s->columns.clear();
  s->creates.clear();
  s->drops.clear();
  s->paramsetSize = 1;
  s->affected = 0;
  ResetResult(s);
}

// A slot per parameter and per column of the handle's prepared statement, none bound.
void SizeBindings(kvx_stmt_s* s) {
  s->params.assign(static_cast<size_t>(sqlite3_bind_parameter_count(s->st)), Param{});
  s->columns.assign(static_cast<size_t>(sqlite3_column_count(s->st)), ColumnBind{});
}

// Ends the statement's preparation: its SQLite statement goes back to the connection when it
// may be reused (`keep`), else it is finalized.
void FinalizeStatement(kvx_stmt_s* s, bool keep = false) {
  if (s->st) {
    if (keep && s->reusable) {
      KeepOrFinalize(s->conn.get(), s->text, CachedStatement{s->st, std::move(s->meta)});
    } else {
      if (s->reusable) ForgetTaken(s->conn.get(), s->text, s->st);
      sqlite3_finalize(s->st);
    }
  }
  s->st = nullptr;
  s->text.clear();
  s->reusable = false;
  s->meta = StatementMeta{};
  ClearPreparation(s);
}

// Prepares the handle's own statement again (reset, without bindings, its parameters and
// column bindings unset), keeping its text, its place in the connection's cache and its column
// declarations, as FinalizeStatement(s, true) followed by taking it from the cache leaves it.
// Its SQLite bindings are left: every run binds each parameter anew (kvx_execute) and the
// statement is cleared of them when it goes back to the connection (KeepOrFinalize).
void RestartStatement(kvx_stmt_s* s) {
  sqlite3_reset(s->st);
  ClearPreparation(s);
  SizeBindings(s);
}

// The statement's column declarations, started again (each column unknown, a new version) when
// the statement was prepared since they were worked out.
StatementMeta& CurrentMeta(kvx_stmt_s* s) {
  sqlite3_stmt* st = s->st;
  const int reprepares = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
  const auto count = static_cast<size_t>(sqlite3_column_count(st));
  if (s->meta.version == 0 || s->meta.reprepares != reprepares || s->meta.columns.size() != count) {
    s->meta.reprepares = reprepares;
    s->meta.columns.assign(count, ColumnMeta{});
    s->meta.version = gColumnsVersions.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return s->meta;
}

// The declaration of result column `col` of the current meta, worked out on first use.
const ColumnMeta& FillMeta(kvx_stmt_s* s, int col) {
  sqlite3_stmt* st = s->st;
  ColumnMeta& m = s->meta.columns[static_cast<size_t>(col)];
  if (m.known) return m;
  const char* decl = sqlite3_column_decltype(st, col);
  std::optional<ColumnType> parsed = decl ? kavrin::store::ParseDeclaredType(decl) : std::nullopt;
  m.declared = parsed.has_value();
  if (parsed) m.type = *parsed;
  const char* table = sqlite3_column_table_name(st, col);
  const char* origin = sqlite3_column_origin_name(st, col);
  if (table && origin) {
    sqlite3_table_column_metadata(s->conn->db, sqlite3_column_database_name(st, col), table, origin, nullptr,
                                  nullptr, &m.notNull, nullptr, nullptr);
  }
  m.known = true;
  return m;
}

// The declaration of result column `col`, worked out on first use after each preparation.
const ColumnMeta& MetaOf(kvx_stmt_s* s, int col) {
  CurrentMeta(s);
  return FillMeta(s, col);
}

// KVX_ATTR_COLUMNS_VERSION: the meta's version when every column is described by its declaration,
// else 0 (an expression is described by the value of the current row).
uint64_t ColumnsVersion(kvx_stmt_s* s) {
  StatementMeta& meta = CurrentMeta(s);
  for (size_t k = 0; k < meta.columns.size(); ++k)
    if (!FillMeta(s, static_cast<int>(k)).declared) return 0;
  return meta.version;
}

bool DeclaredUnsigned(kvx_stmt_s* s, int col) {
  const ColumnMeta& m = MetaOf(s, col);
  return m.declared && m.type.isUnsigned;
}

const char* TypeName(int32_t code) {
  switch (code) {
    case 1:
      return "INTEGER";
    case 2:
      return "BIGINT";
    case 3:
      return "REAL";
    case 4:
      return "NUMBER";
    case 5:
      return "DECIMAL";
    case 6:
      return "DATE";
    case 7:
      return "TIMESTAMP";
    case 8:
      return "CHAR";
    case 9:
      return "VARCHAR";
    case 10:
      return "VARCHAR2";
    case 11:
      return "BINARY";
    case 12:
      return "VARBINARY";
    case 13:
      return "CLOB";
    case 14:
      return "BLOB";
    case 15:
      return "INTERVAL";
    case 17:
      return "BOOLEAN";
    case 18:
      return "DATETIME";
    case 19:
      return "TIMESTAMP WITH LOCAL TIME ZONE";
    case 23:
      return "RAW";
    case 25:
      return "UINT32";
    case 26:
      return "UINT64";
    case 27:
      return "SMALLINT";
    case 28:
      return "USMALLINT";
    case 29:
      return "TINYINT";
    case 30:
      return "UTINYINT";
    case 31:
      return "FLOAT";
    case 32:
      return "TIMESTAMP WITH TIME ZONE";
    default:
      return nullptr;
  }
}

// ---- parameters -----------------------------------------------------------------------

struct IntRange {
  int width;
  bool isSigned;
};

bool IntegerCode(int32_t code, IntRange* r) {
  switch (code) {
    case 1:
      *r = {4, true};
      return true;
    case 2:
      *r = {8, true};
      return true;
    case 17:
      *r = {4, true};
      return true;
    case 25:
      *r = {4, false};
      return true;
    case 26:
      *r = {8, false};
      return true;
    case 27:
      *r = {2, true};
      return true;
    case 28:
      *r = {2, false};
      return true;
    case 29:
      *r = {1, true};
      return true;
    case 30:
      *r = {1, false};
      return true;
    default:
      return false;
  }
}

int BindRow(kvx_stmt_s* s, ConnState* c, uint32_t row) {
  sqlite3_stmt* st = s->st;
  for (size_t i = 0; i < s->params.size(); ++i) {
    const Param& p = s->params[i];
    int idx = static_cast<int>(i) + 1;
    // The parameter's name in an error, made only for one.
    const auto where = [i] { return "parameter " + std::to_string(i); };
    if (!p.bound) return Fail(c, KVX_ERR_BIND, where() + " is not bound");
    bool lob = p.type == 13 || p.type == 14;
    if (!lob && !p.data) {
      sqlite3_bind_null(st, idx);
      continue;
    }
    const unsigned char* d = lob ? nullptr : p.data + static_cast<size_t>(row) * static_cast<size_t>(p.size);
    IntRange ir{};
    if (IntegerCode(p.type, &ir)) {
      if (p.size < ir.width)
        return Fail(c, KVX_ERR_BIND, where() + ": buffer too small for " + TypeName(p.type));
      int64_t v = 0;
      switch (ir.width) {
        case 1:
          v = ir.isSigned ? static_cast<int64_t>(static_cast<int8_t>(d[0])) : d[0];
          break;
        case 2: {
          uint16_t u;
          std::memcpy(&u, d, 2);
          if (ir.isSigned) {
            v = static_cast<int16_t>(u);
          } else {
            v = u;
          }
          break;
        }
        case 4: {
          uint32_t u;
          std::memcpy(&u, d, 4);
          if (ir.isSigned) {
            v = static_cast<int32_t>(u);
          } else {
            v = u;
          }
          break;
        }
        default:
          std::memcpy(&v, d, 8);
          break;  // UINT64 above the signed range keeps its bit pattern
      }
      if (p.type == 17) v = v != 0;
      sqlite3_bind_int64(st, idx, v);
      continue;
    }
    switch (p.type) {
      case 3: {
        if (p.size < 8) return Fail(c, KVX_ERR_BIND, where() + ": buffer too small for REAL");
        double v;
        std::memcpy(&v, d, 8);
        sqlite3_bind_double(st, idx, v);
        break;
      }
      case 31: {
        if (p.size < 4) return Fail(c, KVX_ERR_BIND, where() + ": buffer too small for FLOAT");
        float v;
        std::memcpy(&v, d, 4);
        sqlite3_bind_double(st, idx, static_cast<double>(v));
        break;
      }
      case 8:
      case 9:
      case 10: {
        int32_t n = p.lengths ? p.lengths[row] : p.size;
        if (n < 0 || (p.lengths && n > p.size))
          return Fail(c, KVX_ERR_BIND, where() + ": row length exceeds its slot");
        sqlite3_bind_text(st, idx, reinterpret_cast<const char*>(d), n, SQLITE_TRANSIENT);
        break;
      }
      case 11:
      case 12:
      case 23: {
        int32_t n = p.lengths ? p.lengths[row] : p.size;
        if (n < 0 || (p.lengths && n > p.size))
          return Fail(c, KVX_ERR_BIND, where() + ": row length exceeds its slot");
        sqlite3_bind_blob(st, idx, d, n, SQLITE_TRANSIENT);
        break;
      }
      case 13:
        sqlite3_bind_text(st, idx, p.lob.data(), static_cast<int>(p.lob.size()), SQLITE_TRANSIENT);
        break;
      case 14:
        sqlite3_bind_blob(st, idx, p.lob.data(), static_cast<int>(p.lob.size()), SQLITE_TRANSIENT);
        break;
      case 6:
      case 7:
      case 18:
      case 19: {
        if (p.size < 8) return Fail(c, KVX_ERR_BIND, where() + ": buffer too small for a timestamp");
        int64_t micros;
        std::memcpy(&micros, d, 8);
        if (p.type == 19) micros = kavrin::store::LocalToUtc(micros);
        std::string text = kavrin::store::FormatTimeText(micros, std::nullopt, p.type != 6);
        sqlite3_bind_text(st, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
      case 32: {
        if (p.size < 10)
          return Fail(c, KVX_ERR_BIND, where() + ": buffer too small for TIMESTAMP WITH TIME ZONE");
        int64_t micros;
        int16_t minutes;
        std::memcpy(&micros, d, 8);
        std::memcpy(&minutes, d + 8, 2);
        if (minutes < -15 * 60 || minutes > 15 * 60)
          return Fail(c, KVX_ERR_BIND, where() + ": zone offset out of range");
        std::string text = kavrin::store::FormatTimeText(micros, minutes);
        sqlite3_bind_text(st, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
      default:
        return Fail(c, KVX_ERR_BIND, where() + ": type code " + std::to_string(p.type) + " cannot be bound");
    }
  }
  return KVX_SUCCESS;
}

// ---- fetch conversion ----------------------------------------------------------------------

std::string ColumnLabel(sqlite3_stmt* st, uint32_t k) {
  const char* n = sqlite3_column_name(st, static_cast<int>(k));
  return "column " + std::to_string(k) + " (" + (n ? n : "") + ")";
}

// Reads an integer from a value of SQLite type `vt`. A negative stored integer is read as
// unsigned when the column is declared unsigned (asked only then: it is rare and costs a look
// at the declaration).
bool ReadInteger(kvx_stmt_s* s, int k, int vt, __int128* out, std::string* why) {
  sqlite3_stmt* st = s->st;
  switch (vt) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(st, k);
      *out = (v < 0 && DeclaredUnsigned(s, k)) ? static_cast<__int128>(static_cast<uint64_t>(v)) : v;
      return true;
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, k);
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1.9e19) {
        *why = "value " + std::to_string(d) + " is not a whole number in range";
        return false;
      }
      *out = static_cast<__int128>(d);
      return true;
    }
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, k));
      errno = 0;
      char* end = nullptr;
      if (t[0] == '-') {
        long long v = std::strtoll(t, &end, 10);
        if (errno == 0 && end != t && *end == '\0') {
          *out = v;
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(t, &end, 10);
        if (errno == 0 && end != t && *end == '\0') {
          *out = v;
          return true;
        }
      }
      *why = "text '" + std::string(t).substr(0, 40) + "' is not a whole number";
      return false;
    }
    default:
      *why = "binary value is not a number";
      return false;
  }
}

bool ReadDouble(sqlite3_stmt* st, int k, int vt, double* out, std::string* why) {
  switch (vt) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      *out = sqlite3_column_double(st, k);
      return true;
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, k));
      char* end = nullptr;
      *out = std::strtod(t, &end);
      if (end != t && *end == '\0') return true;
      *why = "text '" + std::string(t).substr(0, 40) + "' is not a number";
      return false;
    }
    default:
      *why = "binary value is not a number";
      return false;
  }
}

bool ReadTime(sqlite3_stmt* st, int k, kavrin::store::WallTime* out, std::string* why) {
  if (sqlite3_column_type(st, k) != SQLITE_TEXT) {
    *why = "value is not a time text";
    return false;
  }
  const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, k));
  auto w = kavrin::store::ParseTimeText(t);
  if (!w) {
    *why = "text '" + std::string(t).substr(0, 40) + "' is not a time";
    return false;
  }
  *out = *w;
  return true;
}

// The fast way of filling a column bound as `type` into a buffer of `size` bytes: only where
// the value always fits (whole numbers and doubles) or is checked against the buffer (texts).
FastFill FastFillOf(uint16_t type, uint16_t size) {
  switch (type) {
    case 1:
      return size >= 4 ? FastFill::Int32 : FastFill::Plain;
    case 2:
      return size >= 8 ? FastFill::Int64 : FastFill::Plain;
    case 3:
    case 4:
    case 5:
      return size >= 8 ? FastFill::Double : FastFill::Plain;
    case 8:
    case 9:
    case 10:
    case 13:
    case 15:
      return FastFill::Text;
    default:
      return FastFill::Plain;
  }
}

// Copies n bytes of a converted value into the column's buffer, with a zero byte behind them
// when there is room, and sets the indicator (the caller checked that they fit).
inline void PutFitting(const ColumnBind& b, const void* data, size_t n) {
  if (n) std::memcpy(b.buffer, data, n);
  if (n < b.size) b.buffer[n] = 0;
  if (b.indicator) *b.indicator = static_cast<uint16_t>(n);
}

// Fills the column when the value is of the storage class its bound type takes as it is:
// a non-negative integer for INTEGER and BIGINT (a negative one may be read as unsigned), an
// integer or a float for the floating types, a text that fits the buffer for the text types.
// False leaves the column to FillColumn, which converts, checks and reports every other case
// (the same result where both apply). `v` is the column's value in the current row and `vt`
// its storage class (not NULL).
bool FillFast(const ColumnBind& b, sqlite3_value* v, int vt) {
  switch (b.fast) {
    case FastFill::Int64: {
      if (vt != SQLITE_INTEGER) return false;
      const int64_t i = sqlite3_value_int64(v);
      if (i < 0) return false;
      PutFitting(b, &i, 8);
      return true;
    }
    case FastFill::Int32: {
      if (vt != SQLITE_INTEGER) return false;
      const int64_t i = sqlite3_value_int64(v);
      if (i < 0 || i > INT32_MAX) return false;
      const auto w = static_cast<int32_t>(i);
      PutFitting(b, &w, 4);
      return true;
    }
    case FastFill::Double: {
      if (vt != SQLITE_INTEGER && vt != SQLITE_FLOAT) return false;
      const double d = sqlite3_value_double(v);
      PutFitting(b, &d, 8);
      return true;
    }
    case FastFill::Text: {
      // Any value but NULL reads as its text (as FillColumn reads it). A text that does not
      // fit, or a failed conversion, is left to FillColumn.
      const unsigned char* t = sqlite3_value_text(v);
      if (!t) return false;
      const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (n > b.size || n >= KVX_NULL_DATA) return false;
      PutFitting(b, t, n);
      return true;
    }
    case FastFill::Plain:
      break;
  }
  return false;
}

// Fills a column of the current row the fast way where it applies (FillFast); true when done.
// The value is asked of the statement once and read from there (each sqlite3_column_* call
// looks the column up and checks the statement's state again). The connection is opened in
// SQLite's multi-thread mode (no connection mutex, kavrin::store::OpenDatabase) and a handle
// is used by one thread at a time, so the value object needs no mutex held to be read.
inline bool FillDirect(const ColumnBind& b, sqlite3_stmt* st, int col) {
  if (b.fast == FastFill::Plain) return false;
  sqlite3_value* v = sqlite3_column_value(st, col);
  const int vt = sqlite3_value_type(v);
  if (vt == SQLITE_NULL) {
    if (b.indicator) *b.indicator = KVX_NULL_DATA;
    return true;
  }
  return FillFast(b, v, vt);
}

// Fills a column of the current row through the general conversion, with its checks and errors.
__attribute__((noinline)) int FillColumn(kvx_stmt_s* s, ConnState* c, uint32_t k) {
  ColumnBind& b = s->columns[k];
  sqlite3_stmt* st = s->st;
  int col = static_cast<int>(k);
  const int vt = sqlite3_column_type(st, col);
  if (vt == SQLITE_NULL) {
    if (b.indicator) *b.indicator = KVX_NULL_DATA;
    return KVX_SUCCESS;
  }
  std::string why;
  auto fail = [&](const std::string& reason) {
    return Fail(c, KVX_ERR_VALUE_DOES_NOT_FIT,
                ColumnLabel(st, k) + ": " + reason + " for " + (TypeName(b.type) ? TypeName(b.type) : "?"));
  };
  auto put = [&](const void* data, size_t n) {
    if (n > b.size) {
      return fail("value of " + std::to_string(n) + " bytes does not fit the buffer of " +
                  std::to_string(b.size) + " bytes");
    }
    if (n >= KVX_NULL_DATA) return fail("value of " + std::to_string(n) + " bytes is too long");
    if (n) std::memcpy(b.buffer, data, n);
    if (n < b.size) b.buffer[n] = 0;
    if (b.indicator) *b.indicator = static_cast<uint16_t>(n);
    return KVX_SUCCESS;
  };
  IntRange ir{};
  if (IntegerCode(b.type, &ir)) {
    __int128 v = 0;
    if (!ReadInteger(s, col, vt, &v, &why)) return fail(why);
    if (b.type == 17) v = v != 0;
    __int128 lo, hi;
    if (ir.isSigned) {
      hi = (static_cast<__int128>(1) << (ir.width * 8 - 1)) - 1;
      lo = -hi - 1;
    } else {
      lo = 0;
      hi = (static_cast<__int128>(1) << (ir.width * 8)) - 1;
    }
    if (v < lo || v > hi) {
      long long shown = static_cast<long long>(v);
      return fail("value " +
                  (v > static_cast<__int128>(LLONG_MAX) ? std::to_string(static_cast<unsigned long long>(v))
                                                        : std::to_string(shown)) +
                  " is out of range");
    }
    unsigned char bytes[8];
    uint64_t u = static_cast<uint64_t>(v);
    std::memcpy(bytes, &u, 8);  // little-endian: the low `width` bytes are the value
    return put(bytes, static_cast<size_t>(ir.width));
  }
  switch (b.type) {
    case 3:
    case 4:
    case 5: {
      double d;
      if (!ReadDouble(st, col, vt, &d, &why)) return fail(why);
      return put(&d, 8);
    }
    case 31: {
      double d;
      if (!ReadDouble(st, col, vt, &d, &why)) return fail(why);
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
        return fail("value " + std::to_string(d) + " is out of range");
      float f = static_cast<float>(d);
      return put(&f, 4);
    }
    case 6:
    case 7:
    case 18:
    case 19:
    case 32: {
      kavrin::store::WallTime w;
      if (!ReadTime(st, col, &w, &why)) return fail(why);
      if (b.type == 32) {
        unsigned char rec[10];
        int16_t m = static_cast<int16_t>(w.offsetMinutes);
        std::memcpy(rec, &w.micros, 8);
        std::memcpy(rec + 8, &m, 2);
        return put(rec, 10);
      }
      int64_t utc = w.micros - static_cast<int64_t>(w.offsetMinutes) * 60 * kMicros;
      int64_t v = b.type == 19 ? kavrin::store::UtcToLocal(utc) : utc;
      return put(&v, 8);
    }
    case 8:
    case 9:
    case 10:
    case 13:
    case 15: {
      const unsigned char* t = sqlite3_column_text(st, col);
      return put(t, static_cast<size_t>(sqlite3_column_bytes(st, col)));
    }
    case 11:
    case 12:
    case 14:
    case 23: {
      const void* p = sqlite3_column_blob(st, col);
      return put(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
    }
    default:
      return fail("type cannot be fetched");
  }
}

int ReadLob(kvx_stmt_t stmt, const char* api, uint32_t column, uint32_t offset, void* buffer, uint32_t size,
            uint32_t* characters, uint32_t* bytes, uint32_t* end, bool text) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, api, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!bytes || !end || (size > 0 && !buffer))
    return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  if (!stmt->rowValid || !stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "no current row: fetch a row first");
  if (column >= static_cast<uint32_t>(sqlite3_column_count(stmt->st))) {
    return Fail(c, KVX_ERR_COLUMN, "no column " + std::to_string(column));
  }
  int col = static_cast<int>(column);
  const unsigned char* data = text ? sqlite3_column_text(stmt->st, col)
                                   : static_cast<const unsigned char*>(sqlite3_column_blob(stmt->st, col));
  uint32_t total = static_cast<uint32_t>(sqlite3_column_bytes(stmt->st, col));
  uint32_t n = 0;
  if (offset < total) {
    n = std::min(size, total - offset);
    if (text && offset + n < total) {
      // Do not split a UTF-8 character when a whole one fits.
      uint32_t cut = n;
      while (cut > 0 && (data[offset + cut] & 0xC0) == 0x80) --cut;
      if (cut > 0) n = cut;
    }
    if (n) std::memcpy(buffer, data + offset, n);
  }
  if (characters) {
    uint32_t chars = 0;
    for (uint32_t i = 0; i < n; ++i) chars += (data[offset + i] & 0xC0) != 0x80;
    *characters = chars;
  }
  *bytes = n;
  *end = offset + n >= total ? 1 : 0;
  return KVX_SUCCESS;
}

int SetLob(kvx_stmt_t stmt, const char* api, uint32_t position, const void* data, uint32_t size,
           int32_t code) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, api, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  if (position >= stmt->params.size())
    return Fail(c, KVX_ERR_INVALID_ARGUMENT, "no parameter " + std::to_string(position));
  Param& p = stmt->params[position];
  if (!p.bound || p.type != code) {
    return Fail(
        c, KVX_ERR_SEQUENCE,
        "parameter " + std::to_string(position) + " is not bound to a " + TypeName(code) + " locator");
  }
  if (size > 0 && !data) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null data");
  try {
    p.lob.append(static_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    return Fail(c, KVX_ERR_NO_MEMORY, "out of memory");
  }
  return KVX_SUCCESS;
}

int32_t ReadInt32(const void* value, uint32_t length, bool* ok) {
  *ok = value && length == 4;
  int32_t v = 0;
  if (*ok) std::memcpy(&v, value, 4);
  return v;
}

bool ReadableFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

extern "C" {

KVX_API int kvx_alloc_conn(kvx_conn_t* conn) {
  int32_t code = 0;
  if (Injected("kvx_alloc_conn", &code)) return Fail(nullptr, code, "injected failure of kvx_alloc_conn");
  if (!conn) return Fail(nullptr, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  auto* h = new (std::nothrow) kvx_conn_s;
  if (!h) return Fail(nullptr, KVX_ERR_NO_MEMORY, "out of memory");
  try {
    h->st = std::make_shared<ConnState>();
  } catch (const std::bad_alloc&) {
    delete h;
    return Fail(nullptr, KVX_ERR_NO_MEMORY, "out of memory");
  }
  if (!RegisterHandle(h)) {
    delete h;
    return Fail(nullptr, KVX_ERR_NO_MEMORY, "out of memory");
  }
  int64_t live = ++gLiveConns;
  int64_t peak = gPeakConns.load();
  while (live > peak && !gPeakConns.compare_exchange_weak(peak, live)) {
  }
  *conn = h;
  return KVX_SUCCESS;
}

KVX_API int kvx_set_conn_attr(kvx_conn_t conn, int32_t attr, void* value, uint32_t length) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_set_conn_attr", false, &c) != KVX_SUCCESS) return KVX_ERROR;
  bool ok = false;
  auto refused = [&](const char* what) {
    return Fail(c, KVX_ERR_ATTRIBUTE_VALUE,
                "value refused for attribute " + std::to_string(attr) + ": " + what);
  };
  switch (attr) {
    case KVX_ATTR_AUTOCOMMIT: {
      int32_t v = ReadInt32(value, length, &ok);
      if (!ok || (v != 0 && v != 1)) return refused("expected 32-bit 0 or 1");
      if (v == 1 && c->connected && !sqlite3_get_autocommit(c->db)) {
        if (!ExecSimple(c, "COMMIT")) {
          std::string msg = SqlMessage(c);
          ExecSimple(c, "ROLLBACK");
          return Fail(c, KVX_ERR_TRANSACTION, "commit of the open transaction failed, rolled back: " + msg);
        }
      }
      c->autocommit = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_EXIT_COMMIT:
    case KVX_ATTR_SERVEROUTPUT: {
      int32_t v = ReadInt32(value, length, &ok);
      if (!ok || (v != 0 && v != 1)) return refused("expected 32-bit 0 or 1");
      (attr == KVX_ATTR_EXIT_COMMIT ? c->exitCommit : c->serverOutput) = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_CHARSET: {
      std::string v = value ? std::string(static_cast<const char*>(value), length) : std::string();
      if (v != "GBK" && v != "UTF8") return refused("expected GBK or UTF8");
      c->charset = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_SSL_CA:
    case KVX_ATTR_SSL_CERT:
    case KVX_ATTR_SSL_KEY:
    case KVX_ATTR_SSL_CRL:
    case KVX_ATTR_SSL_KEYPWD:
    case KVX_ATTR_SSL_CIPHER: {
      if (!value || length == 0 || length > 256) return refused("expected a text of 1 to 256 bytes");
      std::string v(static_cast<const char*>(value), length);
      if (v.find('\0') != std::string::npos) return refused("text holds a zero byte");
      c->sslTexts[attr] = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_SSL_MODE: {
      int32_t v = ReadInt32(value, length, &ok);
      if (!ok || v < 0 || v > 4) return refused("expected 0 to 4");
      c->sslMode = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_CONNECT_TIMEOUT:
    case KVX_ATTR_SOCKET_TIMEOUT: {
      int32_t v = ReadInt32(value, length, &ok);
      if (!ok || v < 0) return refused("expected seconds >= 0");
      if (attr == KVX_ATTR_CONNECT_TIMEOUT) {
        c->connectTimeout = v;
      } else {
        c->socketTimeout = v;
        if (c->db) sqlite3_busy_timeout(c->db, v > 0 ? (v > INT_MAX / 1000 ? INT_MAX : v * 1000) : 5000);
      }
      return KVX_SUCCESS;
    }
    case KVX_ATTR_LAST_INSERT_ID:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "attribute 128 is read-only");
    default:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "unknown connection attribute " + std::to_string(attr));
  }
}

KVX_API int kvx_get_conn_attr(kvx_conn_t conn, int32_t attr, void* buffer, uint32_t buffer_length,
                              uint32_t* value_length) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_get_conn_attr", false, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!buffer) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null buffer");
  auto putInt = [&](int32_t v) {
    if (buffer_length < 4) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "buffer shorter than 4 bytes");
    std::memcpy(buffer, &v, 4);
    if (value_length) *value_length = 4;
    return KVX_SUCCESS;
  };
  auto putText = [&](const std::string& v) {
    if (buffer_length < v.size() + 1) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "buffer too short");
    std::memcpy(buffer, v.c_str(), v.size() + 1);
    if (value_length) *value_length = static_cast<uint32_t>(v.size());
    return KVX_SUCCESS;
  };
  switch (attr) {
    case KVX_ATTR_AUTOCOMMIT:
      return putInt(c->autocommit);
    case KVX_ATTR_EXIT_COMMIT:
      return putInt(c->exitCommit);
    case KVX_ATTR_SERVEROUTPUT:
      return putInt(c->serverOutput);
    case KVX_ATTR_CHARSET:
      return putText(c->charset);
    case KVX_ATTR_SSL_MODE:
      return putInt(c->sslMode);
    case KVX_ATTR_CONNECT_TIMEOUT:
      return putInt(c->connectTimeout);
    case KVX_ATTR_SOCKET_TIMEOUT:
      return putInt(c->socketTimeout);
    case KVX_ATTR_SSL_CA:
    case KVX_ATTR_SSL_CERT:
    case KVX_ATTR_SSL_KEY:
    case KVX_ATTR_SSL_CRL:
    case KVX_ATTR_SSL_CIPHER: {
      auto it = c->sslTexts.find(attr);
      return putText(it == c->sslTexts.end() ? std::string() : it->second);
    }
    case KVX_ATTR_SSL_KEYPWD:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "attribute 114 cannot be read");
    case KVX_ATTR_LAST_INSERT_ID: {
      if (!c->connected) return Fail(c, KVX_ERR_NOT_CONNECTED, "the connection is not connected");
      if (buffer_length < 8) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "buffer shorter than 8 bytes");
      int64_t id = sqlite3_last_insert_rowid(c->db);
      std::memcpy(buffer, &id, 8);
      if (value_length) *value_length = 8;
      return KVX_SUCCESS;
    }
    default:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "unknown connection attribute " + std::to_string(attr));
  }
}

KVX_API int kvx_connect(kvx_conn_t conn, const char* address, const char* user, const char* password) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_connect", false, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (c->connected) return Fail(c, KVX_ERR_ALREADY_CONNECTED, "the connection is connected already");
  if (!address || !user || !password)
    return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null address, user or password");
  // TLS settings that name files must name readable ones; the checking modes need a CA.
  for (int32_t a : {KVX_ATTR_SSL_CA, KVX_ATTR_SSL_CERT, KVX_ATTR_SSL_KEY, KVX_ATTR_SSL_CRL}) {
    auto it = c->sslTexts.find(a);
    if (it != c->sslTexts.end() && !ReadableFile(it->second)) {
      return Fail(c, KVX_ERR_SSL,
                  "cannot read the TLS file of attribute " + std::to_string(a) + ": " + it->second);
    }
  }
  if (c->sslMode >= 3 && !c->sslTexts.count(KVX_ATTR_SSL_CA)) {
    return Fail(c, KVX_ERR_SSL, "the TLS mode checks the server but no CA file is set");
  }
  std::string dataDir = kavrin::store::DataDir();
  auto path = kavrin::store::DatabasePath(dataDir, address);
  struct stat st {};
  if (!path || stat(path->c_str(), &st) != 0) {
    return Fail(c, KVX_ERR_UNREACHABLE, std::string("cannot reach a database at address '") + address + "'");
  }
  std::string err;
  sqlite3* db = kavrin::store::OpenDatabase(*path, &err);
  if (!db)
    return Fail(c, KVX_ERR_UNREACHABLE,
                std::string("cannot open the database at address '") + address + "': " + err);
  if (!kavrin::store::IsKavrinDatabase(db)) {
    sqlite3_close_v2(db);
    return Fail(c, KVX_ERR_UNREACHABLE, std::string("no kavrin database at address '") + address + "'");
  }
  if (!kavrin::store::CheckUser(db, user, password, &err)) {
    sqlite3_close_v2(db);
    return Fail(c, KVX_ERR_AUTH, "logon denied: " + err);
  }
  if (c->socketTimeout > 0)
    sqlite3_busy_timeout(db, c->socketTimeout > INT_MAX / 1000 ? INT_MAX : c->socketTimeout * 1000);
  sqlite3_set_authorizer(db, Authorize, c);
  c->db = db;
  c->user = user;
  for (char& ch : c->user) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  c->connected = true;
  return KVX_SUCCESS;
}

KVX_API int kvx_alloc_stmt(kvx_conn_t conn, kvx_stmt_t* stmt) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_alloc_stmt", true, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!stmt) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  auto* s = new (std::nothrow) kvx_stmt_s;
  if (!s) return Fail(c, KVX_ERR_NO_MEMORY, "out of memory");
  if (!RegisterHandle(s)) {
    delete s;
    return Fail(c, KVX_ERR_NO_MEMORY, "out of memory");
  }
  s->conn = conn->st;
  c->stmts.insert(s);
  ++gLiveStmts;
  *stmt = s;
  return KVX_SUCCESS;
}

KVX_API int kvx_set_stmt_attr(kvx_stmt_t stmt, int32_t attr, void* value, uint32_t length) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_set_stmt_attr", &c) != KVX_SUCCESS) return KVX_ERROR;
  bool ok = false;
  switch (attr) {
    case KVX_ATTR_PREFETCH_ROWS:
    case KVX_ATTR_PREFETCH_BUFFER: {
      int32_t v = ReadInt32(value, length, &ok);
      if (!ok || v < 0) {
        return Fail(c, KVX_ERR_ATTRIBUTE_VALUE,
                    "value refused for attribute " + std::to_string(attr) + ": expected a count >= 0");
      }
      (attr == KVX_ATTR_PREFETCH_ROWS ? stmt->prefetchRows : stmt->prefetchBuffer) = v;
      return KVX_SUCCESS;
    }
    case KVX_ATTR_PARAM_COUNT:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "attribute 209 is read-only");
    default:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "unknown statement attribute " + std::to_string(attr));
  }
}

KVX_API int kvx_get_stmt_attr(kvx_stmt_t stmt, int32_t attr, void* buffer, uint32_t buffer_length,
                              uint32_t* value_length) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_get_stmt_attr", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!buffer || buffer_length < 4) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "buffer shorter than 4 bytes");
  if (attr == KVX_ATTR_COLUMNS_VERSION) gColumnsVersionAsks.fetch_add(1, std::memory_order_relaxed);
  if (attr == KVX_ATTR_COLUMNS_VERSION && gColumnsVersionKnown.load(std::memory_order_relaxed)) {
    if (buffer_length < 8) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "buffer shorter than 8 bytes");
    if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
    const uint64_t version = ColumnsVersion(stmt);
    std::memcpy(buffer, &version, 8);
    if (value_length) *value_length = 8;
    return KVX_SUCCESS;
  }
  int32_t v = 0;
  switch (attr) {
    case KVX_ATTR_PREFETCH_ROWS:
      v = stmt->prefetchRows;
      break;
    case KVX_ATTR_PREFETCH_BUFFER:
      v = stmt->prefetchBuffer;
      break;
    case KVX_ATTR_PARAM_COUNT:
      if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
      v = sqlite3_bind_parameter_count(stmt->st);
      break;
    default:
      return Fail(c, KVX_ERR_UNKNOWN_ATTRIBUTE, "unknown statement attribute " + std::to_string(attr));
  }
  std::memcpy(buffer, &v, 4);
  if (value_length) *value_length = 4;
  return KVX_SUCCESS;
}

KVX_API int kvx_prepare(kvx_stmt_t stmt, const char* sql) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_prepare", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (sql && stmt->st && stmt->reusable && stmt->text == sql) {
    // The text the handle holds prepared: the same as giving the statement back to the
    // connection and taking it again, without the two look-ups of the text.
    RestartStatement(stmt);
    return KVX_SUCCESS;
  }
  FinalizeStatement(stmt, true);
  if (!sql) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null text");
  try {
    stmt->text = sql;
  } catch (const std::bad_alloc&) {
    return Fail(c, KVX_ERR_NO_MEMORY, "out of memory");
  }
  if (auto cached = TakeCached(c, stmt->text)) {
    // Prepared before on this connection: one statement that creates or drops no table.
    stmt->st = cached->st;
    stmt->meta = std::move(cached->meta);
    stmt->reusable = true;
  } else {
    c->collectCreates = &stmt->creates;
    c->collectDrops = &stmt->drops;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(c->db, sql, -1, &stmt->st, &tail);
    c->collectCreates = c->collectDrops = nullptr;
    if (rc != SQLITE_OK) {
      FinalizeStatement(stmt);
      return Fail(c, (rc & 0xff) == SQLITE_BUSY ? KVX_ERR_BUSY : KVX_ERR_SQL, SqlMessage(c));
    }
    if (!stmt->st) {
      FinalizeStatement(stmt);
      return Fail(c, KVX_ERR_SQL, "the text holds no statement");
    }
    if (HasMoreStatements(c->db, tail)) {
      FinalizeStatement(stmt);
      return Fail(c, KVX_ERR_MULTI_STATEMENT,
                  "the text holds more than one statement: run it with kvx_query_multiple");
    }
    stmt->reusable = stmt->creates.empty() && stmt->drops.empty();
  }
  SizeBindings(stmt);
  return KVX_SUCCESS;
}

KVX_API int kvx_query(kvx_conn_t conn, const char* sql) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_query", true, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!sql) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null text");
  return RunText(c, sql, false);
}

KVX_API int kvx_query_multiple(kvx_conn_t conn, const char* sql) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_query_multiple", true, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!sql) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null text");
  return RunText(c, sql, true);
}

KVX_API int kvx_bind_by_pos2(kvx_stmt_t stmt, uint32_t position, int32_t type, void* data, int32_t size,
                             uint16_t* lengths, uint32_t direction) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_bind_by_pos2", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  if (position >= stmt->params.size()) {
    return Fail(
        c, KVX_ERR_INVALID_ARGUMENT,
        "no parameter " + std::to_string(position) + ": the text has " + std::to_string(stmt->params.size()));
  }
  if (direction != KVX_PARAM_INPUT) return Fail(c, KVX_ERR_BIND, "only input parameters are supported");
  if (!TypeName(type) || type == 4 || type == 5 || type == 15) {
    return Fail(c, KVX_ERR_BIND, "type code " + std::to_string(type) + " cannot be bound");
  }
  if (size < 0) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "negative size");
  if ((type == 13 || type == 14) && (!data || size != static_cast<int32_t>(sizeof(st_kvx_lob)))) {
    return Fail(c, KVX_ERR_BIND, "a CLOB or BLOB parameter is bound through a 16-byte locator");
  }
  Param& p = stmt->params[position];
  p = Param{};
  p.bound = true;
  p.type = type;
  p.data = static_cast<const unsigned char*>(data);
  p.size = size;
  p.lengths = lengths;
  return KVX_SUCCESS;
}

KVX_API void kvx_set_paramset_size(kvx_stmt_t stmt, uint32_t rows) {
  if (ValidStmt(stmt)) stmt->paramsetSize = rows == 0 ? 1 : rows;
}

KVX_API int kvx_write_clob(kvx_stmt_t stmt, uint32_t position, const char* data, uint32_t size, uint32_t*) {
  return SetLob(stmt, "kvx_write_clob", position, data, size, 13);
}

KVX_API int kvx_write_blob(kvx_stmt_t stmt, uint32_t position, const void* data, uint32_t size) {
  return SetLob(stmt, "kvx_write_blob", position, data, size, 14);
}

KVX_API int kvx_execute(kvx_stmt_t stmt) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_execute", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  sqlite3_stmt* st = stmt->st;
  sqlite3_reset(st);
  ResetResult(stmt);
  stmt->affected = 0;
  uint32_t rows = stmt->paramsetSize;
  bool query = sqlite3_column_count(st) > 0;
  if (query && rows > 1) return Fail(c, KVX_ERR_BIND, "a query takes one parameter set");
  if (rows > 1) {
    for (const Param& p : stmt->params) {
      if (p.type == 13 || p.type == 14)
        return Fail(c, KVX_ERR_BIND, "a batch cannot carry CLOB or BLOB parameters");
    }
  }
  if (EnsureTransaction(c, st) != KVX_SUCCESS) return KVX_ERROR;
  gStatementsRun.fetch_add(1, std::memory_order_relaxed);
  if (query) {
    // BindRow binds every parameter or fails: the bindings of the last run are all replaced.
    if (BindRow(stmt, c, 0) != KVX_SUCCESS) {
      sqlite3_clear_bindings(st);
      return KVX_ERROR;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      stmt->needStep = false;
    } else if (rc == SQLITE_DONE) {
      stmt->done = true;
    } else {
      Fail(c, StepErrorCode(rc), SqlMessage(c));
      sqlite3_reset(st);
      return KVX_ERROR;
    }
    // A schema change makes SQLite prepare the text again at its step ("select *" may then
    // have other columns): the column slots follow, to be bound after this call.
    const auto count = static_cast<size_t>(sqlite3_column_count(st));
    if (stmt->columns.size() != count) stmt->columns.assign(count, ColumnBind{});
    stmt->hasResult = true;
    return KVX_SUCCESS;
  }
  bool batch = rows > 1;
  if (batch && !ExecSimple(c, "SAVEPOINT kvx_batch")) return Fail(c, KVX_ERR_EXECUTE, SqlMessage(c));
  sqlite3_int64 before = sqlite3_total_changes64(c->db);
  for (uint32_t r = 0; r < rows; ++r) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    int rc = BindRow(stmt, c, r);
    if (rc == KVX_SUCCESS) {
      int step = sqlite3_step(st);
      if (step != SQLITE_DONE) {
        std::string msg = SqlMessage(c);
        if (batch) msg = "row " + std::to_string(r) + ": " + msg;
        Fail(c, StepErrorCode(step), msg);
        rc = KVX_ERROR;
      }
    }
    if (rc != KVX_SUCCESS) {
      sqlite3_reset(st);
      if (batch) {
        ExecSimple(c, "ROLLBACK TO kvx_batch");
        ExecSimple(c, "RELEASE kvx_batch");
      }
      return KVX_ERROR;
    }
  }
  sqlite3_reset(st);
  if (batch && !ExecSimple(c, "RELEASE kvx_batch")) {
    std::string msg = SqlMessage(c);
    ExecSimple(c, "ROLLBACK TO kvx_batch");
    ExecSimple(c, "RELEASE kvx_batch");
    return Fail(c, KVX_ERR_EXECUTE, msg);
  }
  sqlite3_int64 changed = sqlite3_total_changes64(c->db) - before;
  stmt->affected = changed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(changed);
  RecordOwners(c, stmt->creates, stmt->drops);
  return KVX_SUCCESS;
}

KVX_API uint32_t kvx_get_affected_rows(kvx_stmt_t stmt) { return ValidStmt(stmt) ? stmt->affected : 0; }

KVX_API int kvx_get_column_count(kvx_stmt_t stmt, uint32_t* count) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_get_column_count", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!count) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  *count = static_cast<uint32_t>(sqlite3_column_count(stmt->st));
  return KVX_SUCCESS;
}

KVX_API int kvx_desc_column_by_id(kvx_stmt_t stmt, uint32_t column, st_kvx_column_desc* desc) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_desc_column_by_id", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!desc) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  sqlite3_stmt* st = stmt->st;
  if (column >= static_cast<uint32_t>(sqlite3_column_count(st))) {
    return Fail(c, KVX_ERR_COLUMN, "no column " + std::to_string(column));
  }
  int col = static_cast<int>(column);
  ColumnType t;
  const ColumnMeta& meta = MetaOf(stmt, col);
  if (meta.declared) {
    t = meta.type;
  } else {
    // An expression (or a type the client does not know): described by the value of the
    // current row when there is one.
    int vt = (stmt->hasResult && !stmt->done) ? sqlite3_column_type(st, col) : SQLITE_NULL;
    if (vt == SQLITE_INTEGER) {
      t.code = 2;
      t.size = 8;
    } else if (vt == SQLITE_FLOAT) {
      t.code = 3;
      t.size = 8;
    } else if (vt == SQLITE_BLOB) {
      t.code = 12;
      t.size = 8000;
    } else {
      t.code = 9;
      t.size = 8000;
    }
  }
  const int notNull = meta.notNull;
  desc->name = sqlite3_column_name(st, col);
  desc->size = t.size;
  desc->precision = t.precision;
  desc->scale = t.scale;
  desc->type = t.code;
  desc->nullable = notNull ? 0 : 1;
  desc->is_character = t.isCharacter;
  return KVX_SUCCESS;
}

KVX_API int kvx_bind_column(kvx_stmt_t stmt, uint32_t column, uint16_t type, uint16_t buffer_size,
                            void* buffer, uint16_t* indicator) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_bind_column", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!stmt->st) return Fail(c, KVX_ERR_SEQUENCE, "the statement is not prepared");
  if (column >= stmt->columns.size()) return Fail(c, KVX_ERR_COLUMN, "no column " + std::to_string(column));
  if (!TypeName(type))
    return Fail(c, KVX_ERR_BIND, "type code " + std::to_string(type) + " cannot be fetched");
  if (buffer_size > 0 && !buffer) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null buffer");
  ColumnBind& b = stmt->columns[column];
  b.bound = true;
  b.type = type;
  b.size = buffer_size;
  b.buffer = static_cast<unsigned char*>(buffer);
  b.indicator = indicator;
  b.fast = FastFillOf(type, buffer_size);
  return KVX_SUCCESS;
}

KVX_API int kvx_fetch(kvx_stmt_t stmt, uint32_t* rows) {
  ConnState* c = nullptr;
  if (StmtEntry(stmt, "kvx_fetch", &c) != KVX_SUCCESS) return KVX_ERROR;
  if (!rows) return Fail(c, KVX_ERR_INVALID_ARGUMENT, "null output pointer");
  *rows = 0;
  if (!stmt->st || !stmt->hasResult) return Fail(c, KVX_ERR_SEQUENCE, "the statement has no result set");
  stmt->rowValid = false;
  if (stmt->done) return KVX_SUCCESS;
  if (stmt->needStep) {
    int rc = sqlite3_step(stmt->st);
    if (rc == SQLITE_DONE) {
      stmt->done = true;
      return KVX_SUCCESS;
    }
    if (rc != SQLITE_ROW) {
      stmt->done = true;
      return Fail(c, StepErrorCode(rc), SqlMessage(c));
    }
  }
  stmt->needStep = true;
  stmt->rowValid = true;
  sqlite3_stmt* st = stmt->st;
  const uint32_t count = static_cast<uint32_t>(stmt->columns.size());
  // In a local: the bytes written into the buffers would otherwise make each column read the
  // vector again.
  const ColumnBind* const binds = stmt->columns.data();
  for (uint32_t k = 0; k < count; ++k) {
    const ColumnBind& b = binds[k];
    if (!b.bound || FillDirect(b, st, static_cast<int>(k))) continue;
    if (FillColumn(stmt, c, k) != KVX_SUCCESS) return KVX_ERROR;
  }
  *rows = 1;
  return KVX_SUCCESS;
}

KVX_API int kvx_read_clob_by_id(kvx_stmt_t stmt, uint32_t column, uint32_t offset, char* buffer,
                                uint32_t size, uint32_t* characters, uint32_t* bytes, uint32_t* end) {
  return ReadLob(stmt, "kvx_read_clob_by_id", column, offset, buffer, size, characters, bytes, end, true);
}

KVX_API int kvx_read_blob_by_id(kvx_stmt_t stmt, uint32_t column, uint32_t offset, void* buffer,
                                uint32_t size, uint32_t* bytes, uint32_t* end) {
  return ReadLob(stmt, "kvx_read_blob_by_id", column, offset, buffer, size, nullptr, bytes, end, false);
}

KVX_API int kvx_commit(kvx_conn_t conn) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_commit", true, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (sqlite3_get_autocommit(c->db)) return KVX_SUCCESS;  // nothing open
  if (!ExecSimple(c, "COMMIT")) {
    std::string msg = SqlMessage(c);
    for (kvx_stmt_s* s : c->stmts) {
      if (s->st) sqlite3_reset(s->st), ResetResult(s);
    }
    ExecSimple(c, "ROLLBACK");
    return Fail(c, KVX_ERR_TRANSACTION, "commit failed, the transaction is rolled back: " + msg);
  }
  return KVX_SUCCESS;
}

KVX_API int kvx_rollback(kvx_conn_t conn) {
  ConnState* c = nullptr;
  if (ConnEntry(conn, "kvx_rollback", true, &c) != KVX_SUCCESS) return KVX_ERROR;
  if (sqlite3_get_autocommit(c->db)) return KVX_SUCCESS;
  for (kvx_stmt_s* s : c->stmts) {
    if (s->st) sqlite3_reset(s->st), ResetResult(s);
  }
  if (!ExecSimple(c, "ROLLBACK")) return Fail(c, KVX_ERR_TRANSACTION, "rollback failed: " + SqlMessage(c));
  return KVX_SUCCESS;
}

KVX_API void kvx_get_error(kvx_conn_t conn, int32_t* code, const char** message) {
  ConnState* c = ConnOf(conn);
  const ErrorSlot& e = c ? c->error : tlsError;
  if (code) *code = e.code;
  if (message) *message = e.message.c_str();
}

KVX_API void kvx_disconnect(kvx_conn_t conn) {
  ConnState* c = ConnOf(conn);
  if (!c || !c->connected) return;
  for (kvx_stmt_s* s : c->stmts) FinalizeStatement(s);
  c->DropStatementCache();
  if (!sqlite3_get_autocommit(c->db)) {
    if (!(c->exitCommit && !c->lost && ExecSimple(c, "COMMIT"))) ExecSimple(c, "ROLLBACK");
  }
  sqlite3_close_v2(c->db);
  c->db = nullptr;
  c->connected = false;
}

KVX_API void kvx_free_stmt(kvx_stmt_t stmt) {
  if (!stmt || !UnregisterHandle(stmt)) return;  // null or freed before: nothing to do
  FinalizeStatement(stmt, true);
  stmt->conn->stmts.erase(stmt);
  delete stmt;
  --gLiveStmts;
}

KVX_API void kvx_free_conn(kvx_conn_t conn) {
  if (!ConnOf(conn)) return;
  kvx_disconnect(conn);
  if (!UnregisterHandle(conn)) return;  // freed by another call meanwhile
  delete conn;                          // statements still alive keep the state until they are freed
  --gLiveConns;
}

// ---- test hooks ----------------------------------------------------------------------

KVX_API int kvx_test_inject_failure(const char* api, uint32_t skip, uint32_t count, int32_t code) {
  if (!api) return KVX_ERROR;
  std::lock_guard<std::mutex> lk(gInjectMu);
  gInject[api] = InjectRule{skip, count, code};
  gAnyInject.store(true, std::memory_order_release);
  return KVX_SUCCESS;
}

KVX_API void kvx_test_clear_failures(void) {
  std::lock_guard<std::mutex> lk(gInjectMu);
  gInject.clear();
  gAnyInject.store(false, std::memory_order_release);
}

KVX_API void kvx_test_handle_counts(int64_t* connections, int64_t* statements, int64_t* peak_connections) {
  if (connections) *connections = gLiveConns.load();
  if (statements) *statements = gLiveStmts.load();
  if (peak_connections) *peak_connections = gPeakConns.load();
}

KVX_API void kvx_test_reset_peak(void) { gPeakConns.store(gLiveConns.load()); }

KVX_API int64_t kvx_test_statements_run(void) { return gStatementsRun.load(); }

KVX_API void kvx_test_set_columns_version(int known) { gColumnsVersionKnown.store(known != 0); }

KVX_API int64_t kvx_test_columns_version_asks(void) { return gColumnsVersionAsks.load(); }

KVX_API int kvx_test_break_connection(kvx_conn_t conn) {
  ConnState* c = ConnOf(conn);
  if (!c) return KVX_ERROR;
  c->lost = true;
  return KVX_SUCCESS;
}

KVX_API int kvx_test_bound_param(kvx_stmt_t stmt, uint32_t position, int32_t* type, int32_t* size,
                                 uint32_t* rows) {
  if (!ValidStmt(stmt) || position >= stmt->params.size() || !stmt->params[position].bound) return KVX_ERROR;
  const Param& p = stmt->params[position];
  if (type) *type = p.type;
  if (size) *size = p.size;
  if (rows) *rows = stmt->paramsetSize;
  return KVX_SUCCESS;
}

}  // extern "C"
