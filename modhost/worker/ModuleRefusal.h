#pragma once
// Answers 503 "module not available" for modules that cannot be hosted, so
// that their requests do not wait for the gateway's time-out: each refused
// module gets a C-module request receiver of its own (its own connection,
// one "pullreq" outstanding under this process's pid) whose every request is
// refused on a reply connection to the gateway.
//
// Used by a worker for the "GO" modules it cannot load (GoModuleRefusal, on
// the worker's reply channel) and by the master for the modules it refuses to
// place because their command lines cannot reach a worker (on a reply
// connection of its own). The receivers run on the refusal's own I/O thread,
// started on first use with the worker signals blocked. A worker forked by
// the master never touches the master's refusal: the descriptors it inherits
// are closed in the child.
//
// Modules are keyed by name: refusing a new version replaces the receiver
// of the old one.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modhost/worker/CModuleRequestReceiver.h"
#include "modhost/worker/IModuleRefusal.h"
#include "modhost/worker/RequestReply.h"

namespace modhost {

class ModuleRefusal : public IModuleRefusal, public ICModuleHost {
 public:
  // Answers on a reply connection of its own to the gateway socket at
  // gatewayPath (empty: GatewayUdsPath()).
  explicit ModuleRefusal(std::string gatewayPath = "");
  // Answers on reply (not owned; outlives this object).
  explicit ModuleRefusal(RequestReply& reply);
  // Stops every receiver and joins the I/O thread.
  virtual ~ModuleRefusal();
  ModuleRefusal(const ModuleRefusal&) = delete;
  ModuleRefusal& operator=(const ModuleRefusal&) = delete;

  void Refuse(const ModuleKey& key, const std::string& reason = "") override;
  void Release(const std::string& name) override;
  // Stops every receiver.
  void ReleaseAll();
  // Whether requests of the module of that name are refused now.
  bool IsRefused(const std::string& name) const;

  // The receivers' host: no module is ever loaded, every request is refused.
  int32_t CheckAndLoadModule(const ModuleKey& key) override;
  void IncreRef(const ModuleKey& key) override;
  void QueueRequest(RequestPojo request) override;
  void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) override;

 private:
  std::string path_;
  std::unique_ptr<RequestReply> ownReply_;
  RequestReply* reply_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::thread thread_;  // started by the first Refuse; mutex_ guards the start
  std::map<std::string, std::shared_ptr<CModuleRequestReceiver>> receivers_;
  // The answer's body per refused module name, when not the default one.
  std::map<std::string, std::string> reasons_;
};

// The worker's refusal on its reply channel (RequestReply::Instance()) for the modules it was
// asked to host but cannot (a Tomcat module left without a request receiver, a type no manager
// hosts). Made on first use in the worker, never destroyed (the worker ends with _exit while its
// thread runs).
ModuleRefusal& WorkerModuleRefusal();

}  // namespace modhost
