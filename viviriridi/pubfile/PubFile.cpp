/*
 * Reads a publication file in two steps. LoadDocument parses the YAML through yaml11, folds the
 * "app" key and the two key levels below it to lower case, and fails on keys that collide once
 * folded. AppEntry then picks the "app" value by its exact folded key, and ReadApps walks
 * applications, versions, list items and modules into AppConfigData records. Each shape defect
 * found during the walk goes to the Reporter, and the offending part is skipped or emptied, so the
 * walk still yields records. LowerCase folds with the C library's wide-character functions under a
 * C.UTF-8 locale object.
 */
#include "viviriridi/pubfile/PubFile.h"

#include <locale.h>
#include <wctype.h>

#include <climits>
#include <cwchar>
#include <string>
#include <unordered_set>

namespace pubfile {

using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;
using yaml11::Kind;
using yaml11::Value;

namespace {

// Levels folded under the top-level "app" entry: application names and version keys.
constexpr int kFoldedLevelsUnderApp = 2;

// The C library's Unicode character tables, independent of the process's own locale.
locale_t Utf8Locale() {
  // Created on first use and kept. It is null when the C library has no C.UTF-8 locale, and
  // LowerCase then folds ASCII letters only.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Folds a scalar key to its lower-case text.
void FoldKey(Value& key) {
  // ScalarText gives numbers and booleans their shortest text, so a key read as the float 1.10
  // becomes the text "1.1", and on becomes "true".
  const std::string folded = LowerCase(yaml11::ScalarText(key));
  // Resetting first drops the fields of the key's old kind, leaving a plain string key.
  key = Value{};
  key.kind = Kind::Str;
  key.text = folded;
}

// Folds the keys of `map` and of the mappings below it, down to `levels` levels.
ormel::Status FoldKeys(Value& map, int levels) {
  // levels counts down one per mapping level: 2 under "app" folds the application names, 1 folds
  // their version keys, and 0 stops. Values that are not mappings are left alone.
  if (!map.IsMap() || levels == 0) return ormel::Ok();
  // The folded keys so far, looked up by hash: a mapping of n keys is checked in n steps.
  std::unordered_set<std::string> seen;
  seen.reserve(map.map.size());
  for (std::size_t i = 0; i < map.map.size(); ++i) {
    Value& key = map.map[i].first;
    if (!key.IsScalar()) return ormel::Fail("a mapping key of the first levels is not a scalar");
    FoldKey(key);
    const std::string& folded = key.text;
    // The loader already rejects keys that are equal as written. This check catches keys equal
    // only once folded, such as Shop beside shop, or the integer 1 beside the text "1".
    if (!seen.insert(folded).second)
      return ormel::Fail("duplicate mapping key \"" + folded + "\" (keys are read in lower case)");
    if (auto st = FoldKeys(map.map[i].second, levels - 1); !st) return st;
  }
  return ormel::Ok();
}

const Value& Null() {
  static const Value v;
  return v;
}

// where is a copy, so setting its key here does not reach the caller. Its views point into
// modData's keys, which outlive the call.
AppModuleCfgData ReadModule(const Value& modData, Reporter& r, Where where) {
  AppModuleCfgData mod;
  mod.Name = std::string(where.module);
  // Created before the keys are read, so the patterns are present, possibly empty, whatever the
  // module holds.
  mod.UrlPatterns.emplace();
  for (const auto& [k, val] : modData.map) {
    if (!k.IsStr()) {
      where.key = {};
      r.OnDefect(Defect::ModuleKeyNotText, where);
      continue;
    }
    const std::string& key = k.text;
    where.key = key;
    if (key == "urlpatterns") {
      if (!val.IsSeq()) {
        r.OnDefect(Defect::UrlPatternsNotList, where);
        continue;
      }
      for (const auto& p : val.seq) {
        if (!p.IsStr()) {
          r.OnDefect(Defect::UrlPatternNotText, where);
          continue;
        }
        mod.UrlPatterns->push_back(p.text);
      }
    } else if (key == "version" || key == "location" || key == "type" || key == "vmArgs") {
      // One reference to the matching field lets a single type check serve all four keys.
      std::string& field = key == "version"    ? mod.Version
                           : key == "location" ? mod.Location
                           : key == "type"     ? mod.Type
                                               : mod.VmArgs;
      if (!val.IsStr()) {
        r.OnDefect(Defect::FieldNotText, where);
        field.clear();
        continue;
      }
      field = val.text;
    } else if (key == "dependencies") {
      // Created before the type check, so a value that is not a mapping leaves an empty map rather
      // than none.
      mod.Dependencies.emplace();
      if (!val.IsMap()) {
        r.OnDefect(Defect::DependenciesNotMap, where);
        continue;
      }
      for (const auto& [dk, dv] : val.map) {
        if (!dk.IsStr()) {
          where.key = {};
          r.OnDefect(Defect::DependencyKeyNotText, where);
          continue;
        }
        where.key = dk.text;
        if (!dv.IsStr()) {
          r.OnDefect(Defect::DependencyValueNotText, where);
          continue;
        }
        (*mod.Dependencies)[dk.text] = dv.text;
      }
    } else {
      r.OnDefect(Defect::ModuleKeyUnknown, where);
    }
  }
  if (mod.UrlPatterns->empty()) {
    where.key = {};
    r.OnDefect(Defect::ModuleWithoutUrlPatterns, where);
  }
  return mod;
}

// Every item of a version writes into the same record: a later description replaces an earlier
// one, and modules from all items are appended in order. Keys other than description and mods are
// ignored without a report.
void ReadItem(const Value& item, AppConfigData& cfg, Reporter& r, Where where) {
  for (const auto& [k, val] : item.map) {
    if (!k.IsStr()) {
      r.OnDefect(Defect::ItemKeyNotText, where);
      continue;
    }
    if (k.text == "description") {
      if (!val.IsStr()) {
        r.OnDefect(Defect::DescriptionNotText, where);
        cfg.Description.clear();
        continue;
      }
      cfg.Description = val.text;
    } else if (k.text == "mods") {
      if (!val.IsMap()) {
        r.OnDefect(Defect::ModsNotMap, where);
        continue;
      }
      for (const auto& [mk, mv] : val.map) {
        if (!mk.IsStr()) {
          where.module = {};
          r.OnDefect(Defect::ModuleNameNotText, where);
          continue;
        }
        where.module = mk.text;
        if (!mv.IsMap()) {
          r.OnDefect(Defect::ModuleNotMap, where);
          continue;
        }
        // Created on the first module only, so a version without modules keeps Modules absent.
        if (!cfg.Modules) cfg.Modules.emplace();
        cfg.Modules->push_back(ReadModule(mv, r, where));
      }
    }
  }
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = Utf8Locale();
  // The C library decodes and encodes UTF-8 under the thread's locale: switch this thread only.
  const locale_t previous =
      loc != static_cast<locale_t>(nullptr) ? ::uselocale(loc) : static_cast<locale_t>(nullptr);
  std::mbstate_t in{}, outState{};
  char buf[MB_LEN_MAX];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Without the locale every byte takes this path, so "CAFÉ" becomes "cafÉ".
    if (c < 0x80 || loc == static_cast<locale_t>(nullptr)) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in);
    // An invalid or cut sequence, such as the last byte of "A\xC3", is copied as one byte. The
    // decoding state is reset and decoding resumes at the next byte.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      in = std::mbstate_t{};
      out += text[i++];  // not UTF-8: kept as it is
      continue;
    }
    const std::size_t m =
        std::wcrtomb(buf, static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(wc), loc)), &outState);
    if (m == static_cast<std::size_t>(-1)) {
      outState = std::mbstate_t{};
      out.append(text.substr(i, n));
    } else {
      out.append(buf, m);
    }
    i += n;
  }
  // Restores the thread's previous locale, so callers see no change.
  if (loc != static_cast<locale_t>(nullptr)) ::uselocale(previous);
  return out;
}

ormel::Result<Value> LoadDocument(std::string_view text) {
  if (text.size() > kMaxFileBytes)
    return ormel::Fail("file larger than " + std::to_string(kMaxFileBytes) + " bytes");
  auto doc = yaml11::Load(text);
  if (!doc) return doc;
  // A document that is not a mapping is returned as it is; AppEntry then gives null, and ReadApps
  // reports AppNotMap.
  if (!doc->IsMap()) return doc;
  // Only the "app" entry is read, in any case of its key: the top-level keys that fold to "app"
  // are folded (two of them are ambiguous), and the keys below it down to the versions. Other
  // top-level entries are ignored, whatever their keys hold.
  bool haveApp = false;
  for (auto& [key, value] : doc->map) {
    // Keys are compared once folded, so APP and App both match. Container keys are skipped.
    if (!key.IsScalar() || LowerCase(yaml11::ScalarText(key)) != "app") continue;
    // Keys such as App and app pass the loader, which compares them as written, and are caught
    // here.
    if (haveApp) return ormel::Fail("duplicate mapping key \"app\" (keys are read in lower case)");
    haveApp = true;
    FoldKey(key);
    if (auto st = FoldKeys(value, kFoldedLevelsUnderApp); !st) return ormel::Fail(st.error());
  }
  return doc;
}

const Value& AppEntry(const Value& doc) {
  // Matches the text exactly, so it finds the entry only after LoadDocument has folded its key.
  if (!doc.IsMap()) return Null();
  for (const auto& [k, v] : doc.map)
    if (k.text == "app") return v;
  return Null();
}

AppConfigData ReadVersion(const Value& versionValue, Reporter& r, Where where) {
  AppConfigData cfg;
  if (!versionValue.IsSeq()) {
    r.OnDefect(Defect::VersionNotList, where);
    return cfg;
  }
  for (std::size_t idx = 0; idx < versionValue.seq.size(); ++idx) {
    const Value& item = versionValue.seq[idx];
    where.item = idx;
    if (!item.IsMap()) {
      r.OnDefect(Defect::ItemNotMap, where);
      continue;
    }
    ReadItem(item, cfg, r, where);
  }
  return cfg;
}

std::vector<AppConfigData> ReadApps(const Value& app, Reporter& r) {
  std::vector<AppConfigData> out;
  if (!app.IsMap()) {
    r.OnDefect(Defect::AppNotMap, {});
    return out;
  }
  // Once folded, application and version keys are texts holding the folded name. The views in
  // where point into app, which must stay alive while the reporter runs.
  for (const auto& [name, versions] : app.map) {
    Where where;
    where.app = name.text;
    if (!versions.IsMap()) {
      r.OnDefect(Defect::AppValueNotMap, where);
      continue;
    }
    for (const auto& [version, value] : versions.map) {
      where.version = version.text;
      AppConfigData cfg = ReadVersion(value, r, where);
      // Name and version are filled in after ReadVersion, so defects reported during the read see
      // them only through where.
      cfg.Name = name.text;
      cfg.Version = version.text;
      r.OnVersion(cfg);
      out.push_back(std::move(cfg));
    }
  }
  return out;
}

}  // namespace pubfile
