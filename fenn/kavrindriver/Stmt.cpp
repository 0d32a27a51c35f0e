/*
 * Runs a prepared statement on its own client handle: Exec and Query bind the arguments, execute,
 * free the binds again, then let the connection turn the handle into a result or rows. Close
 * releases the binds and the handle once, and the destructor calls it.
 */
#include "fenn/kavrindriver/Stmt.h"

#include "fenn/kavrindriver/Connection.h"
#include "fenn/kavrindriver/Rows.h"

namespace kavrindriver {

kavrinStmt::~kavrinStmt() { Close(); }

ormel::Status kavrinStmt::bind(const std::vector<sqldb::Value>& args, LocatorList& locators) {
  // Markers left unbound would make the client read the buffers of an earlier execution,
  // which the driver has freed: the count must match.
  if (static_cast<int>(args.size()) != paraCount) return ormel::Fail("Parameter count not match");
  // With no markers and no arguments nothing is bound, and sbind is already empty from the
  // previous execution's freeBinds.
  if (args.empty()) return ormel::Ok();
  auto b = bindParameter(*conn, stmtHandler, args, locators);
  if (!b) return tl::unexpected(b.error());
  sbind = std::move(*b);
  return ormel::Ok();
}

ormel::Status kavrinStmt::execute(const std::vector<sqldb::Value>& args, LocatorList& locators) {
  if (closed) return ormel::Fail("the statement is closed");
  if (auto st = bind(args, locators); !st) return st;
  retCode = kvx_execute(stmtHandler);
  // Freed whether the execution succeeded or failed, so a failed run leaves no binds for the next
  // one.
  freeBinds(sbind);
  if (retCode != 0) return tl::unexpected(conn->getKvxErrror("kvx_execute"));
  return ormel::Ok();
}

ormel::Result<std::unique_ptr<sqldb::DriverResult>> kavrinStmt::Exec(const std::vector<sqldb::Value>& args) {
  LocatorList locators;
  if (auto st = execute(args, locators); !st) return tl::unexpected(st.error());
  return conn->execResult(stmtHandler);
}

ormel::Result<std::unique_ptr<sqldb::DriverRows>> kavrinStmt::Query(const std::vector<sqldb::Value>& args) {
  LocatorList locators;
  if (auto st = execute(args, locators); !st) return tl::unexpected(st.error());
  return conn->openRows(stmtHandler);
}

ormel::Status kavrinStmt::Close() {
  // Repeated calls, including the destructor's after an explicit Close, do nothing and succeed.
  if (closed) return ormel::Ok();
  closed = true;
  freeBinds(sbind);
  if (stmtHandler) kvx_free_stmt(stmtHandler);
  stmtHandler = nullptr;
  return ormel::Ok();
}

}  // namespace kavrindriver
