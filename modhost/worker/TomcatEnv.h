#pragma once
// The process environment and the Tomcat base directory of a worker that
// hosts Tomcat modules (used by TomcatSvcMgt before the JVM exists; the JVM
// inherits the environment).
//
// Start options of a Tomcat module: entries separated by ";":
//   export->NAME=value|NAME=value   environment assignments ("export")
//   vmArgs->-Xmx64m -Dx=y           JVM options ("vmArgs")
//   anything else                   JVM options
// a later entry replaces an earlier one of the same kind. "$NAME" and
// "${NAME}" (letters, "-", "_", "." only) are replaced by the variable's
// value; a reference to an unset or empty variable stays as written.
//
// PrepareTomcatEnv, in this order: location/envs/env.properties; the
// process name (pub/app_define.json, member of "processes" containing
// "modhost", else the first) and location/envs/<process>.properties;
// NODE_ID, PROCESS_SLOT, PROCESS_INSTANCE_ID from the file named by
// APP_CONF_FILE (the values of the chosen member); COMPLETE_PROCESS_NAME
// and VAND_UDS; CATALINA_BASE = <root>/vand/<pid> (root: APP_ROOT, else the
// location); the base directory (conf/Catalina/localhost, webapps, copies
// of root/conf/{catalina.policy, catalina.properties, context.xml,
// server.xml, web.xml}, byte for byte,
// links lib -> root/lib and etc -> root/etc); then
// the export assignments. A base directory left by an earlier process with
// the same pid is removed first. Cleaning removes only the base directory
// this process created. Values are never logged, only names.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace modhost {

// Code of PrepareTomcatEnv when the base directory was not built.
constexpr int32_t kTomcatEnvBaseDirFailed = 11;

// Splits start options into {"export": ..., "vmArgs": ...} (see above).
void ParseVmArgs(const std::string& vmArgs, std::map<std::string, std::string>& out);
// The variable's value; "" when unset.
std::string GetEnvStr(const std::string& name);
// PROCESS_NAME-NODE_ID-PROCESS_SLOT; "" when one of them is empty.
std::string GetCompleteProcessName();
// Appends the distinct environment references of text, sorted.
void FindEnvVarTokens(const std::string& text, std::list<std::string>& tokens);
// The variable a reference names ("${LOG" -> "LO", "$A.b" -> "A.b").
std::string GetEnvVarName(const std::string& token);
// Replaces every reference to a set, non-empty variable by its value.
void ReplaceEnvVarByValue(std::string& text);

class TomcatEnv {
 public:
  // 0, or kTomcatEnvBaseDirFailed.
  int32_t PrepareTomcatEnv(const std::string& location, const std::string& exportText);
  // Links <CATALINA_BASE>/webapps/ROOT to the first entry of directory
  // whose name ends with name. 0, or -1.
  int32_t LinkWarDir(const std::string& directory, const std::string& name);
  // Removes the base directory this process created. 0, or -1 when it
  // created none.
  int32_t CleanTomcatEnv();
  // Keeps APP_ROOT as the worker got it from the master (called at the worker's start, before any
  // module's environment file is read): the root under which the master looks for base
  // directories. InheritedAppRoot: that value, or, when never kept, APP_ROOT now.
  static void NoteInheritedAppRoot();
  static std::string InheritedAppRoot();
  // The base directory this process created ("" when none).
  std::string CreatedBase() const;

  // Steps of PrepareTomcatEnv.
  void LoadMicroSrvEnv(const std::string& location);
  std::string GetProcessName(const std::string& location);
  void PutMicroSrvEnv(const std::string& path);
  int32_t PutNodeIdSlotEnv();
  int32_t PutProcessName();
  int32_t PutCatalinaBase(const std::string& location);
  int32_t CopyCatalinaBaseEnv(const std::string& location);
  void PutVariable(const std::string& exportText);

 private:
  // Writes the worker's token into base and, when the master looks for it under another root,
  // a link there to it.
  void MarkBase(const std::string& base, const std::string& root);
  // Where the master looks for this worker's base when that is not under root ("": it is).
  std::string MasterLinkPath(const std::string& root) const;

  mutable std::mutex mutex_;
  std::string createdBase_;
  std::string createdLink_;
  std::string masterRoot_;
  std::string location_;
};

}  // namespace modhost
