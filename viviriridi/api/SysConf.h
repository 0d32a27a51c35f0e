// Start-up of a service program from its system configuration file:
//   $APP_ROOT/etc/sysconf/<APP_NAME>-<APP_VERSION>.json
//   {"processes": {"<PROCESS_NAME>...": {"local": {"ip", "port", "protocol"}, "IR": {"ip", "port"}}}}
// InitWebServerCfg turns the program's own address and protocol into the web-server properties
// and keeps the internal routing address; with the protocol "https" it also sets up TLS (the
// server settings of the listener and the client settings of outgoing calls).
#pragma once

#include <string>

#include "ormel/result/Result.h"
#include "ormel/ulog/Logger.h"

namespace viviriridi::api {

// The internal routing endpoint, set by InitWebServerCfg (also when it fails later on).
// Written once during start-up, before any server or client task runs.
extern std::string IRIp;
extern int IRPort;

// Reads the system configuration and sets the web-server properties. Errors (each names what is
// wrong after the fixed text):
//   "env variables are invalid: <variables> not set"   APP_ROOT, APP_NAME, APP_VERSION or
//                                                       PROCESS_NAME unset or empty
//   "open <file>: ...", "parse <file>: ..."            the file cannot be read or is not JSON
//   "var type not be matched: <key path> in <file>"    a value of the wrong type on the paths read
//   "initiate webserver cfg error, invalid cfg: <file>: <what is missing>"
//                                                       local ip, port or protocol, or the IR address
//   "unknown protocol \"<value>\" at <key path> in <file>: use \"http\" or \"https\""
//                                                       any other protocol (read as plain HTTP it
//                                                       would trust every local process)
//   the TLS set-up's error                             protocol "https" and TLS could not be set up
// The caller should report the error and end the program with a non-zero status.
// With `log`, a successful start logs the mode and, in https mode, the own certificate's subject
// and validity (info), warnings for an expired or soon ending certificate, a turned-off host check
// and key files others may read; refused TLS handshakes are then logged there at info (bounded).
ormel::Status InitWebServerCfg(const ormel::ulog::Logger& log = nullptr);

// The directory of the running program's executable; "." (after printing why) when unknown.
std::string GetExecutePath();

}  // namespace viviriridi::api
