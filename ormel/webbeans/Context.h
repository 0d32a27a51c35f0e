// The WebContext handed to every filter and handler of a request.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormel/webapp/WebContext.h"
#include "ormel/webbeans/Router.h"

namespace ormel::webbeans {

// What a context needs of the connection that carries its request.
class RequestCarrier {
 public:
  virtual ~RequestCarrier() = default;
  // Makes (once) the pending answer of the current request.
  virtual std::shared_ptr<webapp::PendingAnswer> Suspend() = 0;
};

class Context final : public webapp::WebContext {
 public:
  Context();
  ~Context() override;

  // Prepares the context for a new request.
  void Reset(webapp::HttpRequest* req, RequestCarrier* carrier, bool tls, std::string_view peerIp);
  // The route chosen for the request, held until the next request: a route replaced while
  // the request runs or waits stays valid for it.
  void SetRoute(std::shared_ptr<const RouteEntry> entry, std::vector<std::string_view> values);
  void SetURLPath(std::string path) { urlPath_ = std::move(path); }
  const std::string& URLPathRef() const { return urlPath_; }
  // Ends the request's cancellation context (answer sent or client gone).
  void Finish();
  bool Suspended() const { return suspended_; }
  void MarkSuspended() { suspended_ = true; }
  webapp::HttpResponse& Response() { return res_; }
  // The fields added with ResponseWriter::AddCheckedField, as header lines ("Name: value\r\n"),
  // and whether one of them is Date.
  std::string_view CheckedFieldLines() const { return checkedLines_; }
  bool CheckedFieldsHaveDate() const { return checkedHaveDate_; }
  // The address of the connection's peer (ClientIP may come from forwarding headers; this never does).
  const std::string& PeerIP() const { return peerIp_; }
  bool WrittenAny() const { return written_; }
  int StatusCode() const { return status_; }
  const std::vector<std::string>& Errors() const { return errors_; }
  // Forgets what was written (used by the recovery when nothing reached the client).
  void ResetResponse();

  // ---- WebContext
  void Attachment(const std::string& filePath, const std::string& fileName) override;
  void Inline(const std::string& filePath, const std::string& fileName) override;
  void File(const std::string& filePath) override;
  std::string ClientIP() override;
  std::string ContentType() override;
  Result<webapp::Cookie> GetCookie(const std::string& name) override;
  std::vector<webapp::Cookie> Cookies() override;
  std::string GetHeader(const std::string& name) override;
  bool IsTLS() override { return tls_; }
  bool IsWebSocket() override;
  std::string Scheme() override;
  const webapp::HttpRequest& Request() override { return *req_; }
  webapp::ResponseWriter& GetResponseWriter() override;
  webapp::Handler GetHandler() override;
  std::string Path() override;
  std::string URLPath() override { return urlPath_; }
  std::pair<std::chrono::steady_clock::time_point, bool> Deadline() override;
  bool Done() override;
  std::string Err() override;
  std::any Value(const std::string& key) override;
  logproxy::CancelContext CancelContext() override;
  std::any Get(const std::string& key) override;
  void Set(const std::string& key, std::any value) override;
  std::string PathParam(const std::string& name) override;
  std::vector<std::string> PathParamNames() override;
  std::vector<std::string> PathParamValues() override;
  std::string QueryParam(const std::string& name) override;
  webapp::Values QueryParams() override;
  std::string QueryString() override;
  Result<std::string> GetRawData() override;
  std::string TakeBody() override { return std::exchange(req_->body(), std::string()); }
  Result<webapp::Values> FormParams() override;
  std::string FormValue(const std::string& name) override;
  Result<const multipart::Form*> MultipartForm() override;
  Result<multipart::FileHeader> FormFile(const std::string& name) override;
  ormel::Status SaveUploadedFile(const multipart::FileHeader& file, const std::string& dst) override;
  void Status(int status) override;
  void NoContent(int status) override { Status(status); }
  void Header(const std::string& name, const std::string& value) override;
  void SetCookie(const webapp::Cookie& c) override;
  void String(int status, std::string_view text) override;
  using webapp::WebContext::String;
  void JSON(int status, const nlohmann::json& value) override;
  void JSONBlob(int status, std::string_view bytes) override;
  void JSONP(int status, const std::string& callback, const nlohmann::json& value) override;
  void JSONPBlob(int status, const std::string& callback, std::string_view bytes) override;
  void JSONPretty(int status, const nlohmann::json& value, const std::string& indent) override;
  void XML(int status, const boost::property_tree::ptree& value) override;
  void XMLBlob(int status, std::string_view bytes) override;
  void XMLPretty(int status, const boost::property_tree::ptree& value, const std::string& indent) override;
  void HTML(int status, std::string_view html) override;
  void HTMLBlob(int status, std::string_view bytes) override;
  void Blob(int status, const std::string& contentType, std::string_view bytes) override;
  void Stream(int status, const std::string& contentType, std::istream& reader) override;
  void SSEvent(const std::string& name, std::string_view data) override;
  void Redirect(int status, const std::string& location) override;
  void Error(const ormel::Error& err) override;
  std::shared_ptr<logproxy::StdLogger> Logger(const std::vector<std::string>& names = {}) override;
  logproxy::DefaultLoggerContext& LoggerContext() override;
  std::shared_ptr<webapp::PendingAnswer> Suspend() override;
  void Abort() override { aborted_ = true; }
  bool IsAborted() override { return aborted_; }
  std::any NativeContext() override { return this; }

 protected:
  Result<nlohmann::json> BindValue() override;
  void BindFailed(const ormel::Error& err) override;

 private:
  class Writer;
  void EnsureCancel();
  void ParseQuery();
  ormel::Status ParseBodyForm();
  void WriteBody(std::string_view bytes);
  void SetContentTypeIfUnset(const char* ct);
  void ServeFile(const std::string& path);

  webapp::HttpRequest* req_ = nullptr;
  RequestCarrier* carrier_ = nullptr;
  bool tls_ = false;
  std::string peerIp_;
  std::string urlPath_;
  std::shared_ptr<const RouteEntry> entry_;
  std::vector<std::string_view> values_;
  bool aborted_ = false;
  bool suspended_ = false;

  webapp::HttpResponse res_;
  std::string checkedLines_;  // keeps its room from answer to answer (up to kKeptCheckedLines)
  bool checkedHaveDate_ = false;
  int status_ = 200;
  bool statusSet_ = false;
  bool written_ = false;
  std::unique_ptr<Writer> writer_;
  std::vector<std::string> errors_;

  logproxy::CancelContext cancel_;
  bool cancelMade_ = false;

  bool queryParsed_ = false;
  webapp::Values query_;
  bool formParsed_ = false;

  // What few requests use, made on first use: a connection waiting for its answer holds none.
  struct Extras {
    std::optional<logproxy::DefaultLoggerContext> logCtx;
    std::map<std::string, std::any> store;
    webapp::Values form;  // body values only
    std::optional<multipart::Form> multipart;
  };
  Extras& X();
  std::unique_ptr<Extras> extras_;
};

// Percent-decodes a URL path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out);
// Splits and decodes a query ("a=1&b=%20") into name → values.
webapp::Values ParseQueryString(std::string_view q);
// The current time as an HTTP date, computed once per second.
std::string_view HttpDateNow();

// Whether the request comes from an authenticated peer: over TLS (the server requires and checks
// a client certificate), or, in plain HTTP, from a loopback address of the connection itself
// (forwarding headers are not believed). False for a context of another kind.
bool AuthenticatedPeer(webapp::WebContext& ctx);

}  // namespace ormel::webbeans
