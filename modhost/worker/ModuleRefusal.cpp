/*
 * Gives every refused module name a request receiver of its own on a private I/O thread, and acts
 * as the host of those receivers, so each request they take in is answered at once with a status.
 * Refuse and Release change two maps keyed by name, the receivers and the reasons, under the
 * mutex. They stop and start the receivers only after the mutex is released. RefuseRequest uses a
 * module's stored reason as the body of its 503 answers.
 */
#include "modhost/worker/ModuleRefusal.h"

#include <cerrno>

#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/ResponsePojo.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

// path_ is declared before ownReply_, so it is already set when the owned reply is built from it.
// work_ keeps io_.run from returning while no receiver has anything pending.
ModuleRefusal::ModuleRefusal(std::string gatewayPath)
    : path_(std::move(gatewayPath)),
      ownReply_(std::make_unique<RequestReply>(path_)),
      reply_(ownReply_.get()),
      work_(io_.get_executor()) {}

ModuleRefusal& WorkerModuleRefusal() {
  static ModuleRefusal* refusal = new ModuleRefusal(*RequestReply::Instance());
  return *refusal;
}

// path_ stays empty here, so receivers made by Refuse connect to GatewayUdsPath().
ModuleRefusal::ModuleRefusal(RequestReply& reply) : reply_(&reply), work_(io_.get_executor()) {}

ModuleRefusal::~ModuleRefusal() {
  ReleaseAll();
  // The receivers are stopped first and the work guard is reset after them, so io_.run can return
  // once their last operations finish, and only then is the thread joined.
  work_.reset();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ModuleRefusal::Refuse(const ModuleKey& key, const std::string& reason) {
  std::shared_ptr<CModuleRequestReceiver> old;
  std::shared_ptr<CModuleRequestReceiver> added;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (reason.empty()) {
      reasons_.erase(key.getName());
    } else {
      reasons_[key.getName()] = reason;
    }
    auto& slot = receivers_[key.getName()];
    // Same name and same key means the module is already refused. The reason was still updated
    // above, but the receiver is kept.
    if (slot && slot->GetKey() == key) {
      return;
    }
    old = slot;
    // Refusing m:2 while m:1 is refused replaces the slot. The m:1 receiver is stopped and the m:2
    // one started after the lock is released.
    slot = CModuleRequestReceiver::create(path_.empty() ? GatewayUdsPath() : path_, key, this, io_);
    added = slot;
    if (!thread_.joinable()) {
      ScopedBlockWorkerSignals blocked;
      // If a handler throws, the error is logged and io_.run is entered again. The thread ends
      // only when run returns normally, once the work guard has been reset and nothing is left to
      // do.
      thread_ = std::thread([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            LogError(0, std::string("refusal handler failed: ") + e.what(), MH_POS_AS("Refuse"));
          }
        }
      });
    }
  }
  LogInfo("requests of " + key.getName() + ":" + key.getVersion() + " are answered 503", MH_POS);
  if (old) {
    old->stop();
  }
  added->start();
}

void ModuleRefusal::Release(const std::string& name) {
  std::shared_ptr<CModuleRequestReceiver> receiver;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = receivers_.find(name);
    if (it == receivers_.end()) {
      return;
    }
    receiver = it->second;
    receivers_.erase(it);
    reasons_.erase(name);
  }
  LogInfo("requests of " + name + " no longer refused", MH_POS);
  receiver->stop();
}

void ModuleRefusal::ReleaseAll() {
  std::map<std::string, std::shared_ptr<CModuleRequestReceiver>> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(receivers_);
    reasons_.clear();
  }
  for (auto& [name, receiver] : all) {
    receiver->stop();
  }
}

bool ModuleRefusal::IsRefused(const std::string& name) const {
  std::lock_guard<std::mutex> g(mutex_);
  return receivers_.count(name) != 0;
}

int32_t ModuleRefusal::CheckAndLoadModule(const ModuleKey& /*key*/) { return -1; }

void ModuleRefusal::IncreRef(const ModuleKey& /*key*/) {}

void ModuleRefusal::QueueRequest(RequestPojo /*request*/) {}

void ModuleRefusal::RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) {
  std::string text = body;
  {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = reasons_.find(request.getModuleName());
    // The stored reason replaces the body only for status 503; any other status keeps the body it
    // was given.
    if (status == 503 && it != reasons_.end()) {
      text = it->second;
    }
  }
  WordList words;
  BuildResponseReq(
      ResponsePojo(request.getModuleName(), request.getVersion(), request.getSerialNo(), status, text, ""),
      words);
  const int rc = reply_->ReturnToGW(ToArrayReply(words));
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "ReturnToGW fails.", MH_POS);
  }
}

}  // namespace modhost
