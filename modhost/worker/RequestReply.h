#pragma once
// The worker's one reply connection to the gateway socket, on which the
// handler threads send "responsereq" (the gateway answers nothing). One
// mutex, the reply mutex, serialises every use: replies go out one at a
// time, each whole.
//
// A reply that fails to send, for any reason (the gateway restarted: a
// broken pipe; a gateway that did not read for "gatewaySendTimeoutMs"),
// reconnects and is sent once more; when that fails too the reply is lost
// (logged). So the reply mutex is never held longer than two send
// time-outs, whatever the gateway does.

#include <mutex>
#include <string>

#include "modhost/common/UDSClient.h"

namespace modhost {

class RequestReply {
 public:
  // The process's reply channel (created, not connected, on first use).
  static RequestReply* Instance();

  // path: the gateway socket; empty: GatewayUdsPath() at each connect.
  explicit RequestReply(std::string path = "");
  RequestReply(const RequestReply&) = delete;
  RequestReply& operator=(const RequestReply&) = delete;

  // Connects. 0 or the connect's code; nothing logged.
  int OpenChannel();
  // 0 when connected; else connects: 0, or the code (Error "connectGateway fail").
  int ConnectToGW();
  // Sends one framed reply; on failure reconnects and sends it once more.
  // 0, or the code of the last failure.
  int ReturnToGW(const std::string& framed);
  bool IsConnected() const { return client_.IsConnected(); }
  // Closes the connection (tests).
  void Close();

  // Test seam: the function each piece is sent with.
  void SetSendFnForTest(UDSClient::SendFn fn) { client_.SetSendFnForTest(fn); }

 private:
  std::string Path() const;
  // Connects with the send time-out set. Reply mutex held.
  int Connect();
  // Reply mutex held.
  int ReSend(const std::string& framed);

  std::string path_;
  std::mutex mutex_;
  UDSClient client_;
};

}  // namespace modhost
