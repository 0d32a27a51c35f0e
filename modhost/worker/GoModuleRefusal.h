#pragma once
// Answers 503 for the "GO" modules that this worker was asked to host but
// could not (the loader library is missing, or its LoadModule failed), so
// their requests do not wait for the gateway's time-out: each such module
// gets a C-module receiver (its own connection, one "pullreq" outstanding)
// whose every request is refused with 503 "module not available" on the
// worker's reply channel. The receivers run on the refusal's own I/O thread
// (started on first use, signals blocked).
//
// Modules are keyed by name, as the loader library keys them: refusing a
// new version replaces the receiver of the old one.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modhost/common/ModulePojo.h"
#include "modhost/worker/CModuleRequestReceiver.h"

namespace modhost {

class GoModuleRefusal : public ICModuleHost {
 public:
  static GoModuleRefusal& Instance();

  // Starts answering 503 for module (nothing when its key is refused already).
  void Refuse(const ModulePojo& module);
  // Stops answering for the module of that name (it loaded, or was deleted).
  void Release(const std::string& name);
  // Stops every receiver.
  void ReleaseAll();
  // Whether requests of the module of that name are refused now.
  bool IsRefused(const std::string& name) const;

  int32_t CheckAndLoadModule(const ModuleKey& key) override;
  void IncreRef(const ModuleKey& key) override;
  void QueueRequest(const RequestPojo& request) override;
  void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) override;

 private:
  GoModuleRefusal() = default;
  ~GoModuleRefusal() = default;
  // mutex_ held.
  boost::asio::io_context& IO();

  mutable std::mutex mutex_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::map<std::string, std::shared_ptr<CModuleRequestReceiver>> receivers_;
};

}  // namespace modhost
