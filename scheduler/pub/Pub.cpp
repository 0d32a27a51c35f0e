/*
 * Turns the deployment agent's publication record into application records.
 * GetAppConfigFromStarter runs the start-up. GetPubFileInfo builds the agent URL from environment
 * variables and decodes the JSON answer with ToPubModel. GetAppConfigByPubPath then walks the
 * record's file keys in key order: it joins each key to the base path through a PathRule, opens
 * the file with PathRule::Open, reads it with the size bound in ReadSmallFile, and hands the
 * parsed document to parseAppFile. For a rule with a root, Join checks the path before use and
 * Open checks the opened descriptor again, so the two are called in that order. A file that fails
 * becomes a failure text and the walk goes on.
 */
#include "scheduler/pub/Pub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/ulog/Logger.h"
#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/AppFile.h"
#include "scheduler/scheduler/AppStore.h"

namespace scheduler::pub {

namespace fs = std::filesystem;
using commonutil::Logger;
using commonutil::VandError;

namespace {

// Nesting limit for the agent's JSON: the parser callback throws past this depth, so the body
// fails as an invalid record.
constexpr int kMaxJsonDepth = 64;

std::string Env(const char* name) {
  // An unset variable and an empty one both give "", so callers cannot tell them apart.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Under(const std::string& path, const std::string& root) {
  // Root "/" admits every absolute path and no relative one.
  if (root == "/") return !path.empty() && path[0] == '/';
  // Whole path elements are compared: for root /srv/pub, the paths /srv/pub and /srv/pub/x pass,
  // but /srv/public does not, because the character after the prefix must be '/'. Nothing here
  // resolves "." or "..", so both arguments must already be cleaned.
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The upper-case extension of the path's last element ("" when none).
std::string UpperExt(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory. For /a.d/file the dot is at 2 and the
  // slash at 4, so there is no extension. The dot is kept: app.yaml gives ".YAML".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// The whole of an opened publication file, read up to the bound: a file that grows past it while
// it is read is refused as one that was larger from the start.
ormel::Result<std::string> ReadSmallFile(const FileHandle& file) {
  struct stat st {};
  // Size and type come from the descriptor, not from a name, so they describe the very file that
  // was opened.
  if (::fstat(file.Get(), &st) != 0) return ormel::Fail(std::string("stat: ") + std::strerror(errno));
  // A FIFO, device or directory is refused here, before any read.
  if (!S_ISREG(st.st_mode)) return ormel::Fail("not a regular file");
  const std::string tooLarge = "file larger than " + std::to_string(kMaxPubFileBytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPubFileBytes) return ormel::Fail(tooLarge);
  std::string out;
  char buf[65536];
  for (;;) {
    // Each read asks for at most one byte past the bound, so a file that has grown reaches bound+1
    // and is refused without buffering more. At the top of the loop out never exceeds the bound,
    // so want is never zero and a zero read means end of file.
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxPubFileBytes + 1 - out.size());
    const ssize_t got = ::read(file.Get(), buf, want);
    // A read cut short by a signal is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ormel::Fail(std::string("read: ") + std::strerror(errno));
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kMaxPubFileBytes) return ormel::Fail(tooLarge);
  }
  return out;
}

// The path the descriptor's file has now (through /proc), or "" when it cannot be told.
std::string OpenedPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink does not terminate its result. A result that fills the buffer may be cut short, so it
  // counts as unknown and callers refuse it.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Characters such as '&', '=', '/' and spaces are percent-encoded, so a value cannot break the
// query string.
std::string QueryValue(std::string_view v) { return boost::urls::encode(v, boost::urls::unreserved_chars); }

ormel::Result<PubModel> ToPubModel(std::string_view body) {
  PubModel m;
  try {
    nlohmann::json::parser_callback_t depthGuard = [](int depth, nlohmann::json::parse_event_t,
                                                      nlohmann::json&) {
      if (depth > kMaxJsonDepth)
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return true;
    };
    const auto j = nlohmann::json::parse(body, depthGuard);
    if (!j.is_object()) throw std::runtime_error("the publication record is not a JSON object");
    // Keys are lowered before matching, so "PORT" and "port" both set Port. When both appear, the
    // one later in the object's key order wins.
    for (const auto& [key, value] : j.items()) {
      const std::string k = commonutil::ToLower(key);
      if (k == "port") {
        // A null leaves the field at its default, as if the key were absent.
        if (value.is_null()) continue;
        if (!value.is_number_integer()) throw std::runtime_error("\"port\" is not an integer");
        m.Port = value.get<std::int64_t>();
      } else if (k == "basepath") {
        if (value.is_null()) continue;
        if (!value.is_string()) throw std::runtime_error("\"basePath\" is not a text");
        m.BasePath = value.get<std::string>();
      } else if (k == "files") {
        if (value.is_null()) continue;
        if (!value.is_object()) throw std::runtime_error("\"files\" is not an object");
        for (const auto& [file, v] : value.items()) {
          if (!v.is_string()) throw std::runtime_error("the value of file \"" + file + "\" is not a text");
          // An empty text is accepted here; the reading code later treats it as an entry with no
          // file.
          m.Files[file] = v.get<std::string>();
        }
      }
    }
  } catch (const std::exception& e) {
    // Parse errors, depth-guard throws and type errors all end here with the same log line. Only
    // the returned error carries the reason.
    Logger()->Warn("error: get invalid cfg data");
    return ormel::Fail(std::string("invalid publication record: ") + e.what());
  }
  return m;
}

std::string JoinPath(const std::string& basePath, const std::string& key) {
  // Empty halves are never joined with a slash, so an empty base leaves the key relative: ("",
  // "conf/a.yaml") gives "conf/a.yaml", not "/conf/a.yaml".
  if (basePath.empty() && key.empty()) return "";
  if (basePath.empty()) return ormel::ulog::CleanPath(key);
  if (key.empty()) return ormel::ulog::CleanPath(basePath);
  return ormel::ulog::CleanPath(basePath + "/" + key);
}

ormel::Result<std::string> PathRule::Join(const std::string& basePath, const std::string& key) const {
  const std::string path = JoinPath(basePath, key);
  // Without a root the cleaned join is returned unchecked, even when ".." leads up to /etc.
  if (root.empty()) return path;
  // A relative path is read from the working directory: that is where it must stay under the root.
  std::error_code ec;
  const std::string absolute = !path.empty() && path[0] == '/'
                                   ? path
                                   : ormel::ulog::CleanPath(fs::current_path(ec).string() + "/" + path);
  if (ec) return ormel::Fail("publication path cannot be resolved: " + key + ": " + ec.message());
  const std::string cleanRoot = ormel::ulog::CleanPath(root);
  // The lexical check comes first, so a ".." escape is refused before the disk is consulted.
  if (!Under(absolute, cleanRoot)) return ormel::Fail("publication path outside the configured root: " + key);
  // Through symbolic links too: the path as far as it exists is resolved, and one that cannot
  // be resolved (a link loop, a directory that cannot be searched) is refused.
  const auto real = fs::weakly_canonical(absolute, ec);
  if (ec) return ormel::Fail("publication path cannot be resolved: " + key + ": " + ec.message());
  const auto realRoot = fs::weakly_canonical(cleanRoot, ec);
  if (ec) return ormel::Fail("publication root cannot be resolved: " + cleanRoot + ": " + ec.message());
  // The resolved form is checked as well, because a link inside the root may point outside it even
  // when the lexical path does not.
  if (!Under(real.string(), realRoot.string()))
    return ormel::Fail("publication path outside the configured root: " + key);
  // The cleaned join is returned, not the absolute or resolved form, so a relative result is still
  // read from the working directory.
  return path;
}

ormel::Result<FileHandle> PathRule::Open(const std::string& path) const {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; ReadSmallFile then refuses
  // it. O_NOCTTY keeps a terminal from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (root.empty()) {
    FileHandle f(::open(path.c_str(), kFlags));
    if (f.Get() < 0) return ormel::Fail(std::string("open: ") + std::strerror(errno));
    return f;
  }
  // Opened by its resolved path without following a link in the last element, and the file
  // opened must lie under the root: a link swapped in after Join's check is never followed out.
  std::error_code ec;
  // Unlike weakly_canonical, canonical needs every element to exist, so a file removed since Join
  // fails here.
  const auto real = fs::canonical(path, ec);
  if (ec) return ormel::Fail("open: " + ec.message());
  // The path is already resolved. If its last element has become a link since canonical ran,
  // O_NOFOLLOW makes the open fail.
  FileHandle f(::open(real.c_str(), kFlags | O_NOFOLLOW));
  if (f.Get() < 0) return ormel::Fail(std::string("open: ") + std::strerror(errno));
  const auto realRoot = fs::weakly_canonical(ormel::ulog::CleanPath(root), ec);
  // The kernel's record of the opened file decides. A directory replaced by a link after canonical
  // shows here as a path outside the root. A path that cannot be read counts as outside.
  const std::string opened = OpenedPath(f.Get());
  if (ec || opened.empty() || !Under(opened, realRoot.string()))
    return ormel::Fail("publication path outside the configured root: " + path);
  return f;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this self-move check the handle would close its own descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ormel::Status PathRule::Check(const PubModel& m) const {
  if (root.empty()) return ormel::Ok();
  // The base path alone is checked only when it is set. An empty base is relative to the working
  // directory and is judged through each key.
  if (auto base = Join(m.BasePath, ""); !m.BasePath.empty() && !base)
    return ormel::Fail("publication base path outside the configured root");
  for (const auto& [key, value] : m.Files)
    if (auto p = Join(m.BasePath, key); !p) return ormel::Fail(p.error());
  return ormel::Ok();
}

ormel::Result<PubModel> GetPubFileInfo(const AgentSettings& agent, std::stop_token stop) {
  auto log = Logger();
  const std::string tenant = Env("TENANT_NAME"), stage = Env("STAGE_NAME"), app = Env("APP_NAME"),
                    process = Env("PROCESS_NAME");
  // All four variables are required, and they are checked before any network call.
  if (tenant.empty() || stage.empty() || app.empty() || process.empty()) {
    log->Warn("TENANT_NAME env etc nil");
    return ormel::Fail(VandError("TENANT_NAME env etc nil"));
  }
  const std::string path = "/rest/plat/deploy-agent/v1/pub-files?project-name=" + QueryValue(tenant) +
                           "&stage-name=" + QueryValue(stage) + "&service-name=" + QueryValue(app) +
                           "&process-type=" + QueryValue(process);
  const std::string url = "https://" + agent.address + path;
  ormel::httpclient::Options opt;
  opt.timeout = agent.timeout;
  // The connect limit never exceeds the limit for the whole call.
  opt.connectTimeout = std::min(agent.timeout, opt.connectTimeout);
  // The answer body is bounded at 16 << 20 = 16777216 bytes.
  opt.maxBodyBytes = 16u << 20;
  opt.systemTrust = true;
  opt.caFile = agent.caFile;
  log->Info("deploy-agent:", url);
  ormel::httpclient::Client client(opt);
  // A stop ends the call at once instead of after the agent time-out.
  const auto cancel = ormel::logproxy::CancelContext::WithCancel();
  // The callback is registered only until the function returns. A stop requested before
  // registration runs the cancel at once.
  std::stop_callback onStop(stop, [cancel] { cancel.Cancel(); });
  bool answerBegan = false;
  auto res = client.GetTracked(url, cancel, answerBegan);
  if (!res) {
    // GetTracked sets answerBegan, which separates a body that failed to read from no answer at
    // all.
    if (answerBegan) {
      // The answer came; its body could not be read whole.
      std::fputs(("read body fail " + res.error().Text() + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else {
      log->Warn("not get deploy-agent response...", res.error());
    }
    return ormel::Fail(res.error());
  }
  // The status is not looked at: a body that decodes is the record, whatever the status.
  log->InfoF("httpStatus: %v", res->status);
  // An empty body fails with its own text instead of a JSON parse error.
  if (res->body.empty()) return ormel::Fail(VandError("body is empty"));
  return ToPubModel(res->body);
}

PubRead GetAppConfigByPubPath(const PubModel& m, const PathRule& rule) {
  auto log = Logger();
  PubRead out;
  viviriridi::api::AllAppConfig all;
  // AppConfig is engaged up front, so the move at the end is valid even when no file is read.
  all.AppConfig.emplace();
  for (const auto& [key, value] : m.Files) {
    // The extension is judged on the unchecked join, before any root check. Non-YAML keys are
    // therefore skipped silently, even when they point outside the root.
    if (UpperExt(JoinPath(m.BasePath, key)) != ".YAML") continue;
    auto path = rule.Join(m.BasePath, key);
    if (!path) {
      log->Error(path.error());
      out.failures.push_back(path.error().Text());
      continue;
    }
    // The root check comes before this test. An empty entry outside the root is still a failure;
    // one inside the root is only a warning.
    if (value.empty()) {
      log->Warn("file not exist");
      continue;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      const int err = errno;  // before any call that may change it
      // A missing file gets its own text; any other stat error carries strerror's text, such as
      // ENOTDIR for a key that passes through a regular file.
      if (err == ENOENT) {
        log->Warn("file not exist");
        out.failures.push_back("file not exist: " + key);
      } else {
        log->WarnF("Failed to stat %s", key);
        out.failures.push_back("Failed to stat " + key + ": " + std::strerror(err));
      }
      continue;
    }
    // Open, read and parse are chained. Each step runs only when the one before it succeeded, so
    // the first error of the three is the one reported.
    auto file = rule.Open(*path);
    auto text = file ? ReadSmallFile(*file) : ormel::Result<std::string>(tl::unexpected(file.error()));
    auto doc = text ? LoadPubDocument(*text) : ormel::Result<yaml11::Value>(tl::unexpected(text.error()));
    if (!doc) {
      log->Error("Failed to load application.yaml");
      log->Warn("publication file not loaded:", key, doc.error());
      out.failures.push_back("Failed to load " + key + ": " + doc.error().Text());
      continue;
    }
    // Records from every file go into the one all.AppConfig, in the key order of the files.
    parseAppFile(AppEntry(*doc), all, key);
  }
  out.records = std::move(*all.AppConfig);
  return out;
}

void GetAppConfigFromStarter(AppStore& store, const StartupSettings& s, std::stop_token stop) {
  auto log = Logger();
  // mu and cv serve only as a sleep that a stop can cut short; nothing notifies cv.
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = s.retry;
  for (;;) {
    auto info = GetPubFileInfo(s.agent, stop);
    // This is checked right after the fetch, so a stop during it never writes to the store or
    // marks it initialised.
    if (stop.stop_requested()) return;
    if (info) {
      store.SetAppInfLock(GetAppConfigByPubPath(*info, s.rule).records);
      break;
    }
    log->Warn("Failed to get pub file.");
    // The test is an exact match on GetPubFileInfo's error text.
    if (info.error().Text() == "TENANT_NAME env etc nil")
      break;  // a setting missing: asking again cannot help
    log->Info("asking the deploy-agent again in", std::to_string(pause.count()), "ms");
    std::unique_lock lk(mu);
    // The predicate is always false, so wait_for returns false both on time-out and on a stop. The
    // stop_requested test is what ends the loop on a stop.
    if (cv.wait_for(lk, stop, pause, [] { return false; }) || stop.stop_requested()) return;
    // With the defaults of 1000 and 60000 ms, the pauses run 1000, 2000, 4000 and so on to 32000,
    // then 60000 from then on.
    pause = std::min(pause * 2, s.maxRetry);
  }
  // This line is reached after a success or a missing variable, never after a stop.
  store.SetInitialised();
}

}  // namespace scheduler::pub
