// One connection pool per application and the table of its open transactions by id. Pools
// and transactions are shared-owned: a reload never frees a pool that a request still uses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "fenn/sqldb/DB.h"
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

}  // namespace graphqlresolve
