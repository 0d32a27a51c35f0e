#pragma once
// Handles one request on a handler thread: the module's task entry point is
// called through the C-module manager and the "responsereq" message goes to
// the gateway over the reply channel.
//
// What a module receives: the request's URL (the decoded path of the
// request target), its method and the request as JSON (RequestPojo::toJson,
// with the query parameters and the body) are taken from the HTTP/1.1 text
// the gateway sent.

#include <cstdint>
#include <string>

#include "modhost/common/ParseUtil.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/worker/ReqHandlerMgt.h"

namespace modhost {

class CModuleMgt;
class RequestReply;

class RequestHandler {
 public:
  // Null: the process's instances.
  explicit RequestHandler(CModuleMgt* mgt = nullptr, RequestReply* reply = nullptr,
                          HeldBytes* held = nullptr);

  // One piece of work: runs the module (or takes the refusal's status and
  // body), frames "responsereq" and sends it. An answer too large to send
  // is answered 500 with an empty body instead. The request is moved out of
  // the item.
  void run(DispatchItem& item);
  // Runs the module for request and appends the "responsereq" words. The
  // working copy (the parsed body and the JSON text) counts toward the
  // worker's held bytes: the call waits until it fits (HeldBytes).
  // The request's HTTP text is let go once it has been read.
  void execFunc(RequestPojo& request, WordList& words);

  // Fills URL, method, query, header and body of request from its HTTP
  // text (getRequestStr), the body moved out of the reader, not copied. 0,
  // or -1 when the text is not an HTTP request.
  static int FillFromHttpText(RequestPojo& request);
  // The framed "responsereq" of an answer.
  static std::string FrameReply(const RequestPojo& request, uint32_t status, const std::string& body);

 private:
  CModuleMgt* mgt_;
  RequestReply* reply_;
  HeldBytes* held_;
};

}  // namespace modhost
