// Internal to the resolvers: the statement runner of one request (pool or transaction; rows
// read whole before anything else runs) and the relation helpers shared by the query and
// mutation resolvers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenn/resolve/Conditions.h"
#include "fenn/resolve/ResultBudget.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/commontypesfuncs.h"
#include "fenn/resolve/datacache.h"
#include "fenn/sqldb/DB.h"
#include "graphql/Schema.h"

namespace graphqlresolve::detail {

// The rows of a statement in one vector, row after row (values as the driver delivered them).
class RowList {
 public:
  using Row = std::span<const sqldb::Value>;
  struct Iterator {
    const RowList* list;
    std::size_t i;
    Row operator*() const { return (*list)[i]; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i != o.i; }
  };

  explicit RowList(std::size_t width = 0) : width_(width) {}
  std::size_t size() const { return width_ == 0 ? 0 : values_.size() / width_; }
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const { return Row(values_.data() + i * width_, width_); }
  Row front() const { return (*this)[0]; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
  // The vector the rows are appended to, width values per row.
  std::vector<sqldb::Value>& Values() { return values_; }

 private:
  std::size_t width_;
  std::vector<sqldb::Value> values_;
};

// One row's cells as the driver read them (valid while the row is handed on).
using CellRow = std::span<const sqldb::Cell>;

struct RowSet {
  std::vector<std::string> columns;
  RowList rows;
};

inline bool IsNull(const sqldb::Value& v) { return std::holds_alternative<std::monostate>(v); }

// A callable passed down a call and called there, not kept: refers to it without copying it
// (a lambda with many captures would make a std::function allocate).
template <class Sig>
class CallableRef;
template <class R, class... A>
class CallableRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CallableRef>>>
  CallableRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): taken where a callable is
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Where statements of one resolver call run: the request's transaction ("transid"), else the
// query request's one read transaction (RequestReads), else a connection of the pool per statement.
class Session {
 public:
  // The application from the context ("NULL_APP" without one) and the request's transaction
  // from the root value's "transid". Fails without a pool ("not find DB by appname:  " + app),
  // with a root that is no object or a "transid" that is no text (ERR_TYPE_MISMATCHED), or
  // an id without an open transaction.
  static ormel::Result<Session> Open(const graphql::ResolveParams& p);

  const std::string& App() const { return app_; }
  const std::string& TransID() const { return transid_; }
  bool InTransaction() const { return tx_ != nullptr; }
  // Whether its statements run on the query request's one connection (RequestReads).
  bool InRequestReads() const { return tx_ == nullptr && reads_ != nullptr; }

  // Runs a query and reads every row (its connection is free again when this returns).
  ormel::Result<RowSet> Query(const std::string& sql, const SqlArgs& args) const;
  // Runs a query and hands its rows to `row` one by one. `plan` sees the columns first and
  // says whether `row` may see each row as the driver delivers it, while the rows hold their
  // connection (`row` then runs no statement of its own); if not, every row is read first and
  // the connection is free before `row` sees one. For rows handed on as delivered, `plan` may
  // fill `wanted` (one flag per column): the other columns are then null in every row (their
  // values are not converted). `row` returns false to stop. A failure while reading fails the
  // whole call, also after rows were handed on. The arguments are handed to the driver. A row
  // is handed on as its cells, valid until `row` returns. `kept`: the columns' list when the
  // driver keeps it for every run of such statements (sqldb::Rows::KeptColumns), else null.
  using KeptColumns = std::shared_ptr<const std::vector<std::string>>;
  ormel::Status QueryEach(const std::string& sql, SqlArgs args,
                          CallableRef<bool(const std::vector<std::string>& columns, const KeptColumns& kept,
                                           std::vector<bool>& wanted)>
                              plan,
                          CallableRef<bool(CellRow row)> row) const;
  ormel::Status Exec(const std::string& sql, const SqlArgs& args) const;
  // The result cache, bypassed inside a transaction. A hit is charged to the request's result
  // budget; past the budget it counts as a miss (the read that follows fails).
  std::optional<graphql::Value> FindCached(const std::string& sql, const SqlArgs& args,
                                           const std::string& shape) const;
  void Cache(const std::string& sql, const SqlArgs& args, const graphql::Value& v,
             const std::string& shape) const;
  // The same with a key built once (DataCache::MakeKey) for the look-up and the store.
  std::optional<graphql::Value> FindCachedByKey(const std::string& key) const;
  // The same, taking the cached value only when `holds(value, ctx)` (else a miss, not charged).
  std::optional<graphql::Value> FindCachedByKey(const std::string& key,
                                                bool (*holds)(const graphql::Value&, const void*),
                                                const void* ctx) const;
  void CacheByKey(const std::string& key, const std::string& sql, const graphql::Value& v) const;
  // Ages the table's entries, and again after the transaction commits.
  void Wrote(const std::string& table) const;

  // The estimated bytes a result holds for one row.
  static std::size_t RowBytes(RowList::Row row);
  static std::size_t RowBytes(CellRow row);
  // The same from the number of a row's values and the bytes of its texts and byte strings.
  static std::size_t RowBytes(std::size_t values, std::size_t dataBytes) {
    return ResultBudget::kRecordOverhead + ResultBudget::kValueOverhead * values + dataBytes;
  }

 private:
  // The rows of a query: in the request's transaction, the request's reads or the pool.
  ormel::Result<sqldb::Rows> Start(const std::string& sql, SqlArgs args) const;
  // Reads every row of a started statement, each charged as it arrives (past the budget the
  // reading stops), and closes it.
  ormel::Result<RowSet> ReadAll(sqldb::Rows& rows) const;
  // After a failure while reading rows: the request's reads start again at the next statement.
  void ReadFailed() const;
  std::optional<std::uint64_t> AgedSince() const;
  // Charges the request's result budget (none: no bound); fails past it.
  ormel::Status Charge(std::size_t bytes) const;

  std::string app_;
  std::string transid_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<sqldb::Tx> tx_;
  RequestReads* reads_ = nullptr;  // a query request's shared connection (none in a transaction)
  std::shared_ptr<const ResultBudget> budget_;
  // The bytes of the rows read since the latest cache look-up: what caching its result costs.
  mutable std::size_t lastBytes_ = 0;
  // Where the latest look-up by key found its entry, for the store under that key.
  mutable DataCache::Ticket ticket_;
};

std::string AppName(const graphql::ResolveParams& p);

struct RelatedDataParam {
  std::string FKey;
  std::string AssFKey;
  std::string DSName;
  std::string RelType;
  std::string RefFieldName;
  TypeDesc RefFieldType;
};
void parseRelatedFieldTag(const FieldDesc& f, RelatedDataParam& rel);

// " and `col`=?" with the value appended.
std::string joinEachCondition(std::string where, const std::string& column, sqldb::Value value,
                              SqlArgs& args);

// The related rows of a relation (a record, a list of records or a list of plain values).
ormel::Result<graphql::Value> queryRelatedTable(
    const Session& s, const RelatedDataParam& rel,
    const std::vector<std::pair<std::string, sqldb::Value>>& conds);

// An inheriting row's relation field whose key is stored in the base table.
void queryRelatedModelByBaseModel(const Session& s, Record& elem, std::size_t field,
                                  const std::string& assKey, const std::optional<std::string>& keyValue,
                                  const std::string& baseDataName, const RelatedDataParam& rel);

// Arguments on inherited fields, per base data name.
struct ExtendArg {
  std::string argname;
  sqldb::Value argvalue;  // bound as the field's declared kind
  std::string fkey;
  std::string assfkey;
};
using ExtendArgGroups = std::map<std::string, std::vector<ExtendArg>>;
ormel::Result<std::string> getQueryCondByExtendedFromFields(const Session& s, const ExtendArgGroups& groups,
                                                            SqlArgs& args);

// Parts "key:value" of a relation tag value.
std::vector<std::pair<std::string, std::string>> TagParts(const std::string& value);

}  // namespace graphqlresolve::detail
