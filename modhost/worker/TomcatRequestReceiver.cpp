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

const std::map<std::string, JavaMethod>& MethodTable()
{
    static const std::map<std::string, JavaMethod> table = {
        {"insertRequestReceiver", {kReceiverClass, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"}},
        {"clearRequestReceiver", {kReceiverClass, "(Ljava/lang/String;)V"}},
        {"reconnect", {kReceiverClass, "(Ljava/lang/String;)V"}},
        {"checkWhetherStopOver", {kReceiverClass, "()Z"}},
        {"queryModuleLoad",
         {kHealthClass, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z"}},
    };
    return table;
}

}  // namespace

std::shared_ptr<TomcatRequestReceiver> TomcatRequestReceiver::create(const std::string& udsPath, const ModuleKey& key,
                                                                     const std::string& /*libDir*/)
{
    LogInfo("create " + udsPath + "," + key.getName() + "," + key.getVersion(), MH_POS);
    return std::make_shared<TomcatRequestReceiver>(udsPath, key);
}

TomcatRequestReceiver::TomcatRequestReceiver(const std::string& udsPath, const ModuleKey& key)
    : udsPath_(udsPath), key_(key)
{
}

int TomcatRequestReceiver::start()
{
    const int32_t rc = InsertRequestReceiver();
    if (rc != 0) {
        LogInfo("invoke InsertRequestReceiver fail", MH_POS);
    }
    return rc;
}

void TomcatRequestReceiver::stop()
{
    if (status_.load() == 0) {
        return;
    }
    LogInfo("begin invoke stop Tomcat clearRequestReceiver...", MH_POS);
    status_.store(0);
    if (InvokeMethod("clearRequestReceiver") != 0) {
        LogInfo("invoke clearRequestReceiver fail", MH_POS);
    }
}

void TomcatRequestReceiver::SetNotReceive()
{
    uint32_t current = status_.load();
    // Lowered to 1 unless already stopped (another thread may stop meanwhile).
    while (current != 0 && !status_.compare_exchange_weak(current, 1)) {
    }
    if (current == 0) {
        return;
    }
    LogInfo("begin invoke SetNotReceive Tomcat clearRequestReceiver...", MH_POS);
    if (InvokeMethod("clearRequestReceiver") != 0) {
        LogInfo("invoke clearRequestReceiver fail", MH_POS);
    }
}

void TomcatRequestReceiver::reconect()
{
    if (InvokeMethod("reconnect") != 0) {
        LogInfo("invoke reconect fail", MH_POS);
    }
}

int32_t TomcatRequestReceiver::GetMethod(JNIEnv* env, const std::string& method, jclass& cls, jmethodID& id)
{
    const auto it = MethodTable().find(method);
    if (it == MethodTable().end()) {
        LogInfo("method not find " + method, MH_POS);
        return -1;
    }
    cls = env->FindClass(it->second.cls);
    if (cls == nullptr) {
        LogInfo(std::string("find class fail ") + it->second.cls, MH_POS);
        // The class-not-found error is reported and cleared too.
        CheckJniException(env);
        return -1;
    }
    id = env->GetStaticMethodID(cls, method.c_str(), it->second.signature);
    if (id == nullptr) {
        LogInfo("find method fail " + method, MH_POS);
        CheckJniException(env);
        return -1;
    }
    return 0;
}

int32_t TomcatRequestReceiver::InvokeMethod(const std::string& method)
{
    JniEnvGuard guard;
    JNIEnv* env = guard.getEnv();
    if (env == nullptr) {
        LogInfo("tomcat not ready", MH_POS);
        return -1;
    }
    const std::string key = KeyToString(key_);
    jclass cls = nullptr;
    jmethodID id = nullptr;
    if (GetMethod(env, method, cls, id) != 0) {
        LogInfo("get method fail " + method, MH_POS);
        return -1;
    }
    LogInfo("invoke method:" + method + ",modulKeyStr:" + key, MH_POS);
    env->CallStaticVoidMethod(cls, id, env->NewStringUTF(key.c_str()));
    if (env->ExceptionCheck()) {
        LogInfo("call method fail " + method, MH_POS);
        CheckJniException(env);
        return -1;
    }
    return 0;
}

int32_t TomcatRequestReceiver::InsertRequestReceiver()
{
    JniEnvGuard guard;
    JNIEnv* env = guard.getEnv();
    if (env == nullptr) {
        LogInfo("tomcat not ready", MH_POS);
        return -1;
    }
    const std::string key = KeyToString(key_);
    jclass cls = nullptr;
    jmethodID id = nullptr;
    if (GetMethod(env, "insertRequestReceiver", cls, id) != 0) {
        LogInfo("get insertRequestReceiver method fail", MH_POS);
        return -1;
    }
    LogInfo("InsertRequestReceiver," + key, MH_POS);
    env->CallStaticVoidMethod(cls, id, env->NewStringUTF(key.c_str()), env->NewStringUTF(GetPidStr().c_str()),
                              env->NewStringUTF(udsPath_.c_str()));
    if (env->ExceptionCheck()) {
        LogInfo("call insertRequestReceiver method fail", MH_POS);
        CheckJniException(env);
        return -1;
    }
    return 0;
}

bool TomcatRequestReceiver::CheckStopOver()
{
    LogInfo("TomcatRequestReceiver CheckStopOver...", MH_POS);
    JniEnvGuard guard;
    JNIEnv* env = guard.getEnv();
    if (env == nullptr) {
        LogInfo("tomcat not ready,so it's stopped", MH_POS);
        return true;
    }
    jclass cls = nullptr;
    jmethodID id = nullptr;
    if (GetMethod(env, "checkWhetherStopOver", cls, id) != 0) {
        LogInfo("get checkWhetherStopOver method fail", MH_POS);
        return false;
    }
    const jboolean over = env->CallStaticBooleanMethod(cls, id);
    if (env->ExceptionCheck()) {
        LogInfo("call checkWhetherStopOver method fail, moduleKey:" + KeyPidString(key_), MH_POS);
        CheckJniException(env);
        return false;
    }
    return over == JNI_TRUE;
}

std::string TomcatRequestReceiver::HealthCheckUrl() const
{
    std::string url = getStrProperty("healthCheckUrl");
    ReplaceAll(url, "%s", key_.getName());
    return url;
}

bool TomcatRequestReceiver::ModuleHealthCheck()
{
    JniEnvGuard guard;
    JNIEnv* env = guard.getEnv();
    if (env == nullptr) {
        LogInfo("tomcat not ready", MH_POS);
        return false;
    }
    jclass cls = nullptr;
    jmethodID id = nullptr;
    if (GetMethod(env, "queryModuleLoad", cls, id) != 0) {
        LogInfo("get queryModuleLoad method fail", MH_POS);
        return false;
    }
    const std::string url = HealthCheckUrl();
    const std::string key = KeyToString(key_);
    const jboolean up = env->CallStaticBooleanMethod(cls, id, env->NewStringUTF(url.c_str()),
                                                     env->NewStringUTF(kHealthCheckPort),
                                                     env->NewStringUTF(key.c_str()), env->NewStringUTF(udsPath_.c_str()));
    if (env->ExceptionCheck()) {
        LogInfo("call queryModuleLoad method fail, healthCheckUrl:" + url + " port:" + kHealthCheckPort +
                    " moduleKey:" + key + " udsAddr:" + udsPath_,
                MH_POS);
        CheckJniException(env);
        return false;
    }
    LogInfo("queryModuleLoad," + key + ", load:" + (up == JNI_TRUE ? "1" : "0") + "," + url, MH_POS);
    return up == JNI_TRUE;
}

}  // namespace modhost
