/*
 * Keeps one connection pool per application and a table of its open transactions by id, all under
 * one shared_mutex. Lookups take the lock shared, changes take it exclusive, and Begin, Commit and
 * Rollback run while it is not held. InitAppDB resolves the service's settings and goes through
 * OpenAppDB to InstallDB. A transaction starts with BeginTransaction, collects written tables
 * through NoteWrite, and ends through TakeTrans, which removes its entry before Commit or Rollback
 * runs. RequestReads gives one request a lazily begun read transaction that its statements share.
 */
#include "fenn/resolve/appdbmanager.h"

#include <mutex>

#include "fenn/common/Common.h"
#include "fenn/resolve/datacache.h"
#include "viviriridi/api/DBConf.h"

namespace graphqlresolve {

using fenn::common::Logger;

ormel::Status AppDBManager::InitAppDB(const std::string& app, const std::string& service) {
  auto url = viviriridi::api::GetDBUrlByServiceConf(service);
  if (!url) {
    Logger().Warn(url.error().Text());
    return ormel::Fail(url.error());
  }
  auto st = OpenAppDB(app, url->DBType, url->Url);
  // The missing-address warning is added only when opening failed and the settings carry no
  // address.
  if (!st && !url->AddressSet) Logger().Warn(viviriridi::api::NoDatabaseAddressText(service));
  return st;
}

ormel::Status AppDBManager::OpenAppDB(const std::string& app, const std::string& driver,
                                      const std::string& dsn) {
  auto db = sqldb::Open(driver, dsn);
  if (!db) return ormel::Fail(db.error());
  InstallDB(app, *db);
  return ormel::Ok();
}

void AppDBManager::InstallDB(const std::string& app, std::shared_ptr<sqldb::DB> db) {
  db->SetMaxOpenConns(kMaxOpenConns);
  // Every connection the pool may open stays open when it is returned: a burst of requests
  // reuses them instead of logging on again for each statement.
  db->SetMaxIdleConns(kMaxOpenConns);
  db->SetConnWaitLimit(kConnWaitLimit);
  std::unique_lock lk(mu_);
  auto& entry = apps_[app];
  // Replacing a pool while transactions are open only warns; their entries stay in dbTrans and
  // keep their own Tx.
  if (entry.db && !entry.dbTrans.empty()) Logger().Warn("[APPDBManager]", "exist non-finished transactions");
  entry.db = std::move(db);
}

ormel::Status AppDBManager::BeginTransaction(const std::string& id, const std::string& app) {
  std::shared_ptr<sqldb::DB> db;
  {
    std::shared_lock lk(mu_);
    auto it = apps_.find(app);
    if (it == apps_.end()) return ormel::Fail("invalid app:" + app);
    db = it->second.db;
  }
  auto tx = db->Begin();  // may wait for a free connection: no lock held
  if (!tx) return ormel::Fail(tx.error());
  std::unique_lock lk(mu_);
  // The lock is taken again only after Begin returns. An id already in the table is overwritten,
  // and its earlier Trans is dropped from the table.
  apps_[app].dbTrans[id] = Trans{std::make_shared<sqldb::Tx>(std::move(*tx)), {}};
  return ormel::Ok();
}

// Removing the entry under the lock lets Commit and Rollback run unlocked. It also makes ending
// one id a second time a no-op, because a missing id yields an empty Trans, which callers treat as
// success. Only an unknown app fails.
ormel::Result<AppDBManager::Trans> AppDBManager::TakeTrans(const std::string& id, const std::string& app) {
  std::unique_lock lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) return ormel::Fail("invalid app:" + app);
  auto t = it->second.dbTrans.find(id);
  if (t == it->second.dbTrans.end()) return Trans{};
  Trans out = std::move(t->second);
  it->second.dbTrans.erase(t);
  return out;
}

ormel::Status AppDBManager::CommitTransaction(const std::string& id, const std::string& app) {
  auto t = TakeTrans(id, app);
  if (!t) return ormel::Fail(t.error());
  if (!t->tx) return ormel::Ok();
  auto st = t->tx->Commit();
  // Aging runs after Commit whether or not the commit succeeded, once for each written table.
  for (const auto& table : t->written) dataCache().AgeData(app, table);
  return st;
}

ormel::Status AppDBManager::RollbackTransaction(const std::string& id, const std::string& app) {
  auto t = TakeTrans(id, app);
  if (!t) return ormel::Fail(t.error());
  if (!t->tx) return ormel::Ok();
  return t->tx->Rollback();
}

void AppDBManager::NoteWrite(const std::string& id, const std::string& app, const std::string& table) {
  std::unique_lock lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) return;
  auto t = it->second.dbTrans.find(id);
  // An unknown app or id is ignored, so writes outside a tracked transaction record nothing.
  if (t != it->second.dbTrans.end()) t->second.written.insert(table);
}

std::shared_ptr<sqldb::Tx> AppDBManager::getTransTx(const std::string& id, const std::string& app) const {
  std::shared_lock lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) {
    Logger().Warn("invalid app:" + app);
    return nullptr;
  }
  auto t = it->second.dbTrans.find(id);
  return t == it->second.dbTrans.end() ? nullptr : t->second.tx;
}

std::shared_ptr<sqldb::DB> AppDBManager::getDB(const std::string& app) const {
  std::shared_lock lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) {
    Logger().Warn("invalid app:" + app);
    return nullptr;
  }
  return it->second.db;
}

const std::shared_ptr<sqldb::DB>& RequestReads::DB() {
  // The lookup is done once even when it finds no pool, so a missing pool stays nullptr for the
  // rest of the request.
  if (!looked_) {
    db_ = appDBManager().getDB(app_);
    looked_ = true;
  }
  return db_;
}

ormel::Result<sqldb::Rows> RequestReads::Query(std::string_view sql, std::vector<sqldb::Value> args) {
  // The first statement, or the first after a failure, begins a new transaction; agedSince_ is
  // taken only once, before the first one.
  if (!tx_) {
    const auto& db = DB();
    if (!db) return ormel::Fail("not find DB by appname:  " + app_);
    // Taken before the snapshot begins: a write aging the cache after this point keeps the
    // request's reads out of the cache.
    if (!agedSince_) agedSince_ = dataCache().Agings(app_);
    auto tx = db->Begin();
    if (!tx) return tl::unexpected(tx.error());
    tx_.emplace(std::move(*tx));
  }
  auto rows = tx_->Query(sql, std::move(args));
  // A failed query ends the transaction, so the next call starts over on a newly handed-out
  // connection.
  if (!rows) End();
  return rows;
}

void RequestReads::End() {
  if (!tx_) return;
  // The transaction is rolled back, not committed. tx_ is reset even if the rollback fails, so a
  // later End does nothing.
  auto st = tx_->Rollback();
  tx_.reset();
  if (!st) Logger().Warn("ending a request's read transaction failed: " + st.error().Text());
}

void ReadInOneTransaction(graphql::Request& request, const std::string& app) {
  // The shared_ptr is stored as the request's user context; RequestReadsOf reads it back under
  // that same type.
  request.userContext = std::make_shared<RequestReads>(app);
}

RequestReads* RequestReadsOf(const graphql::ResolveParams& p) {
  // When Context yields no such pointer, the result is nullptr.
  auto* reads = p.Context<std::shared_ptr<RequestReads>>();
  return reads != nullptr ? reads->get() : nullptr;
}

AppDBManager& appDBManager() {
  // A function-local static: built on the first call, and C++ makes that initialization happen
  // once even under concurrent calls.
  static AppDBManager m;
  return m;
}

}  // namespace graphqlresolve
