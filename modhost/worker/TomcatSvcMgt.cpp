/*
 * Runs one Tomcat per worker process inside a JVM owned by a dedicated thread, and ties each
 * loaded module to a request receiver. LoadModule records the module and prepares Tomcat's
 * environment. It then starts the JVM and Tomcat once, and finally registers, health-checks and
 * starts the module's receiver. Whether the module is refused or released depends on the receiver
 * alone. mgtMutex_ is taken around the module table and the Tomcat start and cleanup, while
 * receiver calls go through ReqReceiverMgt without it.
 */
#include "modhost/worker/TomcatSvcMgt.h"

#include <atomic>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/JvmPojo.h"
#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/TimeGuard.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/ModuleRefusal.h"
#include "modhost/worker/ReqReceiverMgt.h"
#include "modhost/worker/TomcatRequestReceiver.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

namespace {

constexpr const char* kDaemonLoader = "org/apache/commons/daemon/support/DaemonLoader";
constexpr const char* kBootstrap = "org.apache.catalina.startup.Bootstrap";
constexpr int32_t kHealthChecks = 20;

// Module status values of the manager's table.
constexpr uint32_t kModuleRunning = 0;
constexpr uint32_t kModuleUnloaded = 1;
constexpr uint32_t kModuleAdded = 3;

std::string NameVersion(const ModulePojo& module) { return module.getName() + ":" + module.getVersion(); }

}  // namespace

TomcatSvcMgt* TomcatSvcMgt::getInstance() {
  static std::mutex creation;
  // Double-checked creation: the atomic lets later calls skip the mutex. The second load under the
  // lock keeps two first callers from each making a manager and a JVM thread. The manager is never
  // deleted.
  static std::atomic<TomcatSvcMgt*> instance{nullptr};
  TomcatSvcMgt* mgt = instance.load();
  if (mgt != nullptr) {
    return mgt;
  }
  std::lock_guard<std::mutex> g(creation);
  mgt = instance.load();
  if (mgt == nullptr) {
    mgt = new TomcatSvcMgt();
    LogInfo("new thread for jvm", MH_POS);
    // The JVM thread and the threads the JVM starts keep the worker's
    // signals blocked: only the main thread handles them.
    ScopedBlockWorkerSignals blocked;
    // A new thread starts with its creator's signal mask, so the JVM thread keeps the signals
    // blocked after this scope ends. instance is published only once the thread exists.
    mgt->jvmThread_ = std::thread([] { JvmMgt::Instance().Run(); });
    instance.store(mgt);
  }
  return mgt;
}

IModuleMgt* TomcatSvcMgt::GetInstance() { return getInstance(); }

int32_t TomcatSvcMgt::AddModule(const ModulePojo& module) {
  LogInfo("[TomcatSvcMgt::AddModule]: begin " + NameVersion(module), MH_POS);
  std::lock_guard<std::mutex> g(mgtMutex_);
  // emplace leaves an existing entry alone, so a module added again keeps its old status until
  // StartTomcat4Module marks it running.
  moduleStatus_.emplace(ModuleKey(module), kModuleAdded);
  return 0;
}

int32_t TomcatSvcMgt::LoadModule(const ModulePojo& module) {
  AddModule(module);
  const int32_t rc = StartTomcat4Module(module);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "StartTomcat4Module fail," + NameVersion(module), MH_POS);
  }
  // The returned code and the Refuse/Release choice come from the receiver only, never from rc.
  const int32_t started = StartReceiver(module);
  if (started != 0) {
    LogError(static_cast<uint32_t>(started),
             "no request receiver for " + NameVersion(module) + ", its requests are answered 503", MH_POS);
    WorkerModuleRefusal().Refuse(ModuleKey(module));
  } else {
    WorkerModuleRefusal().Release(module.getName());
  }
  return started;
}

int32_t TomcatSvcMgt::StartTomcat4Module(const ModulePojo& module) {
  LogInfo(NameVersion(module), MH_POS);
  TimeGuard timer("TomcatSvcMgt::StartTomcat4Module");
  std::lock_guard<std::mutex> g(mgtMutex_);
  std::map<std::string, std::string> options;
  ParseVmArgs(module.getVmArgs(), options);
  // The environment is prepared for the first module only; later modules reuse the base directory
  // and their export option is not used.
  if (!tomcatStarted_) {
    const auto exported = options.find("export");
    const int32_t rc = env_.PrepareTomcatEnv(module.getLocation(),
                                             exported == options.end() ? std::string() : exported->second);
    if (rc != 0) {
      LogWarn("prepare tomcat env fail " + ToStr(rc), MH_POS);
      return rc;
    }
  }
  const int32_t linked = env_.LinkWarDir(module.getRepositoryPath(), module.getName());
  if (linked != 0) {
    LogWarn("copy context cfg fail " + ToStr(linked), MH_POS);
    return kTomcatSetupFailed;
  }
  // mgtMutex_ stays held through StartTomcat, including the wait for the JVM, so a concurrent
  // module call blocks until the start ends.
  const int32_t rc = StartTomcat(module.getLocation(), options);
  if (rc != 0) {
    LogWarn("start tomcat fail," + ToStr(rc), MH_POS);
    return rc;
  }
  moduleStatus_[ModuleKey(module)] = kModuleRunning;
  return 0;
}

int32_t TomcatSvcMgt::StartTomcat(const std::string& location,
                                  const std::map<std::string, std::string>& options) {
  TimeGuard timer("TomcatSvcMgt::StartTomcat");
  // Only a successful start sets tomcatStarted_. Later modules' vmArgs are then ignored, while
  // after a failed start the next module runs this path again.
  if (tomcatStarted_) {
    return 0;
  }
  const auto vmArgs = options.find("vmArgs");
  std::string jvmOptions = vmArgs == options.end() ? std::string() : vmArgs->second;
  ReplaceEnvVarByValue(jvmOptions);
  // No performance-data file in the temporary directory: it would outlive a
  // worker that is killed. Put first, so that the module's own options win.
  jvmOptions = std::string(kNoPerfDataOption) + " " + jvmOptions;
  JvmMgt& jvm = JvmMgt::Instance();
  jvm.PushCmd({"createJvm", jvmOptions});
  const int32_t status = jvm.WaitForJvmStart();
  if (status != 0) {
    LogInfo("CreateJvm fail," + location, MH_POS);
    return status;
  }
  // The calling thread attaches only for the DaemonLoader calls and detaches right after, whatever
  // their result.
  JvmPojo pojo(jvm.LoadedJvm(), nullptr, JavaVMInitArgs{});
  JvmMgt::AttachCurrentThread(pojo);
  const int32_t rc = OperateTomcat(pojo.getEnv(), "start");
  JvmMgt::DetachCurrentThread(pojo);
  if (rc == 0) {
    tomcatStarted_ = true;
  } else {
    LogInfo("Start Tomcat fail," + location, MH_POS);
  }
  return rc;
}

int32_t TomcatSvcMgt::OperateTomcat(JNIEnv* env, const std::string& op) {
  TimeGuard timer("TomcatSvcMgt::OperateTomcat");
  if (env == nullptr) {
    LogInfo("jvm env is NULL", MH_POS);
    return kTomcatNoJvm;
  }
  jclass loader = env->FindClass(kDaemonLoader);
  if (loader == nullptr) {
    LogInfo(std::string("Cannot find class ") + kDaemonLoader, MH_POS);
    CheckJniException(env);
    return kTomcatSetupFailed;
  }
  if (op == "start") {
    TimeGuard loadTimer("TomcatSvcMgt::OperateTomcat start");
    jmethodID load = env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;[Ljava/lang/String;)Z");
    // Clears a NoSuchMethodError here so the JNI calls below run with no pending exception. A
    // missing load is reported only after the argument array is built.
    CheckJniException(env);
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) {
      LogInfo("Cannot find class java/lang/String", MH_POS);
      CheckJniException(env);
      return kTomcatSetupFailed;
    }
    jobjectArray args = env->NewObjectArray(1, stringClass, nullptr);
    if (args == nullptr) {
      LogInfo("Cannot create arguments array", MH_POS);
      CheckJniException(env);
      return kTomcatSetupFailed;
    }
    env->SetObjectArrayElement(args, 0, env->NewStringUTF(op.c_str()));
    // Without a load entry point the start below cannot work: no
    // daemon class was loaded.
    if (load == nullptr) {
      LogInfo("Cannot find Daemon Loader \"load\" entry point", MH_POS);
      return kTomcatNoEntryPoint;
    }
    // load's boolean result is discarded and only its exception is cleared; the outcome is judged
    // by the op call below.
    env->CallStaticBooleanMethod(loader, load, env->NewStringUTF(kBootstrap), args);
    CheckJniException(env);
  }
  // For start this is DaemonLoader.start(); any other op names its own no-argument static boolean
  // method.
  jmethodID method = env->GetStaticMethodID(loader, op.c_str(), "()Z");
  if (method == nullptr) {
    CheckJniException(env);
    LogInfo("Cannot find Daemon Loader \"start\" entry point", MH_POS);
    return kTomcatNoEntryPoint;
  }
  const jboolean ok = env->CallStaticBooleanMethod(loader, method);
  CheckJniException(env);
  if (ok != JNI_TRUE) {
    LogInfo("Cannot start daemon", MH_POS);
    return kTomcatStartFalse;
  }
  return kTomcatStarted;
}

int32_t TomcatSvcMgt::StartReceiver(const ModulePojo& module) {
  const ModuleKey key(module);
  auto receiver = TomcatRequestReceiver::create(GatewayUdsPath(), key, module.getLibDir());
  // Registered before the health wait, so ReqReceiverMgt knows the receiver even when its start
  // later fails.
  ReqReceiverMgt::Instance().AddReceiver(key, receiver);
  if (WaitForModuleLoad(receiver.get()) != 0) {
    LogInfo("module may not ready," + NameVersion(module), MH_POS);
  }
  const int32_t rc = receiver->start();
  if (rc != 0) {
    LogInfo("requestreceiver start fail," + NameVersion(module), MH_POS);
  }
  return rc;
}

int32_t TomcatSvcMgt::WaitForModuleLoad(IRequestReceiver* receiver) {
  const int64_t interval = getProperty("moduleHealthCheckInterval");
  // n counts down from 20 to 1, with a sleep after every failed check, the last one included; the
  // log fires at n = 11 and n = 1. With a 500 ms interval, the wait lasts at most about 10 s plus
  // the checks' own time.
  for (int32_t n = kHealthChecks; n > 0; --n) {
    if (receiver->ModuleHealthCheck()) {
      return 0;
    }
    if (n % 10 == 1) {
      LogInfo("WaitForModuleLoad " + ToStr(n), MH_POS);
    }
    SleepMs(interval);
  }
  return -1;
}

int32_t TomcatSvcMgt::UnLoadModule(const ModulePojo& module) {
  const ModuleKey key(module);
  {
    std::lock_guard<std::mutex> g(mgtMutex_);
    auto it = moduleStatus_.find(key);
    if (it != moduleStatus_.end()) {
      // An unknown module is not added. Only a known one's status changes, under the lock, before
      // the receiver calls run without it.
      it->second = kModuleUnloaded;
    }
  }
  // Refusing new requests comes before the stop, the same order Stop uses for all receivers.
  ReqReceiverMgt::Instance().SetNotReceiveNewRequest(key);
  ReqReceiverMgt::Instance().StopReceiver(key);
  WorkerModuleRefusal().Release(module.getName());
  return 0;
}

int32_t TomcatSvcMgt::Stop() {
  WorkerModuleRefusal().ReleaseAll();
  ReqReceiverMgt::Instance().SetNotReceiveAll();
  ReqReceiverMgt::Instance().StopAll();
  JvmMgt::Instance().WakeUp();
  return 0;
}

bool TomcatSvcMgt::Stopped() {
  const bool over = ReqReceiverMgt::Instance().CheckStopOver();
  if (over) {
    LogInfo("TomcatSvcMgt CheckStopOver  success", MH_POS);
    std::lock_guard<std::mutex> g(mgtMutex_);
    // Cleanup runs only when every receiver reports done; a false result leaves Tomcat's files for
    // a later call.
    StopTomcatUnlock();
  }
  return over;
}

void TomcatSvcMgt::StopTomcatUnlock() {
  // Expects mgtMutex_ to be held by the caller, as Stopped does.
  if (!tomcatStarted_) {
    LogInfo("tomcat not started yet", MH_POS);
    // A start that failed after the base directory was built leaves
    // nothing behind either.
    if (!env_.CreatedBase().empty()) {
      env_.CleanTomcatEnv();
    }
    return;
  }
  env_.CleanTomcatEnv();
  tomcatStarted_ = false;
}

bool TomcatSvcMgt::TomcatStarted() {
  std::lock_guard<std::mutex> g(mgtMutex_);
  return tomcatStarted_;
}

// Registration stores only the accessor, so the manager and its JVM thread are made on the first
// lookup, not here.
void RegisterTomcatSvcMgt() { ModuleMgtRegistry::Instance().Register("TOMCAT", &TomcatSvcMgt::GetInstance); }

}  // namespace modhost
