// A prepared statement with its own client handle (made by kavrinConnection::Prepare).
#pragma once

#include <vector>

#include "fenn/kavrindriver/Bind.h"
#include "fenn/sqldb/Driver.h"
#include "platform/kavrinclient/kvx.h"

namespace kavrindriver {

class kavrinConnection;

class kavrinStmt : public sqldb::DriverStmt {
 public:
  explicit kavrinStmt(kavrinConnection* c) : conn(c) {}
  ~kavrinStmt() override;
  kavrinStmt(const kavrinStmt&) = delete;
  kavrinStmt& operator=(const kavrinStmt&) = delete;

  int NumInput() const override { return paraCount; }
  ormel::Result<std::unique_ptr<sqldb::DriverResult>> Exec(const std::vector<sqldb::Value>& args) override;
  ormel::Result<std::unique_ptr<sqldb::DriverRows>> Query(const std::vector<sqldb::Value>& args) override;
  ormel::Status Close() override;

  kavrinConnection* conn;
  bool closed = false;
  int paraCount = 0;
  std::vector<KavrinBind> sbind;  // binds of the running execution
  kvx_stmt_t stmtHandler = nullptr;
  int retCode = 0;

 private:
  ormel::Status bind(const std::vector<sqldb::Value>& args, LocatorList& locators);
  // Binds `args` (LOB locators in `locators`, which must outlive the results) and runs the
  // statement; the binds are freed again.
  ormel::Status execute(const std::vector<sqldb::Value>& args, LocatorList& locators);
};

}  // namespace kavrindriver
