/*
 * Holds a Java machine, its start arguments, an env and an attached flag; CopyFrom and Reset each
 * change only some of these fields.
 */
#include "modhost/common/JvmPojo.h"

namespace modhost {

JvmPojo::JvmPojo(JavaVM* jvm, JNIEnv* env, const JavaVMInitArgs& initArgs)
    : jvm_(jvm), env_(env), initArgs_(initArgs), attached_(false) {}

void JvmPojo::CopyFrom(const JvmPojo& other) {
  jvm_ = other.jvm_;
  initArgs_ = other.initArgs_;
}

void JvmPojo::Reset() {
  jvm_ = nullptr;
  env_ = nullptr;
  attached_ = false;
}

}  // namespace modhost
