#pragma once
// The worker's link to the master: one connection to the inner socket, on
// which the worker sends its handshake "shakehand#<pid>" once and then only
// reads the master's command lines. Each command runs on the connector
// thread, one at a time in the order received, on the module manager of the
// module's type; nothing is written back.

#include <cstdint>
#include <string>

#include "modhost/common/IIOHandler.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/common/UDSClient.h"

namespace modhost {

class ConnectorToMaster : public IIOHandler {
 public:
  ConnectorToMaster();
  ~ConnectorToMaster() override = default;
  ConnectorToMaster(const ConnectorToMaster&) = delete;
  ConnectorToMaster& operator=(const ConnectorToMaster&) = delete;

  // Connects to InnerUdsPath() and sends the handshake. 0, or the failing
  // call's code (logged "connect master fail." / "shake hand to master fail.").
  int32_t InitAndShakeHand();
  // Body of the connector thread: the client's event loop over the master
  // connection (only that socket is watched; standard input never is).
  void Run();

  // Parses whole command lines and runs them in order; a text that does
  // not parse runs none of its commands ("cmd parse fail."). parse's result.
  int32_t DoAsyncRead(int fd, const std::string& text) override;
  // Sends text on the master connection (the id is ignored). Unused by the
  // worker after the handshake.
  int32_t DoSyncWrite(const std::string& id, const std::string& text) override;
  // One command on the manager of the module's type.
  int32_t ExecCmd(const std::string& cmd, const ModulePojo& module);

  UDSClient& Client() { return client_; }

 private:
  UDSClient client_;
};

}  // namespace modhost
