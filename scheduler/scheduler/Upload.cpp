#include "scheduler/scheduler/Upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// An answer body as logged and echoed: cut to a bound.
std::string Cut(const std::string& body) {
  if (body.size() <= kMaxEchoedBodyBytes) return body;
  return body.substr(0, kMaxEchoedBodyBytes) + "...(" + std::to_string(body.size()) + " bytes)";
}

// The library's bytes: a regular file (never a FIFO or a device, which could block or never
// end) of at most `maxBytes`. The failure names the step that failed.
struct ReadFailure {
  bool opening;  // true: the file could not be opened as a library; false: reading it failed
  std::string text;
};
tl::expected<std::string, ReadFailure> ReadLibrary(const std::string& path, std::uint64_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(ReadFailure{true, std::string("open: ") + std::strerror(errno)});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return tl::unexpected(ReadFailure{true, std::string("stat: ") + std::strerror(errno)});
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ReadFailure{true, "not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return tl::unexpected(ReadFailure{true, "larger than " + std::to_string(maxBytes) + " bytes"});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ReadFailure{false, std::string("read: ") + std::strerror(errno)});
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
      return tl::unexpected(ReadFailure{false, "grew beyond " + std::to_string(maxBytes) + " bytes"});
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}
}  // namespace

std::string StatusLine(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (status < 100 || status > 999 || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::pair<std::string, std::string> DModelLibAppAndVersion(const std::string& base) {
  const std::vector<std::string_view> parts = commonutil::Split(base, '-');
  if (parts.size() != 3) return {"", "v1.0.0"};
  std::string ver(parts[2]);
  if (const std::size_t dot = ver.rfind('.'); dot != std::string::npos) ver.erase(dot);
  if (!ver.empty() && ver[0] == 'v') ver.erase(0, 1);
  return {std::string(parts[1]), "v" + ver};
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
    auto bytes = ReadLibrary(*path, maxLibraryBytes);
    if (!bytes) {
      const std::string line = bytes.error().opening ? "Failed to open the file. file name: " + base
                                                     : "Failed to copy the file. file name: " + *path;
      log->Error(line);
      log->Warn("library not uploaded:", *path, bytes.error().text);
      failures.push_back(line + ": " + bytes.error().text);
      continue;
    }
    ormel::multipart::Writer form;
    form.WriteFile("files", base, *bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    form.Close();
    const bool tls = ormel::sslauth::ClientTlsConfig() != nullptr;
    const std::string url = viviriridi::api::JoinIRUrl("/dapo/pubschema", tls) +
                            "?appname=" + pub::QueryValue(app) + "&appver=" + pub::QueryValue(ver);
    PrintLine(url);
    ormel::httpclient::Options opt;
    opt.timeout = timeout;
    ormel::httpclient::Client client(opt);
    auto res = client.PostMultipart(url, form);
    if (!res) {
      PrintLine(res.error().Text());
      log->Error("Failed to upload DModel lib", base, res.error());
      failures.push_back("upload of " + base + ": " + res.error().Text());
      continue;
    }
    PrintLine(StatusLine(res->status));
    if (res->status < 200 || res->status > 299) {
      log->Error("Failed to upload DModel lib", base, "status", std::to_string(res->status), Cut(res->body));
      failures.push_back("upload of " + base + ": data service answered " + std::to_string(res->status) +
                         " " + Cut(res->body));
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
