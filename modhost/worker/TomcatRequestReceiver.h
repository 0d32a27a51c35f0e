#pragma once
// The worker's side of a Tomcat module's request receiver. The requests of
// a Tomcat module are pulled, replayed to Tomcat and answered by Java-side
// classes inside the worker's JVM (package com.veltro.qrv.tomcatuds.business);
// each operation here is one static Java call made through a JniEnvGuard:
//
//   start              ReqReceiverMgt.insertRequestReceiver(key, pid, gateway socket path)
//   SetNotReceive/stop ReqReceiverMgt.clearRequestReceiver(key)
//   reconect           ReqReceiverMgt.reconnect(key)
//   CheckStopOver      ReqReceiverMgt.checkWhetherStopOver()
//   ModuleHealthCheck  HealthChecker.queryModuleLoad(health URL, "32018", key, gateway socket path)
//
// key is "name||version". Status: 2 receiving, 1 refusing, 0 stopped (only
// ever lowered). Without a JVM the calls fail ("tomcat not ready"), except
// CheckStopOver, which then reports true.

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "modhost/common/ModuleKey.h"
#include "modhost/worker/IRequestReceiver.h"

namespace modhost {

class TomcatRequestReceiver : public IRequestReceiver {
 public:
  // The port text the worker hands to the health check.
  static constexpr const char* kHealthCheckPort = "32018";

  // A new receiver (status 2); libDir is not used.
  static std::shared_ptr<TomcatRequestReceiver> create(const std::string& udsPath, const ModuleKey& key,
                                                       const std::string& libDir);

  TomcatRequestReceiver(const std::string& udsPath, const ModuleKey& key);
  TomcatRequestReceiver(const TomcatRequestReceiver&) = delete;
  TomcatRequestReceiver& operator=(const TomcatRequestReceiver&) = delete;
  ~TomcatRequestReceiver() override = default;

  int start() override;
  void stop() override;
  void SetNotReceive() override;
  bool IsNotReceiving() override { return status_.load() < 2; }
  void reconect() override;
  bool CheckStopOver() override;
  bool ModuleHealthCheck() override;
  bool IsStopped() override { return status_.load() == 0; }

  int32_t InsertRequestReceiver();
  // Calls a void Java method of the tables with the key text. 0 or -1.
  int32_t InvokeMethod(const std::string& method);
  // The class and static method id of a Java method of the tables. 0 or -1.
  static int32_t GetMethod(JNIEnv* env, const std::string& method, jclass& cls, jmethodID& id);
  // The health-check URL of the module (setting "healthCheckUrl", "%s" -> name).
  std::string HealthCheckUrl() const;
  uint32_t Status() const { return status_.load(); }

 private:
  std::atomic<uint32_t> status_{2};
  std::string udsPath_;
  ModuleKey key_;
};

}  // namespace modhost
