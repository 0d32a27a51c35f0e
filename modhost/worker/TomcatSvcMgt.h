#pragma once
// The worker's manager of modules of type "TOMCAT": one Tomcat per worker,
// inside the worker's JVM (JvmMgt).
//
// LoadModule: the environment and base directory (TomcatEnv, first start
// only), the module's web application linked as webapps/ROOT, the JVM
// created with the module's JVM options (environment references expanded),
// Tomcat started through commons-daemon's DaemonLoader
// (load("org.apache.catalina.startup.Bootstrap", {"start"}), then start()),
// then the module's Java-side receiver: made, registered, given up to 20
// health checks "moduleHealthCheckInterval" ms apart, and started (also when
// the Tomcat start failed, which is only logged).
// UnLoadModule: the receiver refuses and stops; Tomcat keeps running.
// Stop: every receiver refuses and stops; the JVM thread is woken.
// Stopped: once the Java side has finished its requests, the base
// directory is removed (only the one this worker made).
//
// Codes of the Tomcat start: 0 running; 3 no JNI environment or the JVM
// could not be created; 5 no DaemonLoader entry point; 6 it returned false;
// 11 a class or array missing, the base directory not built, or the
// ROOT link not made.

#include <jni.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/worker/IModuleMgt.h"
#include "modhost/worker/IRequestReceiver.h"
#include "modhost/worker/TomcatEnv.h"

namespace modhost {

enum TomcatStartCode : int32_t {
  kTomcatStarted = 0,
  kTomcatNoJvm = 3,
  kTomcatNoEntryPoint = 5,
  kTomcatStartFalse = 6,
  kTomcatSetupFailed = 11,
};

// Put before a module's own JVM options: the JVM keeps no performance-data
// file in the temporary directory (it would outlive a killed worker).
inline constexpr const char* kNoPerfDataOption = "-XX:-UsePerfData";

class TomcatSvcMgt : public IModuleMgt {
 public:
  // The process's manager; the first call creates it and starts the JVM
  // thread.
  static TomcatSvcMgt* getInstance();
  // The accessor registered for "TOMCAT".
  static IModuleMgt* GetInstance();

  int32_t Start() override { return 0; }
  int32_t LoadModule(const ModulePojo& module) override;
  int32_t UnLoadModule(const ModulePojo& module) override;
  int32_t Stop() override;
  bool Stopped() override;

  int32_t AddModule(const ModulePojo& module);
  int32_t StartTomcat4Module(const ModulePojo& module);
  int32_t StartTomcat(const std::string& location, const std::map<std::string, std::string>& options);
  int32_t OperateTomcat(JNIEnv* env, const std::string& op);
  int32_t StartReceiver(const ModulePojo& module);
  int32_t WaitForModuleLoad(IRequestReceiver* receiver);
  int32_t CleanTomcatEnv() { return env_.CleanTomcatEnv(); }

  bool TomcatStarted();
  TomcatEnv& Env() { return env_; }

 private:
  TomcatSvcMgt() = default;
  ~TomcatSvcMgt() = default;
  void StopTomcatUnlock();

  bool tomcatStarted_ = false;
  std::thread jvmThread_;
  std::mutex mgtMutex_;
  std::map<ModuleKey, uint32_t> moduleStatus_;
  TomcatEnv env_;
};

// Registers "TOMCAT" with the worker's manager registry. Called by the
// program before any worker is forked.
void RegisterTomcatSvcMgt();

}  // namespace modhost
