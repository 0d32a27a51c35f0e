#include "fenn/kavrindriver/Dsn.h"

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace kavrindriver {
namespace {

constexpr std::string_view kPrefix = "kavrin://";
// Upper bound, in bytes, on the text of any SSL parameter.
constexpr std::size_t kMaxSslText = 256;

// Refused names: known to the client but not supported by this driver.
constexpr std::array<std::string_view, 12> kRefused = {
    "sort",
    "language",
    "nls_comp",
    "territory",
    "nls_currency",
    "iso_currency",
    "rdbms_version",
    "nchar_conv_excp",
    "length_semamtics",
    "nls_characterset",
    "nchar_characterset",
    "numberric_characters",
};

// Appends one entry in place.
template <class V>
void Add(std::vector<dsnParameter>& list, std::int32_t type, V value, std::int32_t len) {
  // The variant alternative comes from V (std::int32_t, std::int64_t or std::string); Len is
  // whatever the caller passes.
  dsnParameter& p = list.emplace_back();
  p.Type = type;
  p.Value = std::move(value);
  p.Len = len;
}

ormel::Status InvalidValue(const std::string& name) {
  return ormel::Fail("the value of parameter " + name + " is invalid");
}

// Base 10, and every character must be consumed: "12x" stops at 'x' and fails, and " 5" fails on
// its leading blank. An errno of ERANGE from strtoll rejects out-of-range text.
bool ParseInteger(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll accepts leading blanks; the text must be the number alone.
  if (errno != 0 || end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '\t' ||
      text[0] == '\n') {
    return false;
  }
  *out = v;
  return true;
}

// Empty text or text over kMaxSslText bytes fails; otherwise the text is stored with its byte
// length as Len.
ormel::Status parseDSNParameterSSL(const parameterKV& kv, std::int32_t attr, DSN& dsn) {
  if (kv.value.empty()) return ormel::Fail("the value of parameter " + kv.key + " is empty");
  if (kv.value.size() > kMaxSslText) return ormel::Fail("the value of parameter " + kv.key + " is too long");
  Add(dsn.ConnPara, attr, kv.value, static_cast<std::int32_t>(kv.value.size()));
  return ormel::Ok();
}

// Only the exact lowercase words are accepted ("TRUE" fails); they are stored as a 32-bit 1 or 0
// with Len 4.
ormel::Status Bool(const parameterKV& kv, std::int32_t attr, DSN& dsn) {
  if (kv.value == "true") {
    Add(dsn.ConnPara, attr, std::int32_t{1}, 4);
  } else if (kv.value == "false") {
    Add(dsn.ConnPara, attr, std::int32_t{0}, 4);
  } else {
    return InvalidValue(kv.key);
  }
  return ormel::Ok();
}

// The parsed number is stored as the 64-bit alternative, with Len 4.
ormel::Status Integer(const parameterKV& kv, std::int32_t attr, std::vector<dsnParameter>& list) {
  std::int64_t v = 0;
  if (!ParseInteger(kv.value, &v)) return InvalidValue(kv.key);
  Add(list, attr, v, 4);
  return ormel::Ok();
}

// OPENSSL_cleanse overwrites the bytes before clear() empties the string.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

void DSN::ClearSecrets() {
  Wipe(URL);
  Wipe(Username);
  Wipe(Password);
}

// "a=1&&b;c=" gives {a,1}, {b,""}, {c,""}; the empty piece between "&&" is skipped. A value keeps
// any later '=': "x=a=b" gives key x, value "a=b".
std::vector<parameterKV> parseDSNstring(std::string_view params) {
  std::vector<parameterKV> out;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find_first_of("&;", start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view piece = params.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.push_back(parameterKV{std::string(piece), ""});
      } else {
        out.push_back(parameterKV{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
      }
    }
    // After the last piece end equals size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return out;
}

ormel::Status parseDSNParameter(const parameterKV& kv, DSN& dsn) {
  const std::string& k = kv.key;
  const std::string& v = kv.value;
  // Keys are matched case-sensitively; a repeated key appends a second entry rather than replacing
  // the first.
  if (k == "exit_commit") return Bool(kv, 103, dsn);
  if (k == "serveroutput") return Bool(kv, 104, dsn);
  if (k == "charset_type") {
    // Two spellings are accepted for each charset, and both are stored in upper case.
    if (v == "GBK" || v == "gbk") {
      Add(dsn.ConnPara, 105, std::string("GBK"), 3);
    } else if (v == "UTF8" || v == "utf8") {
      Add(dsn.ConnPara, 105, std::string("UTF8"), 4);
    } else {
      return InvalidValue(k);
    }
    return ormel::Ok();
  }
  if (k == "ssl_ca") return parseDSNParameterSSL(kv, 109, dsn);
  if (k == "ssl_cert") return parseDSNParameterSSL(kv, 110, dsn);
  if (k == "ssl_key") return parseDSNParameterSSL(kv, 111, dsn);
  if (k == "ssl_mode") {
    static const std::array<std::pair<std::string_view, std::string_view>, 5> modes = {{
        {"DISABLED", "disabled"},
        {"PREFERRED", "preferred"},
        {"REQUIRED", "required"},
        {"VERIFY_CA", "verify_ca"},
        {"VERIFY_FULL", "verify_full"},
    }};
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (v == modes[i].first || v == modes[i].second) {
        // The stored value is the mode's index in the table, so "verify_ca" stores 3.
        Add(dsn.ConnPara, 112, static_cast<std::int32_t>(i), 4);
        return ormel::Ok();
      }
    }
    return InvalidValue(k);
  }
  if (k == "ssl_crl") return parseDSNParameterSSL(kv, 113, dsn);
  if (k == "ssl_keypwd") {
    bool haveKey = false;
    // "ssl_keypwd=x&ssl_key=k" fails here, because the key entry must already be in ConnPara.
    for (const auto& p : dsn.ConnPara) haveKey = haveKey || p.Type == 111;
    if (!haveKey) return ormel::Fail("the parameter ssl_key is expected before ssl_keypwd");
    return parseDSNParameterSSL(kv, 114, dsn);
  }
  if (k == "ssl_cipher") return parseDSNParameterSSL(kv, 115, dsn);
  if (k == "connect_timeout") return Integer(kv, 116, dsn.ConnPara);
  if (k == "socket_timeout") return Integer(kv, 117, dsn.ConnPara);
  // The prefetch settings go to the statement list, not the connection list.
  if (k == "prefetch_rows") return Integer(kv, 201, dsn.StmtPara);
  if (k == "prefetch_buffer") return Integer(kv, 202, dsn.StmtPara);
  // Known but refused names fail with their own message; anything else is an invalid parameter.
  for (std::string_view r : kRefused) {
    if (k == r) return ormel::Fail("the value of parameter" + k + "is not support yet");
  }
  return ormel::Fail("invalid parameter " + k);
}

ormel::Result<DSN> ParseDSN(std::string_view s) {
  if (s.empty()) return ormel::Fail("the dsn string is empty");
  // The prefix is removed only when s starts with it in full.
  if (s.size() > kPrefix.size() - 1 && s.substr(0, kPrefix.size()) == kPrefix)
    s.remove_prefix(kPrefix.size());
  DSN dsn;
  std::string_view user, server;
  // The last '@' is used, so "u:p@x@h:1" keeps "u:p@x" as credentials and "h:1" as the server.
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) {
    // Without '@' the string names no user: all of it is the server part.
    server = s;
  } else {
    user = s.substr(0, at);
    server = s.substr(at + 1);
  }
  if (!user.empty()) {
    // "u/p:q" gives user "u" and password "p:q"; with no separator the password stays empty.
    std::size_t sep = user.find_first_of(":/");
    if (sep == std::string_view::npos) {
      dsn.Username = std::string(user);
    } else {
      dsn.Username = std::string(user.substr(0, sep));
      dsn.Password = std::string(user.substr(sep + 1));
    }
  }
  // Without a '?' no parameters are parsed and both lists stay empty.
  std::size_t q = server.rfind('?');
  if (q == std::string_view::npos) {
    dsn.URL = std::string(server);
  } else {
    dsn.URL = std::string(server.substr(0, q));
    for (const parameterKV& kv : parseDSNstring(server.substr(q + 1))) {
      auto st = parseDSNParameter(kv, dsn);
      if (!st) {
        // Entries appended before the failure are discarded along with dsn.
        dsn.ClearSecrets();
        return tl::unexpected(st.error());
      }
    }
  }
  return dsn;
}

}  // namespace kavrindriver
