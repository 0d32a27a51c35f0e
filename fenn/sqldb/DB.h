// The SQL access layer: drivers registered by name, connection pools (DB), transactions
// pinned to one connection (Tx) and result rows that hold their connection until closed.
//
//   auto db = sqldb::Open("kavrin", connectionString);   // connects lazily
//   (*db)->SetMaxOpenConns(20);
//   auto rows = (*db)->Query("select `id`, `name` from `user` where `id` > ?", {std::int64_t{5}});
//   while (rows->Next()) { auto name = rows->Text(1); ... }
//   if (!rows->Err()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenn/sqldb/Driver.h"
#include "fenn/sqldb/Value.h"
#include "ormel/result/Result.h"

namespace sqldb {

// Registers a driver under a name; a second registration of a name fails.
ormel::Status Register(const std::string& name, std::shared_ptr<Driver> driver);
std::vector<std::string> Drivers();

// Log lines of the layer and its drivers. The default sink writes warnings and errors to
// standard error; programs route them to their own logger.
enum class LogLevel { Debug, Info, Warn, Error };
void SetLogSink(std::function<void(LogLevel, const std::string&)> sink);
void Log(LogLevel level, const std::string& text);

// The most bytes one value read from a row may hold; a driver reading a large object in pieces
// stops past it and fails the row, so that a value is never read whole before its request's
// bounds see it. Default: no bound.
void SetMaxValueBytes(std::size_t n);
std::size_t MaxValueBytes();

struct ExecResult {
  std::int64_t rowsAffected = 0;
  ormel::Result<std::int64_t> lastInsertId = 0;
};

struct ColumnInfo {
  std::string name;
  std::string databaseTypeName;
  ScanKind scanKind = ScanKind::None;
  std::int64_t length = 0;
  bool hasLength = false;
  std::int64_t precision = 0, scale = 0;
  bool hasPrecisionScale = false;
  bool nullable = false;
  bool hasNullable = false;
};

struct PoolStats {
  int maxOpen = 0;
  int open = 0;  // connections made and not yet closed
  int inUse = 0;
  int idle = 0;
  std::int64_t waitCount = 0;     // acquisitions that had to wait
  std::int64_t waitTimeouts = 0;  // waits that ended without a connection
};

namespace detail {
struct Pool;
struct Lease;
struct RowsState;
struct TxState;
}  // namespace detail

// Rows of one query. They hold their connection until Close, which Next also does at the
// end of the rows or on an error. Used by one task at a time.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended the rows, if any.
  ormel::Status Err() const;
  const std::vector<std::string>& Columns() const;
  // The same list when the driver keeps it for every run of statements of these columns (one
  // list that never changes), else null.
  const std::shared_ptr<const std::vector<std::string>>& KeptColumns() const;
  // Before the first Next: the columns the reader uses (one flag per column of Columns). The
  // values of the others may be null in every row, so their conversion can be skipped.
  void ReadOnly(const std::vector<bool>& wanted);
  std::vector<ColumnInfo> ColumnTypes() const;
  // Values of the current row.
  const std::vector<Value>& Values() const;
  // Moves to the next row as Next does, its cells read as the driver holds them (Cells; the
  // row's Values are then not all set).
  bool NextCells();
  // Cells of the current row read by NextCells, valid until the next row.
  const std::vector<Cell>& Cells() const { return cells_ != nullptr ? *cells_ : NoCells(); }
  // The DataBytes of the current row's cells, summed by NextCells.
  std::size_t CellBytes() const { return cellBytes_ != nullptr ? *cellBytes_ : 0; }
  // Moves the values of the current row to the end of `out`, for a reader that keeps every row
  // in one flat vector (the row's own storage is reused for the next row).
  void AppendValuesTo(std::vector<Value>& out);
  // Raw text of a value of the current row, nothing for NULL.
  std::optional<std::string> Text(std::size_t column) const;
  std::vector<std::optional<std::string>> TextRow() const;
  ormel::Status Close();

 private:
  friend class DB;
  friend class Tx;
  explicit Rows(std::shared_ptr<detail::RowsState> s);
  static const std::vector<Cell>& NoCells();
  std::shared_ptr<detail::RowsState> s_;
  // The state's cells and their bytes, read where they are used (the state stays where it is
  // when the rows are moved).
  const std::vector<Cell>* cells_ = nullptr;
  const std::size_t* cellBytes_ = nullptr;
};

// A transaction pinned to one connection. Dropping it before Commit or Rollback rolls it
// back. A statement on the transaction first closes the transaction's open rows.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  ormel::Result<ExecResult> Exec(std::string_view sql, std::vector<Value> args = {});
  ormel::Result<Rows> Query(std::string_view sql, std::vector<Value> args = {});
  ormel::Status Commit();
  ormel::Status Rollback();

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<detail::TxState> s);
  std::shared_ptr<detail::TxState> s_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // At most n connections open at once (0: no limit); callers beyond it wait in order.
  void SetMaxOpenConns(int n);
  // A caller waits at most `limit` for a connection when the pool is full, then fails
  // (0, the default: no limit).
  void SetConnWaitLimit(std::chrono::milliseconds limit);
  // At most n idle connections kept (default 2; 0 keeps none).
  void SetMaxIdleConns(int n);

  ormel::Result<ExecResult> Exec(std::string_view sql, std::vector<Value> args = {});
  ormel::Result<Rows> Query(std::string_view sql, std::vector<Value> args = {});
  // Waits for a connection like any statement, then begins on it.
  ormel::Result<Tx> Begin();
  ormel::Status Ping();
  // Closes the idle connections and every connection as it is returned; later calls fail.
  ormel::Status Close();
  PoolStats Stats() const;

 private:
  friend ormel::Result<std::shared_ptr<DB>> Open(const std::string&, const std::string&);
  explicit DB(std::shared_ptr<detail::Pool> p);
  std::shared_ptr<detail::Pool> p_;
};

// A pool over the named driver; no connection is made until a statement needs one.
ormel::Result<std::shared_ptr<DB>> Open(const std::string& driverName, const std::string& dataSourceName);

}  // namespace sqldb
