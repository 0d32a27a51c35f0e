// The kavrin driver of the SQL access layer: the driver object, the connection with its one
// statement handle, direct execution and querying, prepared statements' creation,
// transactions, the reset before reuse, closing, and the error text built from the client's
// last error ("kvxError at API <call> error code is <n> , error message is : <message>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenn/kavrindriver/Bind.h"
#include "fenn/kavrindriver/Dsn.h"
#include "fenn/sqldb/Driver.h"
#include "platform/kavrinclient/kvx.h"

namespace kavrindriver {

struct kavrinColumn;

// Connection and statement attributes the driver itself uses.
inline constexpr std::int32_t kAttrAutocommit = 101;
inline constexpr std::int32_t kAttrLastInsertId = 128;
inline constexpr std::int32_t kAttrParamCount = 209;
inline constexpr std::int32_t kAttrColumnsVersion = 210;
// Client error code of a text that holds several statements.
inline constexpr std::int32_t kMultiStatementCode = 515;

// The driver object, registered under "kavrin"; it keeps no state.
class KavrinStruct : public sqldb::Driver {
 public:
  ormel::Result<std::unique_ptr<sqldb::DriverConn>> Open(const std::string& dsn) override;
};

// Registers the driver with the SQL access layer under "kavrin" (later calls do nothing).
ormel::Status RegisterDriver();

class kavrinConnection;

class kavrinResult : public sqldb::DriverResult {
 public:
  kavrinConnection* conn = nullptr;
  std::int64_t rowsAffected = 0;
  std::int64_t rowsID = 0;
  std::optional<ormel::Error> idError;  // the last insert id could not be read

  ormel::Result<std::int64_t> LastInsertId() const override;
  std::int64_t RowsAffected() const override { return rowsAffected; }
};

class kavrinConnection : public sqldb::DriverConn, public sqldb::DriverTx {
 public:
  kavrinConnection() = default;
  kavrinConnection(const kavrinConnection&) = delete;
  kavrinConnection& operator=(const kavrinConnection&) = delete;
  ~kavrinConnection() override;

  // Access-layer operations.
  ormel::Result<std::unique_ptr<sqldb::DriverStmt>> Prepare(std::string_view sql) override;
  ormel::Result<std::unique_ptr<sqldb::DriverResult>> Exec(std::string_view sql,
                                                           const std::vector<sqldb::Value>& args) override;
  ormel::Result<std::unique_ptr<sqldb::DriverRows>> Query(std::string_view sql,
                                                          const std::vector<sqldb::Value>& args) override;
  ormel::Result<sqldb::DriverTx*> Begin() override;
  ormel::Status Commit() override;
  ormel::Status Rollback() override;
  ormel::Status ResetSession() override;
  ormel::Status CheckNamedValue(sqldb::Value& v) override;
  bool IsValid() const override { return !closed && !bad; }
  ormel::Status Close() override;

  // Within the driver.
  ormel::Error getKvxErrror(std::string_view api);
  ormel::Status setAutocommit(bool on);
  ormel::Status setConnAttr(std::int32_t attr, void* value, std::uint32_t length);
  ormel::Status setStmtAttr(kvx_stmt_t stmt, std::int32_t attr, void* value, std::uint32_t length);
  ormel::Status getConnAttr(std::int32_t attr, void* buffer, std::uint32_t length);
  ormel::Result<std::int64_t> getSQLParameterCount(kvx_stmt_t stmt);
  // Sets every ConnPara entry on the connection handle / StmtPara entry on a statement.
  ormel::Status parseConnParam();
  ormel::Status parseStmtParam(kvx_stmt_t stmt);
  // Prepares a zero-terminated copy of the text on a handle.
  ormel::Status prepareText(kvx_stmt_t stmt, std::string_view sql);
  // Reads the last insert id into the result; a failure is logged and kept with the result,
  // never turned into a failure of the statement that ran.
  void readInsertId(kavrinResult& result);
  // Binds the arguments of a prepared text, whose markers must match them in number.
  // Binds the arguments on the handle into `binds` and `locators`, the connection's own for the
  // statement run next (their room is kept from statement to statement).
  ormel::Status bindArgs(kvx_stmt_t stmt, const std::vector<sqldb::Value>& args);
  std::vector<KavrinBind> binds;
  LocatorList locators;
  // After an execution on the handle succeeded: its affected rows and last insert id.
  std::unique_ptr<sqldb::DriverResult> execResult(kvx_stmt_t stmt);
  // After a query on the handle succeeded: its columns, described and bound, as rows.
  ormel::Result<std::unique_ptr<sqldb::DriverRows>> openRows(kvx_stmt_t stmt);
  // Describes the columns of an executed statement and sizes their buffers (Rows.cpp); the rows
  // bind the columns their reader uses before the first fetch.
  ormel::Status describeColumns(kvx_stmt_t stmt, std::vector<kavrinColumn>& columns);
  // The version of an executed statement's column descriptions (KVX_ATTR_COLUMNS_VERSION); 0 when
  // the client gives none (the statement is then described each time).
  std::uint64_t columnsVersion(kvx_stmt_t stmt);

  DSN dsn;
  kvx_conn_t connectionHandler = nullptr;
  int retCode = 0;
  kvx_stmt_t sqlHandler = nullptr;
  bool inTransaction = false;
  bool closed = false;
  std::int32_t errorCode = 0;
  const char* errorMsg = nullptr;
  bool autoCommit = false;
  bool bad = false;  // a transaction could not be left cleanly: never reuse
  // Column descriptions as describeColumns left them, by their version: a statement whose version
  // is here is not described again. The names are kept apart, in one list that the rows of every
  // such statement share (the descriptions' own names are left empty). Emptied when it reaches
  // kDescribedKept entries.
  struct Described {
    std::vector<kavrinColumn> columns;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  std::unordered_map<std::uint64_t, Described> described;
  static constexpr std::size_t kDescribedKept = 64;
  // Whether the client has the columns version (attribute 210, which a client need not have):
  // unknown until the first read, which decides for the connection. Only a read that succeeds
  // with an 8-byte value says yes; any failure says no, and the attribute is not read again.
  enum class Versions : std::uint8_t { Unknown, Yes, No };
  Versions clientHasVersions = Versions::Unknown;
};

}  // namespace kavrindriver
