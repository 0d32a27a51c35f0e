// libgoloader.so in this process against a gateway socket that the test
// serves by hand: the pull, the answer on a second connection, unloading by
// name, stopping, the peer check, and loads that fail.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct GoText {
  const char* p;
  int64_t n;
};
GoText T(const std::string& s) { return GoText{s.data(), static_cast<int64_t>(s.size())}; }

// The library's entry points.
struct Library {
  Library() {
    handle = dlopen(GOLOADER_LIB, RTLD_NOW | RTLD_LOCAL);
    start = reinterpret_cast<int64_t (*)(GoText)>(dlsym(handle, "Start"));
    load = reinterpret_cast<int64_t (*)(GoText, GoText, GoText)>(dlsym(handle, "LoadModule"));
    unload = reinterpret_cast<int64_t (*)(GoText)>(dlsym(handle, "UnloadModule"));
    count = reinterpret_cast<int64_t (*)()>(dlsym(handle, "GetLoadedModuleNum"));
    stop = reinterpret_cast<int64_t (*)()>(dlsym(handle, "Stop"));
    setOwnUid = reinterpret_cast<void (*)(int64_t)>(dlsym(handle, "GoLoaderTestSetOwnUid"));
  }
  void* handle;
  int64_t (*start)(GoText);
  int64_t (*load)(GoText, GoText, GoText);
  int64_t (*unload)(GoText);
  int64_t (*count)();
  int64_t (*stop)();
  void (*setOwnUid)(int64_t);
};

Library& Lib() {
  static Library lib;  // never closed: module threads may run
  return lib;
}

std::string Frame(std::initializer_list<std::string> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

int Listen(const std::string& path) {
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection within 10 s; -1 when none came.
int Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) {
    return -1;
  }
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads exactly n bytes within 10 s ("" on end, error or time-out).
std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      return "";
    }
    char buf[4096];
    const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      return "";
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool WaitCount(int64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Lib().count() != want) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class GoLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    char tmpl[] = "/tmp/golt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/gw";
    listener_ = Listen(path_);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(Lib().start(T(path_)), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) {
      close(listener_);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string ModuleDir(const std::string& name, const std::string& reply) {
    const std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/reply.txt") << reply << "\nnot used\n";
    return d;
  }
  std::string Key(const std::string& name, const std::string& version) const {
    return name + "||" + version + "||" + std::to_string(getpid());
  }

  std::string dir_;
  std::string path_;
  int listener_ = -1;
};

TEST_F(GoLoaderTest, PullsAnswersOnItsOwnSecondConnectionAndUnloadsByName) {
  const int64_t before = Lib().count();
  ASSERT_EQ(Lib().load(T("shop"), T("1.2"), T(ModuleDir("shop", "hello from shop"))), 0);
  EXPECT_EQ(Lib().count(), before + 1);
  const int pull = Accept(listener_);
  ASSERT_GE(pull, 0);
  const std::string pullFrame = Frame({"pullreq", Key("shop", "1.2")});
  ASSERT_EQ(ReadN(pull, pullFrame.size()), pullFrame);

  const std::string http = "GET /shop/a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string message = Frame({"message", "shop||1.2", "77", http});
  // Delivered in two pieces, split inside a value.
  ASSERT_EQ(write(pull, message.data(), 20), 20);
  ASSERT_EQ(write(pull, message.data() + 20, message.size() - 20), static_cast<ssize_t>(message.size() - 20));
  const int reply = Accept(listener_);
  ASSERT_GE(reply, 0);
  const std::string answer =
      Frame({"responsereq", Key("shop", "1.2"), "77", "200", "hello from shop GET /shop/a?b=1 HTTP/1.1", ""});
  EXPECT_EQ(ReadN(reply, answer.size()), answer);
  // Then exactly one new pull, on the pull connection.
  EXPECT_EQ(ReadN(pull, pullFrame.size()), pullFrame);

  // Unloading another name changes nothing; unloading this one wakes its blocked read.
  EXPECT_EQ(Lib().unload(T("other")), -1);
  EXPECT_EQ(Lib().count(), before + 1);
  EXPECT_EQ(Lib().unload(T("shop")), 0);
  EXPECT_TRUE(WaitCount(before));
  EXPECT_EQ(ReadN(pull, 1), "");  // the library closed its end
  close(pull);
  close(reply);
}

TEST_F(GoLoaderTest, LoadsThatCannotServeFail) {
  const int64_t before = Lib().count();
  EXPECT_EQ(Lib().load(T("gone"), T("1"), T(dir_ + "/no-such-dir")), -2);
  EXPECT_EQ(Lib().load(T(""), T("1"), T(ModuleDir("e", "x"))), -2);
  EXPECT_EQ(Lib().count(), before);
  const std::string longPath(200, 'p');
  EXPECT_EQ(Lib().start(T(longPath)), -1);
  EXPECT_EQ(Lib().start(T("")), -1);
}

TEST_F(GoLoaderTest, ListenerOfAnotherUserGetsNoPull) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener under another user id";
  }
  close(listener_);
  listener_ = -1;
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Three connections must come and go without a byte.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int l = Listen(path_);
    if (l < 0) _exit(4);
    for (int i = 0; i < 3; ++i) {
      const int c = Accept(l);
      if (c < 0) _exit(5);
      char b;
      if (read(c, &b, 1) != 0) _exit(1);
      close(c);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // The socket file is there once the child listens.
  for (int i = 0; i < 2000 && access(path_.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Lib().load(T("peer"), T("1"), T(ModuleDir("peer", "x"))), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Lib().unload(T("peer")), 0);
}

// The peer rule of every module type (the worker's udsAllowedPeerUids, in the environment at
// Start): the listed user ids add to our own, so a listener of our own pulls whatever is listed;
// with our own counted as another user's (the test hook: no second user needed), the listener is
// refused unless its user id is listed.
TEST_F(GoLoaderTest, AllowedPeerUidsAddToOurOwn) {
  ASSERT_NE(Lib().setOwnUid, nullptr);
  struct Case {
    std::string allowed;
    bool ownElsewhere;  // our own user id counted as another one
    bool pulls;
  };
  const std::string own = std::to_string(geteuid());
  const std::string other = std::to_string(geteuid() + 4242);
  const Case cases[] = {{other, false, true},
                        {" x, " + other + " ", false, true},
                        {"", false, true},
                        {other, true, false},
                        {other + "," + own, true, true}};
  int nth = 0;
  for (const Case& c : cases) {
    const int64_t before = Lib().count();
    Lib().setOwnUid(c.ownElsewhere ? static_cast<int64_t>(geteuid()) + 4243 : -1);
    setenv("udsAllowedPeerUids", c.allowed.c_str(), 1);
    ASSERT_EQ(Lib().start(T(path_)), 0);
    unsetenv("udsAllowedPeerUids");
    const std::string name = "peer" + std::to_string(nth++);
    ASSERT_EQ(Lib().load(T(name), T("1"), T(ModuleDir(name, "x"))), 0) << c.allowed;
    const int conn = Accept(listener_);
    ASSERT_GE(conn, 0) << c.allowed;
    const std::string pullFrame = Frame({"pullreq", Key(name, "1")});
    // A refused link is closed before a byte is written.
    EXPECT_EQ(ReadN(conn, pullFrame.size()), c.pulls ? pullFrame : "") << c.allowed << " " << c.ownElsewhere;
    EXPECT_EQ(Lib().unload(T(name)), 0);
    close(conn);
    // Links the refused module tried again meanwhile are not taken for the next case's.
    ASSERT_TRUE(WaitCount(before));
    for (pollfd p{listener_, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
      close(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  Lib().setOwnUid(-1);
  ASSERT_EQ(Lib().start(T(path_)), 0);
}

// A module's thread ends when the module is unloaded or stopped wherever it
// waits: in the pause before an answer (cut short, the answer still sent), or
// in an answer write the gateway does not read, also one begun after the stop
// (a pause cut short, then an answer larger than the socket takes). The log names the request by method and
// path, without its query.
TEST_F(GoLoaderTest, UnloadEndsAThreadPausingOrBlockedInAnAnswer) {
  struct Case {
    const char* name;
    int delayMs;
    size_t pathBytes;  // the request line's length: a large one fills the reply socket
  };
  const Case cases[] = {{"pausing", 60000, 16},
                        {"blocked writing", 0, 16 * 1024 * 1024},
                        {"pausing, then blocked writing", 60000, 16 * 1024 * 1024}};
  const std::string errFile = dir_ + "/stderr";
  const int savedErr = dup(2);
  const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  dup2(errFd, 2);
  close(errFd);
  const auto errText = [&] {
    std::ifstream in(errFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  int nth = 0;
  for (const Case& c : cases) {
    const int64_t before = Lib().count();
    const std::string name = std::string("w") + std::to_string(c.delayMs) + "n" + std::to_string(nth++);
    const std::string dir = ModuleDir(name, "x");
    std::ofstream(dir + "/delay_ms.txt") << c.delayMs << "\n";
    ASSERT_EQ(Lib().load(T(name), T("1"), T(dir)), 0) << c.name;
    const int pull = Accept(listener_);
    ASSERT_GE(pull, 0) << c.name;
    const std::string pullFrame = Frame({"pullreq", Key(name, "1")});
    ASSERT_EQ(ReadN(pull, pullFrame.size()), pullFrame) << c.name;
    const std::string path = "/" + name + "/" + std::string(c.pathBytes, 'p');
    const std::string message =
        Frame({"message", name + "||1", "5", "GET " + path + "?token=hush HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(write(pull, message.data(), message.size()), static_cast<ssize_t>(message.size())) << c.name;
    int reply = -1;
    if (c.delayMs > 0) {
      // Logged before the pause.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (errText().find("serving " + name + ":1 GET /" + name + "/") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    } else {
      // The answer has begun to arrive, and more of it than the socket holds.
      reply = Accept(listener_);
      ASSERT_GE(reply, 0) << c.name;
      pollfd p{reply, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << c.name;
    }
    EXPECT_EQ(Lib().unload(T(name)), 0) << c.name;
    EXPECT_TRUE(WaitCount(before)) << c.name;
    if (c.delayMs > 0) {
      // The pause was cut short; its answer is still sent.
      reply = Accept(listener_);
      ASSERT_GE(reply, 0) << c.name;
      EXPECT_EQ(ReadN(reply, 22), "*6\r\n$11\r\nresponsereq\r\n") << c.name;
    }
    close(pull);
    if (reply >= 0) close(reply);
  }
  dup2(savedErr, 2);
  close(savedErr);
  const std::string err = errText();
  EXPECT_NE(err.find("serving w60000n0:1 GET /w60000n0/pppp"), std::string::npos) << err.substr(0, 400);
  EXPECT_EQ(err.find("token"), std::string::npos);
  EXPECT_EQ(err.find("hush"), std::string::npos);
}

// Last: Stop ends the library for the rest of the process.
TEST_F(GoLoaderTest, StopEndsEveryModuleAndRefusesLaterLoads) {
  const int64_t before = Lib().count();
  // "a" pauses a minute before each answer: Stop ends that pause too.
  const std::string dirA = ModuleDir("a", "A");
  std::ofstream(dirA + "/delay_ms.txt") << "60000\n";
  ASSERT_EQ(Lib().load(T("a"), T("1"), T(dirA)), 0);
  ASSERT_EQ(Lib().load(T("b"), T("1"), T(ModuleDir("b", "B"))), 0);
  const int c1 = Accept(listener_);
  const int c2 = Accept(listener_);
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  const std::string pullA = Frame({"pullreq", Key("a", "1")});
  ASSERT_EQ(ReadN(c1, pullA.size()).size(), pullA.size());
  ASSERT_EQ(ReadN(c2, pullA.size()).size(), pullA.size());
  for (const int c : {c1, c2}) {
    const std::string m = Frame({"message", "x||1", "9", "GET /a HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(write(c, m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }
  EXPECT_EQ(Lib().count(), before + 2);
  EXPECT_EQ(Lib().stop(), 2);
  EXPECT_TRUE(WaitCount(0));
  EXPECT_EQ(Lib().load(T("c"), T("1"), T(ModuleDir("c", "C"))), -3);
  EXPECT_EQ(Lib().count(), 0);
  close(c1);
  close(c2);
}

}  // namespace
