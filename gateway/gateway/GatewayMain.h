// The gateway program: its initialisation and main routine (main.cpp only calls Main).
#pragma once

#include <string>

namespace gateway::app {

// The logger's name in the log configuration.
inline constexpr const char* kLoggerName = "quillon/gateway";
// Below DUDADAZODI_HOME, the directory that holds "configs/log.json".
inline constexpr const char* kDudadazodiConfigDir = "app/gateway/current";

// The log configuration path: "../configs/log.json", or
// "$DUDADAZODI_HOME/app/gateway/current/configs/log.json" when DUDADAZODI_HOME is set.
std::string LogConfigPath();

// Sets up logging and the gateway's logger (core::Logger()).
void InitLog();

// Program initialisation and main routine: logging, InitWebServerCfg, the route task,
// RunApplication. Returns the exit status: 0 after SIGINT or SIGTERM, 1 when the system
// configuration cannot be read or the gateway cannot start.
int Main(int argc, char** argv);

}  // namespace gateway::app
