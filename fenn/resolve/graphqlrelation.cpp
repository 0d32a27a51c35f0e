// Relations and inherited tables, and the statement runner of a resolver call.
#include <algorithm>

#include "fenn/common/Common.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "fenn/resolve/graphqlresolve.h"
#include "fenn/resolve/resolveinternal.h"

namespace graphqlresolve {

using fenn::common::Logger;

namespace detail {

// Falls back to "NULL_APP" when the context has no string "appname".
std::string AppName(const graphql::ResolveParams& p) {
  const graphql::Value* v = p.context.IsObject() ? p.context.Find("appname") : nullptr;
  return v != nullptr && v->IsString() ? v->AsString() : "NULL_APP";
}

// Statements go to the transaction named by the root's "transid" if there is one. Otherwise they
// go to the request's shared read connection, or else to the app's own database. The result budget
// comes from the request context.
ormel::Result<Session> Session::Open(const graphql::ResolveParams& p) {
  Session s;
  s.app_ = AppName(p);
  // A query operation's statements share the request's one connection and read transaction.
  RequestReads* reads = RequestReadsOf(p);
  // The shared reads serve only a query operation of the same app. Mutations and other apps use
  // the app database.
  if (reads != nullptr &&
      (p.info.operation == nullptr || p.info.operation->operation != graphql::ast::OperationType::Query ||
       reads->App() != s.app_))
    reads = nullptr;
  s.db_ = reads != nullptr ? reads->DB() : appDBManager().getDB(s.app_);
  if (!s.db_) return ormel::Fail("not find DB by appname:  " + s.app_);
  s.budget_ = ResultBudget::Of(p.context);
  const graphql::Value* root = p.info.rootValue;
  // With no root value, or no "transid", the session keeps the shared reads, if it was given any.
  if (root == nullptr || root->IsNull()) {
    s.reads_ = reads;
    return s;
  }
  // A root value that is present but not an object is rejected.
  if (!root->IsObject()) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
  const graphql::Value* id = root->Find("transid");
  if (id == nullptr || id->IsNull()) {
    s.reads_ = reads;
    return s;
  }
  if (!id->IsString()) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
  s.transid_ = id->AsString();
  // In a transaction, reads_ stays null, so reads do not go through the shared read connection.
  s.tx_ = appDBManager().getTransTx(s.transid_, s.app_);
  if (!s.tx_) return ormel::Fail("no open transaction " + s.transid_ + " for app:" + s.app_);
  return s;
}

namespace {
constexpr std::size_t kRowsReserved = 32;
}  // namespace

// Statements go to the transaction first, then the shared reads, then the app database.
ormel::Result<sqldb::Rows> Session::Start(const std::string& sql, SqlArgs args) const {
  if (tx_) return tx_->Query(sql, std::move(args));
  if (reads_ != nullptr) return reads_->Query(sql, std::move(args));
  return db_->Query(sql, std::move(args));
}

// Only the shared reads are told of a failed read, and only outside a transaction.
void Session::ReadFailed() const {
  if (!tx_ && reads_ != nullptr) reads_->Failed();
}

// A row costs a fixed record overhead, plus a per-value overhead, plus the length of each text or
// byte value. For example, a row of "abc" and an integer costs kRecordOverhead + 2*kValueOverhead
// + 3.
std::size_t Session::RowBytes(RowList::Row row) {
  std::size_t n = ResultBudget::kRecordOverhead + ResultBudget::kValueOverhead * row.size();
  for (const sqldb::Value& v : row) {
    if (const auto* text = std::get_if<std::string>(&v)) {
      n += text->size();
    } else if (const auto* bytes = std::get_if<sqldb::Bytes>(&v)) {
      n += bytes->size();
    }
  }
  return n;
}

std::size_t Session::RowBytes(CellRow row) {
  std::size_t bytes = 0;
  for (const sqldb::Cell& c : row) bytes += sqldb::DataBytes(c);
  return RowBytes(row.size(), bytes);
}

// Without a budget every charge passes. Charge(0) adds nothing and only asks whether the budget
// still allows work.
ormel::Status Session::Charge(std::size_t bytes) const {
  if (budget_ && !budget_->Charge(bytes)) return ormel::Fail(budget_->ErrorText());
  return ormel::Ok();
}

ormel::Result<RowSet> Session::Query(const std::string& sql, const SqlArgs& args) const {
  if (auto st = Charge(0); !st) return tl::unexpected(st.error());
  auto rows = Start(sql, args);
  if (!rows) return tl::unexpected(rows.error());
  return ReadAll(*rows);
}

// Rows are appended to one flat list that is as wide as the column count. Each row is measured and
// charged right after it is appended, and its bytes are added to lastBytes_, the figure later
// stored with a cache entry.
ormel::Result<RowSet> Session::ReadAll(sqldb::Rows& rows) const {
  RowSet out;
  out.columns = rows.Columns();
  out.rows = RowList(out.columns.size());
  out.rows.Values().reserve(out.columns.size() * kRowsReserved);
  const ResultBudget* const budget = budget_.get();
  while (rows.Next()) {
    rows.AppendValuesTo(out.rows.Values());
    // If the list still shows no row after appending, the size of an empty row is charged.
    const std::size_t n = out.rows.empty() ? RowBytes(0, 0) : RowBytes(out.rows[out.rows.size() - 1]);
    lastBytes_ += n;
    // Past the budget the rows are closed and the read fails, dropping what was read so far.
    if (budget != nullptr && !budget->Charge(n)) [[unlikely]] {
      (void)rows.Close();
      return ormel::Fail(budget->ErrorText());
    }
  }
  auto err = rows.Err();
  (void)rows.Close();
  // The error is checked after closing. A read error also marks the shared reads failed.
  if (!err) {
    ReadFailed();
    return tl::unexpected(err.error());
  }
  return out;
}

// plan sees the columns and fills wanted. Its answer chooses between streaming cells and reading
// all rows first. row returns false to stop the reading early.
ormel::Status Session::QueryEach(const std::string& sql, SqlArgs args,
                                 CallableRef<bool(const std::vector<std::string>& columns,
                                                  const KeptColumns& kept, std::vector<bool>& wanted)>
                                     plan,
                                 CallableRef<bool(CellRow row)> row) const {
  if (auto st = Charge(0); !st) return st;
  auto rows = Start(sql, std::move(args));
  if (!rows) return tl::unexpected(rows.error());
  // The list is cleared for each statement, so no wanted columns carry over from the last one.
  thread_local std::vector<bool> wanted;  // its room is kept from statement to statement
  wanted.clear();
  const bool streamed = plan(rows->Columns(), rows->KeptColumns(), wanted);
  // Reading is narrowed to the wanted columns only when streaming and wanted is not empty.
  if (streamed && !wanted.empty()) rows->ReadOnly(wanted);
  // Each row is charged before it is handed on: past the budget the reading stops.
  ormel::Status charged = ormel::Ok();
  const ResultBudget* const budget = budget_.get();
  const auto take = [&](CellRow r, std::size_t n) {
    lastBytes_ += n;
    // The budget's bool answer per row; the error is made only once it is passed.
    if (budget != nullptr && !budget->Charge(n)) [[unlikely]] {
      charged = ormel::Fail(budget->ErrorText());
      return false;
    }
    return row(r);
  };
  // On this path ReadAll has already charged every row, so take is not used and nothing is charged
  // twice.
  if (!streamed) {
    // The rows are read whole first (the caller runs statements of its own for each), each charged
    // as it arrives: past the budget the reading stops.
    auto read = ReadAll(*rows);
    if (!read) return tl::unexpected(read.error());
    const RowSet& all = *read;
    std::vector<sqldb::Cell> cells;
    for (RowList::Row r : all.rows) {
      cells.resize(r.size());
      for (std::size_t k = 0; k < r.size(); ++k) cells[k] = sqldb::CellOf(r[k]);
      // A false from row ends the loop, and the call still succeeds.
      if (!row(CellRow(cells.data(), cells.size()))) break;
    }
    return ormel::Ok();
  }
  // Streaming: each row's cells are charged through take before row sees them.
  while (rows->NextCells()) {
    const auto& cells = rows->Cells();
    if (!take(CellRow(cells.data(), cells.size()), RowBytes(cells.size(), rows->CellBytes()))) break;
  }
  auto err = rows->Err();
  (void)rows->Close();
  // A read error marks the shared reads failed.
  if (!err) ReadFailed();
  // A passed budget is reported before any read error.
  if (!charged) return charged;
  return err;
}

// Writes never use the shared reads: they go to the transaction if there is one, otherwise to the
// app database.
ormel::Status Session::Exec(const std::string& sql, const SqlArgs& args) const {
  if (auto st = Charge(0); !st) return st;  // a request past its deadline runs no more statements
  auto r = tx_ ? tx_->Exec(sql, args) : db_->Exec(sql, args);
  if (!r) return tl::unexpected(r.error());
  return ormel::Ok();
}

std::optional<graphql::Value> Session::FindCached(const std::string& sql, const SqlArgs& args,
                                                  const std::string& shape) const {
  // A session in a transaction neither reads nor fills the cache, so data not yet committed stays
  // out of it.
  if (tx_) return std::nullopt;
  return FindCachedByKey(DataCache::MakeKey(sql, args, shape));
}

void Session::Cache(const std::string& sql, const SqlArgs& args, const graphql::Value& v,
                    const std::string& shape) const {
  // The entry is stored with lastBytes_, the bytes read since the last lookup, and with the shared
  // reads' age.
  if (!tx_) dataCache().CacheData(app_, sql, args, v, shape, lastBytes_, AgedSince());
}

std::optional<graphql::Value> Session::FindCachedByKey(const std::string& key) const {
  return FindCachedByKey(key, nullptr, nullptr);
}

std::optional<graphql::Value> Session::FindCachedByKey(const std::string& key,
                                                       bool (*holds)(const graphql::Value&, const void*),
                                                       const void* ctx) const {
  if (tx_) return std::nullopt;
  std::size_t bytes = 0;
  // Resetting here means a miss that is cached later records only the bytes read for it.
  lastBytes_ = 0;  // a miss is stored with the bytes read from here on
  auto hit = dataCache().findByKey(app_, key, &bytes, &ticket_);
  // A hit that holds rejects counts as a miss.
  if (hit && holds != nullptr && !holds(*hit, ctx)) return std::nullopt;
  // A hit is charged its stored size. If that passes the budget, the hit counts as a miss.
  if (hit && !Charge(bytes)) return std::nullopt;
  return hit;
}

void Session::CacheByKey(const std::string& key, const std::string& sql, const graphql::Value& v) const {
  if (!tx_) dataCache().CacheByKey(app_, key, sql, v, lastBytes_, AgedSince(), &ticket_);
}

// There is an age only with shared reads.
std::optional<std::uint64_t> Session::AgedSince() const {
  return reads_ != nullptr ? reads_->AgedSince() : std::nullopt;
}

// Writing ages the app's cached data for the table. In a transaction the write is also noted under
// the transaction id.
void Session::Wrote(const std::string& table) const {
  dataCache().AgeData(app_, table);
  if (tx_) appDBManager().NoteWrite(transid_, app_, table);
}

namespace {
// Calls f(key, value) for each "key:value" part of a relation tag value.
template <class F>
void ForEachTagPart(std::string_view value, F f) {
  // Parts are split at ';' and each part at its first ':', so "data:User;fkey:uid" gives (data,
  // User) then (fkey, uid), and "a:b:c" gives (a, b:c). Empty parts and parts with no colon are
  // skipped.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    const auto colon = part.find(':');
    if (!part.empty() && colon != std::string_view::npos) f(part.substr(0, colon), part.substr(colon + 1));
    start = end + 1;
  }
}
}  // namespace

// Parts are kept in order and repeated keys are kept, so several fkey parts all reach the caller.
std::vector<std::pair<std::string, std::string>> TagParts(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachTagPart(value, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

void parseRelatedFieldTag(const FieldDesc& f, RelatedDataParam& rel) {
  rel.RefFieldType = f.type;
  // One pass over the items `key:"value"` (separated by blanks) for the three relation keys, the
  // first item of each key counting; a malformed item ends the items.
  std::optional<std::string_view> extendFrom, belongsTo, oneToMany;
  // Example of a tag item: belongsto:"data:User;fkey:uid". A value ends at its first double quote.
  const std::string_view tag = f.tag;
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    const std::size_t colon = tag.find(':', i);
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') break;
    const std::string_view name = tag.substr(i, colon - i);
    const std::size_t close = tag.find('"', colon + 2);
    if (close == std::string_view::npos) break;
    const std::string_view value = tag.substr(colon + 2, close - colon - 2);
    if (name == "extend_from" && !extendFrom) extendFrom = value;
    if (name == "belongsto" && !belongsTo) belongsTo = value;
    if (name == "onetomany" && !oneToMany) oneToMany = value;
    i = close + 1;
  }
  std::string_view value;
  // The order of precedence is extend_from, then belongsto, then onetomany, whatever their order
  // in the tag. extend_from leaves RelType unchanged.
  if (extendFrom) {
    value = *extendFrom;
  } else if (belongsTo) {
    value = *belongsTo;
    rel.RelType = "onetoone";
  } else if (oneToMany) {
    value = *oneToMany;
    rel.RelType = "onetomany";
  } else {
    return;
  }
  // Unknown keys are ignored, and a repeated key overwrites an earlier one.
  ForEachTagPart(value, [&](std::string_view k, std::string_view v) {
    if (k == "data") rel.DSName = v;
    if (k == "fkey") rel.FKey = v;
    if (k == "assfkey") rel.AssFKey = v;
    if (k == "reffield") rel.RefFieldName = v;
  });
}

std::string joinEachCondition(std::string where, const std::string& column, sqldb::Value value,
                              SqlArgs& args) {
  where.append(" and `").append(column).append("`=?");
  // The placeholder and its argument are added together, so the text and args stay in the same
  // order.
  args.push_back(std::move(value));
  return where;
}

namespace {
// Gives "<what> <kind name> <record name, or element kind name>". It is part of the cache key, so
// the same SQL read for a different result type has its own entry.
std::string ShapeOf(const TypeDesc& t, const char* what) {
  std::string s = what;
  s += ' ';
  s += KindName(t.kind);
  s += ' ';
  s += t.record ? t.record->Name() : KindName(t.elemKind);
  return s;
}
}  // namespace

ormel::Result<graphql::Value> queryRelatedTable(
    const Session& s, const RelatedDataParam& rel,
    const std::vector<std::pair<std::string, sqldb::Value>>& conds) {
  const std::string table = dataschema::FindTblNameByDataName(rel.DSName, s.App());
  SqlArgs args;
  std::string where = " where 1=1 ";
  for (const auto& [col, v] : conds) where = joinEachCondition(std::move(where), col, v, args);
  // With no referenced field the whole row is selected.
  const std::string column = rel.RefFieldName.empty() ? "*" : "`" + rel.RefFieldName + "`";
  const std::string sql = "select " + column + " from `" + table + "` " + where;
  const std::string shape = ShapeOf(rel.RefFieldType, "related");
  // A cached value is returned as it is, with nothing read or cached again.
  if (auto hit = s.FindCached(sql, args, shape)) return *hit;
  auto rows = s.Query(sql, args);
  // The database error is only logged, and the caller gets a generic error.
  if (!rows) {
    Logger().Warn(rows.error().Text());
    return ormel::Fail("query related table failed");
  }
  const TypeDesc& t = rel.RefFieldType;
  const bool list = t.kind == Kind::List;
  const Kind elemKind = list ? t.elemKind : t.kind;
  // A list gets every row pushed onto it. A single value is overwritten by each row, so with two
  // rows it holds the second.
  graphql::Value result = ZeroValue(t);
  RowFill fill;  // records from the rows: each column into the field of its json name
  if (elemKind == Kind::Record && t.record != nullptr) {
    // Columns are matched to the record's fields once for the whole result, not once per row.
    fill = RowFill(*t.record, FieldsOfColumns(*t.record, rows->columns));
    fill.ExpectRows(rows->rows.size());
  }
  for (const auto& row : rows->rows) {
    // A new element, left at its kind's zero value by a NULL column (as a record field is).
    graphql::Value elem = elemKind == Kind::Record ? graphql::Value() : ZeroValue(TypeDesc{elemKind});
    if (elemKind == Kind::Record && t.record != nullptr) {
      elem = RecordValue(fill.Make(row));
    } else {
      for (std::size_t c = 0; c < rows->columns.size(); ++c) {
        // Only the referenced column is read. A NULL value, or one that does not convert, leaves
        // the zero value.
        if (rows->columns[c] != rel.RefFieldName || IsNull(row[c])) continue;
        if (auto v = ValueFromText(elemKind, *sqldb::ToText(row[c]))) elem = *v;
        break;
      }
    }
    if (list) {
      result.Push(std::move(elem));
    } else {
      result = std::move(elem);
    }
  }
  // Only a complete result is cached, after every row has been turned into a value.
  s.Cache(sql, args, result, shape);
  return result;
}

// Works in two steps. It reads the FKey column of the base table row whose assKey matches
// keyValue, then reads the related table where AssFKey equals that value, and stores the result
// into the given field.
void queryRelatedModelByBaseModel(const Session& s, Record& elem, std::size_t field,
                                  const std::string& assKey, const std::optional<std::string>& keyValue,
                                  const std::string& baseDataName, const RelatedDataParam& rel) {
  // Without a key value or a complete relation the field is left as it is.
  if (!keyValue || rel.DSName.empty() || rel.FKey.empty()) return;
  const std::string table = dataschema::FindTblNameByDataName(baseDataName, s.App());
  SqlArgs args;
  const std::string where = joinEachCondition(" 1=1", assKey, *keyValue, args);
  const std::string sql = "select `" + rel.FKey + "` from `" + table + "` where" + where;
  Logger().Info("queryFirstDataFromTable:", sql);
  auto rows = s.Query(sql, args);
  // A failed read is only logged, and the field is left as it is.
  if (!rows) {
    Logger().Warn(rows.error().Text());
    return;
  }
  // Only the first column of the first row is used.
  if (rows->rows.empty() || rows->columns.empty() || IsNull(rows->rows[0][0])) return;
  auto related = queryRelatedTable(s, rel, {{rel.AssFKey, *sqldb::ToText(rows->rows[0][0])}});
  if (related) (void)elem.Set(field, *related);
}

// For each base model, reads the linking keys of the base rows that match the group's arguments
// and adds " and `fkey` in (...)". The conditions of all groups are joined together.
ormel::Result<std::string> getQueryCondByExtendedFromFields(const Session& s, const ExtendArgGroups& groups,
                                                            SqlArgs& args) {
  std::string cond;
  SqlArgs own;
  for (const auto& [base, entries] : groups) {
    if (entries.empty()) continue;
    const std::string table = dataschema::FindTblNameByDataName(base, s.App());
    // The base row links to the inheriting row by the referenced field (the column it was written under).
    const std::string& fkey = entries.back().fkey;
    // The last entry of the group decides the linking columns. assfkey falls back to fkey.
    const std::string& assfkey = entries.back().assfkey.empty() ? fkey : entries.back().assfkey;
    std::string sql = "select `" + assfkey + "` from `" + table + "` where 1=1";
    SqlArgs subArgs;
    for (const auto& e : entries) {
      sql = joinEachCondition(std::move(sql), e.argname, e.argvalue, subArgs);
    }
    Logger().Info("extendfromsql:", sql);
    // The keys are read one by one, each charged to the request's budget, and only up to the
    // bound: past it the same set is written as a sub-select, and the rest is not read.
    std::vector<sqldb::Value> keys;
    bool overBound = false;
    auto read = s.QueryEach(
        sql, SqlArgs(subArgs),
        [](const std::vector<std::string>&, const Session::KeptColumns&, std::vector<bool>&) { return true; },
        [&](CellRow row) {
          // After kMaxKeySetValues keys, one more row sets overBound and stops the reading.
          // Exactly kMaxKeySetValues rows stays within the bound.
          if (keys.size() == kMaxKeySetValues) {
            overBound = true;
            return false;
          }
          // A missing key, or one that does not convert to text, is bound as a null value.
          auto key = row.empty() ? std::nullopt : sqldb::ToText(sqldb::ValueOf(row[0]));
          keys.push_back(key ? sqldb::Value(std::move(*key)) : sqldb::Value{});
          return true;
        });
    if (!read) {
      Logger().Warn(read.error().Text());
      return ormel::Fail("query table failed");
    }
    // Over the bound, the sub-select's own args take the place of the key list, e.g. " and `uid`
    // in (select `uid` from `t` where 1=1 and `name`=?)".
    if (overBound) {
      // As many values as the database may not take as placeholders: the same set as a sub-select.
      cond += " and `" + fkey + "` in (" + sql + ")";
      for (auto& a : subArgs) own.push_back(std::move(a));
      continue;
    }
    // With no matching base row the whole condition becomes always false. Earlier parts and their
    // args are dropped together, so the placeholders and args still match, and later groups append
    // after it.
    if (keys.empty()) {
      cond = " and 1<>1";
      own.clear();
      continue;
    }
    cond += " and `" + fkey + "` in (";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      cond += i == 0 ? "?" : ",?";
      own.push_back(std::move(keys[i]));
    }
    cond += ")";
  }
  // The args are appended only on success. On failure the caller's args are left as they were.
  for (auto& a : own) args.push_back(std::move(a));
  return cond;
}

}  // namespace detail

using namespace detail;

// Resolves an inherited field of a record by reading it from the base model's table. It matches on
// the record's key fields named in the extend_from tag.
graphql::ResolveResult QueryExtendTable(const graphql::ResolveParams& p, const TypeRegistry& reg) {
  auto s = Session::Open(p);
  if (!s) return tl::unexpected(graphql::FieldError(s.error().Text()));
  const std::string name(p.info.fieldName);
  const Record* src = AsRecord(p.source);
  if (src == nullptr) return tl::unexpected(graphql::FieldError(fenn::common::ERR_MODEL_TYPE_NO_STRUCT));
  const int fi = src->Type().IndexByJson(name);
  if (fi < 0) return tl::unexpected(graphql::FieldError("invalid field " + name));
  const FieldDesc& field = src->Type().Field(static_cast<std::size_t>(fi));
  auto tag = field.Tag("extend_from");
  if (!tag) return tl::unexpected(graphql::FieldError("not find extend_from tag"));
  std::string dataName;
  std::vector<std::string> fkeys;
  std::string assfkey;
  for (const auto& [k, v] : TagParts(*tag)) {
    if (k == "data") dataName = v;
    if (k == "fkey") fkeys.push_back(v);
    if (k == "assfkey") assfkey = v;
  }
  if (dataName.empty()) return tl::unexpected(graphql::FieldError("invalid dataname"));
  // The table comes from the data name, so an unknown model fails here before any statement runs.
  const std::string table = dataschema::FindTblNameByDataName(dataName, s->App());
  if (table.empty()) return tl::unexpected(graphql::FieldError("not find table name"));
  graphql::Value zero = ZeroValue(field.type);
  std::vector<std::pair<std::string, sqldb::Value>> conds;
  // When the tag names an assfkey, every key is matched against that one column; otherwise each
  // key is matched against its own name.
  for (const auto& fk : fkeys) {
    const int ki = src->Type().IndexByName(UpperFirst(fk));
    // A key field that is missing or at its zero value gives the zero value without a query.
    if (ki < 0) return zero;
    const auto& kv = src->Get(static_cast<std::size_t>(ki));
    if (IsZeroValue(kv, src->Type().Field(static_cast<std::size_t>(ki)).type)) return zero;
    auto arg = SqlArg(kv);
    if (!arg) return tl::unexpected(graphql::FieldError(arg.error().Text()));
    // Read by the column the base row was written under: the referenced field.
    conds.emplace_back(assfkey.empty() ? fk : assfkey, std::move(*arg));
  }
  // The field's own relation in the base model (a model-typed inherited field).
  RelatedDataParam baseRel;
  // If the base model's field of the same name has a relation tag, its relation is used.
  if (auto it = reg.find(dataName); it != reg.end()) {
    const int di = it->second->IndexByName("Data");
    const RecordType* baseElem =
        di >= 0 ? it->second->Field(static_cast<std::size_t>(di)).type.record : nullptr;
    const int bi = baseElem ? baseElem->IndexByName(UpperFirst(name)) : -1;
    if (bi >= 0) parseRelatedFieldTag(baseElem->Field(static_cast<std::size_t>(bi)), baseRel);
  }
  // Through a relation, the foreign key column is read first and the related table after it.
  // Otherwise the field's own column is read.
  const bool viaRelation = !baseRel.RelType.empty() && !baseRel.FKey.empty();
  const std::string column = viaRelation ? baseRel.FKey : name;
  SqlArgs args;
  std::string where = " where 1=1 ";
  for (const auto& [c, v] : conds) where = joinEachCondition(std::move(where), c, v, args);
  const std::string sql = "select `" + column + "` from `" + table + "` " + where + " ";
  // The shape keeps inherited fields of different records or names in separate cache entries.
  const std::string shape = "extend " + src->Type().Name() + "." + name;
  if (auto hit = s->FindCached(sql, args, shape)) return *hit;
  auto rows = s->Query(sql, args);
  if (!rows) {
    Logger().Warn(rows.error().Text());
    return tl::unexpected(graphql::FieldError("query ExtendFrom table failed"));
  }
  // With no base row the source's own value is used. A zero own value is an error.
  if (rows->rows.empty()) {
    const auto& own = src->Get(static_cast<std::size_t>(fi));
    if (IsZeroValue(own, field.type)) return tl::unexpected(graphql::FieldError("not find field value"));
    return own;
  }
  const auto& row = rows->rows.front();
  for (std::size_t c = 0; c < rows->columns.size(); ++c) {
    if (rows->columns[c] != column) continue;
    // A relation result is cached by queryRelatedTable, not under this statement.
    if (viaRelation) {
      if (IsNull(row[c])) return zero;
      baseRel.RefFieldType = field.type;
      auto related = queryRelatedTable(*s, baseRel, {{baseRel.AssFKey, *sqldb::ToText(row[c])}});
      return related ? *related : zero;
    }
    graphql::Value result = zero;
    if (!IsNull(row[c])) {
      auto v = ValueFromText(field.type.kind, *sqldb::ToText(row[c]));
      if (v) result = *v;
    }
    // Only a plain value is cached here, even when it stays at zero.
    s->Cache(sql, args, result, shape);
    return result;
  }
  // If the result has no column of that name, the zero value is returned.
  return zero;
}

}  // namespace graphqlresolve
