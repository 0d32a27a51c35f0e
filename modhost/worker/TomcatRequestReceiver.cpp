/*
 * Drives a Tomcat module's Java-side request receiver from the worker through JNI. Each operation
 * opens a JniEnvGuard, resolves the static Java method by name through the method table, and calls
 * it with the module key text and other strings. A Java exception thrown by the call becomes a
 * logged failure. The atomic status_ is lowered only by stop and SetNotReceive, and it decides
 * whether their clear call is made; start, reconect, CheckStopOver and ModuleHealthCheck never
 * touch it.
 */
#include "modhost/worker/TomcatRequestReceiver.h"

#include <map>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/worker/JvmMgt.h"

namespace modhost {

namespace {

constexpr const char* kReceiverClass = "com/veltro/qrv/tomcatuds/business/ReqReceiverMgt";
constexpr const char* kHealthClass = "com/veltro/qrv/tomcatuds/business/HealthChecker";

struct JavaMethod {
  const char* cls;
  const char* signature;
};

// Maps each Java method name to its class and JNI signature. The key is also the method name
// passed to GetStaticMethodID, so an entry must match the Java side exactly. For example,
// clearRequestReceiver takes one String and returns void, and checkWhetherStopOver takes nothing
// and returns a boolean.
const std::map<std::string, JavaMethod>& MethodTable() {
  // Built once on first use; C++ initializes a function-local static exactly once, even under
  // concurrent first calls.
  static const std::map<std::string, JavaMethod> table = {
      {"insertRequestReceiver",
       {kReceiverClass, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"}},
      {"clearRequestReceiver", {kReceiverClass, "(Ljava/lang/String;)V"}},
      {"reconnect", {kReceiverClass, "(Ljava/lang/String;)V"}},
      {"checkWhetherStopOver", {kReceiverClass, "()Z"}},
      {"queryModuleLoad",
       {kHealthClass, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z"}},
  };
  return table;
}

}  // namespace

std::shared_ptr<TomcatRequestReceiver> TomcatRequestReceiver::create(const std::string& udsPath,
                                                                     const ModuleKey& key,
                                                                     const std::string& /*libDir*/) {
  LogInfo("create " + udsPath + "," + key.getName() + "," + key.getVersion(), MH_POS);
  return std::make_shared<TomcatRequestReceiver>(udsPath, key);
}

TomcatRequestReceiver::TomcatRequestReceiver(const std::string& udsPath, const ModuleKey& key)
    : udsPath_(udsPath), key_(key) {}

int TomcatRequestReceiver::start() {
  // start leaves status_ as it is. A failed registration returns -1, which
  // TomcatSvcMgt::LoadModule turns into a refusal of the module.
  const int32_t rc = InsertRequestReceiver();
  if (rc != 0) {
    LogInfo("invoke InsertRequestReceiver fail", MH_POS);
  }
  return rc;
}

void TomcatRequestReceiver::stop() {
  if (status_.load() == 0) {
    return;
  }
  LogInfo("begin invoke stop Tomcat clearRequestReceiver...", MH_POS);
  // The status drops to 0 before Java is called, so IsStopped and IsNotReceiving report true even
  // when the clear call fails, and a later stop or SetNotReceive does nothing.
  status_.store(0);
  if (InvokeMethod("clearRequestReceiver") != 0) {
    LogInfo("invoke clearRequestReceiver fail", MH_POS);
  }
}

void TomcatRequestReceiver::SetNotReceive() {
  uint32_t current = status_.load();
  // Lowered to 1 unless already stopped (another thread may stop meanwhile).
  while (current != 0 && !status_.compare_exchange_weak(current, 1)) {
  }
  // current holds the value seen before the swap. From 2 or 1 the status becomes 1 and Java is
  // asked to clear, so a second SetNotReceive repeats the clear call; from 0 nothing happens.
  // compare_exchange_weak reloads current on every failure, spurious ones included.
  if (current == 0) {
    return;
  }
  LogInfo("begin invoke SetNotReceive Tomcat clearRequestReceiver...", MH_POS);
  if (InvokeMethod("clearRequestReceiver") != 0) {
    LogInfo("invoke clearRequestReceiver fail", MH_POS);
  }
}

void TomcatRequestReceiver::reconect() {
  if (InvokeMethod("reconnect") != 0) {
    LogInfo("invoke reconect fail", MH_POS);
  }
}

int32_t TomcatRequestReceiver::GetMethod(JNIEnv* env, const std::string& method, jclass& cls, jmethodID& id) {
  const auto it = MethodTable().find(method);
  if (it == MethodTable().end()) {
    LogInfo("method not find " + method, MH_POS);
    return -1;
  }
  // The class is looked up again on every call rather than cached.
  cls = env->FindClass(it->second.cls);
  if (cls == nullptr) {
    LogInfo(std::string("find class fail ") + it->second.cls, MH_POS);
    // The class-not-found error is reported and cleared too.
    CheckJniException(env);
    return -1;
  }
  // A name or signature that disagrees with the loaded class gives null here.
  id = env->GetStaticMethodID(cls, method.c_str(), it->second.signature);
  if (id == nullptr) {
    LogInfo("find method fail " + method, MH_POS);
    CheckJniException(env);
    return -1;
  }
  return 0;
}

namespace {

// What one Java call needs on the calling thread.
struct JavaCall {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;
  jmethodID id = nullptr;
};

enum PrepareResult { kCallReady, kNoJvm, kNoMethod };

// The guard's environment and the method's class and id; the failure lines
// are logged here.
PrepareResult PrepareJavaCall(const JniEnvGuard& guard, const std::string& method, const char* noJvmLine,
                              const std::string& noMethodLine, JavaCall& call) {
  // A null env means no JVM is running yet. Callers treat this case differently: CheckStopOver
  // counts it as stopped.
  call.env = guard.getEnv();
  if (call.env == nullptr) {
    LogInfo(noJvmLine, MH_POS);
    return kNoJvm;
  }
  if (TomcatRequestReceiver::GetMethod(call.env, method, call.cls, call.id) != 0) {
    LogInfo(noMethodLine, MH_POS);
    return kNoMethod;
  }
  return kCallReady;
}

// True (logged, the exception reported and cleared) when the call threw.
bool CallThrew(JNIEnv* env, const std::string& line) {
  if (!env->ExceptionCheck()) {
    return false;
  }
  LogInfo(line, MH_POS);
  CheckJniException(env);
  return true;
}

}  // namespace

int32_t TomcatRequestReceiver::InvokeMethod(const std::string& method) {
  JniEnvGuard guard;
  JavaCall call;
  if (PrepareJavaCall(guard, method, "tomcat not ready", "get method fail " + method, call) != kCallReady) {
    return -1;
  }
  const std::string key = KeyToString(key_);
  LogInfo("invoke method:" + method + ",modulKeyStr:" + key, MH_POS);
  // Exactly one jstring is passed, so only table entries with signature (Ljava/lang/String;)V,
  // such as clearRequestReceiver and reconnect, fit this call.
  call.env->CallStaticVoidMethod(call.cls, call.id, call.env->NewStringUTF(key.c_str()));
  return CallThrew(call.env, "call method fail " + method) ? -1 : 0;
}

int32_t TomcatRequestReceiver::InsertRequestReceiver() {
  JniEnvGuard guard;
  JavaCall call;
  if (PrepareJavaCall(guard, "insertRequestReceiver", "tomcat not ready",
                      "get insertRequestReceiver method fail", call) != kCallReady) {
    return -1;
  }
  const std::string key = KeyToString(key_);
  LogInfo("InsertRequestReceiver," + key, MH_POS);
  JNIEnv* env = call.env;
  // The three strings follow the Java signature's order: key text, this worker's pid text, then
  // the gateway socket path given at creation.
  env->CallStaticVoidMethod(call.cls, call.id, env->NewStringUTF(key.c_str()),
                            env->NewStringUTF(GetPidStr().c_str()), env->NewStringUTF(udsPath_.c_str()));
  return CallThrew(env, "call insertRequestReceiver method fail") ? -1 : 0;
}

bool TomcatRequestReceiver::CheckStopOver() {
  LogInfo("TomcatRequestReceiver CheckStopOver...", MH_POS);
  JniEnvGuard guard;
  JavaCall call;
  switch (PrepareJavaCall(guard, "checkWhetherStopOver", "tomcat not ready,so it's stopped",
                          "get checkWhetherStopOver method fail", call)) {
    case kNoJvm:
      return true;  // a receiver without a JVM has nothing in progress
    // A missing method, like a thrown call below, reports not over, so the worker's quit loop
    // keeps polling until its deadline instead of cleaning up.
    case kNoMethod:
      return false;
    case kCallReady:
      break;
  }
  const jboolean over = call.env->CallStaticBooleanMethod(call.cls, call.id);
  if (CallThrew(call.env, "call checkWhetherStopOver method fail, moduleKey:" + KeyPidString(key_))) {
    return false;
  }
  return over == JNI_TRUE;
}

std::string TomcatRequestReceiver::HealthCheckUrl() const {
  std::string url = getStrProperty("healthCheckUrl");
  // With a setting of /%s/health and a module named orders, the URL becomes /orders/health.
  ReplaceAll(url, "%s", key_.getName());
  return url;
}

bool TomcatRequestReceiver::ModuleHealthCheck() {
  JniEnvGuard guard;
  JavaCall call;
  if (PrepareJavaCall(guard, "queryModuleLoad", "tomcat not ready", "get queryModuleLoad method fail",
                      call) != kCallReady) {
    return false;
  }
  const std::string url = HealthCheckUrl();
  const std::string key = KeyToString(key_);
  JNIEnv* env = call.env;
  // Four strings in signature order: URL, fixed port text, key text, gateway socket path. The
  // result is true only for JNI_TRUE.
  const jboolean up = env->CallStaticBooleanMethod(
      call.cls, call.id, env->NewStringUTF(url.c_str()), env->NewStringUTF(kHealthCheckPort),
      env->NewStringUTF(key.c_str()), env->NewStringUTF(udsPath_.c_str()));
  if (CallThrew(env, "call queryModuleLoad method fail, healthCheckUrl:" + url + " port:" + kHealthCheckPort +
                         " moduleKey:" + key + " udsAddr:" + udsPath_)) {
    return false;
  }
  LogInfo("queryModuleLoad," + key + ", load:" + (up == JNI_TRUE ? "1" : "0") + "," + url, MH_POS);
  return up == JNI_TRUE;
}

}  // namespace modhost
