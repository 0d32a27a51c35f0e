// QueryTable: one model's rows under the field's arguments and relation, shaped as a paged
// record, a list or a single record.
#include "fenn/resolve/graphqlresolve.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "fenn/common/Common.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/datacache.h"
#include "fenn/resolve/resolveinternal.h"

namespace graphqlresolve {

using fenn::common::Logger;
using namespace detail;

namespace {

// What a query sets in a page's information record: has a next page, has a previous page, and -1
// for the page count and the row count (not counted).
ormel::Status FillPageInfo(Record& info, bool next, bool prev) {
  if (auto st = info.Set(0, graphql::Value(next)); !st) return st;
  if (auto st = info.Set(1, graphql::Value(prev)); !st) return st;
  if (auto st = info.Set(2, graphql::Value(std::int64_t{-1})); !st) return st;
  return info.Set(3, graphql::Value(std::int64_t{-1}));
}

// What a query sets in one entry of an aggregate list: the field and the value as text.
ormel::Status FillAggrValue(Record& v, const std::string& field, const std::string& val) {
  if (auto st = v.Set(0, graphql::Value(field)); !st) return st;
  return v.Set(1, graphql::Value(val));
}

constexpr const char* kAggrLists[] = {"Maxval", "Minval", "Sumval", "Countval"};

}  // namespace

namespace {

graphql::FieldError Err(const std::string& text) { return graphql::FieldError(text); }

// A few items on the stack, more in a vector: the selection sets still to look at, the fragments
// seen, the "data" selections (almost always one or two of each).
template <class T>
class SmallStack {
 public:
  void push(T v) {
    if (n_ < kInline) {
      inline_[n_++] = v;
    } else {
      more_.push_back(v);
    }
  }
  bool pop(T& v) {
    if (!more_.empty()) {
      v = more_.back();
      more_.pop_back();
      return true;
    }
    if (n_ == 0) return false;
    v = inline_[--n_];
    return true;
  }
  bool contains(const T& v) const {
    return std::find(inline_, inline_ + n_, v) != inline_ + n_ ||
           std::find(more_.begin(), more_.end(), v) != more_.end();
  }

 private:
  static constexpr std::size_t kInline = 8;
  T inline_[kInline];
  std::size_t n_ = 0;
  std::vector<T> more_;
};
using SelectionSets = SmallStack<const graphql::ast::SelectionSet*>;

// Calls `field` for every field node of the selection sets in `todo` (which it empties),
// fragment spreads and inline fragments followed (whatever their type condition or
// directives: a superset of what runs).
template <class F>
void ForEachSelectedField(const graphql::ResolveParams& p, SelectionSets& todo, F&& field) {
  SmallStack<std::string_view> seenFragments;
  const graphql::ast::SelectionSet* set = nullptr;
  while (todo.pop(set)) {
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case graphql::ast::Selection::Kind::Field:
          field(*static_cast<const graphql::ast::Field*>(sel));
          break;
        case graphql::ast::Selection::Kind::InlineFragment: {
          const auto* in = static_cast<const graphql::ast::InlineFragment*>(sel);
          if (in->selectionSet) todo.push(in->selectionSet);
          break;
        }
        case graphql::ast::Selection::Kind::FragmentSpread: {
          const std::string_view name = static_cast<const graphql::ast::FragmentSpread*>(sel)->name.value;
          if (seenFragments.contains(name)) break;
          seenFragments.push(name);
          const auto* frag = p.info.Fragment(name);
          if (frag && frag->selectionSet) todo.push(frag->selectionSet);
          break;
        }
      }
    }
  }
}

// Which of the paged result's members the field selects, fragment spreads and inline
// fragments followed; `data` gets the selections of "data".
struct Selected {
  bool data = false, pageinfo = false, aggrinfo = false;
};

Selected SelectedMembers(const graphql::ResolveParams& p, SelectionSets& data) {
  Selected out;
  SelectionSets todo;
  for (const auto* f : p.info.fieldNodes)
    if (f->selectionSet) todo.push(f->selectionSet);
  ForEachSelectedField(p, todo, [&](const graphql::ast::Field& f) {
    const std::string_view name = f.name.value;
    if (name == "data") {
      out.data = true;
      if (f.selectionSet) data.push(f.selectionSet);
    }
    if (name == "pageinfo") out.pageinfo = true;
    if (name == "aggrinfo") out.aggrinfo = true;
  });
  return out;
}

// The fields of the element records (by index, a bit each) that the request reads: the fields
// its selection of the elements names, each read by the engine's default resolver (a field with
// a resolver of its own may read any field of its record). Nothing when that is not known: a
// field with a resolver, one the record type or the schema does not have, or an index past 63.
std::optional<std::uint64_t> FieldsRead(const graphql::ResolveParams& p, bool paged, SelectionSets& data,
                                        const RecordType& elem) {
  if (p.info.returnType == nullptr) return std::nullopt;
  const graphql::NamedType* named = p.info.returnType->Named();
  if (named == nullptr || !named->IsObject()) return std::nullopt;
  const auto* object = static_cast<const graphql::ObjectType*>(named);
  SelectionSets todo;
  if (paged) {
    const graphql::FieldDefinition* d = object->FindField("data");
    if (d == nullptr || d->type == nullptr) return std::nullopt;
    const graphql::NamedType* elemNamed = d->type->Named();
    if (elemNamed == nullptr || !elemNamed->IsObject()) return std::nullopt;
    object = static_cast<const graphql::ObjectType*>(elemNamed);
  } else {
    for (const auto* f : p.info.fieldNodes)
      if (f->selectionSet) todo.push(f->selectionSet);
  }
  SelectionSets& roots = paged ? data : todo;
  std::uint64_t read = 0;
  bool known = true;
  ForEachSelectedField(p, roots, [&](const graphql::ast::Field& f) {
    const std::string_view name = f.name.value;
    if (!known || name == "__typename") return;
    const graphql::FieldDefinition* def = object->FindField(name);
    const int i = elem.IndexByJson(name);
    if (def == nullptr || def->resolve || i < 0 || i >= 64) {
      known = false;
      return;
    }
    read |= std::uint64_t{1} << i;
  });
  if (!known) return std::nullopt;
  return read;
}

// Whether a cached list or paged result holds every field `need` names in its records (when not,
// `need.partial` is set). The records of one result are made by one plan, so they all lack the
// same fields: the first says.
struct Needs {
  int dataIndex;  // the paged record's "data" field, or -1 for a list
  std::uint64_t fields;
  mutable bool partial = false;
};
bool HoldsFields(const graphql::Value& v, const void* ctx) {
  const auto& need = *static_cast<const Needs*>(ctx);
  const graphql::Value* list = &v;
  if (need.dataIndex >= 0) {
    const Record* page = AsRecord(v);
    if (page == nullptr) return true;
    list = &page->Get(static_cast<std::size_t>(need.dataIndex));
  }
  if (!list->IsList() || list->AsList().empty()) return true;
  const Record* first = AsRecord(list->AsList().front());
  if (first == nullptr || (first->Unread() & need.fields) == 0) return true;
  need.partial = true;
  return false;
}

std::string Text(const sqldb::Value& v) { return sqldb::ToText(v).value_or("NULL"); }

// What a query field's resolver reads from the application's data model: the data name, its
// table, the fields that may be conditions and the inheritance keys.
struct FieldModel {
  std::string dataName, table;
  std::vector<std::string> conds;
  std::string extKey, extAssKey, extBase;
  std::string app;               // the application it was worked out for
  std::uint64_t generation = 0;  // the models' generation it was worked out under
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

// The field's model, worked out once per application, parent type and field and kept until a
// model is registered again. Only applications with a pool get here, and parent types and
// fields come from the schema, so the entries are bounded by the models.
std::shared_ptr<const FieldModel> FieldModelOf(const std::string& app, std::string_view parent,
                                               std::string_view field, bool top) {
  static std::mutex mu;
  static std::uint64_t generation = 0;
  static std::unordered_map<std::string, std::shared_ptr<const FieldModel>, KeyHash, std::equal_to<>> memo;
  // The key "app\0parent\0field", on the stack when it is short (the look-up allocates nothing).
  const std::size_t size = app.size() + parent.size() + field.size() + 2;
  char inlineKey[192];
  std::string longKey;
  char* k = inlineKey;
  if (size > sizeof inlineKey) {
    longKey.resize(size);
    k = longKey.data();
  }
  char* end = std::copy(app.begin(), app.end(), k);
  *end++ = '\0';
  end = std::copy(parent.begin(), parent.end(), end);
  *end++ = '\0';
  std::copy(field.begin(), field.end(), end);
  const std::string_view key(k, size);
  const std::uint64_t g = dataschema::AppDModelGeneration();  // before the look-ups
  {
    std::lock_guard lk(mu);
    if (generation != g) {
      memo.clear();
      generation = g;
    }
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  auto m = std::make_shared<FieldModel>();
  m->app = app;
  m->generation = g;
  m->dataName = top ? std::string(field)
                    : dataschema::FindRelatedDataNameByField(app, std::string(parent), std::string(field));
  m->table = dataschema::FindTblNameByDataName(m->dataName, app);
  m->conds = dataschema::GetCondsByDataName(m->dataName, app);
  std::tie(m->extKey, m->extAssKey, m->extBase) = dataschema::FindExtendFromByDataName(m->dataName, app);
  std::lock_guard lk(mu);
  if (generation == g) memo.insert_or_assign(std::string(key), m);  // never under an older count
  return m;
}

// The relation a field's tag describes, parsed once per field and thread. An entry is used only
// for a field of the same tag text and type, so a field description made anew where an old one
// was gets its own parse.
std::shared_ptr<const RelatedDataParam> RelationOf(const FieldDesc& f) {
  struct Entry {
    std::string tag;
    TypeDesc type;
    std::shared_ptr<const RelatedDataParam> rel;
  };
  thread_local std::unordered_map<const FieldDesc*, Entry> parsed;
  auto it = parsed.find(&f);
  if (it != parsed.end() && it->second.tag == f.tag && it->second.type.kind == f.type.kind &&
      it->second.type.elemKind == f.type.elemKind && it->second.type.record == f.type.record)
    return it->second.rel;
  if (it == parsed.end()) {
    if (parsed.size() >= 4096) parsed.clear();  // descriptions of schemas loaded again and again
    it = parsed.emplace(&f, Entry{}).first;
  }
  auto rel = std::make_shared<RelatedDataParam>();
  parseRelatedFieldTag(f, *rel);
  Entry& e = it->second;
  e.tag = f.tag;
  e.type = f.type;
  e.rel = rel;
  return rel;
}

// What a call works out from its field node, arguments and types alone, the same for every
// sibling call of one field node with the same arguments (the departments of each region):
// the members selected, the element fields read, the arguments' conditions and their values,
// paging, order, aggregates and the result cache's shape key.
struct FieldWork {
  Selected selected;
  std::optional<std::uint64_t> only;  // the element fields read (FieldsRead) of a list or page
  std::string where;                  // the arguments' conditions, after the relation's
  SqlArgs args;                       // their values
  PaginationCond page;
  OrderbyConds order;
  std::string orderText;
  AggrConds aggr;
  bool hasAggr = false;
  ExtendArgGroups extGroups;
  std::string shape;
  bool logged = false;  // a mistyped argument was logged: worked out again for each call
  // The statement of the first call that kept this work, for the calls after it whose where text
  // and page size are the same (the statement is made of those, the table and the order): the
  // where text, the page size, the statement, its "?" count and its result cache key's head.
  std::string keptWhere;
  std::int64_t keptPageSize = 0;
  std::string keptSql;
  std::size_t keptMarks = 0;
  std::string keptKeyHead;
};

// The field works of one request, kept on its RequestReads. An entry serves a call of the same
// field nodes, parent and return types, record types, field model and arguments. Used as its
// RequestReads is, by one thread at a time (the engine resolves a request's fields one after
// another): it takes no lock.
class SiblingMemo {
 public:
  struct Entry {
    std::vector<const graphql::ast::Field*> nodes;  // copied: the engine's list may not outlive the call
    const graphql::ObjectType* parent;
    const graphql::Type* returnType;
    const RecordType* resultRecord;
    const RecordType* elemType;
    std::shared_ptr<const FieldModel> model;  // held: its address is not reused meanwhile
    graphql::Value args;
    FieldWork work;
  };
  // The work of a call like this one, with the field model it was worked out with while that
  // model is still the application's (its models not registered again since).
  const FieldWork* Find(const graphql::ResolveParams& p, const TypeDesc& result, const RecordType* elem,
                        const std::string& app, const FieldModel*& model) const {
    const std::uint64_t g = dataschema::AppDModelGeneration();
    for (const auto& e : entries_) {
      if (e->model->generation != g || e->model->app != app || !Same(*e, p, result, elem)) continue;
      model = e->model.get();  // held by the entry for the request's life
      return &e->work;
    }
    return nullptr;
  }
  // The statement runner opened for an earlier call of the request (its context, root value
  // and operation), or nullptr. Its calls share it, one after another.
  const Session* Opened(const graphql::ResolveParams& p) const {
    if (!opened_ || openedContext_ != &p.context || openedRoot_ != p.info.rootValue ||
        openedOperation_ != p.info.operation)
      return nullptr;
    return &*opened_;
  }
  // Keeps a runner that reads through the request's reads: nothing in it changes during the
  // request (a runner in a transaction is opened anew, its transaction may end meanwhile).
  void KeepOpened(const graphql::ResolveParams& p, const Session& s) {
    if (!s.InRequestReads()) return;
    opened_ = s;
    openedContext_ = &p.context;
    openedRoot_ = p.info.rootValue;
    openedOperation_ = p.info.operation;
  }
  // Keeps the work (up to kMax entries) and gives the kept one, or nullptr when full.
  FieldWork* Keep(const graphql::ResolveParams& p, const TypeDesc& result, const RecordType* elem,
                  std::shared_ptr<const FieldModel> model, FieldWork&& work) {
    if (entries_.size() >= kMax) return nullptr;
    entries_.push_back(std::make_unique<Entry>(Entry{{p.info.fieldNodes.begin(), p.info.fieldNodes.end()},
                                                     p.info.parentType,
                                                     p.info.returnType,
                                                     result.record,
                                                     elem,
                                                     std::move(model),
                                                     p.args,
                                                     std::move(work)}));
    return &entries_.back()->work;
  }

 private:
  static constexpr std::size_t kMax = 256;
  static bool Same(const Entry& e, const graphql::ResolveParams& p, const TypeDesc& result,
                   const RecordType* elem) {
    const auto nodes = p.info.fieldNodes;
    return e.nodes.size() == nodes.size() && std::equal(nodes.begin(), nodes.end(), e.nodes.begin()) &&
           e.parent == p.info.parentType && e.returnType == p.info.returnType &&
           e.resultRecord == result.record && e.elemType == elem && e.args == p.args;
  }
  std::vector<std::unique_ptr<Entry>> entries_;
  std::optional<Session> opened_;
  const graphql::Value* openedContext_ = nullptr;
  const graphql::Value* openedRoot_ = nullptr;
  const graphql::ast::OperationDefinition* openedOperation_ = nullptr;
};

struct Call {
  const graphql::ResolveParams& p;
  const TypeRegistry& reg;
  const Session& s;  // the request's runner, or the call's own
  Selected selected;
  const FieldModel* model = nullptr;  // held by the request's memo or by `ownModel`
  std::shared_ptr<const FieldModel> ownModel;
  const std::string& Table() const { return model->table; }
  std::shared_ptr<const RelatedDataParam> rel;  // the field's relation (none at the top level)
  TypeDesc resultType;
  const RecordType* elemType = nullptr;
  bool paged = false, list = false;
  std::string where;
  SqlArgs args;
  PaginationCond page;  // the work's, its page size lowered by the previous-page count
  const FieldWork* work = nullptr;

  // Previous-page cursor: the row just before the page that ends at `before` (or the last page).
  std::optional<std::string> PrepageCursor(const std::string& cursor, bool desc) {
    std::string w = where;
    SqlArgs a = args;
    if (!page.Before.empty()) {
      w += std::string(" and `") + cursor + "` " + (desc ? ">" : "<") + " ?";
      a.emplace_back(page.Before);
    }
    const std::string reverse = desc ? "asc" : "desc";
    const std::string sql = "select `" + cursor + "` from `" + Table() + "` " + w + " order by `" + cursor +
                            "` " + reverse + " limit " + std::to_string(page.PageSize) + ", 1";
    auto rows = s.Query(sql, a);
    if (!rows) {
      Logger().Warn(rows.error().Text());
      return std::nullopt;
    }
    if (!rows->rows.empty()) return Text(rows->rows[0][0]);
    const std::string count =
        "select count(*) from `" + Table() + "` " + w + " order by `" + cursor + "` " + reverse;
    auto n = s.Query(count, a);
    if (!n) {
      Logger().Warn(n.error().Text());
      return std::nullopt;
    }
    if (!n->rows.empty() && !IsNull(n->rows[0][0])) {
      try {
        page.PageSize = std::clamp<std::int64_t>(std::stoll(Text(n->rows[0][0])), 0, kMaxPageSize);
      } catch (...) {
      }
    }
    return std::nullopt;
  }

  void AddPaginationSqlCond() {
    const std::string& cursor = page.CursorName;
    if (cursor.empty() || elemType == nullptr || GetFieldTypeByName(elemType, cursor) == "UNKNOWN") return;
    const bool desc = work->order.GetOrderDirByField(cursor) == "desc";
    std::string value = page.After;
    if (!page.Before.empty() || page.Last != 0) {
      if (auto prev = PrepageCursor(cursor, desc)) value = *prev;
    }
    if (value.empty()) return;
    where += std::string(" and `") + cursor + "` " + (desc ? "<" : ">") + " ?";
    args.emplace_back(value);
  }

  // The arguments' conditions (after " where 1=1 " and the relation's), values, paging, order,
  // aggregates and inherited-field arguments, into `w`.
  ormel::Status ParseInputArgs(FieldWork& w) const {
    std::string& where = w.where;
    SqlArgs& args = w.args;
    // The columns a filter, an order or an aggregate may name (worked out only for those).
    std::optional<Columns> held;
    auto columns = [&]() -> const Columns& {
      if (held) return *held;
      held.emplace();
      if (elemType != nullptr) {
        for (const auto& f : elemType->Fields()) held->insert(f.Json());
      } else {
        held->insert(model->conds.begin(), model->conds.end());
      }
      return *held;
    };
    if (!p.args.IsObject()) return ormel::Ok();
    for (const auto& [name, value] : p.args.AsObject()) {
      if (value.IsNull()) continue;  // a null argument counts as absent
      if (name == "filtercond") {
        if (!value.IsString()) {
          Logger().Error(fenn::common::ERR_TYPE_MISMATCHED, name);
          w.logged = true;
          continue;
        }
        auto frag = GetSQLFilter(value.AsString(), columns(), args);
        if (!frag) return tl::unexpected(frag.error());
        where += " and " + *frag;
        continue;
      }
      if (name == "pagecond") GetPaginationCond(w.page, value);
      if (name == "orderbycond") {
        auto o = GetOrderbyCondFromArg(value, columns());
        if (!o) return tl::unexpected(o.error());
        w.order = std::move(*o);
        w.orderText = w.order.GetSqlString();
      }
      if (name == "aggrcond") {
        auto a = GetAggrCondFromArg(value, columns());
        if (!a) return tl::unexpected(a.error());
        w.aggr = std::move(*a);
        w.hasAggr = true;
      }
      bool inherited = false;
      std::optional<Kind> declared;
      if (elemType != nullptr) {
        const int i = elemType->IndexByJson(name);
        if (i >= 0) {
          const Kind k = elemType->Field(static_cast<std::size_t>(i)).type.kind;
          // A condition value is bound only as its field's declared kind.
          if (k != Kind::Record && k != Kind::List && k != Kind::Other) {
            if (auto checked = SqlArgAs(k, name, value); !checked) return tl::unexpected(checked.error());
            declared = k;
          }
          if (auto tag = elemType->Field(static_cast<std::size_t>(i)).Tag("extend_from")) {
            auto bound = declared ? SqlArgAs(*declared, name, value) : SqlArg(value);
            if (!bound) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
            ExtendArg e{name, std::move(*bound), {}, {}};
            std::string data;
            for (const auto& [k, v] : TagParts(*tag)) {
              if (k == "fkey") e.fkey = v;
              if (k == "assfkey") e.assfkey = v;
              if (k == "data") data = v;
            }
            w.extGroups[data].push_back(std::move(e));
            inherited = true;
          }
        }
      }
      // An inherited field lives in the base table: it is never also filtered on the own table.
      const auto& conds = model->conds;
      if (!inherited && std::find(conds.begin(), conds.end(), name) != conds.end()) {
        auto v = declared ? SqlArgAs(*declared, name, value) : SqlArg(value);
        if (!v) return tl::unexpected(v.error());
        where = joinEachCondition(std::move(where), name, std::move(*v), args);
      }
    }
    return ormel::Ok();
  }

  // What besides the statement decides the cached value, appended to k.
  void AppendShapeKey(std::string& k, const FieldWork& w) const {
    const PaginationCond& page = w.page;
    const std::string_view type = resultType.record ? std::string_view(resultType.record->Name())
                                  : elemType        ? std::string_view(elemType->Name())
                                                    : std::string_view(KindName(resultType.elemKind));
    k.append(paged ? "paged " : list ? "list " : "single ").append(type);
    const auto number = [&k](std::string_view label, std::int64_t n) {
      char digits[24];
      k.append(label).append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    };
    number(" first=", page.First);
    number(" last=", page.Last);
    number(" after=", static_cast<std::int64_t>(page.After.size()));
    k.append(1, ':').append(page.After);
    number(" before=", static_cast<std::int64_t>(page.Before.size()));
    k.append(1, ':').append(page.Before);
    if (w.selected.pageinfo) k.append(" pageinfo");
  }

  // "select * from `table` <where> <order> limit <n>", built in one text.
  std::string SelectText() const {
    char digits[24];
    const std::string_view size(digits, std::to_chars(digits, digits + sizeof digits, page.PageSize).ptr);
    std::string sql;
    sql.reserve(Table().size() + where.size() + work->orderText.size() + size.size() + 32);
    sql.append("select * from `").append(Table()).append("` ").append(where).append(1, ' ');
    sql.append(work->orderText).append(" limit ").append(size);
    return sql;
  }

  // How the rows of one statement fill the element records, worked out once from the columns:
  // the (field, column) pairs by field, each field's columns in column order (a later column of
  // the same name wins), the column of the inheritance key, and the inherited relations that
  // are read through the base table; the records are made by `fill`.
  struct FillPlan {
    std::vector<std::pair<std::size_t, std::size_t>> columns;
    RowFill fill;
    std::optional<std::size_t> keyColumn;
    std::vector<std::pair<std::size_t, RelatedDataParam>> baseRelations;
  };

  // `only`: the fields the request reads (see FieldsRead); the others are not read from the
  // rows unless inherited relations need the rows whole.
  FillPlan PlanFill(const RecordType& t, const std::vector<std::string>& columns, const std::string& extKey,
                    std::optional<std::uint64_t> only) const {
    FillPlan plan;
    plan.columns = FieldsOfColumns(t, columns);
    FillBaseRelations(plan, t, columns, extKey);
    std::uint64_t unread = 0;
    if (only && plan.baseRelations.empty()) {
      std::erase_if(plan.columns, [&](const std::pair<std::size_t, std::size_t>& fc) {
        if (fc.first >= 64 || (*only >> fc.first & 1) != 0) return false;
        unread |= std::uint64_t{1} << fc.first;
        return true;
      });
    }
    // The inherited relations are set on each record made: its records keep those fields.
    std::vector<std::size_t> held;
    held.reserve(plan.baseRelations.size());
    for (const auto& [field, r] : plan.baseRelations) held.push_back(field);
    plan.fill = RowFill(t, plan.columns, unread, held);
    return plan;
  }

  void FillBaseRelations(FillPlan& plan, const RecordType& t, const std::vector<std::string>& columns,
                         const std::string& extKey) const {
    if (extKey.empty()) return;
    // The last column of that name, as for the fields.
    if (auto k = std::find(columns.rbegin(), columns.rend(), extKey); k != columns.rend())
      plan.keyColumn = static_cast<std::size_t>(columns.rend() - k - 1);
    for (std::size_t i = 0; i < t.NumField(); ++i) {
      const FieldDesc& f = t.Field(i);
      if (std::any_of(plan.columns.begin(), plan.columns.end(),
                      [i](const auto& fc) { return fc.first == i; }))
        continue;
      RelatedDataParam r;
      parseRelatedFieldTag(f, r);
      if (r.RelType.empty()) continue;
      // A relation whose key column is in the own row is the relation resolver's work.
      if (std::find(columns.begin(), columns.end(), r.FKey) != columns.end()) continue;
      plan.baseRelations.emplace_back(i, std::move(r));
    }
  }

  // A plan without inherited relations, as the last statements of the same record type, columns
  // and read fields had it (a query's sibling fields run the same statement for each parent
  // record): its layout and the columns read, kept per thread for a few of them. Columns given
  // as the driver's kept list are known by that list (held, so that its address is not reused):
  // the names are compared once per list.
  struct KeptPlan {
    std::uint64_t type = 0;  // the record type's serial (0: none yet)
    std::optional<std::uint64_t> only;
    std::vector<std::string> columns;
    Session::KeptColumns list;  // a kept list of these columns (null: none seen)
    RowFill fill;
    std::vector<bool> wanted;
  };
  const KeptPlan& PlanOf(const RecordType& t, const std::vector<std::string>& columns,
                         const Session::KeptColumns& list, std::optional<std::uint64_t> only) const {
    static constexpr std::size_t kKept = 8;
    thread_local KeptPlan kept[kKept];
    thread_local std::size_t next = 0;
    for (KeptPlan& k : kept) {
      if (k.type != t.Serial() || k.only != only) continue;
      if (list != nullptr && k.list == list) return k;
      if (k.columns != columns) continue;
      if (list != nullptr) k.list = list;
      return k;
    }
    FillPlan plan = PlanFill(t, columns, std::string(), only);
    KeptPlan& k = kept[next];
    next = (next + 1) % kKept;
    k.type = t.Serial();
    k.only = only;
    k.columns = columns;
    k.list = list;
    k.fill = std::move(plan.fill);
    k.wanted.assign(columns.size(), false);
    for (const auto& [field, col] : plan.columns) k.wanted[col] = true;
    return k;
  }

  std::shared_ptr<Record> MakeElem(const FillPlan& plan, CellRow row, const std::string& extAssKey,
                                   const std::string& extBase) {
    auto rec = plan.fill.Make(row);
    if (plan.baseRelations.empty()) return rec;
    const std::optional<std::string> keyValue =
        plan.keyColumn ? sqldb::ToText(sqldb::ValueOf(row[*plan.keyColumn])) : std::nullopt;
    for (const auto& [i, r] : plan.baseRelations)
      queryRelatedModelByBaseModel(s, *rec, i, extAssKey, keyValue, extBase, r);
    return rec;
  }

  void CalcPagination(Record& out, std::size_t n) {
    const int pi = out.Type().IndexByName("Pageinfo");
    if (pi < 0 || out.Type().Field(static_cast<std::size_t>(pi)).type.record == nullptr) return;
    const bool after = !page.After.empty();
    const bool before = !page.Before.empty();
    const auto size = static_cast<std::int64_t>(n);
    const bool next = ((after || page.First > 0) && page.PageSize == size) || before || page.Last > 0;
    const bool prev = after || ((before || page.Last > 0) && ((size == page.Last && page.Last > 0) ||
                                                              (size == kMaxPageSize && page.Last == 0)));
    auto info = out.Type().Field(static_cast<std::size_t>(pi)).type.record->New();
    (void)FillPageInfo(*info, next, prev);
    (void)out.Set(static_cast<std::size_t>(pi), RecordValue(info));
  }

  ormel::Status QueryAggrData(Record& out) {
    // An empty list of entries, or entries whose operations are all unsupported, still run the
    // statement (with nothing to select), which then fails.
    const std::string select = work->aggr.GetSqlString();
    const std::string sql = "select " + select + " from `" + Table() + "` " + where;
    auto rows = s.Query(sql, args);
    if (!rows) {
      fenn::common::ErrPrint(rows.error());
      return ormel::Fail(fenn::common::ERR_SQL_QUERY_FAILED);
    }
    if (rows->rows.empty()) return ormel::Ok();
    const int ai = out.Type().IndexByName("Aggrinfo");
    if (ai < 0 || out.Type().Field(static_cast<std::size_t>(ai)).type.record == nullptr) return ormel::Ok();
    const RecordType* infoType = out.Type().Field(static_cast<std::size_t>(ai)).type.record;
    auto info = infoType->New();
    const auto& row = rows->rows[0];
    for (std::size_t c = 0; c < rows->columns.size(); ++c) {
      const std::string& alias = rows->columns[c];
      const auto us = alias.find('_');
      const std::string op = alias.substr(0, us);
      const std::string field = us == std::string::npos ? "" : alias.substr(us + 1);
      const char* list = op == "max"     ? "Maxval"
                         : op == "min"   ? "Minval"
                         : op == "sum"   ? "Sumval"
                         : op == "count" ? "Countval"
                                         : nullptr;
      if (list == nullptr) {
        Logger().WarnF("invalid aggr operation: %s", op);
        continue;
      }
      const int li = infoType->IndexByName(list);
      if (li < 0) continue;
      const RecordType* valType = infoType->Field(static_cast<std::size_t>(li)).type.record;
      // A plug-in whose aggregate lists name no record type cannot take the value.
      if (valType == nullptr) return ormel::Fail(fenn::common::ERR_MODEL_TYPE_NO_STRUCT);
      auto v = valType->New();
      (void)FillAggrValue(*v, field, sqldb::ToText(row[c]).value_or(""));
      (void)info->Append(static_cast<std::size_t>(li), RecordValue(v));
    }
    (void)out.Set(static_cast<std::size_t>(ai), RecordValue(info));
    return ormel::Ok();
  }
};

}  // namespace

graphql::ResolveResult QueryTable(const graphql::ResolveParams& p, const TypeRegistry& reg) {
  const std::string_view fieldName = p.info.fieldName;
  static const std::string kNoParent;
  const std::string& parentName = p.info.parentType ? p.info.parentType->name() : kNoParent;
  const bool top = parentName == "graphqlquery";
  TypeDesc resultType;
  static const auto kNoRelation = std::make_shared<const RelatedDataParam>();
  std::shared_ptr<const RelatedDataParam> rel = kNoRelation;
  const Record* src = nullptr;
  if (top) {
    auto it = reg.find(fieldName);
    if (it == reg.end()) return tl::unexpected(Err(fenn::common::ERR_MODEL_NOT_FIND_DATA_TYPE));
    resultType = TypeDesc{Kind::Record, Kind::Other, it->second};
  } else {
    src = AsRecord(p.source);
    if (src == nullptr) {
      fenn::common::ErrPrint(ormel::Error(fenn::common::ERR_MODEL_TYPE_NO_STRUCT));
      return tl::unexpected(Err(fenn::common::ERR_MODEL_TYPE_NO_STRUCT));
    }
    auto f = GetFieldByName(fieldName, "json", &src->Type());
    if (!f) return tl::unexpected(Err(f.error().Text()));
    rel = RelationOf(**f);
    resultType = (*f)->type;
    Logger().Info("refFieldName:", rel->RefFieldName);
  }
  // What the request's calls share (on its RequestReads): the statement runner, the field works.
  RequestReads* reads = RequestReadsOf(p);
  SiblingMemo* memo = nullptr;
  if (reads != nullptr) {
    auto& slot = reads->ResolverMemo();
    if (!slot) slot = std::make_shared<SiblingMemo>();
    memo = static_cast<SiblingMemo*>(slot.get());
  }
  const Session* opened = memo != nullptr ? memo->Opened(p) : nullptr;
  std::optional<Session> session;  // the call's own runner
  if (opened == nullptr) {
    auto o = Session::Open(p);
    if (!o) return tl::unexpected(Err(o.error().Text()));
    session.emplace(std::move(*o));
    if (memo != nullptr) memo->KeepOpened(p, *session);
  }
  Call c{p, reg, opened != nullptr ? *opened : *session};
  c.rel = std::move(rel);
  c.resultType = resultType;
  c.list = resultType.kind == Kind::List;
  const int dataIndex = resultType.kind == Kind::Record && resultType.record != nullptr
                            ? resultType.record->IndexByName("Data")
                            : -1;
  c.paged = dataIndex >= 0;
  if (c.paged) {
    c.elemType = resultType.record->Field(static_cast<std::size_t>(dataIndex)).type.record;
  } else if (c.list) {
    c.elemType = resultType.elemKind == Kind::Record ? resultType.record : nullptr;
  } else {
    c.elemType = resultType.record;
  }
  if (!c.list && c.elemType == nullptr) return tl::unexpected(Err(fenn::common::ERR_MODEL_TYPE_NO_STRUCT));

  // The relation to the parent record.
  std::optional<sqldb::Value> parentKey;
  if (!top && src != nullptr) {
    const int ki = src->Type().IndexByName(UpperFirst(c.rel->FKey));
    if (c.rel->FKey.empty() || ki < 0 ||
        IsZeroValue(src->Get(static_cast<std::size_t>(ki)),
                    src->Type().Field(static_cast<std::size_t>(ki)).type))
      return tl::unexpected(Err(fenn::common::ERR_MODEL_NOT_FIND_RELATED_CONDS));
    auto key = SqlArg(src->Get(static_cast<std::size_t>(ki)));
    if (!key) return tl::unexpected(Err(key.error().Text()));
    parentKey = std::move(*key);
  }
  // The work from the field node and arguments (and the field's model): a sibling call's, or
  // worked out here.
  FieldWork own;
  FieldWork* keptHere = nullptr;  // the work this call kept, its statement still to be added
  c.work = memo != nullptr ? memo->Find(p, resultType, c.elemType, c.s.App(), c.model) : nullptr;
  if (c.work == nullptr) {
    c.ownModel = FieldModelOf(c.s.App(), parentName, fieldName, top);
    c.model = c.ownModel.get();
    SelectionSets dataSelections;  // the selections of a paged result's "data"
    own.selected = SelectedMembers(p, dataSelections);
    if (auto st = c.ParseInputArgs(own); !st) return tl::unexpected(Err(st.error().Text()));
    if ((c.paged || c.list) && c.elemType != nullptr && (!c.paged || own.selected.data))
      own.only = FieldsRead(p, c.paged, dataSelections, *c.elemType);
    c.AppendShapeKey(own.shape, own);
    // Inherited-field arguments run statements of their own for each call.
    if (memo != nullptr && own.extGroups.empty() && !own.logged)
      c.work = keptHere = memo->Keep(p, resultType, c.elemType, c.ownModel, std::move(own));
    if (c.work == nullptr) c.work = &own;
  }
  const FieldWork& work = *c.work;
  c.selected = work.selected;
  c.page = work.page;
  // " where 1=1 ", the parent's key (" and `col`=?") and the arguments' conditions, in one text.
  static constexpr std::string_view kWhere = " where 1=1 ";
  c.where.reserve(kWhere.size() + (parentKey ? c.rel->AssFKey.size() + 10 : 0) + work.where.size() + 24);
  c.where.append(kWhere);
  c.args.reserve((parentKey ? 1 : 0) + work.args.size() + 1);  // one more for a cursor
  if (parentKey) {
    c.where.append(" and `").append(c.rel->AssFKey).append("`=?");
    c.args.push_back(std::move(*parentKey));
  }
  c.where += work.where;
  c.args.insert(c.args.end(), work.args.begin(), work.args.end());
  if (!work.extGroups.empty()) {
    auto cond = getQueryCondByExtendedFromFields(c.s, work.extGroups, c.args);
    if (!cond) return tl::unexpected(Err(cond.error().Text()));
    c.where += *cond;
  }
  c.AddPaginationSqlCond();

  // A paged result is handed on as the result cache keeps it unless its aggregates are added.
  const bool withAggr = c.paged && work.hasAggr && c.selected.aggrinfo;
  const int pageInfoIndex = c.paged ? resultType.record->IndexByName("Pageinfo") : -1;
  const RecordType* pageInfoType =
      pageInfoIndex >= 0 ? resultType.record->Field(static_cast<std::size_t>(pageInfoIndex)).type.record
                         : nullptr;
  std::optional<graphql::Value> pagedValue;  // a paged result handed on unchanged
  std::shared_ptr<Record> pagedOut;          // a paged result still to complete
  // Page information with every member at its zero value, where a paged result without rows
  // (or without "data") shows it. Results whose selection names no "pageinfo" go without it.
  auto completePaged = [&](Record& out) {
    if (pageInfoType != nullptr && c.selected.pageinfo &&
        out.Get(static_cast<std::size_t>(pageInfoIndex)).IsNull())
      (void)out.Set(static_cast<std::size_t>(pageInfoIndex), RecordValue(pageInfoType->New()));
  };
  graphql::Value result;
  if (c.list) result = graphql::Value::List();
  if (!c.paged || c.selected.data) {
    // The statement and its cache key: a sibling call's statement when the where text and page
    // size are its.
    const bool same =
        !work.keptSql.empty() && c.page.PageSize == work.keptPageSize && c.where == work.keptWhere;
    std::string ownSql;
    if (!same) {
      ownSql = c.SelectText();
      if (keptHere != nullptr) {
        keptHere->keptWhere = c.where;
        keptHere->keptPageSize = c.page.PageSize;
        keptHere->keptSql = std::move(ownSql);
        keptHere->keptMarks =
            static_cast<std::size_t>(std::count(keptHere->keptSql.begin(), keptHere->keptSql.end(), '?'));
        keptHere->keptKeyHead = DataCache::MakeKeyHead(keptHere->keptSql, keptHere->shape);
      }
    }
    const bool kept = same || keptHere != nullptr;
    const std::string& sql = kept ? work.keptSql : ownSql;
    std::string key;
    if (c.paged || c.list)
      key = kept ? DataCache::KeyOfHead(work.keptKeyHead, work.keptMarks, c.args)
                 : DataCache::MakeKey(sql, c.args, work.shape);
    // The element records' fields the request reads; a cached result read for another selection
    // that lacks one of them is read again, whole.
    std::optional<std::uint64_t> only = work.only;
    const Needs needs{c.paged ? dataIndex : -1, only.value_or(~std::uint64_t{0})};
    std::optional<graphql::Value> hit =
        c.paged || c.list ? c.s.FindCachedByKey(key, HoldsFields, &needs) : std::nullopt;
    if (needs.partial) only.reset();
    if (hit) {
      if (!c.paged) {
        result = std::move(*hit);
      } else if (withAggr) {
        pagedOut = AsRecord(*hit)->Clone();  // the cached value is never changed
      } else {
        pagedValue = std::move(*hit);
      }
    } else {
      const std::string& extKey = c.model->extKey;
      const std::string& extAssKey = c.model->extAssKey;
      const std::string& extBase = c.model->extBase;
      graphql::ListItems data;
      data.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(c.page.PageSize, 0, 64)));
      std::optional<graphql::Value> single;  // a single record: the first row
      std::optional<Call::FillPlan> plan;
      const std::vector<std::string>* columns = nullptr;
      // The arguments go to the driver unless the aggregates' statement needs them after.
      auto read = c.s.QueryEach(
          sql, withAggr ? SqlArgs(c.args) : std::move(c.args),
          [&](const std::vector<std::string>& cols, const Session::KeptColumns& list,
              std::vector<bool>& wanted) {
            columns = &cols;
            if (c.elemType != nullptr && extKey.empty()) {
              const Call::KeptPlan& kept = c.PlanOf(*c.elemType, cols, list, only);
              plan.emplace();
              plan->fill = kept.fill.Again();
              plan->fill.ExpectRows(c.paged || c.list ? data.capacity() : 1);
              wanted = kept.wanted;
              return true;
            }
            if (c.elemType != nullptr) {
              plan = c.PlanFill(*c.elemType, cols, extKey, only);
              plan->fill.ExpectRows(c.paged || c.list ? data.capacity() : 1);
            }
            // Inherited relations run statements of their own for each row: rows are read first.
            if (plan && !plan->baseRelations.empty()) return false;
            // Only the columns that fill a field (or the list's reference field) are read.
            wanted.assign(cols.size(), false);
            if (plan) {
              for (const auto& [field, col] : plan->columns) wanted[col] = true;
              if (plan->keyColumn) wanted[*plan->keyColumn] = true;
            } else {
              for (std::size_t i = 0; i < cols.size(); ++i) wanted[i] = cols[i] == c.rel->RefFieldName;
            }
            return true;
          },
          [&](CellRow row) {
            if (c.elemType != nullptr) {
              std::shared_ptr<Record> rec = c.MakeElem(*plan, row, extAssKey, extBase);
              if (!c.paged && !c.list) {
                single = RecordValue(std::move(rec));
                return false;
              }
              // The record made in place in the page's list (no value moved).
              data.emplace_back(std::shared_ptr<const graphql::HostObject>(std::move(rec)));
              return true;
            }
            // A new element, left at its kind's zero value by a NULL column (as a record field is).
            graphql::Value elem = ZeroValue(TypeDesc{resultType.elemKind});
            for (std::size_t i = 0; i < columns->size(); ++i) {
              if ((*columns)[i] != c.rel->RefFieldName || row[i].tag == sqldb::Cell::Tag::Null) continue;
              if (auto v = ValueFromText(resultType.elemKind, *sqldb::ToText(sqldb::ValueOf(row[i]))))
                elem = *v;
            }
            if (!c.paged && !c.list) {
              single = std::move(elem);
              return false;
            }
            data.push_back(std::move(elem));
            return true;
          });
      if (!read) {
        Logger().Warn(read.error().Text());
        return tl::unexpected(Err(sqldb::IsColumnsError(read.error()) ? std::string(sqldb::kColumnsFailed)
                                                                      : "query table failed"));
      }
      if (single) return *single;
      if (!data.empty()) {
        if (c.paged) {
          const std::size_t n = data.size();
          auto out = resultType.record->New();
          (void)out->Set(static_cast<std::size_t>(dataIndex), graphql::Value(std::move(data)));
          if (c.selected.pageinfo) c.CalcPagination(*out, n);
          completePaged(*out);
          c.s.CacheByKey(key, sql, RecordValue(out));
          if (withAggr) {
            pagedOut = out->Clone();
          } else {
            pagedValue = RecordValue(std::move(out));
          }
        } else {
          result = graphql::Value(std::move(data));
          c.s.CacheByKey(key, sql, result);
        }
      }
    }
  }
  if (!c.paged && !c.list) return graphql::Value();  // a single record without a row
  if (c.paged) {
    if (pagedValue) return std::move(*pagedValue);
    if (!pagedOut) {  // no rows, or "data" not selected
      pagedOut = resultType.record->New();
      completePaged(*pagedOut);
    }
    if (withAggr) {
      if (auto st = c.QueryAggrData(*pagedOut); !st) return tl::unexpected(Err(st.error().Text()));
    }
    return RecordValue(pagedOut);
  }
  return result;
}

ormel::Status CheckInfoTypes(const TypeRegistry& reg) {
  std::vector<const RecordType*> pending;
  std::set<const RecordType*> seen;
  const auto reach = [&](const RecordType* t) {
    if (t != nullptr && seen.insert(t).second) pending.push_back(t);
  };
  for (const auto& [name, t] : reg) reach(t);
  while (!pending.empty()) {
    const RecordType& t = *pending.back();
    pending.pop_back();
    for (std::size_t i = 0; i < t.NumField(); ++i) reach(t.Field(i).type.record);
    if (t.IndexByName("Data") < 0) continue;  // not a paged type: the query sets no information in it
    const int pi = t.IndexByName("Pageinfo");
    if (pi >= 0) {
      if (const RecordType* p = t.Field(static_cast<std::size_t>(pi)).type.record; p != nullptr) {
        auto info = p->New();
        auto st = FillPageInfo(*info, false, false);
        if (st) st = t.New()->Set(static_cast<std::size_t>(pi), RecordValue(info));
        if (!st)
          return ormel::Fail("the page information " + p->Name() + " of " + t.Name() +
                             " cannot take what a query sets in it (HasNextPage, HasPreviousPage: Bool; "
                             "TotalPageCount, TotalCount: Int64): " +
                             st.error().Text());
      }
    }
    const int ai = t.IndexByName("Aggrinfo");
    if (ai < 0) continue;
    const RecordType* a = t.Field(static_cast<std::size_t>(ai)).type.record;
    if (a == nullptr) continue;
    auto info = a->New();
    for (const char* list : kAggrLists) {
      const int li = a->IndexByName(list);
      if (li < 0) continue;
      const std::string what = "the aggregate list " + a->Name() + "." + list + " of " + t.Name();
      const RecordType* v = a->Field(static_cast<std::size_t>(li)).type.record;
      if (v == nullptr) return ormel::Fail(what + " names no record type for its entries");
      auto entry = v->New();
      auto st = FillAggrValue(*entry, "field", "0");
      if (st) st = info->Append(static_cast<std::size_t>(li), RecordValue(entry));
      if (!st)
        return ormel::Fail(
            what + " cannot take what a query sets in an entry (Field, Val: String): " + st.error().Text());
    }
    if (auto st = t.New()->Set(static_cast<std::size_t>(ai), RecordValue(info)); !st)
      return ormel::Fail("the aggregate information " + a->Name() + " of " + t.Name() +
                         " cannot take what a query sets in it: " + st.error().Text());
  }
  return ormel::Ok();
}

}  // namespace graphqlresolve
