// Create, update and delete: one statement per table the record spans (its own and, for an
// inheriting model, the base model's), in the request's transaction.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "fenn/common/Common.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/graphqlresolve.h"
#include "fenn/resolve/resolveinternal.h"

namespace graphqlresolve {

using fenn::common::Logger;
using namespace detail;

namespace {

enum class Op { Create = 0, Update = 1, Delete = 2 };

using Group = std::map<std::string, graphql::Value>;
using Groups = std::map<std::string, Group>;

std::string DataNameOf(const graphql::ResolveParams& p) {
  const std::string type = p.info.parentType ? p.info.parentType->name() : "";
  const auto at = type.find("Typemutation");
  return at == std::string::npos ? type : type.substr(0, at);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Divided {
  Groups groups;
  std::string baseName;  // the inheritance's base model, when the record spans two tables
  std::string baseKey;   // the base table's referenced field
  std::string ownKey;    // the inheriting table's key field
  // Declared kind of each argument, by name (from the record types of the model and its base).
  std::map<std::string, Kind, std::less<>> kinds;
};

const RecordType* ElemOf(const TypeRegistry& reg, const std::string& dataName) {
  auto it = reg.find(dataName);
  if (it == reg.end() || it->second == nullptr) return nullptr;
  const int di = it->second->IndexByName("Data");
  return di >= 0 ? it->second->Field(static_cast<std::size_t>(di)).type.record : nullptr;
}

// The size of a field's sized text column (db:"...;size:N"), if it has one.
std::optional<std::int64_t> ColumnSize(const FieldDesc& f) {
  const std::optional<std::string> db = f.Tag("db");
  if (!db || f.type.kind != Kind::String) return std::nullopt;
  const std::string_view t = *db;
  for (std::size_t at = 0; at < t.size();) {
    const std::size_t end = std::min(t.find(';', at), t.size());
    const std::string_view item = t.substr(at, end - at);
    if (item.substr(0, 5) == "size:") {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(item.data() + 5, item.data() + item.size(), n);
      if (ec == std::errc() && p == item.data() + item.size() && n > 0) return n;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Every argument value checked against its field's declared kind before any statement runs.
ormel::Status CheckKinds(Divided& d, const TypeRegistry& reg, const std::string& dataName) {
  const RecordType* own = ElemOf(reg, dataName);
  const RecordType* base = d.baseName.empty() ? nullptr : ElemOf(reg, d.baseName);
  for (const auto& [g, cols] : d.groups) {
    for (const auto& [c, v] : cols) {
      // A data name without a registry entry has no declared kinds: its values are bound as
      // given (the mutation then answers a null result).
      if (own == nullptr && base == nullptr) {
        if (auto a = SqlArg(v); !a) return tl::unexpected(a.error());
        d.kinds.emplace(c, Kind::Other);
        continue;
      }
      Kind k = Kind::Other;
      const FieldDesc* field = nullptr;
      for (const RecordType* t : {own, base}) {
        const int i = t ? t->IndexByJson(c) : -1;
        if (i >= 0) {
          field = &t->Field(static_cast<std::size_t>(i));
          k = field->type.kind;
          break;
        }
      }
      // A text longer than its sized column would be stored but could not be read back.
      if (field != nullptr && v.IsString())
        if (auto size = ColumnSize(*field); size && CharacterCount(v.AsString()) > *size)
          return ormel::Fail(c + ": the text is longer than its column's " + std::to_string(*size));
      // The generated key and stamps are 64-bit integers also where no record type names them.
      if (k == Kind::Other && (c == "uid" || c == "createat" || c == "updateat")) k = Kind::Int64;
      if (k == Kind::Other) return ormel::Fail(c + ": " + fenn::common::ERR_TYPE_MISMATCHED);
      if (auto a = SqlArgAs(k, c, v); !a) return tl::unexpected(a.error());
      d.kinds.emplace(c, k);
    }
  }
  return ormel::Ok();
}

// A checked argument as the statement argument of its declared kind.
ormel::Result<sqldb::Value> Bind(const Divided& d, const std::string& c, const graphql::Value& v) {
  auto k = d.kinds.find(c);
  if (k == d.kinds.end()) return ormel::Fail(c + ": " + fenn::common::ERR_TYPE_MISMATCHED);
  if (k->second == Kind::Other) return SqlArg(v);  // no declared kind (no registry entry)
  return SqlArgAs(k->second, c, v);
}

Divided divideArgsForExtendFrom(const std::string& dataName, const std::string& app,
                                const graphql::ResolveParams& p, Op op) {
  Divided d;
  const auto names = dataschema::GetFieldNames(dataName, app);
  for (const auto& [g, list] : names) d.groups[g];
  if (p.args.IsObject()) {
    for (const auto& [name, value] : p.args.AsObject()) {
      if (value.IsNull()) continue;
      if (name == "uid") {
        d.groups[dataName][name] = value;
        continue;
      }
      for (const auto& [g, list] : names)
        if (std::find(list.begin(), list.end(), name) != list.end()) {
          d.groups[g][name] = value;
          break;
        }
    }
  }
  std::string stampTarget;
  if (d.groups.size() > 1 || op == Op::Delete) {
    const auto [key, ref, base] = dataschema::FindExtendFromByDataName(dataName, app);
    auto own = d.groups[dataName].find(key);
    if (!key.empty() && own != d.groups[dataName].end()) {
      d.groups[base][ref] = own->second;
      stampTarget = base;
    }
    d.baseName = base;
    d.baseKey = ref;
    d.ownKey = key;
  }
  if (op == Op::Delete) return d;
  const char* stamp = op == Op::Create ? "createat" : "updateat";
  if (stampTarget.empty() && !d.groups.empty()) {
    // An inheriting record keeps its stamps in the base table; otherwise its own.
    stampTarget = !d.baseName.empty() && d.groups.count(d.baseName) ? d.baseName : dataName;
  }
  auto g = d.groups.find(stampTarget);
  if (g != d.groups.end()) g->second[stamp] = graphql::Value(NowNs());
  return d;
}

graphql::ResolveResult buildDataObject(const std::string& dataName, const graphql::ResolveParams& p,
                                       const TypeRegistry& reg) {
  const RecordType* elem = ElemOf(reg, dataName);
  if (elem == nullptr) return graphql::Value();
  auto rec = elem->New();
  for (std::size_t i = 0; i < elem->NumField(); ++i) {
    const graphql::Value* a = p.Arg(LowerFirst(elem->Field(i).name));
    if (a == nullptr) continue;
    if (auto text = PlainText(*a)) (void)setFieldValue(*rec, i, *text);
  }
  return RecordValue(rec);
}

graphql::FieldError Err(const std::string& t) { return graphql::FieldError(t); }

template <class Run>
graphql::ResolveResult Mutate(const graphql::ResolveParams& p, const TypeRegistry& reg, Op op, Run run) {
  const std::string dataName = DataNameOf(p);
  const std::string app = AppName(p);
  Divided d = divideArgsForExtendFrom(dataName, app, p, op);
  if (auto st = CheckKinds(d, reg, dataName); !st) return tl::unexpected(Err(st.error().Text()));
  auto s = Session::Open(p);
  if (!s) return tl::unexpected(Err(s.error().Text()));
  for (const auto& [group, cols] : d.groups) {
    // Each insert is logged with the parent type's description, name and text form.
    if (op == Op::Create && p.info.parentType != nullptr)
      Logger().Info(p.info.parentType->description(), p.info.parentType->name(),
                    p.info.parentType->ToString());
    const std::string table = dataschema::FindTblNameByDataName(group, app);
    auto st = run(*s, table, group, cols, d);
    if (!st) return tl::unexpected(Err(st.error().Text()));
  }
  return buildDataObject(dataName, p, reg);
}

ormel::Result<SqlArgs> ArgsOf(const Group& cols, const Divided& d) {
  SqlArgs args;
  for (const auto& [c, v] : cols) {
    auto a = Bind(d, c, v);
    if (!a) return tl::unexpected(a.error());
    args.push_back(std::move(*a));
  }
  return args;
}

}  // namespace

graphql::ResolveResult CreateDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg) {
  return Mutate(p, reg, Op::Create,
                [](const Session& s, const std::string& table, const std::string&, const Group& cols,
                   const Divided& d) -> ormel::Status {
                  // An empty group still writes its insert (without columns): the database takes
                  // it or its error fails the field; it is never skipped in silence.
                  std::string names, marks;
                  for (const auto& [c, v] : cols) {
                    names += (names.empty() ? "" : ",") + c;
                    marks += marks.empty() ? "?" : ",?";
                  }
                  auto args = ArgsOf(cols, d);
                  if (!args) return tl::unexpected(args.error());
                  const std::string sql = "insert into `" + table + "`(" + unescapgeColumns(names, ",") +
                                          ") values (" + marks + ")";
                  if (auto st = s.Exec(sql, *args); !st) return st;
                  s.Wrote(table);
                  return ormel::Ok();
                });
}

graphql::ResolveResult UpdateDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg) {
  const std::string dataName = DataNameOf(p);
  std::vector<std::string> keys = dataschema::GetPrimaryKeys(dataName, AppName(p));
  keys.push_back("uid");
  return Mutate(p, reg, Op::Update,
                [&keys](const Session& s, const std::string& table, const std::string& group,
                        const Group& cols, const Divided& d) -> ormel::Status {
                  std::string cond = "1=1 and ", set;
                  SqlArgs keyArgs, setArgs;
                  for (const auto& [c, v] : cols) {
                    auto a = Bind(d, c, v);
                    if (!a) return tl::unexpected(a.error());
                    // The two rows of an inheriting record are found by the fields that link them.
                    const bool isKey = std::find(keys.begin(), keys.end(), c) != keys.end() ||
                                       (!d.baseName.empty() && group == d.baseName && c == d.baseKey) ||
                                       (!d.ownKey.empty() && group != d.baseName && c == d.ownKey);
                    if (isKey) {
                      cond += "`" + c + "`=? and ";
                      keyArgs.push_back(std::move(*a));
                    } else {
                      set += "`" + c + "`=?,";
                      setArgs.push_back(std::move(*a));
                    }
                  }
                  if (cond.size() >= 5 && cond.compare(cond.size() - 5, 5, " and ") == 0)
                    cond.resize(cond.size() - 5);
                  if (!set.empty()) set.pop_back();
                  if (set.empty()) return ormel::Ok();
                  if (cond.find("and") == std::string::npos)
                    return ormel::Fail("risk: update op not with condition ");
                  for (auto& a : keyArgs) setArgs.push_back(std::move(a));
                  if (auto st = s.Exec("update `" + table + "` set " + set + " where " + cond, setArgs); !st)
                    return st;
                  s.Wrote(table);
                  return ormel::Ok();
                });
}

graphql::ResolveResult DeleteDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg) {
  return Mutate(p, reg, Op::Delete,
                [](const Session& s, const std::string& table, const std::string&, const Group& cols,
                   const Divided& d) -> ormel::Status {
                  if (cols.empty()) return ormel::Fail("risk: delete op not with condition ");
                  std::string cond = "1=1";
                  for (const auto& [c, v] : cols) cond += " and `" + c + "`=?";
                  auto args = ArgsOf(cols, d);
                  if (!args) return tl::unexpected(args.error());
                  if (auto st = s.Exec("delete from `" + table + "` where " + cond, *args); !st) return st;
                  s.Wrote(table);
                  return ormel::Ok();
                });
}

}  // namespace graphqlresolve
