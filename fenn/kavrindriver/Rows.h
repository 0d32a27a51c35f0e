// Result rows: columns described once (describeColumns) and bound to driver buffers before the
// first fetch, only those the caller reads (ReadOnly; all unless told), rows
// fetched one at a time and converted by each column's type code, and the column
// information of the type table (dbTypesInfoMap).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenn/sqldb/Driver.h"
#include "platform/kavrinclient/kvx.h"

namespace kavrindriver {

class kavrinConnection;

struct kavrinTypeInfo {
  std::string dbTypeName;
  sqldb::ScanKind scanType = sqldb::ScanKind::None;
  bool allowsPrecisionScale = false;
  bool allowsLength = false;
};

// Type code → name, value kind and flags.
const std::map<std::uint16_t, kavrinTypeInfo>& dbTypesInfoMap();

// Kinds of the last value a column delivered (gdataType).
enum : std::uint16_t {
  kGoInt64 = 1,
  kGoFloat64 = 2,
  kGoBool = 3,
  kGoBytes = 4,
  kGoText = 5,
  kGoTimestamp = 6,
  kGoUint64 = 7,
  kGoInt32 = 8,
  kGoInt16 = 10,
  kGoInt8 = 11,
  kGoFloat32 = 13,
};

struct kavrinColumn {
  std::string name;
  std::uint16_t maxSize = 0;     // buffer size given to kvx_bind_column
  std::uint16_t typeLength = 0;  // the length ColumnTypeLength reports (the described size in bytes)
  std::uint8_t precision = 0;
  std::int8_t scale = 0;
  std::uint16_t cdataType = 0;  // the column's type code
  std::uint8_t nullable = 0;
  std::uint8_t isCharacter = 0;
  std::uint16_t gdataType = 0;
  bool wanted = true;             // read by the caller; an unwanted column is never bound
  unsigned char* pbuf = nullptr;  // in the rows object's block of buffers, made when the columns are bound
  std::uint16_t length = 0;       // indicator filled by each fetch (0xFFFF: NULL)
};

class kavrinRows : public sqldb::DriverRows {
 public:
  // `names`: the columns' names, when the connection keeps them for statements of these columns
  // (the columns' own names are then empty); otherwise the columns carry them.
  kavrinRows(kavrinConnection* conn, std::vector<kavrinColumn> columns, kvx_stmt_t stmt,
             std::shared_ptr<const std::vector<std::string>> names = nullptr);
  ~kavrinRows() override;
  kavrinRows(const kavrinRows&) = delete;
  kavrinRows& operator=(const kavrinRows&) = delete;

  std::vector<std::string> Columns() const override;
  std::shared_ptr<const std::vector<std::string>> KeptColumns() const override { return names_; }
  ormel::Result<bool> Next(std::vector<sqldb::Value>& dest) override;
  ormel::Result<bool> NextCells(std::vector<sqldb::Value>& dest, std::vector<sqldb::Cell>& cells,
                                std::size_t& bytes) override;
  ormel::Status Close() override;
  void ReadOnly(const std::vector<bool>& wanted) override;
  std::string ColumnTypeDatabaseTypeName(std::size_t i) const override;
  sqldb::ScanKind ColumnTypeScanType(std::size_t i) const override;
  std::pair<std::int64_t, bool> ColumnTypeLength(std::size_t i) const override;
  std::tuple<std::int64_t, std::int64_t, bool> ColumnTypePrecisionScale(std::size_t i) const override;
  std::pair<bool, bool> ColumnTypeNullable(std::size_t i) const override;

  kavrinConnection* conn;
  std::vector<kavrinColumn> columns;
  bool closed = false;
  bool bound = false;  // the wanted columns are bound (before the first fetch)
  std::uint32_t rowCount = 0;
  kvx_stmt_t stmtHandler;
  int retCode = 0;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  unsigned char* buffers = nullptr;  // the bound columns' buffers, one block
  ormel::Status bindWanted();
  void freeBuffers();
  ormel::Status next(std::vector<sqldb::Value>& dest);
  ormel::Status nextCells(std::vector<sqldb::Value>& dest, std::vector<sqldb::Cell>& cells,
                          std::size_t& bytes);
  // Bound and fetched: true with a row, false at the end.
  ormel::Result<bool> fetch();
  // The value of column k of the current row through the general conversion.
  ormel::Status nextValue(std::size_t k, kavrinColumn& c, sqldb::Value& slot);
  ormel::Result<std::string> readLob(std::size_t k, bool text);
};

}  // namespace kavrindriver
