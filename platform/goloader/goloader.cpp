// libgoloader.so: a small loader library for modules of type "GO".
//
// Start stores the gateway socket path. LoadModule reads the module's answer
// (the first line of "<location>/reply.txt") and starts one thread for it;
// that thread keeps one "pullreq" outstanding on its own connection to the
// gateway socket and answers each "message" with "responsereq" on a second
// connection of its own: status 200, body = the reply line, " " and the
// request line ("<location>/delay_ms.txt" may hold a pause before each
// answer, in milliseconds). UnloadModule (by name) and Stop end a module's
// thread wherever it waits: a blocked read or answer write (shutdown()), and
// the pause before an answer, which is cut short (that answer is still sent). The log names a request by its
// method and path, never its query. The count is the number of module threads still running. Texts arrive as
// {pointer, length} records and are copied.
//
// Built twice: libgoloader.so, and a variant without Stop (GOLOADER_NO_STOP).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameReader.h"

extern "C" {
struct GoString {
  const char* p;
  int64_t n;
};
}

namespace {

struct Module {
  std::string name, version, reply;
  int delayMs = 0;  // pause before each answer (a slow module)
  std::mutex mu;    // guards fd, replyFd and stop
  std::condition_variable cv;
  int fd = -1;
  int replyFd = -1;
  bool stop = false;
};

std::mutex gMu;  // guards everything below
std::string gPath;
std::string gAllowedUids;     // the environment's udsAllowedPeerUids, read by Start
int64_t gOwnUidForTest = -1;  // the user id counted as our own (negative: the effective one)
bool gStopped = false;
std::map<std::string, std::shared_ptr<Module>> gModules;
std::atomic<int64_t> gLive{0};

std::string Text(GoString s) {
  return s.p != nullptr && s.n > 0 ? std::string(s.p, static_cast<size_t>(s.n)) : "";
}

void Log(const std::string& line) { std::fprintf(stderr, "goloader: %s\n", line.c_str()); }

// The one peer rule of every module type: our own user id, or one listed in allowed
// (comma-separated, an entry that is not a number ignored).
bool PeerUidAllowed(uid_t uid, const std::string& allowed, int64_t ownForTest) {
  if (uid == (ownForTest >= 0 ? static_cast<uid_t>(ownForTest) : geteuid())) return true;
  size_t at = 0;
  while (at <= allowed.size()) {
    size_t end = allowed.find(',', at);
    if (end == std::string::npos) end = allowed.size();
    std::string entry = allowed.substr(at, end - at);
    at = end + 1;
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry.empty() || entry.size() > 10 || entry.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoull(entry.c_str(), nullptr, 10) > 0xffffffffULL)
      continue;
    if (std::strtoull(entry.c_str(), nullptr, 10) == uid) return true;
  }
  return false;
}

// A connection to the gateway socket whose listener runs under an allowed user id.
int Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    close(fd);
    return -1;
  }
  std::string allowed;
  int64_t own = -1;
  {
    std::lock_guard<std::mutex> g(gMu);
    allowed = gAllowedUids;
    own = gOwnUidForTest;
  }
  if (!PeerUidAllowed(cred.uid, allowed, own)) {
    Log(path + " refused: listener runs as uid " + std::to_string(cred.uid));
    close(fd);
    return -1;
  }
  return fd;
}

// flags: MSG_DONTWAIT gives up where the send would wait.
bool SendAll(int fd, const std::string& data, int flags = 0) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Frame(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

bool Stopping(Module& m) {
  std::lock_guard<std::mutex> g(m.mu);
  return m.stop;
}

// Sends on a reply connection that Wake shuts down while the send goes on (a
// gateway that does not read cannot hold a stopping module). An idle reply
// connection is left alone: an answer cut short by a stop is still sent. A
// stop that came before the send (Wake saw no reply connection to cut) lets
// it write only what the socket takes at once.
bool SendReply(Module& m, int fd, const std::string& data) {
  bool stopping;
  {
    std::lock_guard<std::mutex> g(m.mu);
    m.replyFd = fd;
    stopping = m.stop;
  }
  const bool ok = SendAll(fd, data, stopping ? MSG_DONTWAIT : 0);
  std::lock_guard<std::mutex> g(m.mu);
  m.replyFd = -1;
  return ok;
}

// The request line for the log: method and path, without the query.
std::string Loggable(const std::string& requestLine) {
  const size_t method = requestLine.find(' ');
  if (method == std::string::npos) return "(" + std::to_string(requestLine.size()) + " bytes)";
  const size_t end = requestLine.find_first_of("? ", method + 1);
  return requestLine.substr(0, end == std::string::npos ? requestLine.size() : end);
}

// One connection's life: pull, answer, pull again, until it breaks or the module stops.
void Serve(Module& m, const std::string& path, int pullFd) {
  const std::string key = m.name + "||" + m.version + "||" + std::to_string(getpid());
  const std::string pull = Frame({"pullreq", key});
  FrameReader reader([pullFd](char* buf, size_t size) {
    ssize_t n;
    do {
      n = recv(pullFd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  });
  int replyFd = -1;
  std::vector<std::string> words;
  while (!Stopping(m) && SendAll(pullFd, pull) && reader.ReadArray(words)) {
    if (words.size() < 4 || words[0] != "message") {
      Log("unexpected answer for " + key + ": " + words[0]);
      continue;
    }
    const std::string request = words[3].substr(0, words[3].find("\r\n"));
    Log("serving " + m.name + ":" + m.version + " " + Loggable(request));
    if (m.delayMs > 0) {
      // The pause ends early when the module is stopped; the answer is sent all the same.
      std::unique_lock<std::mutex> g(m.mu);
      m.cv.wait_for(g, std::chrono::milliseconds(m.delayMs), [&] { return m.stop; });
    }
    const std::string answer = Frame({"responsereq", key, words[2], "200", m.reply + " " + request, ""});
    if (replyFd < 0) replyFd = Connect(path);
    if (replyFd >= 0 && !SendReply(m, replyFd, answer)) {
      close(replyFd);
      replyFd = -1;
      if (!Stopping(m)) {
        replyFd = Connect(path);
        if (replyFd >= 0 && !SendReply(m, replyFd, answer)) Log("answer lost for " + key);
      }
    }
  }
  if (replyFd >= 0) close(replyFd);
}

void Run(std::shared_ptr<Module> m, std::string path) {
  while (!Stopping(*m)) {
    const int fd = Connect(path);
    {
      std::unique_lock<std::mutex> g(m->mu);
      if (m->stop) {
        if (fd >= 0) close(fd);
        break;
      }
      if (fd < 0) {
        // The gateway is not there (yet): try again shortly, or stop at once.
        m->cv.wait_for(g, std::chrono::milliseconds(200), [&] { return m->stop; });
        continue;
      }
      m->fd = fd;
    }
    Serve(*m, path, fd);
    std::unique_lock<std::mutex> g(m->mu);
    m->fd = -1;
    close(fd);
    // The connection broke (the gateway restarted?): connect again after a pause.
    m->cv.wait_for(g, std::chrono::milliseconds(200), [&] { return m->stop; });
  }
  gLive.fetch_sub(1);
}

// Ends a module's thread: a blocked read or write returns at once.
void Wake(Module& m) {
  std::lock_guard<std::mutex> g(m.mu);
  m.stop = true;
  if (m.fd >= 0) shutdown(m.fd, SHUT_RDWR);
  if (m.replyFd >= 0) shutdown(m.replyFd, SHUT_RDWR);
  m.cv.notify_all();
}

}  // namespace

extern "C" {

// Test hook, not part of the loader interface: the user id counted as the library's own by the
// peer rule (a negative value: the effective user id), so that a refusal shows without a second
// user on the system.
__attribute__((visibility("default"))) void GoLoaderTestSetOwnUid(int64_t uid) {
  std::lock_guard<std::mutex> g(gMu);
  gOwnUidForTest = uid;
}

__attribute__((visibility("default"))) int64_t Start(GoString udsAddress) {
  std::lock_guard<std::mutex> g(gMu);
  gPath = Text(udsAddress);
  const char* allowed = std::getenv("udsAllowedPeerUids");
  gAllowedUids = allowed != nullptr ? allowed : "";
  sockaddr_un addr{};
  return gPath.empty() || gPath.size() >= sizeof addr.sun_path ? -1 : 0;
}

__attribute__((visibility("default"))) int64_t LoadModule(GoString name, GoString version,
                                                          GoString location) {
  auto m = std::make_shared<Module>();
  m->name = Text(name);
  m->version = Text(version);
  const std::string dir = Text(location);
  std::ifstream in(dir + "/reply.txt");
  if (m->name.empty() || !in || !std::getline(in, m->reply)) {
    Log("load " + m->name + ":" + m->version + " failed: no " + dir + "/reply.txt");
    return -2;
  }
  std::ifstream delay(dir + "/delay_ms.txt");
  if (!(delay >> m->delayMs) || m->delayMs < 0 || m->delayMs > 60000) m->delayMs = 0;
  std::shared_ptr<Module> old;
  std::string path;
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gStopped || gPath.empty()) {
      Log("load " + m->name + " refused: " + (gStopped ? "stopped" : "not started"));
      return -3;
    }
    path = gPath;
    auto& slot = gModules[m->name];
    old = slot;
    slot = m;
    gLive.fetch_add(1);
  }
  if (old) Wake(*old);
  std::thread(Run, m, path).detach();
  Log("loaded " + m->name + ":" + m->version);
  return 0;
}

__attribute__((visibility("default"))) int64_t UnloadModule(GoString name) {
  std::shared_ptr<Module> m;
  {
    std::lock_guard<std::mutex> g(gMu);
    auto it = gModules.find(Text(name));
    if (it == gModules.end()) return -1;
    m = it->second;
    gModules.erase(it);
  }
  Wake(*m);
  Log("unloaded " + m->name + ":" + m->version);
  return 0;
}

__attribute__((visibility("default"))) int64_t GetLoadedModuleNum() { return gLive.load(); }

#ifndef GOLOADER_NO_STOP
__attribute__((visibility("default"))) int64_t Stop() {
  std::map<std::string, std::shared_ptr<Module>> all;
  {
    std::lock_guard<std::mutex> g(gMu);
    gStopped = true;
    all.swap(gModules);
  }
  for (auto& [name, m] : all) Wake(*m);
  return static_cast<int64_t>(all.size());
}
#endif

}  // extern "C"
