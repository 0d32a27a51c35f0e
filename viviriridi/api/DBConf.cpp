/*
 * Gathers the database parameters of a service from two JSON files under APP_ROOT and turns them
 * into a connection text. GetDBUrlByServiceConf first calls ReadDBConf, which overlays defaults
 * with the service's first entry and decrypts the password. It then calls readDBParam, which adds
 * the TLS settings, and builds the text by dbtype. Both files go through ReadJsonFile, which
 * limits nesting depth, and values become text through TextOf. A PasswordWiper bound to the
 * configuration's result clears the decrypted password when GetDBUrlByServiceConf returns,
 * whichever way it returns.
 */
#include "viviriridi/api/DBConf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ormel/ssl/aesutil/Secure.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace viviriridi::api {

namespace {

using nlohmann::json;
constexpr const char* kTypeMismatch = "var type not be matched";
// Deepest nesting of objects and arrays read from a configuration file.
constexpr int kMaxJsonDepth = 64;

std::string Env(const char* name) {
  // An unset variable and an empty one both give "".
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The path below APP_ROOT (relative when APP_ROOT is empty).
std::string UnderAppRoot(const std::string& rel) {
  std::string root = Env("APP_ROOT");
  if (root.empty()) return rel;
  // "/srv/a" and "/srv/a/" both give "/srv/a/etc/dbconf.json" for "etc/dbconf.json".
  if (root.back() != '/') root.push_back('/');
  return root + rel;
}

ormel::Result<json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ormel::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // bad() marks a failed read; a short file is not an error.
  if (in.bad()) return ormel::Fail("read " + path + ": " + std::strerror(errno));
  // Values are copied and written out recursively: a deeper text is refused while it is read.
  const json::parser_callback_t depthGuard = [](int depth, json::parse_event_t, json&) {
    // The library passes the current nesting depth. Throwing aborts the parse, and returning true
    // keeps every value.
    if (depth > kMaxJsonDepth)
      throw std::length_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  };
  try {
    return json::parse(text.str(), depthGuard);
  } catch (const json::exception& e) {
    return ormel::Fail(path + ": " + e.what());
  } catch (const std::length_error& e) {
    return ormel::Fail(path + ": " + e.what());
  }
}

// A value's default text form: a text itself, a whole number without a point, other numbers in their shortest
// form, booleans as true/false.
std::string TextOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // The 1e15 bound keeps the cast within int64 and the value exact, so 8080.0 gives "8080".
      // 3.5, 1e15 and non-finite values go through dump().
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<std::int64_t>(d));
      }
      return v.dump();
    }
    case json::value_t::null:
      return "";
    default:
      return v.dump();
  }
}

const json* Find(const json& obj, const char* key) {
  // find on a non-object returns end(), so the pointer is null. It points into obj and lives only
  // as long as obj.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

ormel::Result<DatabaseConf> ReadDBConf(const std::string& service) {
  DatabaseConf conf = {
      {"dbipaddr", ""}, {"dbport", 0}, {"dbpsw", ""}, {"dbuser", ""}, {"dbtype", "kavrin"}, {"dbname", ""},
  };
  const std::string root = Env("APP_ROOT");
  const std::string name = Env("APP_NAME");
  const std::string version = Env("APP_VERSION");
  // Without all three variables no file is read at all, and the defaults come back as a success.
  if (root.empty() || name.empty() || version.empty()) return conf;

  auto doc = ReadJsonFile(UnderAppRoot("etc/sysconf/" + name + "-" + version + ".json"));
  if (!doc) return ormel::Fail(doc.error());
  if (!doc->is_object()) return ormel::Fail(kTypeMismatch);
  const json* dbs = Find(*doc, "databases");
  // A missing or non-object "databases" gives the defaults, while a service entry that is not an
  // array is an error. Only the first element of the array is used.
  if (dbs == nullptr || !dbs->is_object()) return conf;
  const json* list = Find(*dbs, service.c_str());
  if (list == nullptr) return conf;
  if (!list->is_array()) return ormel::Fail(kTypeMismatch);
  if (list->empty() || !(*list)[0].is_object()) return conf;
  const json& db = (*list)[0];

  // Values other than the port and password are copied with their JSON type; the port is always
  // stored as text, so 5432 becomes "5432".
  if (const json* v = Find(db, "serverName")) conf["dbipaddr"] = *v;
  if (const json* v = Find(db, "port")) conf["dbport"] = TextOf(*v);
  if (const json* v = Find(db, "user")) conf["dbuser"] = *v;
  if (const json* v = Find(db, "type")) conf["dbtype"] = *v;
  if (const json* v = Find(db, "dbName")) conf["dbname"] = *v;
  if (const json* v = Find(db, "passwd")) {
    if (!v->is_string()) return ormel::Fail(kTypeMismatch);
    auto plain = ormel::sslauth::DecryptPWD(v->get_ref<const std::string&>());
    if (!plain) return ormel::Fail(plain.error());
    conf["dbpsw"] = *plain;
    // The map holds its own copy, so the decrypted buffer is wiped right away. That copy is wiped
    // later by PasswordWiper.
    ormel::aesutil::Wipe(*plain);
  }
  return conf;
}

ormel::Status readDBParam(DatabaseConf& conf) {
  auto doc = ReadJsonFile(UnderAppRoot("etc/dbconf.json"));
  if (!doc) return ormel::Fail(doc.error());
  if (!doc->is_object()) return ormel::Fail(kTypeMismatch);
  // Any non-null ssl_mode is taken as it is. The three file paths must be texts, and empty ones
  // are skipped, so their keys stay absent.
  if (const json* v = Find(*doc, "ssl_mode"); v != nullptr && !v->is_null()) conf["ssl_mode"] = *v;
  for (const char* key : {"ssl_cert", "ssl_key", "ssl_ca"}) {
    const json* v = Find(*doc, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return ormel::Fail(kTypeMismatch);
    if (!v->get_ref<const std::string&>().empty()) conf[key] = *v;
  }
  return ormel::Ok();
}

namespace {

// Wipes the decrypted password of a configuration when it goes, on every way out.
struct PasswordWiper {
  ormel::Result<DatabaseConf>& conf;
  // It runs after the returned DBUrl has been built. Since it is declared after conf, it is
  // destroyed before conf. Only a string dbpsw is wiped.
  ~PasswordWiper() {
    if (!conf) return;
    if (auto it = conf->find("dbpsw"); it != conf->end() && it->second.is_string()) {
      ormel::aesutil::Wipe(it->second.get_ref<std::string&>());
    }
  }
};

}  // namespace

ormel::Result<DBUrl> GetDBUrlByServiceConf(const std::string& service) {
  auto conf = ReadDBConf(service);
  const PasswordWiper wiper{conf};
  // A ReadDBConf failure is carried into params, so both errors take the same print-and-return
  // path below.
  ormel::Status params = conf ? readDBParam(*conf) : ormel::Status(ormel::Fail(conf.error()));
  if (!params) {
    const std::string& text = params.error().Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return ormel::Fail(params.error());
  }
  const json& type = (*conf)["dbtype"];
  if (!type.is_string()) return ormel::Fail(kTypeMismatch);
  DBUrl out;
  out.DBType = type.get<std::string>();
  // An empty or absent server gives false, and the text then contains ":0" for the default port.
  out.AddressSet = !TextOf((*conf)["dbipaddr"]).empty();
  auto text = [&conf](const char* key) { return TextOf((*conf)[key]); };
  if (out.DBType == "mysql") {
    // With user "u", password "p", server "h", port "3306" and name "d" this gives
    // "u:p@tcp(h:3306)/d".
    out.Url = text("dbuser") + ":" + text("dbpsw") + "@tcp(" + text("dbipaddr") + ":" + text("dbport") +
              ")/" + text("dbname");
  } else if (out.DBType == "kavrin") {
    out.Url = text("dbname") + "/" + text("dbpsw") + "@" + text("dbipaddr") + ":" + text("dbport");
    out.Url += "?ssl_mode=" + (conf->count("ssl_mode") != 0 ? text("ssl_mode") : std::string("PREFERRED"));
    for (const char* key : {"ssl_cert", "ssl_ca", "ssl_key"}) {
      // The order is cert, ca, key, and only keys that readDBParam stored are added.
      if (conf->count(key) != 0) out.Url += std::string("&") + key + "=" + text(key);
    }
  }
  return out;
}

std::string NoDatabaseAddressText(const std::string& service) {
  return "no database address for \"" + service +
         "\": the system configuration (etc/sysconf/<APP_NAME>-<APP_VERSION>.json) needs an entry \"" +
         service + "\" under \"databases\" that names its server";
}

}  // namespace viviriridi::api
