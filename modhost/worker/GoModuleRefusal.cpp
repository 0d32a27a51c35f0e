#include "modhost/worker/GoModuleRefusal.h"

#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/ResponsePojo.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/RequestReply.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

GoModuleRefusal& GoModuleRefusal::Instance() {
  // Never destroyed: the worker ends with _exit while its thread runs.
  static GoModuleRefusal* refusal = new GoModuleRefusal;
  return *refusal;
}

boost::asio::io_context& GoModuleRefusal::IO() {
  if (!io_) {
    io_ = std::make_unique<boost::asio::io_context>();
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io_->get_executor());
    ScopedBlockWorkerSignals blocked;
    std::thread([io = io_.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          LogError(0, std::string("refusal handler failed: ") + e.what(), MH_POS_AS("IO"));
        }
      }
    }).detach();
  }
  return *io_;
}

void GoModuleRefusal::Refuse(const ModulePojo& module) {
  const ModuleKey key(module);
  std::shared_ptr<CModuleRequestReceiver> old;
  std::shared_ptr<CModuleRequestReceiver> added;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& slot = receivers_[module.getName()];
    if (slot && slot->GetKey() == key) {
      return;
    }
    old = slot;
    slot = CModuleRequestReceiver::create(GatewayUdsPath(), key, this, IO());
    added = slot;
  }
  LogInfo("requests of " + module.getName() + ":" + module.getVersion() + " are answered 503", MH_POS);
  if (old) {
    old->stop();
  }
  added->start();
}

void GoModuleRefusal::Release(const std::string& name) {
  std::shared_ptr<CModuleRequestReceiver> receiver;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = receivers_.find(name);
    if (it == receivers_.end()) {
      return;
    }
    receiver = it->second;
    receivers_.erase(it);
  }
  LogInfo("requests of " + name + " no longer refused", MH_POS);
  receiver->stop();
}

void GoModuleRefusal::ReleaseAll() {
  std::map<std::string, std::shared_ptr<CModuleRequestReceiver>> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(receivers_);
  }
  for (auto& [name, receiver] : all) {
    receiver->stop();
  }
}

bool GoModuleRefusal::IsRefused(const std::string& name) const {
  std::lock_guard<std::mutex> g(mutex_);
  return receivers_.count(name) != 0;
}

int32_t GoModuleRefusal::CheckAndLoadModule(const ModuleKey& /*key*/) { return -1; }

void GoModuleRefusal::IncreRef(const ModuleKey& /*key*/) {}

void GoModuleRefusal::QueueRequest(const RequestPojo& /*request*/) {}

void GoModuleRefusal::RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) {
  WordList words;
  BuildResponseReq(
      ResponsePojo(request.getModuleName(), request.getVersion(), request.getSerialNo(), status, body, ""),
      words);
  const int rc = RequestReply::Instance()->ReturnToGW(ToArrayReply(words));
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "ReturnToGW fails.", MH_POS);
  }
}

}  // namespace modhost
