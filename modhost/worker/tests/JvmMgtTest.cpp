// The JVM manager with a real JVM, created in a forked child of this
// threaded process (as in a worker): the creation outcome, "jvm exists",
// calls into Java from another thread through a JniEnvGuard, the machine's
// destruction, the thread's leave, and a "createJvm" after that.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "modhost/common/Log.h"
#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/tests/ForkedChild.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using Report = test::ChildReport;

// Starts the manager's thread as a worker does.
void StartJvmThread() {
  std::thread([] { JvmMgt::Instance().Run(); }).detach();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Calls System.getProperty(name) through a guard on the calling thread.
std::string SystemProperty(JNIEnv* env, const char* name) {
  jclass system = env->FindClass("java/lang/System");
  if (system == nullptr) {
    CheckJniException(env);
    return "<no System>";
  }
  jmethodID get = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, get, env->NewStringUTF(name)));
  if (value == nullptr) {
    return "<null>";
  }
  const char* chars = env->GetStringUTFChars(value, nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(value, chars);
  return out;
}

class JvmMgtTest : public ::testing::Test {
 protected:
  test::InProcessLog log_;
  test::LogReader childLog_{log_.home().logDir(), "sub_Modhost"};
};

TEST_F(JvmMgtTest, RefusedOptionGivesStatusThreeAndLeavesTheProcessUp) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        {
          JniEnvGuard before;
          out["guardBeforeMachine"] = before.getEnv() == nullptr ? "null" : "env";
        }
        StartJvmThread();
        JvmMgt::Instance().PushCmd({"createJvm", "-Xmx32m -XXnoSuchOptionHere"});
        out["status"] = std::to_string(JvmMgt::Instance().WaitForJvmStart());
        out["created"] = JvmMgt::Instance().IsJvmCreated() ? "yes" : "no";
        JniEnvGuard after;
        out["guardAfterFailure"] = after.getEnv() == nullptr ? "null" : "env";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r["guardBeforeMachine"], "null");
  EXPECT_EQ(r["status"], "3");
  EXPECT_EQ(r["created"], "no");
  EXPECT_EQ(r["guardAfterFailure"], "null");
  EXPECT_EQ(childLog_.Matching("JNI_CreateJavaVM fail,").size(), 1u);
  // Option texts are not written to the log.
  EXPECT_TRUE(childLog_.Matching("XXnoSuchOptionHere").empty());
}

TEST_F(JvmMgtTest, MachineLifecycleWithCallsFromAnotherThread) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        JvmMgt& jvm = JvmMgt::Instance();
        StartJvmThread();
        jvm.PushCmd({"createJvm", "-Xmx64m  -Dmodhost.test=yes"});
        out["status"] = std::to_string(jvm.WaitForJvmStart());
        // A second creation with an option the JVM would refuse: the machine exists.
        jvm.PushCmd({"createJvm", "-XXnoSuchOptionHere"});
        out["secondStatus"] = std::to_string(jvm.WaitForJvmStart());

        std::thread other([&] {
          {
            JniEnvGuard guard;
            JNIEnv* env = guard.getEnv();
            if (env == nullptr) {
              out["guard"] = "null";
              return;
            }
            out["guard"] = "env";
            out["javaVersion"] = SystemProperty(env, "java.specification.version");
            out["option"] = SystemProperty(env, "modhost.test");
            jclass integer = env->FindClass("java/lang/Integer");
            jmethodID parse = env->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
            env->CallStaticIntMethod(integer, parse, env->NewStringUTF("not a number"));
            out["exceptionReported"] = CheckJniException(env) ? "yes" : "no";
            out["exceptionLeft"] = env->ExceptionCheck() ? "yes" : "no";
            {
              JniEnvGuard nested;  // already attached: takes the env, leaves the thread attached
              out["nestedSameEnv"] = nested.getEnv() == env ? "yes" : "no";
            }
            JNIEnv* again = nullptr;
            out["attachedAfterNested"] =
                jvm.LoadedJvm()->GetEnv(reinterpret_cast<void**>(&again), JNI_VERSION_1_8) == JNI_OK ? "yes"
                                                                                                     : "no";
          }
          JNIEnv* after = nullptr;
          out["attachedAfterGuard"] =
              jvm.LoadedJvm()->GetEnv(reinterpret_cast<void**>(&after), JNI_VERSION_1_8) == JNI_OK ? "yes"
                                                                                                   : "no";
        });
        other.join();

        jvm.PushCmd({"stopJvm", ""});
        jvm.WaitForJvmQuit(30);
        out["createdAfterStop"] = jvm.IsJvmCreated() ? "yes" : "no";
        jvm.WakeUp();
        out["left"] = WaitUntil([&] { return jvm.HasLeft(); }, std::chrono::seconds(20)) ? "yes" : "no";
        // The thread is gone: a creation fails at once instead of waiting for ever.
        const auto t0 = std::chrono::steady_clock::now();
        jvm.PushCmd({"createJvm", "-Xmx64m"});
        out["statusAfterLeave"] = std::to_string(jvm.WaitForJvmStart());
        out["fastFail"] = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5) ? "yes" : "no";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["status"], "0");
  EXPECT_EQ(r["secondStatus"], "0");
  EXPECT_EQ(r["guard"], "env");
  EXPECT_EQ(r["javaVersion"], "17");
  EXPECT_EQ(r["option"], "yes");
  EXPECT_EQ(r["exceptionReported"], "yes");
  EXPECT_EQ(r["exceptionLeft"], "no");
  EXPECT_EQ(r["nestedSameEnv"], "yes");
  EXPECT_EQ(r["attachedAfterNested"], "yes");
  EXPECT_EQ(r["attachedAfterGuard"], "no");
  EXPECT_EQ(r["createdAfterStop"], "no");
  EXPECT_EQ(r["left"], "yes");
  EXPECT_EQ(r["statusAfterLeave"], "3");
  EXPECT_EQ(r["fastFail"], "yes");
  EXPECT_EQ(childLog_.Matching("jvm exists").size(), 1u);
  EXPECT_EQ(childLog_.Matching("DestroyJavaVM end,0").size(), 1u);
  EXPECT_EQ(childLog_.Matching("JvmMgt::Run leave").size(), 1u);
  EXPECT_EQ(childLog_.Matching("jvm thread has left, createJvm not executed").size(), 1u);
}

TEST_F(JvmMgtTest, WakeUpRunsQueuedCommandsFirst) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        JvmMgt& jvm = JvmMgt::Instance();
        // Queued before the thread starts; the wake comes with them.
        jvm.PushCmd({"noSuchCommand", ""});
        jvm.PushCmd({"createJvm", "-Xmx32m"});
        jvm.WakeUp();
        StartJvmThread();
        out["status"] = std::to_string(jvm.WaitForJvmStart());
        out["left"] = WaitUntil([&] { return jvm.HasLeft(); }, std::chrono::seconds(20)) ? "yes" : "no";
        out["created"] = jvm.IsJvmCreated() ? "yes" : "no";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["status"], "0");
  EXPECT_EQ(r["left"], "yes");
  EXPECT_EQ(r["created"], "yes");
}

// ResetAll empties the command queue: a "createJvm" queued before it is never executed, and the
// start status is 0 again.
TEST_F(JvmMgtTest, ResetAllEmptiesTheQueue) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        JvmMgt& jvm = JvmMgt::Instance();
        jvm.PushCmd({"createJvm", "-Xmx32m"});
        jvm.PushCmd({"createJvm", "-Xmx32m"});
        jvm.ResetAll();
        jvm.WakeUp();
        StartJvmThread();
        out["left"] = WaitUntil([&] { return jvm.HasLeft(); }, std::chrono::seconds(20)) ? "yes" : "no";
        out["created"] = jvm.IsJvmCreated() ? "yes" : "no";
        out["status"] = std::to_string(jvm.StartStatus());
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["left"], "yes");
  EXPECT_EQ(r["created"], "no");
  EXPECT_EQ(r["status"], "0");
}

// A thread blocked on an empty queue is woken by WakeUp alone ("force wake up" with the exiting
// flag, the wake flag and the queue's size), then leaves; the waits for the machine's end are
// counted and logged, also for none.
TEST_F(JvmMgtTest, ForcedWakeUpAndTheWaitsForTheMachinesEnd) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        JvmMgt& jvm = JvmMgt::Instance();
        StartJvmThread();
        jvm.PushCmd({"createJvm", "-Xmx32m"});
        out["status"] = std::to_string(jvm.WaitForJvmStart());
        int32_t none = 0;
        jvm.WaitForJvmQuit(none);
        int32_t three = 3;
        jvm.WaitForJvmQuit(three);
        out["threeKept"] = std::to_string(three);
        vandWorkerExiting.store(1);
        jvm.WakeUp();
        out["left"] = WaitUntil([&] { return jvm.HasLeft(); }, std::chrono::seconds(20)) ? "yes" : "no";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["status"], "0");
  EXPECT_EQ(r["threeKept"], "3");
  EXPECT_EQ(r["left"], "yes");
  std::string lines;
  for (const auto& l : childLog_.Lines()) {
    if (l.message.rfind("wait for JvmQuit", 0) == 0 || l.message.rfind("force wake up", 0) == 0 ||
        l.message == "JvmMgt::Run leave") {
      lines += l.message + ";";
    }
  }
  EXPECT_EQ(lines,
            "wait for JvmQuit end,true,0;wait for JvmQuit times: 1;wait for JvmQuit end,true,3;"
            "force wake up 1,true,0;JvmMgt::Run leave;");
}

}  // namespace
}  // namespace modhost
