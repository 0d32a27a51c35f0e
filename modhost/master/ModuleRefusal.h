#pragma once
// Answers 503 "module not available" for the modules that the master refuses
// to place (their command lines cannot be carried to a worker), so that their
// requests do not wait for the gateway's time-out. Each refused module gets a
// C-module request receiver of its own (its own connection, one "pullreq"
// outstanding under the master's pid), whose every request is refused on
// this object's own reply connection to the gateway, exactly as a worker
// answers for a module it cannot load.
//
// The receivers run on this object's own I/O thread, started on first use
// (from a master thread, so with the master's signals blocked). A forked
// worker never touches this object: the descriptors it inherits are closed
// in the child.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modhost/master/IModuleRefusal.h"
#include "modhost/worker/CModuleRequestReceiver.h"
#include "modhost/worker/RequestReply.h"

namespace modhost {

class ModuleRefusal : public IModuleRefusal, public ICModuleHost {
 public:
  // gatewayPath: the gateway socket; empty: GatewayUdsPath().
  explicit ModuleRefusal(std::string gatewayPath = "");
  // Stops every receiver and joins the I/O thread.
  ~ModuleRefusal();
  ModuleRefusal(const ModuleRefusal&) = delete;
  ModuleRefusal& operator=(const ModuleRefusal&) = delete;

  void Refuse(const ModuleKey& key) override;
  void Release(const std::string& name) override;
  // Whether requests of the module of that name are answered 503 now.
  bool IsRefused(const std::string& name) const;

  // The receivers' host: no module is ever loaded, every request is refused.
  int32_t CheckAndLoadModule(const ModuleKey& key) override;
  void IncreRef(const ModuleKey& key) override;
  void QueueRequest(const RequestPojo& request) override;
  void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) override;

 private:
  std::string GatewayPath() const;

  std::string path_;
  RequestReply reply_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::thread thread_;  // started by the first Refuse; mutex_ guards the start
  std::map<std::string, std::shared_ptr<CModuleRequestReceiver>> receivers_;
};

}  // namespace modhost
