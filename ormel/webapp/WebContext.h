// The per-request context that every filter and handler receives.
#pragma once

#include <fmt/format.h>

#include <any>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/logproxy/StdLogger.h"
#include "ormel/multipart/Multipart.h"
#include "ormel/result/Result.h"

namespace ormel::webapp {

class WebContext;
// Answers one request through its context.
using Handler = std::function<void(WebContext&)>;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// name → values, in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  int MaxAge = 0;  // > 0: seconds; < 0: delete now ("Max-Age=0"); 0: not sent
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty
  // The "Set-Cookie" value; empty when the cookie is invalid (bad name or value).
  std::string Serialize() const;
};
inline Cookie NamedCookie(std::string name, std::string value, std::string path = "") {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.Path = std::move(path);
  return c;
}

// The answer under construction. Headers may change until the answer is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HttpResponse& Raw() = 0;
  // Adds a field that is sent as it is, ahead of the fields of Raw(), without the field set's
  // look-ups: for a handler that copies many fields it has checked already. The caller
  // guarantees that `name` is an HTTP token, none of Content-Length, Transfer-Encoding,
  // Connection and Content-Type, and met once among the fields of the answer (in any case), and
  // that `value` has no CR, LF or NUL and is shorter than 64 KiB. The value's leading and
  // trailing blanks are dropped, as Raw() drops them.
  virtual void AddCheckedField(std::string_view name, std::string_view value) = 0;
  // Sets the status once; later calls are ignored once something was written.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (sets status 200 when none was set).
  virtual void Write(std::string_view bytes) = 0;
  virtual bool Written() const = 0;
  virtual int Status() const = 0;
};

// A suspended answer: the handler returned without answering and the answer is completed
// later, from any thread. No thread is held while the request waits. Copies share one answer.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // Runs `write` on the request's own thread with the request's context, then sends the
  // answer. False when the answer was completed before or the client has gone.
  virtual bool Complete(std::function<void(WebContext&)> write) = 0;
  // Like Complete, but when the request's connection is idle, waiting for this answer, runs
  // `write` and sends the answer on the calling thread at once (no hand-off to the request's
  // thread); otherwise as Complete. Only for callers that hold no lock `write` may take.
  virtual bool CompleteHere(std::function<void(WebContext&)> write) { return Complete(std::move(write)); }
  // Shorthand: the status with a body and content type.
  bool Complete(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // Whether the client went away before the answer was sent.
  virtual bool ClientGone() const = 0;
  // Calls `fn` once, on the request's thread, when the client goes away before the answer
  // (or the server is stopped past its deadline); at once when that happened already.
  // Replaces an earlier callback.
  virtual void OnClientGone(std::function<void()> fn) = 0;
  // Completes the answer with `onTimeout` when nothing completed it within `d`.
  virtual void ExpiresAfter(std::chrono::milliseconds d, std::function<void(WebContext&)> onTimeout) = 0;
};

class WebContext {
 public:
  virtual ~WebContext() = default;

  // ---- files
  virtual void Attachment(const std::string& filePath, const std::string& fileName) = 0;
  virtual void Inline(const std::string& filePath, const std::string& fileName) = 0;
  virtual void File(const std::string& filePath) = 0;

  // ---- binding: decodes the body (JSON, form, multipart, YAML; query for GET) into `out`
  // with nlohmann's from_json and, when T has `Status Validate() const`, checks it. On
  // failure the status is 400, the chain stops and the error is returned.
  template <class T>
  ormel::Status Bind(T& out);

  // ---- request information
  virtual std::string ClientIP() = 0;
  virtual std::string ContentType() = 0;
  virtual Result<Cookie> GetCookie(const std::string& name) = 0;  // `Cookie`
  virtual std::vector<Cookie> Cookies() = 0;
  virtual std::string GetHeader(const std::string& name) = 0;
  virtual bool IsTLS() = 0;
  virtual bool IsWebSocket() = 0;
  virtual std::string Scheme() = 0;
  virtual const HttpRequest& Request() = 0;
  virtual ResponseWriter& GetResponseWriter() = 0;  // `ResponseWriter`
  virtual Handler GetHandler() = 0;                 // `Handler`
  // The registered path pattern of the route ("/a/:id").
  virtual std::string Path() = 0;
  // The request's decoded URL path ("/a/7").
  virtual std::string URLPath() = 0;

  // ---- cancellation context of the request: done when the client has gone or the answer was sent
  virtual std::pair<std::chrono::steady_clock::time_point, bool> Deadline() = 0;
  virtual bool Done() = 0;
  virtual std::string Err() = 0;
  virtual std::any Value(const std::string& key) = 0;
  virtual logproxy::CancelContext CancelContext() = 0;

  // ---- per-request store
  virtual std::any Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, std::any value) = 0;

  // ---- parameters and body
  virtual std::string PathParam(const std::string& name) = 0;
  virtual std::vector<std::string> PathParamNames() = 0;
  virtual std::vector<std::string> PathParamValues() = 0;
  virtual std::string QueryParam(const std::string& name) = 0;
  virtual Values QueryParams() = 0;
  virtual std::string QueryString() = 0;
  virtual Result<std::string> GetRawData() = 0;
  // Takes the request's body out of the request, without a copy (the request's body is empty
  // afterwards): for a handler that keeps the body while the request waits. The body still counts
  // in the server's bound on held bodies until the request ends.
  virtual std::string TakeBody() = 0;
  virtual Result<Values> FormParams() = 0;
  virtual std::string FormValue(const std::string& name) = 0;
  virtual Result<const multipart::Form*> MultipartForm() = 0;
  virtual Result<multipart::FileHeader> FormFile(const std::string& name) = 0;
  virtual ormel::Status SaveUploadedFile(const multipart::FileHeader& file, const std::string& dst) = 0;

  // ---- answers
  virtual void Status(int status) = 0;
  virtual void NoContent(int status) = 0;
  virtual void Header(const std::string& name, const std::string& value) = 0;
  virtual void SetCookie(const Cookie& c) = 0;
  // The text with the status, "text/plain; charset=utf-8" unless a content type is set.
  virtual void String(int status, std::string_view text) = 0;
  // The format ("{}" placeholders) filled with the values.
  template <class A0, class... A>
  void String(int status, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    String(status, std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...)));
  }
  virtual void JSON(int status, const nlohmann::json& value) = 0;
  virtual void JSONBlob(int status, std::string_view bytes) = 0;
  virtual void JSONP(int status, const std::string& callback, const nlohmann::json& value) = 0;
  virtual void JSONPBlob(int status, const std::string& callback, std::string_view bytes) = 0;
  virtual void JSONPretty(int status, const nlohmann::json& value, const std::string& indent) = 0;
  virtual void XML(int status, const boost::property_tree::ptree& value) = 0;
  virtual void XMLBlob(int status, std::string_view bytes) = 0;
  virtual void XMLPretty(int status, const boost::property_tree::ptree& value, const std::string& indent) = 0;
  virtual void HTML(int status, std::string_view html) = 0;
  virtual void HTMLBlob(int status, std::string_view bytes) = 0;
  virtual void Blob(int status, const std::string& contentType, std::string_view bytes) = 0;
  virtual void Stream(int status, const std::string& contentType, std::istream& reader) = 0;
  virtual void SSEvent(const std::string& name, std::string_view data) = 0;
  // Redirect with 201 or 300..308; any other status throws std::invalid_argument.
  virtual void Redirect(int status, const std::string& location) = 0;
  // Prints the error's text on standard output; sends nothing and does not stop the chain.
  virtual void Error(const ormel::Error& err) = 0;

  // ---- logging
  virtual std::shared_ptr<logproxy::StdLogger> Logger(const std::vector<std::string>& names = {}) = 0;
  virtual logproxy::DefaultLoggerContext& LoggerContext() = 0;

  // ---- suspension and chain control
  // Keeps the request open after the handler returns; see PendingAnswer.
  virtual std::shared_ptr<PendingAnswer> Suspend() = 0;
  // Stops the filter chain: later `Next` calls do nothing.
  virtual void Abort() = 0;
  virtual bool IsAborted() = 0;
  // The routing layer's own context of the request.
  virtual std::any NativeContext() = 0;

 protected:
  // The body decoded into JSON for Bind, or the decoding error.
  virtual Result<nlohmann::json> BindValue() = 0;
  // Marks a bind failure: status 400, chain stopped.
  virtual void BindFailed(const ormel::Error& err) = 0;
};

namespace detail {
template <class T>
concept HasValidate = requires(const T& t) {
  { t.Validate() } -> std::convertible_to<ormel::Status>;
};
}  // namespace detail

template <class T>
Status WebContext::Bind(T& out) {
  auto v = BindValue();
  if (!v) {
    BindFailed(v.error());
    return tl::unexpected(v.error());
  }
  try {
    v->get_to(out);
  } catch (const std::exception& e) {
    ormel::Error err(e.what());
    BindFailed(err);
    return tl::unexpected(err);
  }
  if constexpr (detail::HasValidate<T>) {
    ormel::Status st = out.Validate();
    if (!st) {
      BindFailed(st.error());
      return st;
    }
  }
  return Ok();
}

}  // namespace ormel::webapp
