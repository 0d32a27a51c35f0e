/*
 * Reads the program's JSON system configuration at start-up. InitWebServerCfg walks only the
 * processes whose key starts with PROCESS_NAME and gathers their local part in a Local record. It
 * writes the routing address straight into IRIp and IRPort. After checking that every value is
 * present, it sets the https or http web-server properties. GetExecutePath separately finds the
 * directory of the executable.
 */
#include "viviriridi/api/SysConf.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ormel/boot/Boot.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "ormel/ssl/sslauth/TlsReport.h"

namespace viviriridi::api {

std::string IRIp;
int IRPort = 0;

namespace {

const char* kTypeMismatch = "var type not be matched";

// An unset variable reads as the empty string, so unset and empty are refused alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A JSON number cut to a whole number toward zero.
bool WholeNumber(const nlohmann::json& v, long long& out) {
  if (!v.is_number()) return false;
  if (v.is_number_integer()) {
    out = v.get<long long>();
    return true;
  }
  // Floats are cut toward zero: 3306.0 gives 3306, 1611.9 gives 1611, -2.5 gives -2.
  double d = std::trunc(v.get<double>());
  // The 9e15 bound lies below 2^53, so every accepted value is exactly representable and fits in
  // long long; infinities and NaN fail.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return false;
  out = static_cast<long long>(d);
  return true;
}

// Holds the matched process's own address while the file is walked.
struct Local {
  std::string ip;
  long long port = 0;
  std::string protocol;
  std::string protocolAt;  // where the protocol was read
};

}  // namespace

ormel::Status InitWebServerCfg(const ormel::ulog::Logger& log) {
  const std::string root = Env("APP_ROOT"), name = Env("APP_NAME"), version = Env("APP_VERSION"),
                    process = Env("PROCESS_NAME");
  if (root.empty() || name.empty() || version.empty() || process.empty())
    return ormel::Fail("env variables are invalid");

  // With APP_ROOT=/app, APP_NAME=demo and APP_VERSION=1.0 the file is
  // /app/etc/sysconf/demo-1.0.json.
  const std::string path =
      (std::filesystem::path(root) / "etc" / "sysconf" / (name + "-" + version + ".json")).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return ormel::Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() tells a read error apart from simply reaching the end of the file.
  if (in.bad()) return ormel::Fail("read " + path + ": " + std::strerror(errno));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    return ormel::Fail("parse " + path + ": " + e.what());
  }
  const auto mismatch = [] { return ormel::Fail(kTypeMismatch); };  // a value of the wrong type

  Local local;
  // A document that is not an object, or that has no matching process, leaves the values unset, so
  // the check after the walk refuses it.
  if (doc.is_object()) {
    for (auto& [key, value] : doc.items()) {
      if (key != "processes") continue;
      if (!value.is_object()) return mismatch();
      // nlohmann::json keeps object keys sorted, so matching processes are visited in key order
      // and a later one overwrites what an earlier one set.
      for (auto& [proc, entry] : value.items()) {
        // A prefix match: PROCESS_NAME demoproc takes both "demoproc" and "demoproc-2".
        if (proc.compare(0, process.size(), process) != 0) continue;
        if (!entry.is_object()) return mismatch();
        const std::string at = "processes." + proc;
        for (auto& [part, obj] : entry.items()) {
          if (part == "local") {
            if (!obj.is_object()) return mismatch();
            // Other keys under local are ignored; a wrong type on ip, port or protocol stops the
            // whole call.
            for (auto& [k, v] : obj.items()) {
              if (k == "ip") {
                if (!v.is_string()) return mismatch();
                local.ip = v.get<std::string>();
              } else if (k == "port") {
                if (!WholeNumber(v, local.port)) return mismatch();
              } else if (k == "protocol") {
                if (!v.is_string()) return mismatch();
                local.protocol = v.get<std::string>();
                local.protocolAt = at + ".local.protocol";
              }
            }
          } else if (part == "IR") {
            if (!obj.is_object()) return mismatch();
            for (auto& [k, v] : obj.items()) {
              if (k == "ip") {
                if (!v.is_string()) return mismatch();
                IRIp = v.get<std::string>();
              } else if (k == "port") {
                long long p = 0;
                if (!WholeNumber(v, p)) return mismatch();
                IRPort = static_cast<int>(p);
              }
            }
          }
        }
      }
    }
  }
  // A zero port counts as missing, so port 0 cannot be configured for either address.
  if (local.ip.empty() || local.port == 0 || local.protocol.empty() || IRIp.empty() || IRPort == 0)
    return ormel::Fail("initiate webserver cfg error, invalid cfg");

  // Anything else would run plain HTTP, where every local process counts as an authenticated peer.
  if (local.protocol != "http" && local.protocol != "https")
    return ormel::Fail("unknown protocol \"" + local.protocol + "\" at " + local.protocolAt + " in " + path +
                       ": use \"http\" or \"https\"");

  using ormel::boot::SetProperty;
  const auto port = static_cast<std::int64_t>(local.port);
  if (local.protocol == "https") {
    // TLS first, so that the properties are set only when everything succeeded.
    if (auto st = ormel::sslauth::Init(); !st) return st;
    SetProperty("webappcfg.web.server.ssl.enable", "true");
    SetProperty("webappcfg.web.server.ssl.port", ormel::boot::PropertyValue(port));
    SetProperty("webappcfg.web.server.ssl.cert", "");
    SetProperty("webappcfg.web.server.ssl.key", "");
    // In https mode the plain listener is turned off with port 0, and the TLS port carries the
    // configured port.
    SetProperty("webappcfg.web.server.enable", "false");
    SetProperty("webappcfg.web.server.port", 0);
    SetProperty("webappcfg.web.server.ipaddr", local.ip);
  } else {
    // The mirror image: TLS off with port 0, and the plain listener on the configured port and
    // address.
    SetProperty("webappcfg.web.server.ssl.enable", "false");
    SetProperty("webappcfg.web.server.ssl.port", 0);
    SetProperty("webappcfg.web.server.ssl.cert", "");
    SetProperty("webappcfg.web.server.ssl.key", "");
    SetProperty("webappcfg.web.server.enable", "true");
    SetProperty("webappcfg.web.server.port", ormel::boot::PropertyValue(port));
    SetProperty("webappcfg.web.server.ipaddr", local.ip);
  }
  // Without a logger nothing is logged and no handshake callback is installed.
  if (log) {
    log->Info("web server mode: " + local.protocol + " (" + local.protocolAt + " in " + path + ")");
    if (local.protocol == "https") {
      for (const auto& note : ormel::sslauth::SetupNotes()) {
        if (note.warn)
          log->Warn(note.text);
        else
          log->Info(note.text);
      }
      // The logger is captured by value, so the callback holds its own copy after this function
      // returns.
      ormel::sslauth::SetHandshakeLog([log](const std::string& line) { log->Info(line); });
    }
  }
  return ormel::Ok();
}

std::string GetExecutePath() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable; its parent directory is returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::printf("%s\n", ec.message().c_str());
    std::fflush(stdout);
    return ".";
  }
  return exe.parent_path().string();
}

}  // namespace viviriridi::api
