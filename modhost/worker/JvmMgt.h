#pragma once
// The Java virtual machine that a worker hosting Tomcat modules embeds.
//
// One JvmMgt per process (Instance), never destroyed. Its thread (Run) takes
// commands from a queue and is the only thread that creates or destroys the
// machine:
//   {"createJvm", options}  create the machine (JNI 1.8, unknown options
//                           refused) unless it exists ("jvm exists");
//   {"stopJvm", ""}         destroy it.
// The thread that pushed "createJvm" learns the outcome with WaitForJvmStart
// (0 ready, 3 failed). WakeUp makes the thread leave once its queue is
// empty; a "createJvm" pushed after it left fails at once (status 3)
// instead of waiting for ever.
//
// Every other thread enters the machine for one call at a time through a
// JniEnvGuard on its own stack (attach, call, detach).
//
// Options: the text split at blanks; the jars of "<home>/lib/" of the
// options -Dcatalina.home= and -Dtomcatuds.home= (directory order,
// ":"-joined) appended to the first option containing -Djava.class.path, or
// added as -Djava.class.path=...; "-Xrs" always last (the worker keeps its
// own SIGQUIT/SIGTERM handling). Option texts are never logged.

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modhost/common/JvmPojo.h"
#include "modhost/worker/BlockQueue.h"

namespace modhost {

// Start status: the machine runs (or already ran), or its creation failed.
constexpr int32_t kJvmStartOk = 0;
constexpr int32_t kJvmStartFailed = 3;

class JvmMgt {
 public:
  using Command = std::pair<std::string, std::string>;

  // The process's manager (made during static initialisation, never destroyed).
  static JvmMgt& Instance();

  JvmMgt() = default;
  virtual ~JvmMgt();
  JvmMgt(const JvmMgt&) = delete;
  JvmMgt& operator=(const JvmMgt&) = delete;

  // Queues a command for the machine's thread.
  void PushCmd(const Command& command);
  // The thread leaves once its queue is empty (never undone).
  void WakeUp();
  // Body of the machine's thread.
  void Run();

  // Blocks until the machine exists, its creation failed, or the thread
  // has left without creating it; kJvmStartOk or kJvmStartFailed.
  int32_t WaitForJvmStart();
  // Waits (one-second steps, at most times of them; -1: no limit) until
  // the machine is destroyed.
  void WaitForJvmQuit(const int32_t& times);

  const JvmPojo* GetJvmPojo() const { return &jvm_; }
  // The machine pointer as published to other threads (acquire).
  JavaVM* LoadedJvm() const { return jvmPtr_.load(std::memory_order_acquire); }
  bool IsJvmCreated() const { return LoadedJvm() != nullptr; }
  int32_t StartStatus() const { return startStatus_.load(std::memory_order_acquire); }
  // Whether Run has left its loop.
  bool HasLeft() const { return left_.load(std::memory_order_acquire); }

  // Gives the calling thread an environment in pojo's machine (0), or -1.
  static int32_t AttachCurrentThread(JvmPojo& pojo);
  // Detaches the calling thread when pojo attached it (0), or -1.
  static int32_t DetachCurrentThread(JvmPojo& pojo);
  // Frees an option array built by BuildJvmOptions.
  static void ReleaseOptions(JavaVMInitArgs& args);

  // Forgets the machine handles, empties the command queue and sets the start status to 0.
  void ResetAll();

  // Only on the machine's thread (called by Run).
  void CreateJvm(const std::string& options);
  void StopJvm();

 private:
  void SetJvm(JavaVM* jvm, JNIEnv* env, const JavaVMInitArgs& args);

  std::mutex mutex_;
  JvmPojo jvm_;
  std::atomic<JavaVM*> jvmPtr_{nullptr};
  BlockQueue<Command> queue_;
  std::atomic<int32_t> startStatus_{kJvmStartOk};
  std::atomic<bool> left_{false};
};

// Scope of one call into the machine from the calling thread.
class JniEnvGuard {
 public:
  // Attaches the calling thread to the manager's machine (when it exists).
  explicit JniEnvGuard(JvmMgt& mgt = JvmMgt::Instance());
  // Detaches the thread when this guard attached it.
  ~JniEnvGuard();
  JniEnvGuard(const JniEnvGuard&) = delete;
  JniEnvGuard& operator=(const JniEnvGuard&) = delete;
  // The thread's environment; null without a machine or when attaching failed.
  JNIEnv* getEnv() const { return pojo_.getEnv(); }

 private:
  JvmPojo pojo_;
};

// Reports (on standard error) and clears a pending Java exception. True
// when there was one.
bool CheckJniException(JNIEnv* env);

// Option building, as the machine's thread does it.
// The rest of the first option that begins with prefix; "" when none does.
std::string GetOptionValue(const std::vector<std::string>& options, const std::string& prefix);
// "<home>/lib/<name>" for every entry of <home>/lib/ whose name ends with
// "jar", in directory order, ":"-joined; "" for an empty home.
std::string GetJarClassPath(const std::string& home);
// Adds the jars of the two homes to the class path option (see above).
// 0 when nothing was added or an existing option was extended, 1 when an
// option was appended.
int32_t AddTomcatClassPath(std::vector<std::string>& options);
// The final option list: the text's blank-separated pieces, the class path,
// then "-Xrs".
std::vector<std::string> BuildJvmOptionList(const std::string& text);

}  // namespace modhost
