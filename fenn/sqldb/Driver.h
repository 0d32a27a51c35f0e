// What a database driver supplies to the SQL access layer. The layer gives a connection,
// its transaction, its statements and their rows to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenn/sqldb/Value.h"
#include "ormel/result/Result.h"

namespace sqldb {

// Whether a statement's error is a failure to read its result's columns (their count or
// descriptions) rather than of the statement itself: the driver's errors name the failed call
// ("kvxError at API kvx_desc_column_by_id ...").
inline constexpr std::string_view kColumnsFailed = "get row columns failed";
inline bool IsColumnsError(const ormel::Error& e) {
  const std::string_view t = e.Text();
  return t.find("at API kvx_desc_column_by_id ") != std::string_view::npos ||
         t.find("at API kvx_get_column_count ") != std::string_view::npos;
}

// Returned by a driver when a connection can no longer be used; the layer drops it and,
// where nothing ran yet, retries on another connection.
extern const ormel::Error ErrBadConn;
bool IsBadConn(const ormel::Error& e);

// Kinds of the values a column delivers (what ColumnTypeScanType reports).
enum class ScanKind {
  None,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Bool,
  Text,
  Bytes,
  BytesRef,  // a reference to a byte array
  Timestamp,
};

class DriverResult {
 public:
  virtual ~DriverResult() = default;
  // The id of the last inserted row; an error when the driver could not read it.
  virtual ormel::Result<std::int64_t> LastInsertId() const = 0;
  virtual std::int64_t RowsAffected() const = 0;
};

class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual std::vector<std::string> Columns() const = 0;
  // The same names as one list the driver keeps for the statements of these columns, when it
  // keeps one (the layer then holds it instead of a copy of Columns()); null otherwise.
  virtual std::shared_ptr<const std::vector<std::string>> KeptColumns() const { return nullptr; }
  // Fills one value per column: true for a row, false at the end of the rows.
  virtual ormel::Result<bool> Next(std::vector<Value>& dest) = 0;
  // The same, the row's cells in `cells` (one per column): a driver may read NULLs, whole
  // numbers, doubles and texts straight from its buffers into them, and put any other value
  // into `dest`, which its cell refers to. The cells are valid until the next row. `bytes`:
  // the DataBytes of the row's cells.
  virtual ormel::Result<bool> NextCells(std::vector<Value>& dest, std::vector<Cell>& cells,
                                        std::size_t& bytes) {
    auto r = Next(dest);
    if (!r || !*r) return r;
    cells.resize(dest.size());
    bytes = 0;
    for (std::size_t k = 0; k < dest.size(); ++k) {
      cells[k] = CellOf(dest[k]);
      bytes += DataBytes(cells[k]);
    }
    return true;
  }
  virtual ormel::Status Close() = 0;
  // Told before the first row which columns the reader uses (one flag per column): a driver
  // may leave the others null instead of converting their values. The default reads them all.
  virtual void ReadOnly(const std::vector<bool>& wanted) { (void)wanted; }
  virtual std::string ColumnTypeDatabaseTypeName(std::size_t) const { return {}; }
  virtual ScanKind ColumnTypeScanType(std::size_t) const { return ScanKind::None; }
  // Length, and whether the type has one.
  virtual std::pair<std::int64_t, bool> ColumnTypeLength(std::size_t) const { return {0, false}; }
  // Precision, scale, and whether the type has them.
  virtual std::tuple<std::int64_t, std::int64_t, bool> ColumnTypePrecisionScale(std::size_t) const {
    return {0, 0, false};
  }
  // Nullable, and whether that is known.
  virtual std::pair<bool, bool> ColumnTypeNullable(std::size_t) const { return {false, false}; }
};

class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  virtual int NumInput() const = 0;
  virtual ormel::Result<std::unique_ptr<DriverResult>> Exec(const std::vector<Value>& args) = 0;
  virtual ormel::Result<std::unique_ptr<DriverRows>> Query(const std::vector<Value>& args) = 0;
  virtual ormel::Status Close() = 0;
};

class DriverTx {
 public:
  virtual ~DriverTx() = default;
  virtual ormel::Status Commit() = 0;
  virtual ormel::Status Rollback() = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual ormel::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql) = 0;
  virtual ormel::Result<std::unique_ptr<DriverResult>> Exec(std::string_view sql,
                                                            const std::vector<Value>& args) = 0;
  virtual ormel::Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                                           const std::vector<Value>& args) = 0;
  // The transaction, owned by the connection (often the connection itself).
  virtual ormel::Result<DriverTx*> Begin() = 0;
  // Called before a pooled connection is handed out again; ErrBadConn drops it.
  virtual ormel::Status ResetSession() = 0;
  // Checks (and may convert) one argument before it reaches Exec or Query.
  virtual ormel::Status CheckNamedValue(Value& v) = 0;
  // False once the connection must not go back to the pool.
  virtual bool IsValid() const { return true; }
  virtual ormel::Status Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual ormel::Result<std::unique_ptr<DriverConn>> Open(const std::string& dsn) = 0;
};

}  // namespace sqldb
