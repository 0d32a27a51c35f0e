// The gateway socket as one piece: the socket server with the five commands on a Gateway.
//
//   handler::GatewaySocket sock(io.get_executor(), gateway, handler::UdsGatewayPath("/tmp/udsgateway"));
//   sock.RemoveSocketFile();   // a file left behind would make the listen fail
//   if (auto st = sock.Start(); !st) ...;
//   ...
//   sock.Stop(); sock.RemoveSocketFile();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/handler/UdsHandlers.h"

namespace gateway::handler {

struct SocketOptions {
  // Peers must run under the gateway's own user id or one of these.
  std::vector<uid_t> allowedUids;
  uds::Limits limits;
};

class GatewaySocket {
 public:
  GatewaySocket(asio::any_io_executor executor, GatewayPtr gateway, std::string path, SocketOptions options = {});
  ~GatewaySocket();

  // Listens at the path and serves on the executor. An existing file makes it fail.
  ormel::Status Start();
  // Stops listening and ends every connection (their waiting commands are dropped).
  void Stop();
  // Removes the socket file; fails when there is none.
  ormel::Status RemoveSocketFile() const;

  const std::string& Path() const { return path_; }
  std::size_t ConnectionCount() const { return server_.ConnectionCount(); }

 private:
  std::string path_;
  uds::UdsServer server_;
};

}  // namespace gateway::handler
