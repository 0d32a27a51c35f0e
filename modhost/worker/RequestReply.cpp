/*
 * Sends the worker's replies to the gateway over one UDSClient, with every connect, send and close
 * done under the reply mutex. A send that fails with any code other than -1 is logged, and ReSend
 * (which runs while the caller still holds the mutex) closes the socket, connects again and sends
 * once more. Connect sets the send time-out before every connect, so a new connection keeps the
 * time-out too.
 */
#include "modhost/worker/RequestReply.h"

#include <atomic>
#include <cstring>

#include "modhost/common/Log.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

namespace {

// Positive codes are errno values turned into text with strerror_r in buf; zero and negative
// codes, such as -2, become "code -2".
std::string ErrText(int code) {
  char buf[256];
  return code > 0 ? std::string(strerror_r(code, buf, sizeof buf)) : "code " + std::to_string(code);
}

}  // namespace

RequestReply* RequestReply::Instance() {
  static std::mutex creation;
  static std::atomic<RequestReply*> instance{nullptr};
  // Double-checked: after the first call the lock-free load returns at once. The second load under
  // the creation mutex stops two first callers from making two instances; the instance is never
  // deleted.
  RequestReply* reply = instance.load();
  if (reply == nullptr) {
    std::lock_guard<std::mutex> g(creation);
    reply = instance.load();
    if (reply == nullptr) {
      reply = new RequestReply();
      instance.store(reply);
    }
  }
  return reply;
}

RequestReply::RequestReply(std::string path) : path_(std::move(path)) {}

// Read at each connect, so a change to the gateway path is picked up by the next reconnect.
std::string RequestReply::Path() const { return path_.empty() ? GatewayUdsPath() : path_; }

int RequestReply::Connect() {
  client_.SetSendTimeoutMs(GatewaySendTimeoutMs());
  return client_.Connect(Path());
}

int RequestReply::OpenChannel() {
  std::lock_guard<std::mutex> g(mutex_);
  return Connect();
}

int RequestReply::ConnectToGW() {
  std::lock_guard<std::mutex> g(mutex_);
  if (client_.IsConnected()) {
    return 0;
  }
  const int rc = Connect();
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "connectGateway fail", MH_POS);
  }
  return rc;
}

int RequestReply::ReturnToGW(const std::string& framed) {
  std::lock_guard<std::mutex> g(mutex_);
  const int rc = client_.SendTo(framed);
  if (rc == 0) {
    return 0;
  }
  if (rc == -1) {
    // Larger than one send may be: resending cannot help.
    LogError(static_cast<uint32_t>(rc),
             "UDSClient::sendTo fails, reply of " + ToStr(framed.size()) + " bytes", MH_POS);
    return rc;
  }
  LogInfo("sendTo fails, retry:" + ErrText(rc), MH_POS);
  return ReSend(framed);
}

int RequestReply::ReSend(const std::string& framed) {
  client_.CloseSock();
  int rc = Connect();
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "reconnect fails", MH_POS);
    return rc;
  }
  rc = client_.SendTo(framed);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "UDSClient::sendTo fails again", MH_POS);
    return rc;
  }
  return 0;
}

void RequestReply::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  client_.CloseSock();
}

}  // namespace modhost
