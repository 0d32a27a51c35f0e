/*
 * Turns one DispatchItem into a framed answer and sends it over the reply channel. A refusal item
 * is framed directly; any other item goes through execFunc. execFunc looks up the module's handler
 * and parses the raw HTTP text with FillFromHttpText into URL, method, query, headers and body. It
 * then calls the module through CModuleMgt and builds the response words. Request text, its
 * escaped copy and the module's answer are charged to HeldBytes while they are in use.
 */
#include "modhost/worker/RequestHandler.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>

#include "modhost/common/Log.h"
#include "modhost/common/ResponsePojo.h"
#include "modhost/common/TimeGuard.h"
#include "modhost/common/UDSClient.h"
#include "modhost/worker/CModuleMgt.h"
#include "modhost/worker/RequestReply.h"

namespace modhost {

namespace {

constexpr size_t kMaxHeaderBytes = 1024 * 1024;

std::string NameVer(const RequestPojo& request) {
  return request.getModuleName() + ":" + request.getVersion();
}

}  // namespace

// A null argument selects the process-wide instance.
RequestHandler::RequestHandler(CModuleMgt* mgt, RequestReply* reply, HeldBytes* held)
    : mgt_(mgt != nullptr ? mgt : CModuleMgt::getInstance()),
      reply_(reply != nullptr ? reply : RequestReply::Instance()),
      held_(held != nullptr ? held : &HeldBytes::Instance()) {}

std::string RequestHandler::FrameReply(const RequestPojo& request, uint32_t status, const std::string& body) {
  WordList words;
  BuildResponseReq(
      ResponsePojo(request.getModuleName(), request.getVersion(), request.getSerialNo(), status, body, ""),
      words);
  return ToArrayReply(words);
}

void RequestHandler::run(DispatchItem& item) {
  // Moved out, so the item no longer holds the request text.
  RequestPojo request = std::move(item.request);
  if (LogEnabled(kLogInfo)) {
    LogInfo("RequestHandler " + NameVer(request), MH_POS);
  }
  std::string framed;
  HeldBytes::Charge answer;
  if (item.refuseStatus != 0) {
    framed = FrameReply(request, item.refuseStatus, item.refuseBody);
  } else {
    WordList words;
    execFunc(request, words);
    // The module's answer counts toward the worker's held bytes until it has been sent.
    answer = held_->Take(words.size() > 4 ? words[4].size() : 0);
    framed = ToArrayReply(words);
  }
  // An oversized frame is replaced by a bodyless 500 for the same serial, so the gateway still
  // gets an answer for it.
  if (framed.size() > UDSClient::kMaxSendSize) {
    LogError(
        E2BIG,
        "answer too large to send, " + ToStr(framed.size()) + " bytes, answered 500, " + NameVer(request),
        MH_POS);
    framed = FrameReply(request, 500, "");
  }
  const int rc = reply_->ReturnToGW(framed);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "ReturnToGW fails.", MH_POS);
  }
}

void RequestHandler::execFunc(RequestPojo& request, WordList& words) {
  TimeGuard guard("RequestHandler::execFunc");
  const ModuleKey key(request.getModuleName(), request.getVersion());
  uint32_t status = 200;
  std::string body;
  ModuleHandler handle;
  const int32_t found = mgt_->GetModuleHandler(key, handle);
  if (found != 0) {
    status = 500;
    body = "can't find RequestFP";
  } else {
    // The body read out of the text, then the JSON text with the body escaped (up to six times
    // its size for binary bytes).
    const std::string& text = request.getRequestStr();
    // For a 1000-byte text the charge is 1000 plus JsonEscapedSize(text). It is held until
    // execFunc returns, which covers both the parse and the module call.
    const HeldBytes::Charge working = held_->TakeWhenRoom(text.size() + JsonEscapedSize(text));
    if (FillFromHttpText(request) != 0) {
      status = 400;
      body = "bad request text";
    } else {
      // The raw text is emptied once parsed, so it is not kept alongside the parsed fields during
      // the module call.
      request.setRequestStr(std::string());
      mgt_->ExecFunc(handle, request, status, body);
    }
  }
  // DecreRef runs for every result of GetModuleHandler except 1, including the non-zero ones
  // answered 500.
  if (found != 1) {
    mgt_->DecreRef(key);
  }
  BuildResponseReq(ResponsePojo(request.getModuleName(), request.getVersion(), request.getSerialNo(), status,
                                std::move(body), ""),
                   words);
}

int RequestHandler::FillFromHttpText(RequestPojo& request) {
  namespace http = boost::beast::http;
  const std::string& text = request.getRequestStr();
  http::request_parser<http::string_body> parser;
  // eager(true) lets one put parse the header and the body, instead of stopping after the header.
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // A body cannot be longer than the text it comes from, so this limit does not reject a body
  // carried within the text.
  parser.body_limit(static_cast<std::uint64_t>(text.size()) + 1);
  boost::system::error_code ec;
  size_t offset = 0;
  while (!parser.is_done() && offset < text.size()) {
    const size_t n = parser.put(boost::asio::buffer(text.data() + offset, text.size() - offset), ec);
    offset += n;
    // need_more with nothing consumed means the remaining bytes cannot advance the parser, so the
    // loop stops. With some bytes consumed it goes on with the rest.
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) {
        break;
      }
      continue;
    }
    if (ec) {
      break;
    }
  }
  // When the text runs out first, put_eof lets a message whose body ends with the input complete.
  // Text from which nothing was parsed counts as partial_message.
  if (!ec && !parser.is_done()) {
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = http::error::partial_message;
    }
  }
  if (ec || !parser.is_done()) {
    LogInfo("request text is not an HTTP request, " + NameVer(request) + ": " +
                (ec ? ec.message() : std::string("incomplete")),
            MH_POS);
    return -1;
  }
  const http::request<http::string_body>& req = parser.get();
  // A request target carries no fragment; one sent anyway is dropped here, before the URL
  // reader sees it: Boost.URL 1.81 counts two parameters in an empty query followed by a
  // fragment ("/a?#x") and reads past the text when they are visited.
  const std::string_view whole = req.target();
  // For example, "/a?b=1#x" becomes "/a?b=1", and a target without '#' is kept whole.
  const std::string target(whole.substr(0, whole.find('#')));
  std::string url;
  std::map<std::string, std::string> query;
  auto parsed = boost::urls::parse_uri_reference(target);
  if (parsed) {
    url = parsed->path();
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (const auto& param : parsed->params(opts)) {
      if (param.key.empty() && !param.has_value) {
        continue;  // an empty pair ("a=1&&b=2", "?")
      }
      query.emplace(param.key, param.value);  // the first value of a name stays
    }
  } else {
    // Fallback when the target does not parse: the path is everything before the first '?', and
    // the query stays empty.
    url = target.substr(0, target.find('?'));
  }
  std::map<std::string, std::string> header;
  for (const auto& field : req) {
    const std::string name(field.name_string());
    // Repeated fields are joined, so "Accept: a" and "Accept: b" give "a, b". Names are compared
    // byte for byte, so names that differ in case stay separate entries.
    auto [it, inserted] = header.emplace(name, std::string(field.value()));
    if (!inserted) {
      it->second += ", ";
      it->second += std::string(field.value());
    }
  }
  request.setReqUrl(url);
  request.setMethod(std::string(req.method_string()));
  request.setReqQuery(std::move(query));
  request.setHeader(std::move(header));
  request.setReqBody(std::move(parser.release().body()));
  return 0;
}

}  // namespace modhost
