#pragma once
// The request receiver of one hosted C module: its own connection to the
// gateway socket, on which it keeps exactly one "pullreq" for its module
// outstanding, reads the gateway's "message" answer, pulls again at once and
// hands the request to the worker's handler threads (through its host, the
// C-module manager).
//
// All socket work runs on one I/O context (gWorkerIOService, run only by the
// manager's thread "pullGatewayReq"); start, stop and reconect may be called
// from any thread and post their socket work to that context.
//
// Wire forms (bulk-string arrays, see modhost/common/ParseUtil.h):
//   pull:    ["pullreq", "<name>||<version>||<pid>"]
//   answer:  ["message", "<name>||<version>", "<serial>", "<HTTP/1.1 request text>"]
//
// Answers are read by announced lengths: after "$<n>" exactly n bytes and
// CRLF form the value, whatever they hold (a request body may contain
// lines that look like headers). A reply that breaks the framing cannot be
// told apart from the next one, so the receiver then reconnects (a fresh
// connection with one fresh pull). A request for a module whose library
// cannot be loaded is answered 503 through the reply channel.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/worker/IRequestReceiver.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

// What a C-module receiver needs of the manager that hosts its module. Its
// operations are called on the receiver's I/O thread.
class ICModuleHost {
 public:
  // 0 when the module can take requests (its library is loaded now when it
  // was not yet), else the load's code.
  virtual int32_t CheckAndLoadModule(const ModuleKey& key) = 0;
  virtual void IncreRef(const ModuleKey& key) = 0;
  // Queues a request for the handler threads (moved on, never copied).
  virtual void QueueRequest(RequestPojo request) = 0;
  // Queues the answer status/body for a request without running the module.
  virtual void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) = 0;

 protected:
  ~ICModuleHost() = default;
};

class CModuleRequestReceiver : public IRequestReceiver,
                               public std::enable_shared_from_this<CModuleRequestReceiver> {
 public:
  static constexpr size_t kBufferSize = 10240;
  // Longest header line ("*<count>" / "$<length>" and CRLF) accepted.
  static constexpr size_t kMaxHeaderLine = 64;
  // Most values one answer may hold (a "message" has four) and most bytes
  // all its values together may hold.
  static constexpr int64_t kMaxAnswerValues = 4;
  static constexpr int64_t kMaxAnswerBytes = static_cast<int64_t>(kMaxMessageBytes);
  // Status 503 and this body answer a request whose module cannot be loaded.
  static constexpr const char* kUnavailableBody = "module not available";

  enum Status : uint32_t { kStopped = 0, kRefusing = 1, kReceiving = 2 };

  // A receiver for key on io (not connected yet): path is the gateway
  // socket, host the hosting manager (not owned; outlives the receiver).
  static std::shared_ptr<CModuleRequestReceiver> create(const std::string& path, const ModuleKey& key,
                                                        ICModuleHost* host,
                                                        boost::asio::io_context& io = WorkerIOService());
  ~CModuleRequestReceiver() override;
  CModuleRequestReceiver(const CModuleRequestReceiver&) = delete;
  CModuleRequestReceiver& operator=(const CModuleRequestReceiver&) = delete;

  // Starts connecting to the gateway; the pull follows the connect. 0.
  int start() override;
  // Status 0; the socket is closed on the I/O thread. Repeated calls do
  // nothing.
  void stop() override;
  // Status 2 becomes 1: the outstanding pull's answer is still queued, no
  // further pull is sent.
  void SetNotReceive() override;
  bool IsNotReceiving() override { return status_.load() < kReceiving; }
  // While receiving and the worker is not exiting: drops the connection
  // and any partial answer, connects again and pulls.
  void reconect() override;
  bool CheckStopOver() override { return true; }
  bool ModuleHealthCheck() override { return true; }
  bool IsStopped() override { return status_.load() == kStopped; }

  uint32_t GetStatus() const { return status_.load(); }
  const ModuleKey& GetKey() const { return key_; }
  // The framed pull of this module.
  const std::string& PullRequest() const { return pullRequest_; }
  // Delay before a failed connect is tried again (default: the setting
  // "gatewayRetryDelayMs", 10 s when unset).
  void SetConnectRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }

  // The state of one answer being read.
  struct ReplyAssembly {
    std::string gathered;   // the header line so far, or the value's bytes so far
    int64_t remaining = 0;  // elements of the current array still to come
    int64_t bulkLen = 0;    // length of the value being read; 0 while a header is expected
    int64_t total = 0;      // announced bytes of the answer's values so far
    std::vector<std::string> values;
    void Reset();
  };
  enum ParseResult { kParseMore = 0, kParseDone = 1, kParseFail = -1 };
  // Reads bytes of an answer into st. kParseDone once a whole array has
  // arrived (used: the bytes it took; the rest belongs to the next
  // answer), kParseMore when every byte was taken and the answer goes on,
  // kParseFail for bytes that break the framing (a count or length below 1,
  // more than kMaxAnswerValues values, values beyond kMaxAnswerBytes
  // together, a header that is
  // not a number, a line that is no header where one is due, a value not
  // followed by CRLF). A new array header starts a new answer.
  static int ParseOneMsg(ReplyAssembly& st, const char* data, size_t size, size_t& used);
  // A whole answer into request: 0, or -1 when it has fewer than four
  // values or its first value is not "message".
  // The request text is moved out of values.
  static int parseRequest(std::vector<std::string> values, RequestPojo& request);

 private:
  using Socket = boost::asio::local::stream_protocol::socket;

  CModuleRequestReceiver(const std::string& path, const ModuleKey& key, ICModuleHost* host,
                         boost::asio::io_context& io);

  // I/O thread only.
  void Connect();
  void CloseSocket(bool shutdownFirst = true);
  void onConnect(const boost::system::error_code& ec, uint64_t generation);
  void ScheduleConnectRetry(uint64_t generation);
  void doWrite(uint64_t generation);
  void onWrite(const boost::system::error_code& ec, uint64_t generation);
  void doRead(uint64_t generation);
  void onRead(const boost::system::error_code& ec, size_t n, uint64_t generation);
  // Hands on the request whole in assembly_ (queued for the module, or answered 503 when it
  // cannot be served).
  void HandleAnswer();
  // Bytes of the stopped connection (taken by a read the stop met, or left in the socket): the
  // gateway may count them as handed over, so every request whole among them is handed on.
  void HandleStoppedBytes(const char* data, size_t n);
  // The end of a stop: what the socket still holds is read and handed on, then it is closed.
  void DrainAndClose();
  bool CheckAndLoadModule();
  // Notes every piece of kBufferSize bytes that ends no line ("reach max
  // msg", "msg trunc, "): the stream is read as lines, and a longer line is
  // taken in such pieces.
  void NoteLongLines(const char* data, size_t n);
  // The next pull once the worker's held bytes are below their bound (HeldBytes), looked at
  // every kHeldPollInterval.
  void PullWhenRoom(uint64_t generation, bool first);
  static constexpr std::chrono::milliseconds kHeldPollInterval{20};

  boost::asio::io_context& io_;
  Socket socket_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::steady_timer heldTimer_;
  char readBuf_[kBufferSize];
  std::atomic<uint32_t> status_{kReceiving};
  std::string path_;
  std::string pullRequest_;
  ModuleKey key_;
  ICModuleHost* host_;
  std::chrono::milliseconds retryDelay_;

  // I/O thread only: the connection's generation (every connect and close
  // starts a new one; completions of an older one are ignored), whether a
  // read and a write are in flight, pulls waiting behind a write.
  uint64_t generation_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  uint32_t pullsDue_ = 0;
  // Bytes of the current line (or of its current piece) read so far.
  size_t lineBytes_ = 0;
  ReplyAssembly assembly_;
  // The generation that stop ended (0: none).
  uint64_t stoppedGeneration_ = 0;
};

}  // namespace modhost
