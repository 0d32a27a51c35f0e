#include "gateway/handler/GatewaySocket.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gateway::handler {

GatewaySocket::GatewaySocket(asio::any_io_executor executor, GatewayPtr gateway, std::string path,
                             SocketOptions options)
    : path_(path),
      server_(executor, std::move(path), MakeHandleEvent(NewUdsEventDispatcher(std::move(gateway))),
              uds::ServerOptions{std::move(options.allowedUids), options.limits}) {}

GatewaySocket::~GatewaySocket() { server_.Stop(); }

ormel::Status GatewaySocket::Start() {
  if (auto st = server_.Listen(); !st) return st;
  server_.Start();
  return ormel::Ok();
}

void GatewaySocket::Stop() { server_.Stop(); }

ormel::Status GatewaySocket::RemoveSocketFile() const {
  if (::unlink(path_.c_str()) != 0) return ormel::Fail("remove " + path_ + ": " + std::strerror(errno));
  return ormel::Ok();
}

}  // namespace gateway::handler
