#pragma once
// Container settings from "container.json": "etc/conf/container.json" below
// the current directory when it exists, else "$MODHOST_HOME/conf/container.json"
// ("conf/container.json" without MODHOST_HOME). Each getter call checks the
// file's modification time and reloads the file when it changed.
//
// Built-in defaults: maxModulePerSubprocess 10, moduleIdleTime -1,
// moduleLifeCheckDelay 10, moduleLastLifeDelay 3, moduleHealthCheckInterval
// 1000, moduleRequestTimeout 300; maxWorkerHeldMB 256 (MiB that the requests
// of one C worker hold together); healthCheckUrl "/rest/xapp/%s/healthcheck";
// udsAllowedPeerUids "" (comma-separated user ids, besides our own, that the
// gateway socket's listener may run under); udsSocketDir
// "/tmp" (the directory of the gateway socket and the inner socket).

#include <cstdint>
#include <string>

namespace modhost {

// The number setting of key: the value read like strtol in base 10 (a value
// that is not a number gives 0, "5.9" gives 5), low 32 bits. A missing key or
// the value -1 gives the built-in default; a key without a default gives -1
// (logged "unknown property item:").
int32_t getProperty(const std::string& key);
// The text setting of key; a missing or empty value gives the built-in
// default ("" with "unknown property item:" for a key without one).
std::string getStrProperty(const std::string& key);
// Forgets every loaded setting; the next getter call reads the file again.
void ClearContainerSettings();
// The path of the settings file that the getters read now.
std::string ContainerConfigPath();

}  // namespace modhost
