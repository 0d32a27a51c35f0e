// The gateway socket's commands and their answers.
//
// | command          | answer on the same connection                                      |
// |------------------|--------------------------------------------------------------------|
// | "pullappcfg"     | at once: ["appcfg", current configuration as JSON]                  |
// | "pullappcfgchg"  | at the next configuration change: ["appcfg", JSON]                  |
// | "pullmodloadreq" | when a module has requests: ["pullmodloadrsp", name "||" version]  |
// | "pullreq" key    | when a request is queued: ["message", name||version, serial, HTTP]  |
// | "responsereq"    | none: answers the waiting HTTP request                              |
//
// The worker key of "pullreq" is name "||" version "||" process id. "responsereq" carries
// the worker key, the serial number, the status in decimal, the body and optionally the header
// list "Name%value|Name%value". Waiting commands are stored completions in the Gateway; when
// the connection ends they are dropped, and whatever was handed to a connection whose reply
// cannot be written, or whose peer closes it with the reply unread, goes back to the front of its
// queue.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gateway/core/Gateway.h"
#include "gateway/uds/UdsServer.h"

namespace gateway::handler {

using ConnPtr = std::shared_ptr<uds::Connection>;
using GatewayPtr = std::shared_ptr<core::Gateway>;
namespace asio = boost::asio;

// Command words and reply words.
inline constexpr std::string_view kPullAppCfg = "pullappcfg";
inline constexpr std::string_view kPullAppCfgChg = "pullappcfgchg";
inline constexpr std::string_view kPullModLoadReq = "pullmodloadreq";
inline constexpr std::string_view kPullReq = "pullreq";
inline constexpr std::string_view kResponseReq = "responsereq";
inline constexpr std::string_view kAppCfg = "appcfg";
inline constexpr std::string_view kPullModLoadRsp = "pullmodloadrsp";
inline constexpr std::string_view kMessage = "message";

// One command's handler.
class UdsMsgHandler {
 public:
  virtual ~UdsMsgHandler() = default;
  virtual std::string GetMsgCmd() const = 0;
  // Handles one message (elements[0] is the command word); returns at once. The handler may
  // take the elements it keeps (the message is dropped after it).
  virtual void Handler(uds::List& elements, const ConnPtr& conn) = 0;
};

class UdsEventDispatcher {
 public:
  explicit UdsEventDispatcher(GatewayPtr gateway);
  void Register(std::shared_ptr<UdsMsgHandler> handler);
  // Looks the command word up byte for byte; false (and a log line) for an unknown word.
  bool dispatch(const std::string& cmd, uds::List& elements, const ConnPtr& conn) const;
  const GatewayPtr& Gateway() const { return gateway_; }

 private:
  GatewayPtr gateway_;
  std::map<std::string, std::shared_ptr<UdsMsgHandler>, std::less<>> handlers_;
};

// The dispatcher with the five commands.
std::shared_ptr<UdsEventDispatcher> NewUdsEventDispatcher(GatewayPtr gateway);

// The socket server's handlers: each message a connection sends is dispatched; the end of a
// connection is logged and its waiting commands are dropped. A peer that closes its connection
// with a reply unread (the end reads as "connection reset") gets nothing of it: the last reply
// written whole to it goes back (a request to the front of its queue, a wake-up key or a
// configuration change to the next waiter); replies written before it stay the peer's.
uds::ConnectionHandlers MakeConnectionHandlers(std::shared_ptr<UdsEventDispatcher> dispatcher);

// The header list of "responsereq": entries separated by "|", each a name, "%" and a value
// (text after a second "%" is dropped); an entry without "%" is ignored; a later entry of the
// same name replaces an earlier one's value. Entries whose name is not an HTTP token or whose
// value holds CR, LF or NUL are dropped. The list keeps `text` and points into it.
core::AnswerHeaders ParseHeaderList(std::string text);

// The status element of "responsereq".
struct ModuleStatus {
  enum class Kind { Ok, NotANumber, NotHttp };
  int status;  // the status to answer: the number; 500 for NotANumber; 502 for NotHttp
  Kind kind;
};
// A decimal number in 100..599 is the status; a text that is not a number gives 500 (the
// module's body and headers are kept); a number outside 100..599 gives 502.
ModuleStatus ParseModuleStatus(std::string_view text);

// A failed write of a "message" reply: when the connection has gone, the request goes back to
// the front of its queue; otherwise, by the worker's process id: not a positive number →
// answered 500 "returnPullRequest, reqFlag err"; a live process → answered 500 "request
// handler is wrong."; no such process → back to the front of its queue. `taken`: the bytes of
// the message the peer's socket had taken; with any, going back counts as a refusal by the
// worker (core::ReturnCause::Refused: the second one answers the request 502).
void HandleMessageWriteFailure(core::Gateway& gw, const std::shared_ptr<core::AppModuleReq>& req,
                               std::string_view processId, const uds::ErrorCode& ec, std::size_t taken = 0);

// True for the write errors that mean the peer's connection has ended.
bool ConnectionGone(const uds::ErrorCode& ec);

// The gateway socket's path: the property value, "-" and the lower-case APP_NAME when it is set
// and not empty; the value alone otherwise.
std::string UdsGatewayPath(std::string_view property);

}  // namespace gateway::handler
