/*
 * Sends domain-model library files named in a publication model to the data service. Each
 * qualifying file is opened under the path rule and must be a regular file. It is then wrapped in
 * a one-part multipart body that LibraryBody produces piece by piece, and streamed with
 * HttpClient's PostStream. CheckDModelLibSizes applies the same file selection and body size rule
 * without sending anything. Both functions keep going past a failing file and join the failure
 * texts with "; " into one failed status.
 */
#include "scheduler/scheduler/Upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/multipart/Multipart.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "scheduler/commonutil/CommonUtil.h"
#include "viviriridi/api/JoinIRUrl.h"

namespace scheduler {

namespace {
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// An answer body as logged and echoed: read at most to the bound.
std::string Cut(const ormel::httpclient::Response& res) {
  // `cut` marks an answer longer than the client's body bound, which was read only up to that
  // bound.
  if (!res.cut) return res.body;
  return res.body + "...(cut at " + std::to_string(kMaxEchoedBodyBytes) + " bytes)";
}

// A library opened for the upload: a regular file (never a FIFO or a device, which could block
// or never end); its size is what the upload sends.
struct LibraryFile {
  pub::FileHandle file;
  int fd = -1;
  std::uint64_t size = 0;
};
tl::expected<LibraryFile, std::string> OpenLibrary(const pub::PathRule& rule, const std::string& path) {
  auto opened = rule.Open(path);
  if (!opened) return tl::unexpected(opened.error().Text());
  LibraryFile f;
  f.file = std::move(*opened);
  // The descriptor is borrowed from the handle, which owns it, so the handle must outlive every
  // use of fd.
  f.fd = f.file.Get();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return tl::unexpected(std::string("stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("not a regular file"));
  // The size at open time fixes the Content-Length; the body sends exactly this many file bytes
  // even if the file grows later.
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// The multipart body of one file part, read piece by piece: the part's head, the file's bytes
// (exactly its size when opened), the closing boundary. A read failure or a file that shrank
// fails the upload with `failure` set.
class LibraryBody {
 public:
  LibraryBody(const std::string& filename, LibraryFile& file) : file_(file) {
    // The writer builds a complete form with an empty file part. Removing the closing boundary
    // "\r\n--<boundary>--\r\n" from its end leaves the part head, so the file bytes can be
    // streamed between head and tail.
    ormel::multipart::Writer form;
    form.WriteFile("files", filename, "");
    form.Close();
    contentType_ = form.FormDataContentType();
    const std::string closed = form.Body();
    tail_ = "\r\n--" + form.Boundary() + "--\r\n";
    head_ = closed.substr(0, closed.size() - tail_.size());
  }
  // The head and tail overhead counts toward the bound, so a file just under maxLibraryBytes can
  // still be refused.
  std::uint64_t Size() const { return head_.size() + file_.size + tail_.size(); }
  const std::string& ContentType() const { return contentType_; }
  const std::string& Failure() const { return failure_; }

  // Serves the head, then the file, then the tail; once the tail is used up Copy returns 0, which
  // ends the stream.
  std::ptrdiff_t Read(char* buf, std::size_t n) {
    if (at_ < head_.size()) return Copy(head_, at_, buf, n);
    if (read_ < file_.size) {
      // The read is capped at the bytes still due, so even a grown file never sends more than its
      // opened size.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_.size - read_));
      ssize_t got;
      do {
        got = ::read(file_.fd, buf, want);
      } while (got < 0 && errno == EINTR);
      // A read of 0 before the opened size is reached means the file got shorter; -1 makes the
      // client abort the stream.
      if (got <= 0) {
        failure_ =
            got < 0 ? std::string("read: ") + std::strerror(errno) : "the file shrank while it was sent";
        return -1;
      }
      read_ += static_cast<std::uint64_t>(got);
      return got;
    }
    return Copy(tail_, tailAt_, buf, n);
  }

 private:
  static std::ptrdiff_t Copy(const std::string& from, std::size_t& at, char* buf, std::size_t n) {
    // When `at` has reached the end of `from`, k is 0 and nothing is copied.
    const std::size_t k = std::min(n, from.size() - at);
    std::memcpy(buf, from.data() + at, k);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  }

  LibraryFile& file_;
  std::string contentType_, head_, tail_, failure_;
  std::size_t at_ = 0, tailAt_ = 0;
  std::uint64_t read_ = 0;
};
}  // namespace

std::string StatusLine(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers "<unknown-status>" for codes it has no phrase for, so 599 prints as "599", and
  // so does anything outside 100–999.
  if (status < 100 || status > 999 || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::pair<std::string, std::string> DModelLibAppAndVersion(const std::string& base) {
  // Splitting "DModelLib-shop-1.2.0.zip" gives DModelLib, shop and 1.2.0.zip. Cutting at the last
  // dot removes ".zip", and the leading v is added after any existing one is dropped, giving
  // v1.2.0. "DModelLib-shop-1.2" loses ".2" and becomes v1. "DModelLib-my-shop-1.zip" has four
  // parts and gives ("", "v1.0.0").
  const std::vector<std::string_view> parts = commonutil::Split(base, '-');
  if (parts.size() != 3) return {"", "v1.0.0"};
  std::string ver(parts[2]);
  if (const std::size_t dot = ver.rfind('.'); dot != std::string::npos) ver.erase(dot);
  if (!ver.empty() && ver[0] == 'v') ver.erase(0, 1);
  return {std::string(parts[1]), "v" + ver};
}

namespace {
// The text of a library whose upload body is past the bound.
std::string TooLargeText(const std::string& base, std::uint64_t size, std::uint64_t maxLibraryBytes) {
  return "library " + base + " not uploaded: its upload is " + std::to_string(size) +
         " bytes, more than the data service takes (" + std::to_string(maxLibraryBytes) +
         " bytes, scheduler.upload.maxbytes)";
}
}  // namespace

ormel::Status CheckDModelLibSizes(const pub::PubModel& m, const pub::PathRule& rule,
                                  std::uint64_t maxLibraryBytes) {
  std::vector<std::string> failures;
  for (const auto& [key, value] : m.Files) {
    const std::string joined = pub::JoinPath(m.BasePath, key);
    // With no '/' in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // taken.
    const std::string base = joined.substr(joined.rfind('/') + 1);
    // rfind with a start position of 0 tests only whether the name begins with "DModelLib".
    if (value.empty() || base.rfind("DModelLib", 0) != 0) continue;
    auto path = rule.Join(m.BasePath, key);
    if (!path) continue;  // the upload reports it
    auto file = OpenLibrary(rule, *path);
    if (!file) continue;  // the upload reports it
    LibraryBody body(base, *file);
    // Each too-large library is recorded and the loop goes on, so one failure names every
    // oversized library.
    if (body.Size() > maxLibraryBytes) failures.push_back(TooLargeText(base, body.Size(), maxLibraryBytes));
  }
  if (failures.empty()) return ormel::Ok();
  std::string text;
  // Joins the texts with "; ", giving for example "a; b"; the first one gets no separator because
  // text is still empty.
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  commonutil::Logger()->Error(text);
  return ormel::Fail(text);
}

ormel::Status uploadDModelLib(const pub::PubModel& m, const pub::PathRule& rule,
                              std::chrono::milliseconds timeout, std::uint64_t maxLibraryBytes) {
  auto log = commonutil::Logger();
  std::vector<std::string> failures;
  for (const auto& [key, value] : m.Files) {
    const std::string joined = pub::JoinPath(m.BasePath, key);
    const std::string base = joined.substr(joined.rfind('/') + 1);
    if (value.empty() || base.rfind("DModelLib", 0) != 0) continue;
    auto path = rule.Join(m.BasePath, key);
    if (!path) {
      log->Error(path.error());
      failures.push_back(path.error().Text());
      continue;
    }
    const auto [app, ver] = DModelLibAppAndVersion(base);
    PrintLine(base + " " + app + " " + ver);
    auto file = OpenLibrary(rule, *path);
    if (!file) {
      const std::string line = "Failed to open the file. file name: " + base;
      log->Error(line);
      log->Warn("library not uploaded:", *path, file.error());
      failures.push_back(line + ": " + file.error());
      continue;
    }
    LibraryBody body(base, *file);
    if (body.Size() > maxLibraryBytes) {
      // The data service would refuse the body after all of it was sent.
      const std::string text = TooLargeText(base, body.Size(), maxLibraryBytes);
      log->Error(text);
      failures.push_back(text);
      continue;
    }
    // https is chosen whenever client TLS settings exist.
    const bool tls = ormel::sslauth::ClientTlsConfig() != nullptr;
    const std::string url = viviriridi::api::JoinIRUrl("/dapo/pubschema", tls) +
                            "?appname=" + pub::QueryValue(app) + "&appver=" + pub::QueryValue(ver);
    PrintLine(url);
    ormel::httpclient::Options opt;
    opt.timeout = timeout;
    // Of the answer only what is logged and echoed is read.
    opt.maxBodyBytes = kMaxEchoedBodyBytes;
    // A longer answer is cut to the bound instead of failing the request.
    opt.cutLargerBody = true;
    ormel::httpclient::Client client(opt);
    auto res = client.PostStream(url, body.ContentType(), body.Size(),
                                 [&body](char* buf, std::size_t n) { return body.Read(buf, n); });
    // Checked before `res`, so a failure from reading the file is reported as a copy failure, with
    // the file's own cause, rather than as a transport error.
    if (!body.Failure().empty()) {
      const std::string line = "Failed to copy the file. file name: " + *path;
      log->Error(line);
      log->Warn("library not uploaded:", *path, body.Failure());
      failures.push_back(line + ": " + body.Failure());
      continue;
    }
    if (!res) {
      PrintLine(res.error().Text());
      log->Error("Failed to upload DModel lib", base, res.error());
      failures.push_back("upload of " + base + ": " + res.error().Text());
      continue;
    }
    PrintLine(StatusLine(res->status));
    // Any status outside 200–299 counts as a failure and is logged and returned with the start of
    // the answer body.
    if (res->status < 200 || res->status > 299) {
      log->Error("Failed to upload DModel lib", base, "status", std::to_string(res->status), Cut(*res));
      failures.push_back("upload of " + base + ": data service answered " + std::to_string(res->status) +
                         " " + Cut(*res));
    } else {
      log->Info("DModel lib uploaded", base, "appname", app, "appver", ver);
    }
  }
  if (failures.empty()) return ormel::Ok();
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return ormel::Fail(text);
}

}  // namespace scheduler
