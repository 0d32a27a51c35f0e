// The gateway socket as one piece: the socket server with the five commands on a Gateway.
//
//   handler::GatewaySocket sock(io.get_executor(), gateway, handler::UdsGatewayPath("/tmp/udsgateway"));
//   sock.RemoveSocketFile();   // a file left behind would make the listen fail
//   if (auto st = sock.Start(); !st) ...;
//   ...
//   sock.Stop(); sock.RemoveSocketFile();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/handler/UdsHandlers.h"

namespace gateway::handler {

struct SocketOptions {
  // Peers must run under the gateway's own user id or one of these.
  std::vector<uid_t> allowedUids;
  uds::Limits limits;
  // A request delivered to a worker waits this long for its answer, then it is answered 504
  // (a later answer is dropped). A request whose worker process ended is answered 502 at once.
  std::chrono::milliseconds deliveredTimeout{300000};
  // A module with queued requests and no waiting pull for this long gets its wake-up key again.
  std::chrono::milliseconds stalledWakeAfter{5000};
  // How often the two rules above are checked.
  std::chrono::milliseconds sweepInterval{1000};
  std::chrono::milliseconds acceptRetryDelay{100};
  // Reading threads of the socket. The first reads every connection until it sends
  // "responsereq"; such a connection is then read by the second (see IRResponseHandler), so a
  // module's answers are taken and written while the first goes on with the modules' pulls.
  std::size_t readers = 2;
  // How long a reading thread polls for more before it sleeps (uds::ServerOptions::readerSpin).
  std::chrono::microseconds readerSpin{0};
  // The answers' reader's poll, when not the same (uds::ServerOptions::laterReaderSpin).
  std::optional<std::chrono::microseconds> laterReaderSpin;
  // Polling readers give way to other threads waiting for their core (uds::ServerOptions::readerYield).
  bool readerYield = false;
  // The user id counted as the gateway's own (uds::ServerOptions::ownUid); unset: the process's.
  std::optional<uid_t> ownUid;
};

class GatewaySocket {
 public:
  GatewaySocket(asio::any_io_executor executor, GatewayPtr gateway, std::string path,
                SocketOptions options = {});
  ~GatewaySocket();

  // Listens at the path and serves on the executor. An existing file makes it fail.
  ormel::Status Start();
  // Stops listening and ends every connection (their waiting commands are dropped).
  void Stop();
  // Removes the socket file; fails when there is none.
  ormel::Status RemoveSocketFile() const;

  const std::string& Path() const { return path_; }
  std::size_t ConnectionCount() const { return server_.ConnectionCount(); }
  std::size_t WatchedProcesses() const { return server_.WatchedProcesses(); }

 private:
  struct Sweep;
  std::string path_;
  std::shared_ptr<Sweep> sweep_;
  uds::UdsServer server_;
};

}  // namespace gateway::handler
