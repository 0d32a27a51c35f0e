// Test fixture support: a private data directory with kavrin stand-in databases.
#pragma once

#include <string>

struct sqlite3;

namespace kavrin::testing {

// Creates a fresh temporary data directory and points KAVRIN_DATA_DIR at it (the variable
// is restored and the directory removed on destruction). One per test.
class TestDataDir {
 public:
  TestDataDir();
  ~TestDataDir();
  TestDataDir(const TestDataDir&) = delete;
  TestDataDir& operator=(const TestDataDir&) = delete;

  const std::string& Path() const { return dir_; }
  // Creates the database of `address` with one user; returns its file path.
  std::string CreateDatabase(const std::string& address, const std::string& user,
                             const std::string& password);
  void AddUser(const std::string& address, const std::string& user, const std::string& password);
  std::string FileOf(const std::string& address) const;
  // A plain SQLite connection to the file of `address`, for checks that bypass the client.
  sqlite3* OpenDirect(const std::string& address) const;

 private:
  std::string dir_;
  std::string oldValue_;
  bool hadOld_ = false;
};

}  // namespace kavrin::testing
