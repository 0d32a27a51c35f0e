/*
 * Implements the per-request context handed to handlers. Reset rebinds one Context to a new
 * request, so the object and its buffers are reused. Everything derived from the request (query,
 * form, multipart, cancel context, logger) is built lazily on first use and cached until the next
 * Reset. Answer helpers all go through Status and WriteBody into res_, where the first body write
 * fixes the status. The nested Writer exposes the same state through the ResponseWriter interface,
 * plus a raw header-line buffer. File-level helpers handle percent-decoding, query parsing, JSON
 * and XML encoding, HTTP dates and MIME types, and ServeFile adds conditional and single-range
 * answers.
 */
#include "ormel/webbeans/Context.h"

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ormel::webbeans {

namespace http = boost::beast::http;
using webapp::Values;

namespace {

// Passed as FormLimits.maxMemory when ParseBodyForm parses a multipart body.
constexpr std::size_t kMultipartMemory = 32 << 20;  // 33,554,432 bytes

// Strips only spaces and tabs from both ends; other whitespace such as CR is kept.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII case-insensitive equality; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A plain scan that tries every start position; an empty needle matches at position 0.
bool IContains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (IEqual(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes in into out. For example, "a%2Fb+c" gives "a/b c" when plusIsSpace is set and
// "a/b+c" when it isn't. A '%' without two hex digits after it, as in "%4" or "%zz", makes the
// call return false with out only partly filled.
bool Unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // i + 2 must be a valid index: for "%41" (size 3), i is 0 and 2 < 3 passes.
      if (i + 2 >= in.size()) return false;
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Go's JSON encoder escapes these for safe embedding in HTML.
std::string HtmlSafe(std::string s) {
  // Besides <, > and &, the byte sequences E2 80 A8 and E2 80 A9, the UTF-8 forms of U+2028 and
  // U+2029, become six-character escapes. A lone E2 or a sequence cut short at the end is copied
  // unchanged.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      // The three bytes become one escape, and i skips the two continuation bytes.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

// Invalid UTF-8 in a text is written as U+FFFD, as every JSON answer does.
std::string EncodeJson(const nlohmann::json& v, int indent = -1) {
  // An indent of -1 gives compact output; with ensure_ascii false, non-ASCII text stays raw UTF-8,
  // so only HtmlSafe's characters are escaped.
  return HtmlSafe(v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string XmlText(const boost::property_tree::ptree& v, const std::string& indent) {
  std::ostringstream os;
  // The indent character is the first character of indent and the count is its length, so "\t\t"
  // writes two tabs per level; an empty indent gives a count of 0.
  char ch = indent.empty() ? ' ' : indent.front();
  boost::property_tree::xml_writer_settings<std::string> settings(ch, indent.size());
  boost::property_tree::write_xml(os, v, settings);
  std::string s = os.str();
  // The writer always puts a declaration first; callers add their own.
  if (s.rfind("<?xml", 0) == 0) {
    // Everything up to and including "?>" is erased, together with the newline after it.
    std::size_t e = s.find("?>");
    s.erase(0, e + 2);
    if (!s.empty() && s.front() == '\n') s.erase(0, 1);
  }
  return s;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r and this strftime pattern give the fixed HTTP date form in GMT; the day and month
  // names depend on the C locale.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  // timegm reads the fields as UTC; text that doesn't match the exact pattern yields nullopt.
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return std::nullopt;
  return timegm(&tm);
}

const char* MimeOf(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
  };
  // Only an extension in the last path segment counts: in "/a.d/file" the last dot is followed by
  // '/', so nothing matches. Matching is case-insensitive, so "LOGO.PNG" gives image/png; an
  // unknown extension returns nullptr.
  auto dot = path.find_last_of('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string ext = path.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& [e, t] : kTypes)
      if (ext == e) return t;
  }
  return nullptr;
}

// Wraps name in double quotes for a Content-Disposition filename. It escapes '"' and '\' with a
// backslash and writes control bytes and 0x7f as \xNN, so a newline becomes \x0a; all other bytes
// pass unchanged.
std::string QuoteFileName(const std::string& name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

// Without any '%' the raw text is copied as it is. Otherwise it is percent-decoded with '+' kept
// literal, while ParseQueryString decodes '+' as a space.
bool DecodePath(std::string_view raw, std::string& out) {
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  return Unescape(raw, out, false);
}

// Splits on '&' and on the first '=' of each pair. For example, "a=1&&b&a=2&c=%zz" gives a:
// ["1","2"] and b: [""]; the empty pair and the pair with a bad escape are skipped. Repeated keys
// keep their order.
Values ParseQueryString(std::string_view q) {
  Values v;
  std::string key, val;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq),
                     val0 = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!Unescape(k, key, true) || !Unescape(val0, val, true)) continue;  // malformed pairs are skipped
    v[key].push_back(val);
  }
  return v;
}

// Caches the formatted date per thread and reformats it only when the second changes. The returned
// view points into the thread_local string, which a later call on the same thread replaces once
// the second changes.
std::string_view HttpDateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

// ---- response writer --------------------------------------------------------------------

class Context::Writer final : public webapp::ResponseWriter {
 public:
  // Adapts the Context's response state to the ResponseWriter interface. Every call goes to the
  // owning Context, so the Writer must not outlive it.
  explicit Writer(Context& c) : c_(c) {}
  webapp::HttpResponse& Raw() override { return c_.res_; }
  // Goes through Context::Status, so a status given after the first body write is ignored.
  void WriteHeader(int status) override { c_.Status(status); }
  void Write(std::string_view bytes) override { c_.WriteBody(bytes); }
  bool Written() const override { return c_.written_; }
  int Status() const override { return c_.status_; }
  // Appends a raw header line to checkedLines_ rather than to res_, trimming spaces and tabs from
  // the value only. checkedHaveDate_ records that a Date field was given, matched
  // case-insensitively.
  void AddCheckedField(std::string_view name, std::string_view value) override {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // One growth and four copies: "name: value\r\n".
    std::string& out = c_.checkedLines_;
    const std::size_t at = out.size();
    // The extra 4 bytes cover ": " and "\r\n"; for example, name "X-A" and value "1" grow the
    // buffer by 8.
    out.resize(at + name.size() + value.size() + 4);
    char* d = out.data() + at;
    std::memcpy(d, name.data(), name.size());
    d += name.size();
    std::memcpy(d, ": ", 2);
    std::memcpy(d + 2, value.data(), value.size());
    std::memcpy(d + 2 + value.size(), "\r\n", 2);
    if (boost::beast::iequals(name, "date")) c_.checkedHaveDate_ = true;
  }

 private:
  Context& c_;
};

// writer_ holds a reference to this Context, so the two share one lifetime.
Context::Context() : writer_(std::make_unique<Writer>(*this)) {}
Context::~Context() = default;

// Rebinds a reused Context to a new request and clears every cached piece of request state. req
// and carrier are not owned.
void Context::Reset(webapp::HttpRequest* req, RequestCarrier* carrier, bool tls, std::string_view peerIp) {
  req_ = req;
  carrier_ = carrier;
  tls_ = tls;
  peerIp_.assign(peerIp);
  urlPath_.clear();
  entry_.reset();
  values_.clear();
  aborted_ = false;
  suspended_ = false;
  ResetResponse();
  errors_.clear();
  // Extras holds the lazily built form, multipart, store and logger context; it is freed here and
  // rebuilt only when asked for.
  extras_.reset();
  // A default CancelContext stands in until EnsureCancel creates a cancellable one on first use.
  cancel_ = logproxy::CancelContext();
  cancelMade_ = false;
  queryParsed_ = false;
  query_.clear();
  formParsed_ = false;
}

// Creates the extras block on first use; readers that only look, such as Get and FormValue, check
// extras_ themselves to avoid the allocation.
Context::Extras& Context::X() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

void Context::ResetResponse() {
  res_.clear();  // the fields; the body keeps its buffer
  constexpr std::size_t kKeptCheckedLines = 4096;
  // A buffer grown past 4096 bytes by one large answer is released; smaller ones are kept for the
  // next request.
  if (checkedLines_.capacity() > kKeptCheckedLines)
    std::string().swap(checkedLines_);
  else
    checkedLines_.clear();
  checkedHaveDate_ = false;
  res_.body().clear();
  // The status defaults to 200, with statusSet_ false until a handler chooses one.
  status_ = 200;
  statusSet_ = false;
  written_ = false;
}

void Context::SetRoute(std::shared_ptr<const RouteEntry> entry, std::vector<std::string_view> values) {
  entry_ = std::move(entry);
  values_ = std::move(values);
}

// Creates the cancellable context only when something asks for the deadline, cancellation, values
// or the logger context.
void Context::EnsureCancel() {
  if (!cancelMade_) {
    cancel_ = logproxy::CancelContext::WithCancel();
    cancelMade_ = true;
  }
}

// Cancels the cancellable context if one was made; otherwise nothing happens.
void Context::Finish() {
  if (cancelMade_) cancel_.Cancel();
}

// ---- request information ----------------------------------------------------------------

std::string Context::GetHeader(const std::string& name) {
  // Returns the first field with this name, or "" when it is absent; an empty header and a missing
  // one look the same.
  auto it = req_->find(name);
  return it == req_->end() ? std::string() : std::string(it->value());
}

bool Context::IsWebSocket() {
  // Connection "keep-alive, Upgrade" with Upgrade " WebSocket " passes: the first test is a
  // case-insensitive substring match, the second a case-insensitive exact match after trimming.
  return IContains(GetHeader("Connection"), "upgrade") && IEqual(TrimView(GetHeader("Upgrade")), "websocket");
}

std::string Context::Scheme() {
  // Order of checks: a TLS connection, then the first non-empty forwarded-proto header as given,
  // then X-Forwarded-Ssl "on", then X-Url-Scheme, else "http".
  if (tls_) return "https";
  for (const char* h : {"X-Forwarded-Proto", "X-Forwarded-Protocol"}) {
    std::string v = GetHeader(h);
    if (!v.empty()) return v;
  }
  if (GetHeader("X-Forwarded-Ssl") == "on") return "https";
  std::string s = GetHeader("X-Url-Scheme");
  if (!s.empty()) return s;
  return "http";
}

std::string Context::ClientIP() {
  std::string xff = GetHeader("X-Forwarded-For");
  // Uses the first entry of X-Forwarded-For, so "a, b" gives "a"; then X-Real-Ip; then the socket
  // peer address.
  std::string first(TrimView(std::string_view(xff).substr(0, xff.find(','))));
  if (!first.empty()) return first;
  std::string real(TrimView(GetHeader("X-Real-Ip")));
  if (!real.empty()) return real;
  return peerIp_;
}

std::string Context::ContentType() {
  std::string ct = GetHeader("Content-Type");
  // Cuts at the first ';' or space, so "text/html; charset=utf-8" gives "text/html"; parameters
  // are dropped.
  std::size_t cut = ct.find_first_of("; ");
  return std::string(TrimView(std::string_view(ct).substr(0, cut)));
}

// Reads every Cookie field and splits each one on ';'. It trims each part, skips parts with no '='
// or an empty name, and strips one pair of surrounding quotes from the value. For example, `a="x
// y"; b` gives a = x y and skips b. Duplicate names are all kept.
std::vector<webapp::Cookie> Context::Cookies() {
  std::vector<webapp::Cookie> out;
  for (const auto& f : *req_) {
    if (f.name() != http::field::cookie) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      std::size_t semi = v.find(';');
      std::string_view part = TrimView(v.substr(0, semi));
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      webapp::Cookie c;
      c.Name = std::string(TrimView(part.substr(0, eq)));
      c.Value = std::string(val);
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<webapp::Cookie> Context::GetCookie(const std::string& name) {
  // The first cookie with the name wins.
  for (auto& c : Cookies())
    if (c.Name == name) return c;
  return Fail("http: named cookie not present");
}

webapp::ResponseWriter& Context::GetResponseWriter() { return *writer_; }
// Both return empty values when no route has been set.
webapp::Handler Context::GetHandler() { return entry_ ? entry_->handler : webapp::Handler(); }
std::string Context::Path() { return entry_ ? entry_->pattern : std::string(); }

std::pair<std::chrono::steady_clock::time_point, bool> Context::Deadline() {
  EnsureCancel();
  return cancel_.Deadline();
}
bool Context::Done() {
  EnsureCancel();
  return cancel_.Done();
}
std::string Context::Err() {
  EnsureCancel();
  return cancel_.Err();
}
std::any Context::Value(const std::string& key) {
  EnsureCancel();
  return cancel_.Value(key);
}
logproxy::CancelContext Context::CancelContext() {
  EnsureCancel();
  return cancel_;
}

std::any Context::Get(const std::string& key) {
  if (!extras_) return std::any();
  auto it = extras_->store.find(key);
  return it == extras_->store.end() ? std::any() : it->second;
}
void Context::Set(const std::string& key, std::any value) { X().store[key] = std::move(value); }

// ---- parameters and body ----------------------------------------------------------------

std::string Context::PathParam(const std::string& name) {
  if (!entry_) return {};
  // paramNames and values_ are matched by index. The loop stops at the shorter list, and a name
  // given twice returns its first value.
  for (std::size_t i = 0; i < entry_->paramNames.size() && i < values_.size(); ++i)
    if (entry_->paramNames[i] == name) return std::string(values_[i]);
  return {};
}

std::vector<std::string> Context::PathParamNames() {
  return entry_ ? entry_->paramNames : std::vector<std::string>();
}

std::vector<std::string> Context::PathParamValues() { return {values_.begin(), values_.end()}; }

std::string Context::QueryString() {
  // Returns everything after the first '?' of the target, still percent-encoded.
  std::string_view t = req_->target();
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

// Parses the query once per request into query_, while QueryParams itself reparses on every call.
void Context::ParseQuery() {
  if (queryParsed_) return;
  queryParsed_ = true;
  query_ = QueryParams();
}

std::string Context::QueryParam(const std::string& name) {
  ParseQuery();
  auto it = query_.find(name);
  // Returns only the first value of a repeated key; an absent key and a key with no values both
  // give "".
  return it == query_.end() || it->second.empty() ? std::string() : it->second.front();
}

Values Context::QueryParams() {
  std::string_view t = req_->target();
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  return ParseQueryString(t.substr(q + 1));
}

Result<std::string> Context::GetRawData() { return req_->body(); }

// Parses the body once per request. multipart/form-data (a prefix match, bounded by
// kMultipartMemory) fills both multipart and form, while x-www-form-urlencoded (an exact
// media-type match) fills only form. Other types parse nothing but still count as parsed.
// formParsed_ stays false on an error, so a later call tries again.
ormel::Status Context::ParseBodyForm() {
  if (formParsed_) return Ok();
  std::string ct = GetHeader("Content-Type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    auto boundary = multipart::BoundaryFromContentType(ct);
    if (!boundary) return Fail(boundary.error());
    multipart::FormLimits lim;
    lim.maxMemory = kMultipartMemory;
    auto form = multipart::ParseForm(req_->body(), *boundary, lim);
    if (!form) return Fail(form.error());
    X().multipart = std::move(*form);
    // The plain fields are copied into form, so FormValue and FormParams see one map whatever the
    // body type.
    X().form = X().multipart->Value;
  } else if (ContentType() == "application/x-www-form-urlencoded") {
    X().form = ParseQueryString(req_->body());
  }
  formParsed_ = true;
  return Ok();
}

Result<Values> Context::FormParams() {
  if (auto st = ParseBodyForm(); !st) return Fail(st.error());
  // Body values come first and query values are appended per key; body a=1 with query a=2 gives a:
  // ["1","2"].
  Values all = extras_ ? extras_->form : Values{};
  for (auto& [k, vs] : QueryParams()) {
    auto& dst = all[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return all;
}

std::string Context::FormValue(const std::string& name) {
  (void)ParseBodyForm();
  if (extras_)
    if (auto it = extras_->form.find(name); it != extras_->form.end() && !it->second.empty())
      return it->second.front();
  return QueryParam(name);
}

Result<const multipart::Form*> Context::MultipartForm() {
  // Clearing formParsed_ forces a fresh parse. A "multipart/" prefix passes the first check, but
  // only multipart/form-data is parsed, so multipart/mixed fails at the second check.
  if (!extras_ || !extras_->multipart) {
    std::string ct = GetHeader("Content-Type");
    if (ct.rfind("multipart/", 0) != 0) return Fail("request Content-Type isn't multipart/form-data");
    formParsed_ = false;
    if (auto st = ParseBodyForm(); !st) return Fail(st.error());
    if (!extras_ || !extras_->multipart) return Fail("request Content-Type isn't multipart/form-data");
  }
  // The pointer refers into extras_ and stays valid until the next Reset.
  return &*extras_->multipart;
}

Result<multipart::FileHeader> Context::FormFile(const std::string& name) {
  auto form = MultipartForm();
  if (!form) return Fail(form.error());
  auto it = (*form)->File.find(name);
  // Takes the first file under the name; an empty list counts as absent.
  if (it == (*form)->File.end() || it->second.empty()) return Fail("http: no such file");
  return it->second.front();
}

ormel::Status Context::SaveUploadedFile(const multipart::FileHeader& file, const std::string& dst) {
  return file.SaveTo(dst);
}

Result<nlohmann::json> Context::BindValue() {
  // A key with one value becomes a JSON string and a repeated key an array of strings; a=1&a=2&b=3
  // gives {"a":["1","2"],"b":"3"}.
  auto valuesToJson = [](const Values& vs) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : vs) o[k] = v.size() == 1 ? nlohmann::json(v.front()) : nlohmann::json(v);
    return o;
  };
  // A GET binds from the query string only, and the body is ignored.
  if (req_->method() == http::verb::get) return valuesToJson(QueryParams());
  std::string ct = ContentType();
  // A missing Content-Type is treated as JSON. The non-throwing parse returns a discarded value on
  // bad input, which becomes an error.
  if (ct == "application/json" || ct.empty()) {
    auto j = nlohmann::json::parse(req_->body(), nullptr, false);
    if (j.is_discarded()) return Fail("invalid JSON body");
    return j;
  }
  // ContentType has already stripped the parameters, so a multipart type with a boundary matches
  // here.
  if (ct == "application/x-www-form-urlencoded" || ct == "multipart/form-data") {
    auto vs = FormParams();
    if (!vs) return Fail(vs.error());
    return valuesToJson(*vs);
  }
  return Fail("unsupported content type " + ct);
}

// Records the error, aborts and answers 400. Because written_ is set after Status, later Status
// calls are ignored and the 400 stays.
void Context::BindFailed(const ormel::Error& err) {
  errors_.push_back(err.Text());
  Abort();
  Status(400);
  written_ = true;
}

// ---- answers ------------------------------------------------------------------------------

void Context::Status(int status) {
  // The first body write fixes the status, and later calls are ignored.
  if (written_) return;
  status_ = status;
  statusSet_ = true;
}

void Context::WriteBody(std::string_view bytes) {
  written_ = true;
  res_.body().append(bytes);
}

void Context::Header(const std::string& name, const std::string& value) {
  // CR, LF and NUL would let a value start a header of its own: they are dropped.
  auto clean = [](const std::string& s) {
    std::string o;
    for (char c : s)
      if (c != '\r' && c != '\n' && c != '\0') o.push_back(c);
    return o;
  };
  std::string n = clean(name);
  if (n.empty()) return;
  // An empty value removes every field with that name instead of sending an empty header.
  if (value.empty())
    res_.erase(n);
  else
    res_.set(n, clean(value));
}

void Context::SetCookie(const webapp::Cookie& c) {
  std::string v = c.Serialize();
  // insert, not set, so each cookie gets its own Set-Cookie line; an empty serialization is
  // skipped.
  if (!v.empty()) res_.insert(http::field::set_cookie, v);
}

void Context::SetContentTypeIfUnset(const char* ct) {
  // Absent: added without `set`'s look-up for a field to replace.
  if (res_.find(http::field::content_type) == res_.end()) res_.insert(http::field::content_type, ct);
}

void Context::String(int status, std::string_view text) {
  // String, JSON and XML keep a Content-Type the handler set earlier, while the Blob-based helpers
  // overwrite it.
  SetContentTypeIfUnset("text/plain; charset=utf-8");
  Status(status);
  WriteBody(text);
}

void Context::JSON(int status, const nlohmann::json& value) {
  std::string body = EncodeJson(value);
  SetContentTypeIfUnset("application/json; charset=utf-8");
  Status(status);
  WriteBody(body);
}

void Context::Blob(int status, const std::string& contentType, std::string_view bytes) {
  res_.set(http::field::content_type, contentType);
  Status(status);
  WriteBody(bytes);
}

void Context::JSONBlob(int status, std::string_view bytes) {
  Blob(status, "application/json; charset=UTF-8", bytes);
}
void Context::HTML(int status, std::string_view html) { Blob(status, "text/html; charset=UTF-8", html); }
void Context::HTMLBlob(int status, std::string_view bytes) {
  Blob(status, "text/html; charset=UTF-8", bytes);
}

void Context::JSONPretty(int status, const nlohmann::json& value, const std::string& indent) {
  std::string body;
  try {
    // Only the length of indent is used: the JSON is indented with that many spaces per level, so
    // "\t" gives one space. On failure the error is recorded and nothing is written.
    body = EncodeJson(value, static_cast<int>(indent.size()));
  } catch (const std::exception& e) {
    Error(ormel::Error(e.what()));
    return;
  }
  JSONBlob(status, body);
}

// The body is callback(bytes); with the callback written unchanged.
void Context::JSONPBlob(int status, const std::string& callback, std::string_view bytes) {
  res_.set(http::field::content_type, "application/javascript; charset=UTF-8");
  Status(status);
  WriteBody(callback);
  WriteBody("(");
  WriteBody(bytes);
  WriteBody(");");
}

void Context::JSONP(int status, const std::string& callback, const nlohmann::json& value) {
  std::string body;
  try {
    ParseQuery();
    // A "pretty" query key with any value switches to two-space indentation, and a newline ends
    // the JSON inside the call.
    body = EncodeJson(value, query_.count("pretty") ? 2 : -1) + "\n";
  } catch (const std::exception& e) {
    Error(ormel::Error(e.what()));
    return;
  }
  JSONPBlob(status, callback, body);
}

void Context::XML(int status, const boost::property_tree::ptree& value) {
  // This helper writes no XML declaration, while XMLBlob, and so XMLPretty, prepends one.
  std::string body = XmlText(value, "");
  SetContentTypeIfUnset("application/xml; charset=utf-8");
  Status(status);
  WriteBody(body);
}

void Context::XMLBlob(int status, std::string_view bytes) {
  res_.set(http::field::content_type, "application/xml; charset=utf-8");
  Status(status);
  WriteBody("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  WriteBody(bytes);
}

void Context::XMLPretty(int status, const boost::property_tree::ptree& value, const std::string& indent) {
  std::string body;
  try {
    body = XmlText(value, indent);
  } catch (const std::exception& e) {
    Error(ormel::Error(e.what()));
    return;
  }
  XMLBlob(status, body);
}

// Copies the stream in 16 KiB chunks, and the last short read still writes its gcount bytes. Only
// a bad stream counts as an error; bytes read before it stay in the body.
void Context::Stream(int status, const std::string& contentType, std::istream& reader) {
  res_.set(http::field::content_type, contentType);
  Status(status);
  char buf[16 * 1024];
  while (reader) {
    reader.read(buf, sizeof buf);
    if (reader.gcount() > 0) WriteBody(std::string_view(buf, static_cast<std::size_t>(reader.gcount())));
  }
  if (reader.bad()) Error(ormel::Error("stream: read failed"));
}

void Context::SSEvent(const std::string& name, std::string_view data) {
  // set, not insert, so calling SSEvent twice keeps one header while the events pile up in the
  // body.
  res_.set(http::field::content_type, "text/event-stream");
  res_.set(http::field::cache_control, "no-cache");
  std::string ev = "event:" + name + "\n";
  std::string_view d = data;
  // Each line of data gets its own "data:" prefix: name "m" with data "a\nb" gives
  // "event:m\ndata:a\ndata:b\n\n". Empty data still yields one empty data line.
  while (true) {
    std::size_t nl = d.find('\n');
    ev += "data:";
    ev += d.substr(0, nl);
    ev += "\n";
    if (nl == std::string_view::npos) break;
    d = d.substr(nl + 1);
  }
  ev += "\n";
  WriteBody(ev);
}

void Context::Redirect(int status, const std::string& location) {
  // Only 201 and 300–308 are accepted; other codes throw. CR and LF are dropped from the location
  // so it can't split the header.
  if (status != 201 && (status < 300 || status > 308))
    throw std::invalid_argument("Cannot redirect with status code " + std::to_string(status));
  std::string loc;
  for (char c : location)
    if (c != '\r' && c != '\n') loc.push_back(c);
  res_.set(http::field::location, loc);
  Status(status);
  // Status comes first, because setting written_ before it would make the status change ignored;
  // the body stays empty.
  written_ = true;
}

// Records the error text and prints it to stdout; the status and body are left as they are.
void Context::Error(const ormel::Error& err) {
  errors_.push_back(err.Text());
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Context::ServeFile(const std::string& path) {
  struct stat st {};
  // A missing path or a directory answers 404, and a file that exists but can't be opened answers
  // 403.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    Status(404);
    WriteBody("404 page not found\n");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    Status(403);
    WriteBody("403 Forbidden\n");
    return;
  }
  std::string lm = HttpDate(st.st_mtime);
  res_.set(http::field::last_modified, lm);
  res_.set(http::field::accept_ranges, "bytes");
  if (auto ims = GetHeader("If-Modified-Since"); !ims.empty()) {
    // Compared in whole seconds, since the date text has no finer part; a file no newer than the
    // client's copy answers 304 with no body.
    if (auto t = ParseHttpDate(ims); t && st.st_mtime <= *t) {
      Status(304);
      written_ = true;
      return;
    }
  }
  // The whole file is read into memory, also for range answers.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A Content-Type set earlier is kept. Otherwise the extension decides, and for an unknown
  // extension a NUL byte anywhere marks the content as binary.
  if (res_.find(http::field::content_type) == res_.end()) {
    const char* mt = MimeOf(path);
    if (!mt)
      mt = content.find('\0') != std::string::npos ? "application/octet-stream" : "text/plain; charset=utf-8";
    res_.set(http::field::content_type, mt);
  }
  std::string range = GetHeader("Range");
  // Only a single range is honoured; a list with a comma, or a header without "bytes=", falls
  // through to the full 200 answer.
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    std::size_t dash = spec.find('-');
    const std::size_t size = content.size();
    std::size_t from = 0, to = size ? size - 1 : 0;
    // For a 10-byte file, "bytes=-3" gives 7-9, "bytes=2-" gives 2-9 and "bytes=5-100" is clamped
    // to 5-9. "bytes=-0", "bytes=8-3", "bytes=10-" and non-digits (stoul throws) answer 416. An
    // empty file makes every range 416.
    bool ok = dash != std::string::npos && size > 0;
    try {
      if (ok && dash == 0) {  // suffix range
        std::size_t n = std::stoul(spec.substr(1));
        from = n >= size ? 0 : size - n;
        ok = n > 0;  // the last 0 bytes: nothing to send, unsatisfiable
      } else if (ok) {
        from = std::stoul(spec.substr(0, dash));
        if (dash + 1 < spec.size())
          to = std::min(to, static_cast<std::size_t>(std::stoul(spec.substr(dash + 1))));
        ok = from < size && from <= to;
      }
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      res_.set(http::field::content_range, "bytes */" + std::to_string(size));
      Status(416);
      written_ = true;
      return;
    }
    res_.set(http::field::content_range,
             "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
    Status(206);
    // to is inclusive, hence the +1 in the length.
    WriteBody(std::string_view(content).substr(from, to - from + 1));
    return;
  }
  Status(200);
  WriteBody(content);
}

void Context::File(const std::string& filePath) { ServeFile(filePath); }

void Context::Attachment(const std::string& filePath, const std::string& fileName) {
  // The filename goes through QuoteFileName, and the header is set before ServeFile runs.
  res_.set(http::field::content_disposition, "attachment; filename=" + QuoteFileName(fileName));
  ServeFile(filePath);
}

void Context::Inline(const std::string& filePath, const std::string& fileName) {
  res_.set(http::field::content_disposition, "inline; filename=" + QuoteFileName(fileName));
  ServeFile(filePath);
}

// ---- logging and suspension ---------------------------------------------------------------

logproxy::DefaultLoggerContext& Context::LoggerContext() {
  // The logger context is built once per request from the cancellable context.
  auto& x = X();
  if (!x.logCtx) {
    EnsureCancel();
    x.logCtx.emplace(cancel_);
  }
  return *x.logCtx;
}

std::shared_ptr<logproxy::StdLogger> Context::Logger(const std::vector<std::string>& names) {
  return LoggerContext().Logger(names);
}

std::shared_ptr<webapp::PendingAnswer> Context::Suspend() {
  // Throws when the Context was reset without a carrier; otherwise suspension is handed to the
  // carrier.
  if (!carrier_) throw std::logic_error("Suspend: the request has no connection");
  return carrier_->Suspend();
}

// TLS connections pass at once; otherwise the peer must be a loopback address. A native context
// that isn't a Context*, or a peer that doesn't parse, counts as unauthenticated.
bool AuthenticatedPeer(webapp::WebContext& ctx) {
  if (ctx.IsTLS()) return true;
  std::string peer;
  try {
    peer = std::any_cast<Context*>(ctx.NativeContext())->PeerIP();
  } catch (const std::bad_any_cast&) {
    return false;
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(peer, ec);
  if (ec) return false;
  // A v4-mapped IPv6 peer is unwrapped first, so IPv4 loopback reached over an IPv6 socket also
  // passes.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

}  // namespace ormel::webbeans
