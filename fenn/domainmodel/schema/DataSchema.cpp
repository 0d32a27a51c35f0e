/*
 * Turns a YAML model schema into a DataSchema and keeps completed schemas per app for lookups.
 * ParseDataSchema and ReadModelFile both go through ReadModels, which builds models from each
 * field's definition text via ParseFieldDef and parseTypeDef. CompleteModels then checks
 * inheritance cycles, copies parent fields or adds generated fields, and tags relations. One
 * FieldBudget bounds every record made across both phases. A part that cannot be completed is left
 * as written and reported as a note. An error comes only from text that cannot be read as models,
 * an inheritance cycle or passing the field bound. Registered schemas sit in a process-wide map
 * behind a shared_mutex, and a generation counter moves on each registration.
 */
#include "fenn/domainmodel/schema/DataSchema.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <shared_mutex>
#include <sstream>

namespace dataschema {

namespace {

// Changes only an ASCII lower-case first letter, so "order" becomes "Order" while "_id" or an
// empty string come back unchanged; Lower1 is its mirror.
std::string Upper1(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}
std::string Lower1(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
// Strips only spaces and tabs; text of nothing else returns empty before a length is computed from
// two npos positions.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}
std::string StripBangs(std::string s) {
  while (!s.empty() && s.back() == '!') s.pop_back();
  return s;
}
bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Returns each maximal run of letters, digits and underscores; with commas set, commas join runs.
// So "Decimal(10,2)!" gives Decimal and 10,2 with commas, or Decimal, 10 and 2 without. The
// regexes are static, so they are built once.
std::vector<std::string> Runs(const std::string& s, bool commas) {
  static const std::regex words(R"([A-Za-z0-9_]+)");
  static const std::regex wordsCommas(R"([A-Za-z0-9_,]+)");
  std::vector<std::string> out;
  const std::regex& re = commas ? wordsCommas : words;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Removes any mix of the two bracket characters from both ends, so "[[a, b]" and "a, b]" both
// become "a, b".
std::string StripAround(std::string s, char open, char close) {
  while (!s.empty() && (s.front() == open || s.front() == close)) s.erase(0, 1);
  while (!s.empty() && (s.back() == open || s.back() == close)) s.pop_back();
  return s;
}

// "[id, uid]" gives id and uid with blanks around each item trimmed.
std::vector<std::string> ListValue(const std::string& v) {
  std::vector<std::string> out;
  for (auto& p : Split(StripAround(v, '[', ']'), ',')) out.push_back(Trim(p));
  return out;
}

// "@index(byName)" gives byName; without the prefix the token is kept whole, and every closing
// parenthesis at the end is dropped.
std::string Inner(const std::string& token, std::string_view prefix) {
  std::string s = StartsWith(token, prefix) ? token.substr(prefix.size()) : token;
  while (!s.empty() && s.back() == ')') s.pop_back();
  return s;
}

ormel::Error FieldError(const std::string& model, const std::string& field, const std::string& why) {
  return ormel::Error("schema.yaml: model " + model + ", field " + field + ": " + why);
}

// Where a part of the model that is left as written is noted (nothing: not noted).
void Note(std::vector<std::string>* notes, const std::string& model, const std::string& field,
          const std::string& why) {
  if (notes != nullptr) notes->push_back(FieldError(model, field, why).Text());
}

// Derives the naming forms from the written name: "userId" gets record name UserId, graph name
// userId and the tag json:"userId".
FieldAttrib NewField(const std::string& name) {
  FieldAttrib f;
  f.FieldName = name;
  f.FieldRecordName = Upper1(name);
  f.FieldGraphName = Lower1(name);
  f.FieldRecordTag = GetPropJsonComment(name);
  return f;
}

// Builds the uid, createat and updateat fields that PassInheritance adds: BigInt and pub, with the
// key flags only for uid, which MapperTag then writes as pk.
FieldAttrib GeneratedField(const std::string& name, bool key) {
  FieldAttrib f = NewField(name);
  f.TypeData = parseTypeDef("BigInt");
  f.IsPub = true;
  if (key) f.IsPrimaryKey = f.IsAutoIncrement = f.IsNotNull = true;
  return f;
}

// Replaces each %s in order with the next part and copies every other character; once the parts
// run out, a %s is copied as written. Fill("fkey:%s;data:%s", {"uid", "User"}) gives
// fkey:uid;data:User.
std::string Fill(const char* fmt, std::initializer_list<std::string> parts) {
  std::string out;
  auto it = parts.begin();
  for (const char* p = fmt; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 's' && it != parts.end()) {
      out += *it++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// What is left of kMaxSchemaFields while a schema is read and completed.
class FieldBudget {
 public:
  // False once more records are made than the bound allows.
  bool Take(std::size_t n = 1) {
    // A request larger than what is left takes nothing, so a failed Take(3) leaves the count as it
    // was.
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  static ormel::Error Exceeded() {
    return ormel::Error("schema.yaml: more than " + std::to_string(kMaxSchemaFields) + " fields");
  }

 private:
  std::size_t left_ = kMaxSchemaFields;
};

// Pass 1: inheritance and the generated fields. Parents are read as they were declared, so
// the result does not depend on the order in which models are visited.
ormel::Status PassInheritance(DataSchema& s, FieldBudget& budget, std::vector<std::string>* notes) {
  // The snapshot is taken before any model changes, so a child never inherits a parent's generated
  // uid, createat and updateat, nor fields the parent itself inherits.
  const DataSchema declared = s;
  for (auto& [name, model] : s.ModelList) {
    std::map<std::string, FieldAttrib> inherited;
    for (auto it = model.Fields.begin(); it != model.Fields.end();) {
      FieldAttrib& f = it->second;
      if (!f.IsExtended) {
        ++it;
        continue;
      }
      auto parent = declared.ModelList.find(f.TypeData.SchemaType);
      if (parent == declared.ModelList.end()) {
        // Nothing to inherit: the field goes, as every extended field does.
        Note(notes, name, f.FieldName,
             "extends the missing model " + f.TypeData.SchemaType + "; nothing inherited");
      } else if (f.Relation && !f.Relation->Fields.empty() && !f.Relation->References.empty()) {
        f.Relation->RelDataName = parent->first;
        // Only the parent's pub fields are copied, each costing one unit of budget. With fields:
        // [baseId] and references: [uid] to model Base, each copy's tag gains
        // extend_from:"fkey:baseId;assfkey:uid;data:Base".
        for (const auto& [pname, pf] : parent->second.Fields) {
          if (!pf.IsPub) continue;
          if (!budget.Take()) return tl::unexpected(FieldBudget::Exceeded());
          FieldAttrib c = pf;
          c.FieldRecordTag = GetPropJsonComment(pname) + " " +
                             Fill("extend_from:\"fkey:%s;assfkey:%s;data:%s\"",
                                  {f.Relation->Fields[0], f.Relation->References[0], parent->first});
          c.IsExtended = true;
          // Copies keep IsExtended, which makes PassRelations skip them. IsExtendedRel records
          // whether the parent field had a relation of its own, and every copy shares this
          // extended field's relation object.
          c.IsExtendedRel = pf.Relation != nullptr;
          c.Relation = f.Relation;
          inherited[pname] = std::move(c);
        }
      }
      // Every extended field is erased, whether or not it inherited anything; erase returns the
      // next position, so the loop keeps its place in the map.
      it = model.Fields.erase(it);
    }
    // try_emplace keeps a field the model writes itself when the parent has one of the same name.
    for (auto& [fname, f] : inherited) model.Fields.try_emplace(fname, std::move(f));
    // A model that inherited nothing gets the three generated fields, for three units of budget.
    // operator[] replaces any written field named uid, createat or updateat.
    if (inherited.empty()) {
      if (!budget.Take(3)) return tl::unexpected(FieldBudget::Exceeded());
      model.Fields["uid"] = GeneratedField("uid", true);
      model.Fields["createat"] = GeneratedField("createat", false);
      model.Fields["updateat"] = GeneratedField("updateat", false);
    }
  }
  return ormel::Ok();
}

// Pass 2: referenced field types and relations.
ormel::Status PassRelations(DataSchema& s, FieldBudget& budget, std::vector<std::string>* notes) {
  // Relations are resolved against the schema after inheritance, so they can reference a generated
  // uid. Because the snapshot is separate, types changed here on one field are not seen when
  // another field refers to it.
  const DataSchema before = s;
  for (auto& [name, model] : s.ModelList) {
    for (auto& [fname, f] : model.Fields) {
      // A type that is neither a domain type nor a model (a relation to a missing model is noted
      // below with its relation).
      if (!f.Relation && !f.TypeData.SchemaType.empty() && f.TypeData.SchemaType[0] != '@' &&
          datatypeMap().count(f.TypeData.SchemaType) == 0 &&
          before.ModelList.count(f.TypeData.SchemaType) == 0)
        Note(notes, name, fname, "unknown type " + f.TypeData.SchemaType + "; left as written");
      // A reference such as User.id copies the referenced field's record and graph types onto this
      // field; a missing referenced field is noted instead.
      if (!f.TypeData.RefFieldName.empty()) {
        auto m = before.ModelList.find(f.TypeData.SchemaType);
        if (m != before.ModelList.end()) {
          auto rf = m->second.Fields.find(f.TypeData.RefFieldName);
          if (rf == m->second.Fields.end()) {
            Note(notes, name, fname,
                 "refers to the missing field " + f.TypeData.SchemaType + "." + f.TypeData.RefFieldName +
                     "; left as written");
          } else {
            f.TypeData.RecordFieldType = rf->second.TypeData.RecordFieldType;
            f.TypeData.GraphType = rf->second.TypeData.GraphType;
            f.TypeData.GraphIDLType = rf->second.TypeData.GraphIDLType;
          }
        }
      }
      // An inherited field keeps its inheritance tag: its relation is the inheritance's.
      if (f.IsExtended || !f.Relation || f.Relation->Fields.empty() || f.Relation->References.empty())
        continue;
      // A relation whose conditions do not hold leaves the field as it is.
      if (model.Fields.count(f.Relation->Fields[0]) == 0) {
        Note(notes, name, fname,
             "relation names the missing field " + f.Relation->Fields[0] + "; left as written");
        continue;
      }
      // The relation's own key is checked above against this model's current fields. The related
      // model and its referenced field are looked up in the snapshot, and only the first entry of
      // fields and references is used.
      auto other = before.ModelList.find(f.TypeData.SchemaType);
      if (other == before.ModelList.end()) {
        Note(notes, name, fname,
             "relation to the missing model " + f.TypeData.SchemaType + "; left as written");
        continue;
      }
      auto target = other->second.Fields.find(f.Relation->References[0]);
      if (target == other->second.Fields.end()) {
        Note(notes, name, fname,
             "relation references the missing field " + f.TypeData.SchemaType + "." +
                 f.Relation->References[0] + "; left as written");
        continue;
      }
      // A unique or key target makes the relation one-to-one. Take fields: [ownerId] and
      // references: [uid] on model User: they target the generated key, give
      // belongsto:"fkey:ownerId;assfkey:uid;data:User" and leave the types unchanged.
      if (target->second.IsUnique || target->second.IsPrimaryKey) {
        f.FieldRecordTag = GetPropJsonComment(f.FieldGraphName) + " " +
                           Fill("belongsto:\"fkey:%s;assfkey:%s;data:%s\"",
                                {f.Relation->Fields[0], f.Relation->References[0], f.TypeData.SchemaType});
        f.Relation->RelType = "onetoone";
      } else {
        f.FieldRecordTag = GetPropJsonComment(f.FieldGraphName) + " " +
                           Fill("onetomany:\"fkey:%s;assfkey:%s;data:%s;reffield:%s\"",
                                {f.Relation->Fields[0], f.Relation->References[0], f.TypeData.SchemaType,
                                 f.TypeData.RefFieldName});
        f.Relation->RelType = "onetomany";
        // With a reference, each copied type is read before it is replaced, so int, graphql.Int
        // and Int become []int, graphql.NewList(graphql.Int) and [Int!]. Without one, the field
        // takes the related model's with-page names, such as Userwithpage and userwithpageType.
        if (!f.TypeData.RefFieldName.empty()) {
          const auto& rt = f.TypeData;
          f.TypeData.RecordFieldType = "[]" + rt.RecordFieldType;
          f.TypeData.GraphType = "graphql.NewList(" + rt.GraphType + ")";
          f.TypeData.GraphIDLType = "[" + rt.GraphIDLType + "!]";
        } else {
          f.TypeData.RecordFieldType = other->second.ModelRecordNameWithPage;
          f.TypeData.GraphType = other->second.ModelGraphTypeWithPage;
          f.TypeData.GraphIDLType = other->second.ModelGraphTypeWithPage;
        }
        // Arguments are rebuilt from the related model's pub fields other than the referenced one,
        // each costing one unit of budget; one-to-one fields keep theirs as they were.
        f.FieldArgs.clear();
        for (const auto& [oname, of] : other->second.Fields) {
          if (!of.IsPub || oname == target->first) continue;
          if (!budget.Take()) return tl::unexpected(FieldBudget::Exceeded());
          f.FieldArgs.push_back(of);
        }
      }
    }
  }
  return ormel::Ok();
}

ormel::Status CheckCycles(const DataSchema& s) {
  // Models whose chain of parents is known to end: a later walk stops there, so every model is
  // walked once (a chain of n models costs n steps, not n²). The first model, in name order,
  // whose chain comes back on itself is named with the first model met twice.
  std::set<std::string, std::less<>> ends;
  for (const auto& [name, model] : s.ModelList) {
    std::set<std::string, std::less<>> seen{name};
    std::string cur = name, field;  // field: the model's own extended field
    for (;;) {
      if (ends.count(cur) != 0) break;
      std::string next, via;
      // When a model has several extended fields, the last in name order picks the next model. A
      // chain ends at a model with none or at a name not in the list.
      for (const auto& [fname, f] : s.ModelList.at(cur).Fields)
        if (f.IsExtended) {
          next = f.TypeData.SchemaType;
          via = fname;
        }
      if (next.empty() || s.ModelList.count(next) == 0) break;
      if (cur == name) field = via;
      if (!seen.insert(next).second)
        return ormel::Fail(FieldError(name, field, "inheritance cycle through " + next));
      cur = next;
    }
    // merge moves every model of this walk into ends, the start included, since the whole chain is
    // now known to end.
    ends.merge(seen);
  }
  return ormel::Ok();
}

// Schemas by app name behind one shared_mutex: registration takes it exclusively, and every lookup
// below shares it.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, DataSchema> apps;
};
Registry& appManager() {
  static Registry r;
  return r;
}

const ModelDef* FindModel(const DataSchema& s, const std::string& dataName) {
  auto it = s.ModelList.find(dataName);
  return it == s.ModelList.end() ? nullptr : &it->second;
}

template <class F>
auto WithModel(const std::string& app, const std::string& dataName, F f) {
  auto& r = appManager();
  std::shared_lock lk(r.mu);
  auto a = r.apps.find(app);
  return f(a == r.apps.end() ? nullptr : FindModel(a->second, dataName));
}

// Returns fkey, assfkey and parent name from the first field in name order with an inheritance
// relation, as every inherited copy carries. A null model or one with none gives three empty
// strings.
std::tuple<std::string, std::string, std::string> ExtendFrom(const ModelDef* m) {
  if (m == nullptr) return {};
  for (const auto& [n, f] : m->Fields)
    if (f.IsExtended && f.Relation && !f.Relation->Fields.empty() && !f.Relation->References.empty())
      return {f.Relation->Fields[0], f.Relation->References[0], f.Relation->RelDataName};
  return {};
}

}  // namespace

const std::map<std::string, DomainType>& datatypeMap() {
  // Each entry gives the record type, whether a size or precision may follow in parentheses, the
  // graph type and the IDL type. The key set is the list of domain types for parseTypeDef, the
  // unknown-type check and MapperTag.
  static const std::map<std::string, DomainType> m = {
      {"BigInt", {"int64", false, "Int64Type", "Int64"}},
      {"Long", {"int64", false, "Int64Type", "Int64"}},
      {"Number", {"int64", false, "Int64Type", "Int64"}},
      {"Int", {"int", false, "graphql.Int", "Int"}},
      {"SmallInt", {"int16", false, "graphql.Int", "Int"}},
      {"TinyInt", {"int8", false, "graphql.Int", "Int"}},
      {"Decimal", {"float64", true, "graphql.Float", "Float"}},
      {"Float", {"float64", true, "graphql.Float", "Float"}},
      {"DateTime", {"datetime", false, "DateTimeType", "DateTime"}},
      {"VarChar", {"string", true, "graphql.String", "String"}},
      {"String", {"string", true, "graphql.String", "String"}},
      {"Char", {"string", true, "graphql.String", "String"}},
      {"NVarChar", {"string", true, "graphql.String", "String"}},
      {"NChar", {"string", true, "graphql.String", "String"}},
      {"Text", {"string", false, "graphql.String", "String"}},
      {"Blob", {"bytes", false, "graphql.String", "String"}},
      {"Binary", {"string", false, "graphql.String", "String"}},
      {"VarBinary", {"string", false, "graphql.String", "String"}},
      {"Boolean", {"bool", false, "graphql.Boolean", "Boolean"}},
      {"Bool", {"bool", false, "graphql.Boolean", "Boolean"}},
  };
  return m;
}

// For model "user": record GUser, with-page Userwithpage, graph types userType and
// userwithpageType; the graph object name is the name as written.
ModelDef NewModelDef(const std::string& n) {
  ModelDef m;
  m.ModelName = n;
  m.ModelRecordName = "G" + Upper1(n);
  m.ModelRecordNameWithPage = Upper1(n) + "withpage";
  m.ModelGraphType = Lower1(n) + "Type";
  m.ModelGraphTypeWithPage = Lower1(n) + "withpageType";
  m.ModelGraphObjName = n;
  return m;
}

std::string GetPropJsonComment(const std::string& name) { return "json:\"" + Lower1(name) + "\""; }

// The name ends before "(" unless that is the last character, and trailing "!" are dropped, so
// "VarChar(255)!" has SchemaType VarChar.
TypeDef parseTypeDef(const std::string& token) {
  TypeDef t;
  t.RawType = token;
  std::string name = token;
  const auto paren = token.find('(');
  if (paren != std::string::npos && paren + 1 < token.size()) name = token.substr(0, paren);
  name = StripBangs(name);
  t.SchemaType = name;
  const std::string bare = StripBangs(token);
  auto entry = datatypeMap().find(name);
  if (entry != datatypeMap().end()) {
    // A type without parameters is looked up as the whole token less its "!", so DateTime! gets
    // its types, but Int(11) keeps SchemaType Int with no record or graph types.
    if (!entry->second.WithParam) {
      auto whole = datatypeMap().find(bare);
      if (whole != datatypeMap().end()) {
        t.RecordFieldType = whole->second.RecordFieldType;
        t.GraphType = whole->second.GraphType;
        t.GraphIDLType = whole->second.GraphIDLType;
      }
      return t;
    }
    // "VarChar(255)" gives the runs VarChar and 255, so Size is 255; "Decimal(10,2)" gives Decimal
    // and 10,2, so Precision is 10 and 2.
    const auto runs = Runs(bare, true);
    if (!runs.empty()) {
      auto e = datatypeMap().find(runs[0]);
      if (e != datatypeMap().end()) {
        t.RecordFieldType = e->second.RecordFieldType;
        t.GraphType = e->second.GraphType;
        t.GraphIDLType = e->second.GraphIDLType;
      }
    }
    if (runs.size() >= 2) {
      const auto parts = Split(runs[1], ',');
      if (parts.size() >= 2) {
        // Precision takes at most two values and stops at the first part that is not a whole
        // int32: "Decimal(10,)" splits into 10 and an empty part, so it holds only 10.
        for (std::size_t i = 0; i < 2; ++i) {
          try {
            std::size_t used = 0;
            const long long v = std::stoll(parts[i], &used);
            if (used != parts[i].size() || v < INT32_MIN || v > INT32_MAX) break;
            t.Precision.push_back(static_cast<std::int32_t>(v));
          } catch (...) {
            break;
          }
        }
      } else if (parts.size() == 1) {
        // A size that does not parse leaves Size untouched, with no note.
        try {
          std::size_t used = 0;
          const long long v = std::stoll(parts[0], &used);
          if (used == parts[0].size()) t.Size = v;
        } catch (...) {
        }
      }
    }
    return t;
  }
  // Any other type is read as a model: "User" gets graph type userType and record type GUser. A
  // token of exactly two runs, such as User.id, becomes the model User and the referenced field
  // id.
  t.GraphType = Lower1(name) + "Type";
  t.RecordFieldType = "G" + Upper1(name);
  t.GraphIDLType = t.GraphType;
  const auto runs = Runs(bare, false);
  if (runs.size() == 2) {
    t.SchemaType = runs[0];
    t.RefFieldName = runs[1];
  }
  return t;
}

FieldAttrib ParseFieldDef(const std::string& fieldName, const std::string& definition,
                          std::vector<std::string>* notes) {
  // Tokens are read left to right, so flags may come in any order. A later type token replaces an
  // earlier one, while a "!" on any type token sets IsNotNull for good. Notes are bare text;
  // ReadModels prefixes model and field.
  FieldAttrib f = NewField(fieldName);
  bool typed = false;
  std::istringstream in(Trim(definition));
  std::string tok;
  while (in >> tok) {  // runs of blanks give no empty tokens
    if (tok == "@pub") {
      f.IsPub = true;
    } else if (tok == "@unique") {
      f.IsUnique = true;
    } else if (tok == "@extended") {
      f.IsExtended = true;
    } else if (tok == "@primaryKey") {
      f.IsPrimaryKey = true;
    } else if (tok == "@autoIncrement") {
      f.IsAutoIncrement = true;
    } else if (StartsWith(tok, "@default")) {
      // @default("guest") stores guest: the prefix, one closing parenthesis and all surrounding
      // quotes are removed.
      std::string v = StartsWith(tok, "@default(") ? tok.substr(9) : tok;
      if (!v.empty() && v.back() == ')') v.pop_back();
      while (!v.empty() && v.front() == '"') v.erase(0, 1);
      while (!v.empty() && v.back() == '"') v.pop_back();
      f.DefaultV = v;
    } else if (StartsWith(tok, "@index")) {
      f.IsIndex = true;
      f.IndexName = Inner(tok, "@index(");
    } else if (StartsWith(tok, "@relation")) {
      auto rel = std::make_shared<RelationAttrib>();
      // @relation(fields:[ownerId];references:[uid]) gives fields ownerId and references uid;
      // pieces without a colon and any other key are skipped.
      for (const auto& part : Split(Inner(tok, "@relation("), ';')) {
        const std::string p = Trim(part);
        const auto colon = p.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = Trim(p.substr(0, colon));
        const std::string value = Trim(p.substr(colon + 1));
        if (key == "fields") rel->Fields = ListValue(value);
        if (key == "references") rel->References = ListValue(value);
      }
      f.Relation = std::move(rel);
    } else {
      // Any other token is the type, an unknown "@" token too (a reference to no model).
      if (tok[0] == '@' && notes != nullptr) notes->push_back("unknown token " + tok + " read as the type");
      f.TypeData = parseTypeDef(tok);
      if (tok.back() == '!') f.IsNotNull = true;
      typed = true;
    }
  }
  // A definition of flags only leaves SchemaType empty, which PassRelations passes over.
  if (!typed && notes != nullptr) notes->push_back("no type in \"" + definition + "\"");
  return f;
}

namespace {

// Notes each key of the mapping `node` that is not one of `known` ("<where>: unknown key k; not
// read"): a misspelt key would otherwise leave its part out without a word.
void UnknownKeys(const YAML::Node& node, std::initializer_list<const char*> known, const std::string& where,
                 std::vector<std::string>* notes) {
  // Nothing is checked when notes are not wanted or the node is not a mapping; a non-text key is
  // reported as "(not a text)".
  if (notes == nullptr || !node.IsMap()) return;
  for (const auto& kv : node) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("(not a text)");
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end())
      notes->push_back(where + ": unknown key " + key + "; not read");
  }
}

// The models as the file writes them (no inheritance or relations yet). Fails when the text
// cannot be read as a model at all.
ormel::Result<DataSchema> ReadModels(const std::string& yamlText, FieldBudget& budget,
                                     std::vector<std::string>* notes) {
  // The YAML reader recurses per flow level: bound the nesting before it reads.
  int depth = 0;
  // Every bracket counts, inside quoted text too; closers at depth zero are ignored so the count
  // never goes negative.
  for (char c : yamlText) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxYamlNesting) return ormel::Fail("schema.yaml: nested deeper than the limit");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);
  } catch (const YAML::Exception& e) {
    return ormel::Fail(std::string("schema.yaml: ") + e.what());
  }
  DataSchema s;
  try {
    // A missing or null dataschema section gives an empty schema and no error. The provider is
    // read only when datasourcedef is a mapping with a provider key.
    const YAML::Node ds = root.IsMap() ? root["dataschema"] : YAML::Node();
    UnknownKeys(root, {"dataschema"}, "schema.yaml", notes);
    if (!ds.IsDefined() || ds.IsNull()) return s;
    if (!ds.IsMap()) return ormel::Fail("schema.yaml: dataschema is not a mapping");
    UnknownKeys(ds, {"datasourcedef", "modeldef"}, "schema.yaml: dataschema", notes);
    const YAML::Node src = ds["datasourcedef"];
    if (src.IsDefined() && src.IsMap() && src["provider"].IsDefined()) {
      if (!src["provider"].IsScalar()) return ormel::Fail("schema.yaml: provider is not a text");
      s.DataSource.Provider = src["provider"].Scalar();
    }
    const YAML::Node list = ds["modeldef"];
    if (!list.IsDefined() || list.IsNull()) return s;
    if (!list.IsSequence()) return ormel::Fail("schema.yaml: modeldef is not a list");
    // Each element is a one-key mapping from model name to body. Each model and each field costs
    // one unit of budget, and a repeated field pays again.
    for (const auto& el : list) {
      if (!el.IsMap() || el.size() != 1)
        return ormel::Fail("schema.yaml: a modeldef element must be a mapping with one model name");
      const auto entry = *el.begin();
      if (!entry.first.IsScalar()) return ormel::Fail("schema.yaml: a model name is not a text");
      const std::string mname = entry.first.Scalar();
      if (!budget.Take()) return tl::unexpected(FieldBudget::Exceeded());
      ModelDef m = NewModelDef(mname);
      const YAML::Node body = entry.second;
      if (!body.IsMap()) return ormel::Fail("schema.yaml: model " + mname + ": the body is not a mapping");
      UnknownKeys(body, {"desc", "fields"}, "schema.yaml: model " + mname, notes);
      if (body["desc"].IsDefined()) {
        if (!body["desc"].IsScalar())
          return ormel::Fail("schema.yaml: model " + mname + ": desc is not a text");
        m.Desc = body["desc"].Scalar();
      }
      const YAML::Node fields = body["fields"];
      if (fields.IsDefined() && !fields.IsNull()) {
        if (!fields.IsMap()) return ormel::Fail("schema.yaml: model " + mname + ": fields is not a mapping");
        for (const auto& fe : fields) {
          if (!fe.first.IsScalar())
            return ormel::Fail("schema.yaml: model " + mname + ": a field name is not a text");
          const std::string fname = fe.first.Scalar();
          if (fname.empty()) return ormel::Fail("schema.yaml: model " + mname + ": an empty field name");
          if (!fe.second.IsScalar())
            return ormel::Fail(FieldError(mname, fname, "the definition is not a text"));
          if (m.Fields.count(fname) != 0)
            Note(notes, mname, fname, "defined twice; the later definition counts");
          if (!budget.Take()) return tl::unexpected(FieldBudget::Exceeded());
          std::vector<std::string> why;
          // A later definition of a field replaces an earlier one. Its notes are gathered apart so
          // each gets the model and field prefix.
          m.Fields.insert_or_assign(fname, ParseFieldDef(fname, fe.second.Scalar(), &why));
          for (const auto& w : why) Note(notes, mname, fname, w);
        }
      }
      // A model named twice in the list replaces the earlier one, without a note.
      s.ModelList[mname] = std::move(m);
    }
  } catch (const YAML::Exception& e) {
    return ormel::Fail(std::string("schema.yaml: ") + e.what());
  }
  return s;
}

// Inheritance, relations and the generated fields. Fails only for what cannot be served: an
// inheritance cycle, a model past the field bound.
ormel::Status CompleteModels(DataSchema& s, FieldBudget& budget, std::vector<std::string>* notes) {
  // Cycles are checked first, on the fields as written, since PassInheritance erases the extended
  // fields that form the chain. Relations come last so they can reach inherited and generated
  // fields.
  if (auto ok = CheckCycles(s); !ok) return ok;
  if (auto ok = PassInheritance(s, budget, notes); !ok) return ok;
  return PassRelations(s, budget, notes);
}

}  // namespace

ormel::Result<DataSchema> ParseDataSchema(const std::string& yamlText, std::vector<std::string>* notes) {
  // One budget covers reading and completion, so the bound is on all records made together.
  FieldBudget budget;
  auto s = ReadModels(yamlText, budget, notes);
  if (!s) return s;
  if (auto ok = CompleteModels(*s, budget, notes); !ok) return tl::unexpected(ok.error());
  return s;
}

// One line with the provider, then each model's names and each field's written type, tag and pub
// or key marks, in name order.
std::string Describe(const DataSchema& s) {
  std::ostringstream o;
  o << "DataSchema provider=" << s.DataSource.Provider << "\n";
  for (const auto& [n, m] : s.ModelList) {
    o << "model " << n << " (" << m.ModelRecordName << ", " << m.ModelGraphType << ")\n";
    for (const auto& [fn, f] : m.Fields)
      o << "  " << fn << " " << f.TypeData.RawType << " `" << f.FieldRecordTag << "`"
        << (f.IsPub ? " pub" : "") << (f.IsPrimaryKey ? " key" : "") << "\n";
  }
  return o.str();
}

// pk goes only to a field named uid that is key and auto-increment, as GeneratedField makes it;
// other keys get key. VarChar(64)! @unique gives db:"notnull;unique;type:VarChar;size:64".
std::string MapperTag(const FieldAttrib& f) {
  std::vector<std::string> items;
  if (f.FieldName == "uid" && f.IsPrimaryKey && f.IsAutoIncrement) {
    items.emplace_back("pk");
  } else if (f.IsPrimaryKey) {
    items.emplace_back("key");
  }
  if (f.IsNotNull) items.emplace_back("notnull");
  if (f.IsUnique) items.emplace_back("unique");
  // Percent, semicolon and quote are escaped, so a default of a;b becomes default:a%3Bb and cannot
  // split the tag.
  const auto escape = [](const std::string& text) {
    std::string v;
    for (char c : text) {
      if (c == '%') {
        v += "%25";
      } else if (c == ';') {
        v += "%3B";
      } else if (c == '"') {
        v += "%22";
      } else {
        v += c;
      }
    }
    return v;
  };
  if (f.DefaultV) items.push_back("default:" + escape(*f.DefaultV));
  if (f.IsIndex) items.push_back("index:" + escape(f.IndexName));
  // The type is written only for domain types, so a model-typed field has no type item.
  if (datatypeMap().count(f.TypeData.SchemaType) != 0) items.push_back("type:" + f.TypeData.SchemaType);
  if (f.TypeData.Size > 0) items.push_back("size:" + std::to_string(f.TypeData.Size));
  std::string tag = "db:\"";
  for (std::size_t i = 0; i < items.size(); ++i) tag += (i ? ";" : "") + items[i];
  return tag + "\"";
}

namespace {
// Counts registrations, so a caller can tell that some app's schema was replaced since it last
// looked.
std::atomic<std::uint64_t> gModelGeneration{0};
}  // namespace

void RegisterAppDModel(const std::string& app, DataSchema schema) {
  auto& r = appManager();
  std::unique_lock lk(r.mu);
  r.apps[app] = std::move(schema);
  // The count rises while the exclusive lock is held, after the new schema is in place.
  gModelGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t AppDModelGeneration() { return gModelGeneration.load(std::memory_order_acquire); }

// A file that cannot be opened gives an empty ModelFile. Text that cannot be read as models clears
// the notes and sets unreadable, still as a success. A cycle or passing the field bound gives an
// error.
ormel::Result<ModelFile> ReadModelFile(const std::string& path) {
  ModelFile out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;  // no file: no models
  std::ostringstream text;
  text << in.rdbuf();
  FieldBudget budget;
  auto read = ReadModels(text.str(), budget, &out.notes);
  if (!read) {
    out.notes.clear();
    out.unreadable = read.error().Text();
    return out;
  }
  if (auto ok = CompleteModels(*read, budget, &out.notes); !ok) return tl::unexpected(ok.error());
  out.schema = std::move(*read);
  return out;
}

ormel::Result<ModelFile> LoadAppDModel(const std::string& app, const std::string& path) {
  auto file = ReadModelFile(path);
  if (!file) return file;
  // The description goes to standard output before registration. The registry keeps its own copy
  // and the caller gets the file back with its notes. An absent or unreadable file registers an
  // empty schema in place of the app's earlier one.
  std::cout << Describe(file->schema) << std::flush;
  RegisterAppDModel(app, file->schema);
  return file;
}

// Returns a copy made under the shared lock, so the caller keeps it unchanged by later
// registrations.
std::optional<DataSchema> GetAppDModel(const std::string& app) {
  auto& r = appManager();
  std::shared_lock lk(r.mu);
  auto a = r.apps.find(app);
  if (a == r.apps.end()) return std::nullopt;
  return a->second;
}

// Models read here are stored under their own name, so a found model returns dataName itself;
// otherwise kUnknownTableName.
std::string FindTblNameByDataName(const std::string& dataName, const std::string& app) {
  return WithModel(app, dataName,
                   [](const ModelDef* m) { return m ? m->ModelName : std::string(kUnknownTableName); });
}

// Finds the first model in name order whose graph type matches, such as userType, then the field
// by its written name. The result is its SchemaType, a domain type name such as String for a plain
// field.
std::string FindRelatedDataNameByField(const std::string& app, const std::string& graphTypeName,
                                       const std::string& fieldName) {
  auto& r = appManager();
  std::shared_lock lk(r.mu);
  auto a = r.apps.find(app);
  if (a == r.apps.end()) return kUnknownDataName;
  for (const auto& [n, m] : a->second.ModelList) {
    if (m.ModelGraphType != graphTypeName) continue;
    for (const auto& [fn, f] : m.Fields)
      if (f.FieldName == fieldName) return f.TypeData.SchemaType;
  }
  return kUnknownDataName;
}

namespace {
template <class Pred>
std::vector<std::string> FieldNamesWhere(const std::string& dataName, const std::string& app, Pred pred) {
  // Names come in field-map order; an absent app or model gives an empty list.
  return WithModel(app, dataName, [&](const ModelDef* m) {
    std::vector<std::string> out;
    if (m)
      for (const auto& [n, f] : m->Fields)
        if (pred(f)) out.push_back(n);
    return out;
  });
}
}  // namespace

std::vector<std::string> GetCondsByDataName(const std::string& dataName, const std::string& app) {
  // Pub fields include the generated ones and inherited copies of a parent's pub fields.
  return FieldNamesWhere(dataName, app, [](const FieldAttrib& f) { return f.IsPub; });
}

// After completion these are the written key fields and, for a model that inherited nothing, uid.
std::vector<std::string> GetPrimaryKeys(const std::string& dataName, const std::string& app) {
  return FieldNamesWhere(dataName, app, [](const FieldAttrib& f) { return f.IsPrimaryKey; });
}

std::tuple<std::string, std::string, std::string> FindExtendFromByDataName(const std::string& dataName,
                                                                           const std::string& app) {
  return WithModel(app, dataName, [](const ModelDef* m) { return ExtendFrom(m); });
}

std::map<std::string, std::vector<std::string>> GetFieldNames(const std::string& dataName,
                                                              const std::string& app) {
  return WithModel(app, dataName, [&](const ModelDef* m) {
    std::map<std::string, std::vector<std::string>> out;
    // The dataName entry exists even when the model is absent or has only inherited fields.
    // Inherited copies go under the parent name that ExtendFrom reports.
    out[dataName];
    if (m == nullptr) return out;
    const std::string parent = std::get<2>(ExtendFrom(m));
    for (const auto& [n, f] : m->Fields) {
      if (f.IsExtended) {
        out[parent].push_back(n);
      } else {
        out[dataName].push_back(n);
      }
    }
    return out;
  });
}

}  // namespace dataschema
