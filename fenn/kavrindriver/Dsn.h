// The kavrin connection string: "[kavrin://]user[:|/]password@host:port[?name=value[&|;]...]".
// ParseDSN turns it into the address, the credentials and the ordered attribute lists for
// the connection handle and for statement handles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ormel/result/Result.h"

namespace kavrindriver {

struct dsnParameter {
  std::int32_t Type = 0;                                        // attribute id
  std::variant<std::int32_t, std::string, std::int64_t> Value;  // 32-bit integer, text or 64-bit integer
  std::int32_t Len = 0;                                         // 4 for integers, the text's byte length
  friend bool operator==(const dsnParameter&, const dsnParameter&) = default;
};

struct parameterKV {
  std::string key;
  std::string value;
  friend bool operator==(const parameterKV&, const parameterKV&) = default;
};

struct DSN {
  std::string URL;  // server address as written ("host:port")
  std::string Username;
  std::string Password;
  std::vector<dsnParameter> ConnPara;
  std::vector<dsnParameter> StmtPara;

  // Overwrites and clears the address and the credentials.
  void ClearSecrets();
};

ormel::Result<DSN> ParseDSN(std::string_view dsn);

// The pieces of a parameter text, cut at '&' and ';' (empty pieces skipped) and each at its
// first '='.
std::vector<parameterKV> parseDSNstring(std::string_view params);
// Adds the entry of one parameter to the DSN, or fails with the parameter's error.
ormel::Status parseDSNParameter(const parameterKV& kv, DSN& dsn);

}  // namespace kavrindriver
