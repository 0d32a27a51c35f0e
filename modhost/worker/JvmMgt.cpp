/*
 * Runs the embedded Java machine's command thread and the helpers around it. Run takes commands
 * from a queue and hands "createJvm" to CreateJvm and "stopJvm" to StopJvm, then sets left_ once
 * it leaves. Other threads learn the outcome only by polling startStatus_, jvmPtr_ and left_,
 * through WaitForJvmStart and WaitForJvmQuit. SetJvm fills jvm_ before it publishes jvmPtr_ with
 * release, so a thread that reads a non-null pointer with acquire also sees the filled record. A
 * JniEnvGuard attaches a thread for one scope and detaches it only if it did the attaching.
 */
#include "modhost/worker/JvmMgt.h"

#include <cstdlib>
#include <cstring>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/TimeGuard.h"
#include "modhost/worker/VandWorkerProcessCycle.h"

namespace modhost {

namespace {

// The pause between checks in WaitForJvmStart.
constexpr int64_t kStartPollMs = 30;

}  // namespace

JvmMgt& JvmMgt::Instance() {
  // Never destroyed: the machine's thread runs until the process ends.
  static JvmMgt* mgt = new JvmMgt;
  return *mgt;
}

namespace {
// Made during static initialisation, before main: each forked worker starts with it in its
// initial state.
[[maybe_unused]] JvmMgt& gMadeBeforeMain = JvmMgt::Instance();
}  // namespace

JvmMgt::~JvmMgt() = default;

void JvmMgt::PushCmd(const Command& command) {
  queue_.Put(command);
  // This only logs: the command stays queued, and WaitForJvmStart returns failed because it sees
  // HasLeft without a machine.
  if (command.first == "createJvm" && HasLeft() && !IsJvmCreated()) {
    LogInfo("jvm thread has left, createJvm not executed", MH_POS);
  }
}

void JvmMgt::WakeUp() { queue_.Wake(); }

void JvmMgt::Run() {
  for (;;) {
    // The loop leaves only on an empty queue, so commands queued before WakeUp or before the exit
    // flag still run; a "stopJvm" queued ahead of WakeUp destroys the machine first.
    if ((IsWorkerExiting() || queue_.IsWoken()) && queue_.Size() == 0) {
      break;
    }
    Command command;
    // When Take yields no command, the state is logged and the leave condition is checked again.
    if (!queue_.Take(command)) {
      LogInfo("force wake up " + ToStr(vandWorkerExiting.load()) + "," +
                  (queue_.IsWoken() ? "true" : "false") + "," + ToStr(static_cast<uint64_t>(queue_.Size())),
              MH_POS);
      continue;
    }
    if (command.first == "createJvm") {
      CreateJvm(command.second);
    } else if (command.first == "stopJvm") {
      StopJvm();
    }
  }
  // Pairs with the acquire load in HasLeft.
  left_.store(true, std::memory_order_release);
  LogInfo("JvmMgt::Run leave", MH_POS);
}

std::string GetOptionValue(const std::vector<std::string>& options, const std::string& prefix) {
  for (const std::string& option : options) {
    // Matches only at the start; the first match wins, e.g. "-Dcatalina.home=/opt/t" gives
    // "/opt/t".
    if (option.compare(0, prefix.size(), prefix) == 0) {
      return option.substr(prefix.size());
    }
  }
  return "";
}

std::string GetJarClassPath(const std::string& home) {
  if (home.empty()) {
    return "";
  }
  const std::string dir = home + "/lib/";
  std::string path;
  for (const std::string& name : GetFiles(dir, "jar", true)) {
    if (!path.empty()) {
      path += ":";
    }
    path += dir + name;
  }
  return path;
}

int32_t AddTomcatClassPath(std::vector<std::string>& options) {
  const std::string tomcat = GetJarClassPath(GetOptionValue(options, "-Dcatalina.home="));
  const std::string uds = GetJarClassPath(GetOptionValue(options, "-Dtomcatuds.home="));
  if (tomcat.empty() && uds.empty()) {
    return 0;
  }
  const std::string jars = tomcat + ":" + uds;
  for (std::string& option : options) {
    // Any option that contains the text matches, not only one that starts with it; only the first
    // is extended.
    if (option.find("-Djava.class.path") != std::string::npos) {
      option += ":" + jars;
      return 0;
    }
  }
  options.push_back("-Djava.class.path=" + jars);
  return 1;
}

std::vector<std::string> BuildJvmOptionList(const std::string& text) {
  std::vector<std::string> options;
  Split(text, options, ' ');
  AddTomcatClassPath(options);
  options.emplace_back("-Xrs");
  return options;
}

void JvmMgt::ReleaseOptions(JavaVMInitArgs& args) {
  if (args.options != nullptr) {
    // Each string came from strdup, so it is freed with free, and the array with delete[]. The
    // reset below makes a second call do nothing.
    for (jint i = 0; i < args.nOptions; ++i) {
      std::free(args.options[i].optionString);
    }
    delete[] args.options;
  }
  args.options = nullptr;
  args.nOptions = 0;
}

void JvmMgt::CreateJvm(const std::string& options) {
  TimeGuard timer("JvmMgt::CreateJvm");
  std::lock_guard<std::mutex> g(mutex_);
  // An existing machine counts as a start that succeeded.
  if (LoadedJvm() != nullptr) {
    LogInfo("jvm exists", MH_POS);
    startStatus_.store(kJvmStartOk, std::memory_order_release);
    return;
  }
  const std::vector<std::string> list = BuildJvmOptionList(options);
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.ignoreUnrecognized = JNI_FALSE;
  args.nOptions = static_cast<jint>(list.size());
  args.options = new JavaVMOption[list.size()];
  for (size_t i = 0; i < list.size(); ++i) {
    args.options[i].optionString = strdup(list[i].c_str());
    args.options[i].extraInfo = nullptr;
  }
  LogInfo("JNI_CreateJavaVM with " + ToStr(static_cast<uint64_t>(list.size())) + " options", MH_POS);
  JavaVM* jvm = nullptr;
  JNIEnv* env = nullptr;
  const jint rc = JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args);
  // Released whatever the result, so SetJvm keeps args with no options.
  ReleaseOptions(args);
  if (rc != JNI_OK) {
    LogInfo("JNI_CreateJavaVM fail," + ToStr(static_cast<int64_t>(rc)), MH_POS);
    startStatus_.store(kJvmStartFailed, std::memory_order_release);
    return;
  }
  SetJvm(jvm, env, args);
  startStatus_.store(kJvmStartOk, std::memory_order_release);
}

void JvmMgt::SetJvm(JavaVM* jvm, JNIEnv* env, const JavaVMInitArgs& args) {
  jvm_ = JvmPojo(jvm, env, args);
  jvmPtr_.store(jvm, std::memory_order_release);
}

void JvmMgt::StopJvm() {
  TimeGuard timer("JvmMgt::StopJvm");
  JavaVM* jvm = LoadedJvm();
  if (jvm == nullptr) {
    return;
  }
  LogInfo("DestroyJavaVM begin", MH_POS);
  const jint rc = jvm->DestroyJavaVM();
  LogInfo("DestroyJavaVM end," + ToStr(static_cast<int64_t>(rc)), MH_POS);
  // No lock: only the machine's thread creates or destroys the machine.
  jvm_.Reset();
  // Cleared last; WaitForJvmQuit stops waiting once it sees null.
  jvmPtr_.store(nullptr, std::memory_order_release);
}

int32_t JvmMgt::WaitForJvmStart() {
  TimeGuard timer("JvmMgt::WaitForJvmStart");
  for (;;) {
    // The status starts at kJvmStartOk, so the loop keeps going while it is OK and no machine
    // exists.
    if (IsJvmCreated() || StartStatus() != kJvmStartOk) {
      return StartStatus();
    }
    // The thread has left without a machine: nothing will create one.
    if (HasLeft()) {
      // Checked again because the machine may have appeared just before the thread left.
      return IsJvmCreated() ? StartStatus() : kJvmStartFailed;
    }
    SleepMs(kStartPollMs);
  }
}

void JvmMgt::WaitForJvmQuit(const int32_t& times) {
  TimeGuard timer("JvmMgt::WaitForJvmQuit");
  int64_t n = 0;
  int64_t remaining = times;
  // For example, times 3 waits at most three seconds, and -1 waits until the machine is gone. The
  // log fires at n = 1, 11, 21 and so on.
  while (IsJvmCreated() && (remaining == -1 || remaining >= 1)) {
    if (n % 10 == 1) {
      LogInfo("wait for JvmQuit times: " + ToStr(n), MH_POS);
    }
    SleepSec(1);
    ++n;
    if (remaining != -1) {
      --remaining;
    }
  }
  LogInfo(std::string("wait for JvmQuit end,") + (IsJvmCreated() ? "true" : "false") + "," + ToStr(n),
          MH_POS);
}

// Forgets the handles without destroying the machine.
void JvmMgt::ResetAll() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    jvm_.Reset();
    jvmPtr_.store(nullptr, std::memory_order_release);
  }
  queue_.Clear();
  // Reset to OK so that the next WaitForJvmStart waits again.
  startStatus_.store(kJvmStartOk, std::memory_order_release);
}

int32_t JvmMgt::AttachCurrentThread(JvmPojo& pojo) {
  JavaVM* jvm = pojo.getJvm();
  if (jvm == nullptr) {
    pojo.setAttached(false);
    return -1;
  }
  JNIEnv* env = nullptr;
  // The thread is already attached, so the pojo is not marked attached and will not be detached.
  if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) {
    pojo.setEnv(env);
    return 0;
  }
  if (jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    pojo.setAttached(false);
    return -1;
  }
  pojo.setEnv(env);
  pojo.setAttached(true);
  return 0;
}

int32_t JvmMgt::DetachCurrentThread(JvmPojo& pojo) {
  if (!pojo.isAttached()) {
    return 0;
  }
  if (pojo.getJvm()->DetachCurrentThread() != JNI_OK) {
    LogInfo("DetachCurrentThread fail", MH_POS);
    return -1;
  }
  return 0;
}

JniEnvGuard::JniEnvGuard(JvmMgt& mgt) {
  JavaVM* jvm = mgt.LoadedJvm();
  if (jvm == nullptr) {
    return;
  }
  // The environment starts null; AttachCurrentThread fills it in, and it stays null if attaching
  // fails.
  pojo_ = JvmPojo(jvm, nullptr, JavaVMInitArgs{});
  JvmMgt::AttachCurrentThread(pojo_);
}

JniEnvGuard::~JniEnvGuard() {
  if (pojo_.getJvm() != nullptr) {
    JvmMgt::DetachCurrentThread(pojo_);
  }
}

bool CheckJniException(JNIEnv* env) {
  // ExceptionDescribe prints to standard error; clearing the exception lets later JNI calls
  // proceed.
  if (env == nullptr || env->ExceptionCheck() == JNI_FALSE) {
    return false;
  }
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

}  // namespace modhost
