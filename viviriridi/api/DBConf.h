// The database address of a named service, from the system configuration file and the database TLS file.
//
//   $APP_ROOT/etc/sysconf/<APP_NAME>-<APP_VERSION>.json   "databases": {"<service>": [{"serverName", "port",
//                                                         "passwd" (key-store cipher text), "user", "type",
//                                                         "dbName"}, ...]}
//   $APP_ROOT/etc/dbconf.json                             {"ssl_mode", "ssl_cert", "ssl_key", "ssl_ca"}, all
//                                                         optional
//
// The connection text and the "dbpsw" entry hold the decrypted password: never log them or put them in an
// error.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ormel/result/Result.h"

namespace viviriridi::api {

// Parameter name → value: dbipaddr, dbport, dbpsw, dbuser, dbtype, dbname, and from the TLS file ssl_mode,
// ssl_cert, ssl_key, ssl_ca.
using DatabaseConf = std::map<std::string, nlohmann::json>;

// The database parameters of `service`: the defaults (dbport the integer 0, dbtype "kavrin", the others empty
// texts) overlaid with the first database entry of the service in the system configuration file, the port
// turned into text and the password decrypted with the key store. With APP_ROOT, APP_NAME or APP_VERSION
// unset or empty, or no entry for the service, the defaults. Errors: the file's read or JSON error, "var type
// not be matched" for a wrong JSON type on the way, the key store's error for the password.
ormel::Result<DatabaseConf> ReadDBConf(const std::string& service);

// Adds ssl_mode (any JSON value but null) and the non-empty texts ssl_cert, ssl_key and ssl_ca from
// $APP_ROOT/etc/dbconf.json, which must exist. Errors: the file's read or JSON error, "var type not be
// matched".
ormel::Status readDBParam(DatabaseConf& conf);

struct DBUrl {
  std::string Url;     // the connection text; holds the password
  std::string DBType;  // the dbtype parameter
  // Whether the service's entry named a server: without one the text holds the address ":0",
  // which no database answers.
  bool AddressSet = false;
};

// The connection text of `service` and its database type:
//   mysql   "<dbuser>:<dbpsw>@tcp(<dbipaddr>:<dbport>)/<dbname>"
//   kavrin  "<dbname>/<dbpsw>@<dbipaddr>:<dbport>?ssl_mode=<ssl_mode or PREFERRED>" followed, each when set,
//   by
//           "&ssl_cert=", "&ssl_ca=" and "&ssl_key=" with their values
//   other   an empty text.
// Values are inserted as they are, without escaping. An error of ReadDBConf or readDBParam is printed on
// standard output and returned; "var type not be matched" when dbtype is not a text.
ormel::Result<DBUrl> GetDBUrlByServiceConf(const std::string& service);

// The text to log beside a failed connection when !DBUrl::AddressSet: where the entry belongs.
std::string NoDatabaseAddressText(const std::string& service);

}  // namespace viviriridi::api
