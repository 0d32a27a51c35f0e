#include "graphql/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace graphql {

namespace {

template <class J>
Value FromJson(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::string: return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      ListItems items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(e));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ObjectMembers members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), FromJson(it.value()));
      return Value(std::move(members));
    }
    default: return Value();
  }
}

void SortedMembers(const ObjectMembers& members, std::vector<const std::pair<std::string, Value>*>& out) {
  out.clear();
  for (const auto& m : members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
}

nlohmann::ordered_json ToJson(const Value& v, bool sortKeys) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Boolean: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Float: return std::isfinite(v.AsFloat()) ? nlohmann::ordered_json(v.AsFloat()) : nullptr;
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Host: return nullptr;
    case Value::Kind::List: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) arr.push_back(ToJson(e, sortKeys));
      return arr;
    }
    case Value::Kind::Object: {
      auto obj = nlohmann::ordered_json::object();
      if (sortKeys) {
        std::vector<const std::pair<std::string, Value>*> sorted;
        SortedMembers(v.AsObject(), sorted);
        for (const auto* m : sorted) obj[m->first] = ToJson(m->second, true);
      } else {
        for (const auto& [k, m] : v.AsObject()) obj[k] = ToJson(m, false);
      }
      return obj;
    }
  }
  return nullptr;
}

// Appends a JSON string; bytes that are not UTF-8 are written as U+FFFD so the text stays valid.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
}

void AppendValue(std::string& out, const Value& v, bool sortKeys) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Host: out += "null"; return;
    case Value::Kind::Boolean: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); return;
    case Value::Kind::Float:
      out += std::isfinite(v.AsFloat()) ? FormatNumber(v.AsFloat()) : "null";
      return;
    case Value::Kind::String: AppendString(out, v.AsString()); return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e, sortKeys);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      auto member = [&](const std::string& k, const Value& m) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        AppendValue(out, m, sortKeys);
      };
      if (sortKeys) {
        std::vector<const std::pair<std::string, Value>*> sorted;
        SortedMembers(v.AsObject(), sorted);
        for (const auto* m : sorted) member(m->first, m->second);
      } else {
        for (const auto& [k, m] : v.AsObject()) member(k, m);
      }
      out.push_back('}');
      return;
    }
  }
}

bool HasMembers(const Value& v) { return v.IsObject() && !v.AsObject().empty(); }

Value ErrorValue(const GraphQLError& e) {
  ObjectMembers m;
  m.emplace_back("message", Value(e.message));
  ListItems locations;
  for (const auto& l : e.locations) {
    ObjectMembers loc;
    loc.reserve(2);
    loc.emplace_back("line", Value(static_cast<std::int64_t>(l.line)));
    loc.emplace_back("column", Value(static_cast<std::int64_t>(l.column)));
    locations.emplace_back(std::move(loc));
  }
  m.emplace_back("locations", Value(std::move(locations)));
  if (e.path) {
    ListItems path;
    for (const auto& k : *e.path) {
      if (const auto* i = std::get_if<std::int64_t>(&k)) path.push_back(Value(*i));
      else path.push_back(Value(std::get<std::string>(k)));
    }
    m.emplace_back("path", Value(std::move(path)));
  }
  if (HasMembers(e.extensions)) m.emplace_back("extensions", e.extensions);
  return Value(std::move(m));
}

}  // namespace

Value ValueFromJson(const nlohmann::json& j) { return FromJson(j); }
Value ValueFromJson(const nlohmann::ordered_json& j) { return FromJson(j); }

nlohmann::ordered_json ValueToJson(const Value& v) { return ToJson(v, false); }

nlohmann::ordered_json ResultToJson(const ExecutionResult& r, const ResponseJsonOptions& options) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["data"] = r.data ? ToJson(*r.data, options.sortDataKeys) : nlohmann::ordered_json(nullptr);
  if (!r.errors.empty()) {
    auto errors = nlohmann::ordered_json::array();
    for (const auto& e : r.errors) errors.push_back(ToJson(ErrorValue(e), false));
    out["errors"] = std::move(errors);
  }
  if (HasMembers(r.extensions)) out["extensions"] = ToJson(r.extensions, false);
  return out;
}

std::string ResultToJsonText(const ExecutionResult& r, const ResponseJsonOptions& options) {
  std::string out = "{\"data\":";
  if (r.data) AppendValue(out, *r.data, options.sortDataKeys);
  else out += "null";
  if (!r.errors.empty()) {
    out += ",\"errors\":[";
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
      if (i) out.push_back(',');
      AppendValue(out, ErrorValue(r.errors[i]), false);
    }
    out.push_back(']');
  }
  if (HasMembers(r.extensions)) {
    out += ",\"extensions\":";
    AppendValue(out, r.extensions, false);
  }
  out.push_back('}');
  return out;
}

std::string ValueToJsonText(const Value& v, bool sortKeys) {
  std::string out;
  AppendValue(out, v, sortKeys);
  return out;
}

}  // namespace graphql
