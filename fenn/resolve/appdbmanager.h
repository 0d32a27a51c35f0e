// One connection pool per application and the table of its open transactions by id. Pools
// and transactions are shared-owned: a reload never frees a pool that a request still uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fenn/sqldb/DB.h"
#include "graphql/Graphql.h"
#include "ormel/result/Result.h"

namespace graphqlresolve {

class AppDBManager {
 public:
  static constexpr int kMaxOpenConns = 20;
  // A statement that finds every connection of its pool busy fails after this wait.
  static constexpr std::chrono::seconds kConnWaitLimit{30};

  // Opens the application's pool from the database settings of `service` and installs it.
  ormel::Status InitAppDB(const std::string& app, const std::string& service);
  // Opens a pool over the named driver and installs it.
  ormel::Status OpenAppDB(const std::string& app, const std::string& driver, const std::string& dsn);
  // Installs a pool (limited to kMaxOpenConns, all kept open while idle) for the application,
  // replacing its old one; the old one stays open for as long as a request or an open
  // transaction holds it.
  void InstallDB(const std::string& app, std::shared_ptr<sqldb::DB> db);

  ormel::Status BeginTransaction(const std::string& id, const std::string& app);
  // Commits and forgets the transaction; after the commit, the cache entries of the tables it
  // wrote are aged again (a reader may have cached the old rows meanwhile).
  ormel::Status CommitTransaction(const std::string& id, const std::string& app);
  ormel::Status RollbackTransaction(const std::string& id, const std::string& app);
  // Records that the transaction wrote the table.
  void NoteWrite(const std::string& id, const std::string& app, const std::string& table);

  std::shared_ptr<sqldb::Tx> getTransTx(const std::string& id, const std::string& app) const;
  std::shared_ptr<sqldb::DB> getDB(const std::string& app) const;

 private:
  struct Trans {
    std::shared_ptr<sqldb::Tx> tx;
    std::set<std::string> written;
  };
  struct AppDBData {
    std::shared_ptr<sqldb::DB> db;
    std::map<std::string, Trans> dbTrans;
  };
  ormel::Result<Trans> TakeTrans(const std::string& id, const std::string& app);

  mutable std::shared_mutex mu_;
  std::map<std::string, AppDBData> apps_;
};

// The process's one manager.
AppDBManager& appDBManager();

// The reads of one query request: one connection of the application's pool, handed out (and
// checked) at the request's first statement, and one read transaction on it that every later
// statement of the request shares, so that the request reads one snapshot of the database
// instead of taking a connection and a transaction per statement. The transaction ends (rolled
// back: a query writes nothing) and the connection goes back to the pool when the request
// drops this object, and at once after a statement fails: the next statement then starts again
// on a connection handed out anew, as a statement on its own would. Used by one thread at a
// time (the engine resolves a request's fields one after another).
class RequestReads {
 public:
  explicit RequestReads(std::string app) : app_(std::move(app)) {}
  ~RequestReads() { End(); }
  RequestReads(const RequestReads&) = delete;
  RequestReads& operator=(const RequestReads&) = delete;

  const std::string& App() const { return app_; }
  // The application's pool, looked up once per request (nullptr without one).
  const std::shared_ptr<sqldb::DB>& DB();
  // Runs a query inside the request's read transaction, begun first when none is open. A
  // failure ends the transaction.
  ormel::Result<sqldb::Rows> Query(std::string_view sql, std::vector<sqldb::Value> args);
  // Ends the transaction after a failure while reading the rows of Query.
  void Failed() { End(); }
  // The result cache's aging count of the application taken before the first transaction
  // began (nothing before it): values read in the request are cached only while it holds.
  std::optional<std::uint64_t> AgedSince() const { return agedSince_; }
  void End();
  // What the query resolver works out alike for the sibling calls of one field node (its own
  // type; kept for the request's life).
  std::shared_ptr<void>& ResolverMemo() { return memo_; }

 private:
  std::string app_;
  std::shared_ptr<void> memo_;
  bool looked_ = false;
  std::shared_ptr<sqldb::DB> db_;
  std::optional<sqldb::Tx> tx_;
  std::optional<std::uint64_t> agedSince_;
};

// Lets the statements of a request without "transid" share one connection and one read
// transaction (RequestReads, kept in the request's own object): the query resolvers use it for
// query operations; mutations run as before.
void ReadInOneTransaction(graphql::Request& request, const std::string& app);
// The request's reads, or nullptr.
RequestReads* RequestReadsOf(const graphql::ResolveParams& p);

}  // namespace graphqlresolve
