/*
 * Implements TestDataDir: the constructor makes a unique temporary directory and points
 * KAVRIN_DATA_DIR at it, remembering any earlier value, and the destructor restores or unsets the
 * variable and removes the directory tree. The database helpers map an address to its file through
 * store::DatabasePath and use the store functions on it, turning each failure into
 * std::runtime_error.
 */
#include "platform/kavrinclient/testing/TestDatabase.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/kavrinclient/Store.h"

namespace kavrin::testing {

TestDataDir::TestDataDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the created directory.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The value is copied now because setenv below may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("KAVRIN_DATA_DIR")) {
    hadOld_ = true;
    oldValue_ = old;
  }
  setenv("KAVRIN_DATA_DIR", dir_.c_str(), 1);
}

TestDataDir::~TestDataDir() {
  if (hadOld_) {
    setenv("KAVRIN_DATA_DIR", oldValue_.c_str(), 1);
  } else {
    unsetenv("KAVRIN_DATA_DIR");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestDataDir::FileOf(const std::string& address) const {
  auto p = store::DatabasePath(dir_, address);
  if (!p) throw std::runtime_error("invalid address " + address);
  return *p;
}

std::string TestDataDir::CreateDatabase(const std::string& address, const std::string& user,
                                        const std::string& password) {
  std::string path = FileOf(address);
  std::string err;
  if (!store::CreateDatabase(path, &err)) throw std::runtime_error(err);
  AddUser(address, user, password);
  return path;
}

void TestDataDir::AddUser(const std::string& address, const std::string& user, const std::string& password) {
  std::string err;
  sqlite3* db = store::OpenDatabase(FileOf(address), &err);
  if (!db) throw std::runtime_error(err);
  bool ok = store::SetUser(db, user, password, true, &err);
  // Closed before the check so a failed SetUser does not leak the connection.
  sqlite3_close(db);
  if (!ok) throw std::runtime_error(err);
}

// The caller owns the returned handle and must close it with sqlite3_close.
sqlite3* TestDataDir::OpenDirect(const std::string& address) const {
  std::string err;
  sqlite3* db = store::OpenDatabase(FileOf(address), &err);
  if (!db) throw std::runtime_error(err);
  return db;
}

}  // namespace kavrin::testing
