/*
 * Opens kavrin client connections from a DSN and runs the connection's direct execution, querying,
 * statement preparation, transactions, session reset and closing on the kvx client calls. Open
 * parses the DSN, allocates the connection handle, applies connection attributes, connects,
 * allocates the one shared statement handle, turns autocommit on and applies statement attributes,
 * clearing the DSN's secrets whether it succeeds or fails. Exec and Query share that handle: they
 * prepare the text, bind the arguments into the connection's binds and locators, execute, free the
 * binds, then build a result or rows. Each client call stores its return code in retCode, and a
 * failure becomes an error through getKvxErrror, which also records errorCode; Exec reads that
 * code after a failed prepare to spot a text of several statements.
 */
#include "fenn/kavrindriver/Connection.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "fenn/kavrindriver/Rows.h"
#include "fenn/kavrindriver/Stmt.h"
#include "fenn/sqldb/DB.h"

namespace kavrindriver {
namespace {

// A zero-terminated copy of a text, wiped (and freed) when it goes out of scope. A short text
// is copied into the object itself.
class CText {
 public:
  // A text shorter than 384 bytes goes into inline_, with one byte left for the terminator; a
  // longer one gets n_+1 heap bytes. For example, 383 bytes fit inline because 383 < 384, while
  // 384 bytes go to the heap. If malloc fails, p_ stays null and operator bool reports false, so
  // callers check before get().
  explicit CText(std::string_view s) : n_(s.size()) {
    p_ = n_ < sizeof inline_ ? inline_ : static_cast<char*>(std::malloc(n_ + 1));
    if (p_) {
      if (n_) std::memcpy(p_, s.data(), n_);
      p_[n_] = '\0';
    }
  }
  // The n_ text bytes are wiped before the memory is released, so SQL and credentials do not stay
  // in memory; the inline buffer is wiped but never freed.
  ~CText() {
    if (p_) {
      OPENSSL_cleanse(p_, n_);
      if (p_ != inline_) std::free(p_);
    }
  }
  // A copy would point at the other object's inline_ or share its heap block, and both destructors
  // would then free it.
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  const char* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  char* p_ = nullptr;
  std::size_t n_ = 0;
  char inline_[384];
};

ormel::Error MallocFailed() { return ormel::Error("malloc failed"); }

// Hands one attribute entry of the DSN to a setter (of the connection or of a statement).
template <class Set>
ormel::Status ApplyEntry(const dsnParameter& p, Set&& set) {
  // Numbers are copied into locals because the setter takes a non-const pointer; the length always
  // comes from the entry's Len, not from the value's type.
  if (const auto* i32 = std::get_if<std::int32_t>(&p.Value)) {
    std::int32_t v = *i32;
    return set(p.Type, &v, static_cast<std::uint32_t>(p.Len));
  }
  if (const auto* i64 = std::get_if<std::int64_t>(&p.Value)) {
    std::int64_t v = *i64;  // passed with length 4: the client reads its low 32 bits
    return set(p.Type, &v, static_cast<std::uint32_t>(p.Len));
  }
  // The setter gets a zero-terminated copy that is wiped when ApplyEntry returns, after the setter
  // has run; p.Len is passed unchanged, not the text's size.
  CText text(std::get<std::string>(p.Value));
  if (!text) return tl::unexpected(MallocFailed());
  return set(p.Type, const_cast<char*>(text.get()), static_cast<std::uint32_t>(p.Len));
}

}  // namespace

// ---- driver object ----------------------------------------------------------------------

ormel::Result<std::unique_ptr<sqldb::DriverConn>> KavrinStruct::Open(const std::string& dsnText) {
  auto parsed = ParseDSN(dsnText);
  if (!parsed) return tl::unexpected(parsed.error());
  auto c = std::make_unique<kavrinConnection>();
  c->dsn = std::move(*parsed);
  // Frees whichever handles were allocated so far, marks the connection closed and clears the
  // DSN's secrets; when c is then destroyed, its destructor's Close returns at once because closed
  // is set.
  auto fail = [&](ormel::Error e) -> ormel::Result<std::unique_ptr<sqldb::DriverConn>> {
    if (c->sqlHandler) kvx_free_stmt(c->sqlHandler);
    if (c->connectionHandler) kvx_free_conn(c->connectionHandler);
    c->sqlHandler = nullptr;
    c->connectionHandler = nullptr;
    c->errorMsg = nullptr;
    c->closed = true;
    c->inTransaction = false;
    c->dsn.ClearSecrets();
    return tl::unexpected(std::move(e));
  };
  // The handle is nulled on failure so that fail does not free it.
  if (kvx_alloc_conn(&c->connectionHandler) != 0) {
    c->connectionHandler = nullptr;
    return fail(c->getKvxErrror("kvx_alloc_conn"));
  }
  // Connection attributes are applied to the allocated handle before kvx_connect.
  if (auto st = c->parseConnParam(); !st) return fail(st.error());
  {
    // The block scope wipes the credential copies as soon as kvx_connect returns, before the
    // result is checked.
    CText url(c->dsn.URL), user(c->dsn.Username), password(c->dsn.Password);
    if (!url || !user || !password) return fail(MallocFailed());
    c->retCode = kvx_connect(c->connectionHandler, url.get(), user.get(), password.get());
  }
  if (c->retCode != 0) return fail(c->getKvxErrror("kvx_connect"));
  // This single handle serves Exec and Query; prepared statements get handles of their own.
  if (kvx_alloc_stmt(c->connectionHandler, &c->sqlHandler) != 0) {
    c->sqlHandler = nullptr;
    return fail(c->getKvxErrror("kvx_alloc_stmt"));
  }
  if (auto st = c->setAutocommit(true); !st) return fail(st.error());
  if (auto st = c->parseStmtParam(c->sqlHandler); !st) return fail(st.error());
  // Secrets are cleared on success too, as fail clears them on every error path.
  c->dsn.ClearSecrets();
  return std::unique_ptr<sqldb::DriverConn>(std::move(c));
}

// call_once runs the registration at most once; every later or concurrent caller gets the stored
// result of that first attempt, success or failure.
ormel::Status RegisterDriver() {
  static std::once_flag once;
  static ormel::Status result = ormel::Ok();
  std::call_once(once, [] { result = sqldb::Register("kavrin", std::make_shared<KavrinStruct>()); });
  return result;
}

// ---- result -------------------------------------------------------------------------------

ormel::Result<std::int64_t> kavrinResult::LastInsertId() const {
  // readInsertId stores a failed read here, so the failure surfaces only when the id is asked for.
  if (idError) return tl::unexpected(*idError);
  return rowsID;
}

// ---- connection: helpers ------------------------------------------------------------------

kavrinConnection::~kavrinConnection() { Close(); }

// The error is always read from the connection handle, even when the failing call was on a
// statement handle. errorMsg keeps the client's pointer, not a copy, and Exec's multi-statement
// check reads errorCode.
ormel::Error kavrinConnection::getKvxErrror(std::string_view api) {
  std::int32_t code = 0;
  const char* msg = nullptr;
  kvx_get_error(connectionHandler, &code, &msg);
  errorCode = code;
  errorMsg = msg;
  std::string text = "kvxError at API ";
  text.append(api).append(" error code is ").append(std::to_string(code)).append(" , error message is : ");
  if (msg) text.append(msg);
  return ormel::Error(std::move(text));
}

ormel::Status kavrinConnection::setAutocommit(bool on) {
  autoCommit = on;
  // The flag goes to the client as a 4-byte int32 of 1 or 0.
  std::int32_t v = on ? 1 : 0;
  return setConnAttr(kAttrAutocommit, &v, 4);
}

ormel::Status kavrinConnection::setConnAttr(std::int32_t attr, void* value, std::uint32_t length) {
  retCode = kvx_set_conn_attr(connectionHandler, attr, value, length);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_set_conn_attr"));
  return ormel::Ok();
}

ormel::Status kavrinConnection::setStmtAttr(kvx_stmt_t stmt, std::int32_t attr, void* value,
                                            std::uint32_t length) {
  retCode = kvx_set_stmt_attr(stmt, attr, value, length);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_set_stmt_attr"));
  return ormel::Ok();
}

ormel::Status kavrinConnection::getConnAttr(std::int32_t attr, void* buffer, std::uint32_t length) {
  retCode = kvx_get_conn_attr(connectionHandler, attr, buffer, length, nullptr);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_get_conn_attr"));
  return ormel::Ok();
}

ormel::Result<std::int64_t> kavrinConnection::getSQLParameterCount(kvx_stmt_t stmt) {
  std::int64_t count = 0;  // read with buffer length 4 into a zeroed 8-byte value
  retCode = kvx_get_stmt_attr(stmt, kAttrParamCount, &count, 4, nullptr);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_get_stmt_attr"));
  return count;
}

// Entries are applied in DSN order, and the first failure stops the loop; attributes set before it
// stay set.
ormel::Status kavrinConnection::parseConnParam() {
  for (const dsnParameter& p : dsn.ConnPara) {
    auto st = ApplyEntry(p, [&](std::int32_t a, void* v, std::uint32_t n) { return setConnAttr(a, v, n); });
    if (!st) return st;
  }
  return ormel::Ok();
}

ormel::Status kavrinConnection::parseStmtParam(kvx_stmt_t stmt) {
  for (const dsnParameter& p : dsn.StmtPara) {
    auto st =
        ApplyEntry(p, [&](std::int32_t a, void* v, std::uint32_t n) { return setStmtAttr(stmt, a, v, n); });
    if (!st) return st;
  }
  return ormel::Ok();
}

ormel::Status kavrinConnection::prepareText(kvx_stmt_t stmt, std::string_view sql) {
  CText text(sql);
  if (!text) return tl::unexpected(MallocFailed());
  retCode = kvx_prepare(stmt, text.get());
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_prepare"));
  return ormel::Ok();
}

void kavrinConnection::readInsertId(kavrinResult& result) {
  std::int64_t id = 0;
  // The id is read as an 8-byte value; on failure rowsID keeps 0.
  auto st = getConnAttr(kAttrLastInsertId, &id, 8);
  if (st) {
    result.rowsID = id;
    return;
  }
  // The statement has run: reporting a failure here would make a caller retry it.
  sqldb::Log(sqldb::LogLevel::Warn,
             "kavrin: the statement ran but its last insert id could not be read: " + st.error().Text());
  result.idError = st.error();
}

// Binds are freed first, so a previous statement's buffers are released even when this call
// returns early. With no arguments, the marker count is not checked. For example, 3 markers and 2
// arguments fail with "Parameter count not match" before anything is bound.
ormel::Status kavrinConnection::bindArgs(kvx_stmt_t stmt, const std::vector<sqldb::Value>& args) {
  freeBinds(binds);
  if (args.empty()) return ormel::Ok();
  auto count = getSQLParameterCount(stmt);
  if (!count) return tl::unexpected(count.error());
  if (*count != static_cast<std::int64_t>(args.size())) return ormel::Fail("Parameter count not match");
  return bindParameter(*this, stmt, args, locators, binds);
}

std::unique_ptr<sqldb::DriverResult> kavrinConnection::execResult(kvx_stmt_t stmt) {
  auto r = std::make_unique<kavrinResult>();
  r->conn = this;
  r->rowsAffected = static_cast<std::int64_t>(kvx_get_affected_rows(stmt));
  readInsertId(*r);
  return r;
}

std::uint64_t kavrinConnection::columnsVersion(kvx_stmt_t stmt) {
  if (clientHasVersions == Versions::No) return 0;
  std::uint64_t version = 0;
  std::uint32_t length = 0;
  // A read counts only when the call succeeds and reports exactly 8 bytes.
  const bool read = kvx_get_stmt_attr(stmt, kAttrColumnsVersion, &version, 8, &length) == 0 && length == 8;
  if (read) {
    clientHasVersions = Versions::Yes;
    return version;
  }
  // A client that does not answer the first read has no versions: every statement is described,
  // and the attribute is not asked again. Once it has answered, a failed read only has this
  // statement described.
  if (clientHasVersions == Versions::Unknown) clientHasVersions = Versions::No;
  return 0;
}

ormel::Result<std::unique_ptr<sqldb::DriverRows>> kavrinConnection::openRows(kvx_stmt_t stmt) {
  const std::uint64_t version = columnsVersion(stmt);
  // A nonzero version already in described reuses the cached columns and shared names, and
  // describeColumns is skipped.
  if (version != 0) {
    if (auto it = described.find(version); it != described.end())
      return std::unique_ptr<sqldb::DriverRows>(
          std::make_unique<kavrinRows>(this, it->second.columns, stmt, it->second.names));
  }
  std::uint32_t count = 0;
  retCode = kvx_get_column_count(stmt, &count);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_get_column_count"));
  std::vector<kavrinColumn> columns(count);
  if (auto st = describeColumns(stmt, columns); !st) return tl::unexpected(st.error());
  // Without a version, the rows own their freshly described columns and nothing is cached.
  if (version == 0)
    return std::unique_ptr<sqldb::DriverRows>(std::make_unique<kavrinRows>(this, std::move(columns), stmt));
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(columns.size());
  // The names move into one shared list, so the cached descriptions and the returned rows both
  // carry empty names.
  for (kavrinColumn& c : columns) names->push_back(std::exchange(c.name, std::string()));
  // At 64 entries the whole map is emptied rather than one entry evicted: the 65th distinct
  // version finds size 64, clears the map and becomes its only entry.
  if (described.size() >= kDescribedKept) described.clear();
  Described& kept = described[version];
  // Copied into the cache, then moved into the rows, so the two own separate descriptions.
  kept.columns = columns;
  kept.names = std::move(names);
  return std::unique_ptr<sqldb::DriverRows>(
      std::make_unique<kavrinRows>(this, std::move(columns), stmt, kept.names));
}

// ---- connection: access-layer operations --------------------------------------------------

ormel::Result<std::unique_ptr<sqldb::DriverResult>> kavrinConnection::Exec(
    std::string_view sql, const std::vector<sqldb::Value>& args) {
  auto prepared = prepareText(sqlHandler, sql);
  if (!prepared) {
    // Only the multi-statement code (515) takes the fallback; any other prepare failure is
    // returned as is.
    if (errorCode != kMultiStatementCode) return tl::unexpected(prepared.error());
    // Several statements: the client runs the whole text, which cannot take arguments.
    if (!args.empty()) {
      return ormel::Fail("a text of several statements cannot take arguments (" +
                         std::to_string(args.size()) + " given)");
    }
    CText text(sql);
    if (!text) return tl::unexpected(MallocFailed());
    retCode = kvx_query_multiple(connectionHandler, text.get());
    if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_query_multiple"));
    return execResult(sqlHandler);
  }
  if (auto st = bindArgs(sqlHandler, args); !st) return tl::unexpected(st.error());
  retCode = kvx_execute(sqlHandler);
  // Binds are freed right after kvx_execute returns and before retCode is checked, so the buffers
  // are released on failure too; they must live until execute has returned.
  freeBinds(binds);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_execute"));
  return execResult(sqlHandler);
}

ormel::Result<std::unique_ptr<sqldb::DriverRows>> kavrinConnection::Query(
    std::string_view sql, const std::vector<sqldb::Value>& args) {
  // Unlike Exec, a query has no fallback for a text of several statements.
  if (auto st = prepareText(sqlHandler, sql); !st) return tl::unexpected(st.error());
  if (auto st = bindArgs(sqlHandler, args); !st) return tl::unexpected(st.error());
  retCode = kvx_execute(sqlHandler);
  freeBinds(binds);
  if (retCode != 0) return tl::unexpected(getKvxErrror("kvx_execute"));
  return openRows(sqlHandler);
}

ormel::Result<std::unique_ptr<sqldb::DriverStmt>> kavrinConnection::Prepare(std::string_view sql) {
  // Each prepared statement gets its own handle, configured with the DSN's statement attributes
  // before preparing; after allocation, every failure path frees it through s->Close.
  auto s = std::make_unique<kavrinStmt>(this);
  if (kvx_alloc_stmt(connectionHandler, &s->stmtHandler) != 0) {
    s->stmtHandler = nullptr;
    return tl::unexpected(getKvxErrror("kvx_alloc_stmt"));
  }
  if (auto st = parseStmtParam(s->stmtHandler); !st) {
    s->Close();
    return tl::unexpected(st.error());
  }
  if (auto st = prepareText(s->stmtHandler, sql); !st) {
    s->Close();
    return tl::unexpected(st.error());
  }
  auto count = getSQLParameterCount(s->stmtHandler);
  if (!count) {
    s->Close();
    return tl::unexpected(count.error());
  }
  // The client's marker count is stored, narrowed to int.
  s->paraCount = static_cast<int>(*count);
  return std::unique_ptr<sqldb::DriverStmt>(std::move(s));
}

ormel::Result<sqldb::DriverTx*> kavrinConnection::Begin() {
  // Only one transaction at a time, and the connection itself serves as the transaction object.
  if (inTransaction) return ormel::Fail("other Tx is runing. Can not start a new one");
  // Autocommit is switched off before inTransaction is set, so a failed switch leaves no
  // transaction recorded.
  if (auto st = setAutocommit(false); !st) return tl::unexpected(st.error());
  inTransaction = true;
  return static_cast<sqldb::DriverTx*>(this);
}

namespace {

// Leaves a transaction: after a failed commit or rollback autocommit is still switched on,
// and a connection where that fails too is marked bad, so that no pooled connection keeps a
// transaction open.
ormel::Status EndTransaction(kavrinConnection& c, bool commit) {
  if (!c.inTransaction) return ormel::Fail("Not in a transaction");
  // The flag is cleared before the client call, so even a failed commit or rollback leaves the
  // connection outside the transaction.
  c.inTransaction = false;
  c.retCode = commit ? kvx_commit(c.connectionHandler) : kvx_rollback(c.connectionHandler);
  if (c.retCode != 0) {
    ormel::Error err = c.getKvxErrror(commit ? "kvx_commit" : "kvx_rollback");
    // The commit or rollback error is the one returned; bad is set only when turning autocommit
    // back on also fails, and IsValid then reports false.
    if (!c.setAutocommit(true)) c.bad = true;
    return tl::unexpected(std::move(err));
  }
  if (auto st = c.setAutocommit(true); !st) {
    c.bad = true;
    return st;
  }
  return ormel::Ok();
}

}  // namespace

ormel::Status kavrinConnection::Commit() { return EndTransaction(*this, true); }
ormel::Status kavrinConnection::Rollback() { return EndTransaction(*this, false); }

ormel::Status kavrinConnection::ResetSession() {
  if (closed || bad || !connectionHandler) return tl::unexpected(sqldb::ErrBadConn);
  // A trivial query probes the session. Any failure returns ErrBadConn, while the client's code
  // and message are only recorded on the connection and not put into the error.
  retCode = kvx_query(connectionHandler, "SELECT 1");
  if (retCode != 0) {
    std::int32_t code = 0;
    const char* msg = nullptr;
    kvx_get_error(connectionHandler, &code, &msg);
    errorCode = code;
    errorMsg = msg;
    return tl::unexpected(sqldb::ErrBadConn);
  }
  return ormel::Ok();
}

// Every argument is accepted as given; conversion happens when the arguments are bound.
ormel::Status kavrinConnection::CheckNamedValue(sqldb::Value&) { return ormel::Ok(); }

ormel::Status kavrinConnection::Close() {
  // A second call returns Ok at once. The shared statement handle is freed before the connection
  // is disconnected and freed.
  if (closed) return ormel::Ok();
  closed = true;
  inTransaction = false;
  if (sqlHandler) kvx_free_stmt(sqlHandler);
  if (connectionHandler) {
    kvx_disconnect(connectionHandler);
    kvx_free_conn(connectionHandler);
  }
  sqlHandler = nullptr;
  connectionHandler = nullptr;
  errorMsg = nullptr;
  // Cached descriptions are dropped because their versions came from this connection's client.
  described.clear();
  return ormel::Ok();
}

}  // namespace kavrindriver
