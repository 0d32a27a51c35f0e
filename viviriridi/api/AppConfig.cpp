/*
 * Writes the configuration records as compact JSON text by hand and reads them back through
 * nlohmann::ordered_json. Writing goes top-down: AppendConfig calls AppendModule, which calls
 * AppendStrings and AppendMap, and every text goes through AppendQuoted, which escapes it and
 * replaces bytes that are not UTF-8. Reading parses the whole text first. Decode then hands the
 * tree to ReadAll, ReadConfig or ReadModule. Each walks the object's members through ForFields and
 * picks ReadString, ReadStrings or ReadMap by a case-folded key. The first error from any reader
 * stops the walk and becomes the result, so a text is taken whole or not at all.
 */
#include "viviriridi/api/AppConfig.h"

#include <nlohmann/json.hpp>

#include "ormel/utils/stringex.h"

namespace viviriridi::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Width of a valid UTF-8 sequence at s[i], 0 when the bytes there are not one.
std::size_t Utf8Width(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t w;
  std::uint32_t min;
  // Lead bytes C0, C1 and F5–FF are never accepted, and a continuation byte (80–BF) in lead
  // position also falls to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    w = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    w = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    w = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + w > s.size()) return 0;
  for (std::size_t k = 1; k < w; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Example E2 82 AC: cp starts at 2, becomes 0x82 after the second byte and 0x20AC after the
    // third, which is at least 0x800, so the width is 3.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms such as E0 80 80, whose value 0 is below 0x800. UTF-16 surrogate
  // values and values past U+10FFFF are refused too, so an F4 lead that builds 0x110000 gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return w;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"') {
        out += "\\\"";
      } else if (b == '\\') {
        out += "\\\\";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t w = Utf8Width(s, i, cp);
    if (w == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped because JavaScript source treats them as line terminators.
    // Every other valid sequence is copied byte for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  AppendQuoted(out, key);
  out.push_back(':');
}

// An absent list is written as null and an empty one as [], so the two stay distinct after a round
// trip.
void AppendStrings(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out.push_back(',');
    AppendQuoted(out, (*list)[i]);
  }
  out.push_back(']');
}

void AppendMap(std::string& out, const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) {
    out += "null";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : *map) {  // std::map orders keys byte by byte
    if (!first) out.push_back(',');
    first = false;
    AppendKey(out, k);
    AppendQuoted(out, v);
  }
  out.push_back('}');
}

// Keys are written in the struct's declaration order. A field added to AppModuleCfgData has to be
// added here and in ReadModule, or it silently drops out of one direction.
void AppendModule(std::string& out, const AppModuleCfgData& m) {
  out += '{';
  AppendKey(out, "Name");
  AppendQuoted(out, m.Name);
  out += ',';
  AppendKey(out, "Version");
  AppendQuoted(out, m.Version);
  out += ',';
  AppendKey(out, "Location");
  AppendQuoted(out, m.Location);
  out += ',';
  AppendKey(out, "Type");
  AppendQuoted(out, m.Type);
  out += ',';
  AppendKey(out, "VmArgs");
  AppendQuoted(out, m.VmArgs);
  out += ',';
  AppendKey(out, "UrlPatterns");
  AppendStrings(out, m.UrlPatterns);
  out += ',';
  AppendKey(out, "Dependencies");
  AppendMap(out, m.Dependencies);
  out += '}';
}

// Same layout as AppendModule; Modules follows the null-versus-[] rule of AppendStrings.
void AppendConfig(std::string& out, const AppConfigData& c) {
  out += '{';
  AppendKey(out, "Name");
  AppendQuoted(out, c.Name);
  out += ',';
  AppendKey(out, "Version");
  AppendQuoted(out, c.Version);
  out += ',';
  AppendKey(out, "Description");
  AppendQuoted(out, c.Description);
  out += ',';
  AppendKey(out, "Modules");
  if (!c.Modules) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < c.Modules->size(); ++i) {
      if (i) out += ',';
      AppendModule(out, (*c.Modules)[i]);
    }
    out += ']';
  }
  out += '}';
}

// ---- decoding ----------------------------------------------------------------------------

std::string JsonKind(const Json& j) {
  // The three number kinds are all reported as "number"; the default covers the library's binary
  // and discarded kinds.
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Produces, for example, "json: cannot unmarshal number into field AppConfigData.Name of type
// string".
ormel::Error TypeError(const Json& j, std::string_view field, std::string_view want) {
  return ormel::Error("json: cannot unmarshal " + JsonKind(j) + " into field " + std::string(field) +
                      " of type " + std::string(want));
}

// Only A–Z are folded, so "urlpatterns" matches "UrlPatterns", while bytes of 0x80 and above must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A null leaves out as it was, which in a freshly built record is the empty text.
ormel::Status ReadString(const Json& j, std::string& out, std::string_view field) {
  if (j.is_null()) return ormel::Ok();
  if (!j.is_string()) return tl::unexpected(TypeError(j, field, "string"));
  out = j.get<std::string>();
  return ormel::Ok();
}

// A null element of the array goes through ReadString and so becomes an empty text, while a null
// array resets the optional to absent.
ormel::Status ReadStrings(const Json& j, std::optional<std::vector<std::string>>& out,
                          std::string_view field) {
  if (j.is_null()) {
    out.reset();
    return ormel::Ok();
  }
  if (!j.is_array()) return tl::unexpected(TypeError(j, field, "[]string"));
  std::vector<std::string> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    std::string s;
    // An element of the wrong type is reported under the list's field name, with "string" as the
    // wanted type.
    if (auto st = ReadString(e, s, field); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return ormel::Ok();
}

ormel::Status ReadMap(const Json& j, std::optional<std::map<std::string, std::string>>& out,
                      std::string_view field) {
  if (j.is_null()) {
    out.reset();
    return ormel::Ok();
  }
  if (!j.is_object()) return tl::unexpected(TypeError(j, field, "map[string]string"));
  std::map<std::string, std::string> map;
  // Copying into std::map sorts the keys byte-wise, whatever order the object had.
  for (const auto& [k, v] : j.items()) {
    std::string s;
    if (auto st = ReadString(v, s, field); !st) return st;
    map[k] = std::move(s);
  }
  out = std::move(map);
  return ormel::Ok();
}

// Visits each member of an object whose key matches one of `names` without regard to case.
template <class F>
ormel::Status ForFields(const Json& j, std::string_view record, F&& onField) {
  // A non-object is reported with the record name as both field and type. Members are visited in
  // document order, and the first failing callback ends the walk. When two keys fold to the same
  // field, the later non-null one wins.
  if (!j.is_object()) return tl::unexpected(TypeError(j, record, record));
  for (const auto& [k, v] : j.items()) {
    if (auto st = onField(std::string_view(k), v); !st) return st;
  }
  return ormel::Ok();
}

ormel::Status ReadModule(const Json& j, AppModuleCfgData& m) {
  // A null record is accepted and leaves every field at its default.
  if (j.is_null()) return ormel::Ok();
  return ForFields(j, "AppModuleCfgData", [&](std::string_view k, const Json& v) -> ormel::Status {
    if (EqualFold(k, "Name")) return ReadString(v, m.Name, "AppModuleCfgData.Name");
    if (EqualFold(k, "Version")) return ReadString(v, m.Version, "AppModuleCfgData.Version");
    if (EqualFold(k, "Location")) return ReadString(v, m.Location, "AppModuleCfgData.Location");
    if (EqualFold(k, "Type")) return ReadString(v, m.Type, "AppModuleCfgData.Type");
    if (EqualFold(k, "VmArgs")) return ReadString(v, m.VmArgs, "AppModuleCfgData.VmArgs");
    if (EqualFold(k, "UrlPatterns")) return ReadStrings(v, m.UrlPatterns, "AppModuleCfgData.UrlPatterns");
    if (EqualFold(k, "Dependencies")) return ReadMap(v, m.Dependencies, "AppModuleCfgData.Dependencies");
    return ormel::Ok();
  });
}

ormel::Status ReadConfig(const Json& j, AppConfigData& c) {
  if (j.is_null()) return ormel::Ok();
  return ForFields(j, "AppConfigData", [&](std::string_view k, const Json& v) -> ormel::Status {
    if (EqualFold(k, "Name")) return ReadString(v, c.Name, "AppConfigData.Name");
    if (EqualFold(k, "Version")) return ReadString(v, c.Version, "AppConfigData.Version");
    if (EqualFold(k, "Description")) return ReadString(v, c.Description, "AppConfigData.Description");
    if (EqualFold(k, "Modules")) {
      if (v.is_null()) {
        c.Modules.reset();
        return ormel::Ok();
      }
      if (!v.is_array()) return tl::unexpected(TypeError(v, "AppConfigData.Modules", "[]AppModuleCfgData"));
      // Modules are decoded into a local vector and assigned only when all succeed. A null array
      // element leaves its module default-constructed.
      std::vector<AppModuleCfgData> mods(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto st = ReadModule(v[i], mods[i]); !st) return st;
      c.Modules = std::move(mods);
    }
    return ormel::Ok();
  });
}

ormel::Status ReadAll(const Json& j, AllAppConfig& a) {
  if (j.is_null()) return ormel::Ok();
  return ForFields(j, "AllAppConfig", [&](std::string_view k, const Json& v) -> ormel::Status {
    // Only the key AppConfig, in any letter case, is read; every other member is ignored.
    if (!EqualFold(k, "AppConfig")) return ormel::Ok();
    if (v.is_null()) {
      a.AppConfig.reset();
      return ormel::Ok();
    }
    if (!v.is_array()) return tl::unexpected(TypeError(v, "AllAppConfig.AppConfig", "[]AppConfigData"));
    std::vector<AppConfigData> list(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto st = ReadConfig(v[i], list[i]); !st) return st;
    a.AppConfig = std::move(list);
    return ormel::Ok();
  });
}

ormel::Result<Json> ParseJson(std::string_view text) {
  try {
    // Parse errors arrive as exceptions and are turned into an "invalid JSON: " failure here, so
    // no exception leaves the Parse functions.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return ormel::Fail(std::string("invalid JSON: ") + e.what());
  }
}

template <class T, class F>
ormel::Result<T> Decode(std::string_view text, F read) {
  auto j = ParseJson(text);
  if (!j) return tl::unexpected(j.error());
  // T starts default-constructed, so a missing key or a null leaves that field empty or absent.
  T out;
  if (auto st = read(*j, out); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace

std::string QuoteJSON(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string ToJSON(const AppModuleCfgData& m) {
  std::string out;
  AppendModule(out, m);
  return out;
}

std::string ToJSON(const AppConfigData& c) {
  std::string out;
  AppendConfig(out, c);
  return out;
}

std::string ToLogJSON(AppConfigData c) {
  // The parameter is a copy, so rewriting VmArgs here never touches the caller's record.
  if (c.Modules)
    for (auto& m : *c.Modules) m.VmArgs = ormel::stringex::OptionNames(m.VmArgs);
  return ToJSON(c);
}

std::string ToJSON(const AllAppConfig& a) {
  // The key is written literally instead of through AppendKey; "AppConfig" needs no escaping, so
  // the output is the same.
  std::string out = "{\"AppConfig\":";
  if (!a.AppConfig) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < a.AppConfig->size(); ++i) {
      if (i) out += ',';
      AppendConfig(out, (*a.AppConfig)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

ormel::Result<AppModuleCfgData> ParseAppModuleCfgData(std::string_view json) {
  return Decode<AppModuleCfgData>(json, ReadModule);
}
ormel::Result<AppConfigData> ParseAppConfigData(std::string_view json) {
  return Decode<AppConfigData>(json, ReadConfig);
}
ormel::Result<AllAppConfig> ParseAllAppConfig(std::string_view json) {
  return Decode<AllAppConfig>(json, ReadAll);
}

}  // namespace viviriridi::api
