#pragma once
// Handles of the Java virtual machine that a worker embeds, as seen from one
// thread.

#include <jni.h>

namespace modhost {

class JvmPojo {
 public:
  JvmPojo() = default;
  JvmPojo(JavaVM* jvm, JNIEnv* env, const JavaVMInitArgs& initArgs);
  JvmPojo(const JvmPojo&) = default;
  JvmPojo& operator=(const JvmPojo&) = default;
  virtual ~JvmPojo() = default;

  JavaVM* getJvm() const { return jvm_; }
  JNIEnv* getEnv() const { return env_; }
  void setEnv(JNIEnv* env) { env_ = env; }
  const JavaVMInitArgs& getInitArgs() const { return initArgs_; }
  void setInitArgs(const JavaVMInitArgs& args) { initArgs_ = args; }
  bool isAttached() const { return attached_; }
  void setAttached(bool attached) { attached_ = attached; }

  // Takes other's machine and arguments; env and attached stay.
  void CopyFrom(const JvmPojo& other);
  // Machine and env null, attached false; the arguments stay.
  void Reset();

 private:
  JavaVM* jvm_ = nullptr;
  JNIEnv* env_ = nullptr;
  JavaVMInitArgs initArgs_{};
  bool attached_ = false;
};

}  // namespace modhost
