// Only peers under the gateway's own user id (or one listed as allowed) are served. A forked
// child drops to the user "nobody" and tries the socket (as root); without root, the gateway is
// told another user id is its own, so this test process is the peer of another user.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/handler/GatewaySocket.h"
#include "tests/gwharness/FakePeer.h"

namespace gateway::handler {
namespace {

enum PeerOutcome {
  kClosedWithoutReply = 0,
  kServed = 1,
  kConnectFailed = 2,
  kTimedOut = 3,
  kSetUserFailed = 4
};

// Runs a peer as `uid`/`gid` in a child process: it connects, sends "pullappcfg" and reports
// what happened through its exit status.
int RunPeerAs(uid_t uid, gid_t gid, const std::string& path) {
  const std::string frame = gwharness::Frame({"pullappcfg", "container"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only system calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(kSetUserFailed);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ::_exit(kConnectFailed);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(kTimedOut);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n > 0 ? kServed : kClosedWithoutReply);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PeerCredentialsTest, PeerUnderAnotherUserIdIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a peer under another user id needs root";
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t nobody = pw->pw_uid;
  const gid_t nobodyGroup = pw->pw_gid;

  gwharness::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto gw = std::make_shared<core::Gateway>();

  {
    GatewaySocket sock(io.get_executor(), gw, dir.File("own.sock"));
    ASSERT_TRUE(sock.Start().has_value());
    // The socket file is 0600: another user cannot even connect.
    EXPECT_EQ(RunPeerAs(nobody, nobodyGroup, sock.Path()), kConnectFailed);
    // With the file opened to everybody, the peer credentials still refuse it.
    ASSERT_EQ(::chmod(sock.Path().c_str(), 0666), 0);
    EXPECT_EQ(RunPeerAs(nobody, nobodyGroup, sock.Path()), kClosedWithoutReply);
    // The gateway's own user is served.
    gwharness::FakePeer own(sock.Path());
    own.Send({"pullappcfg", "container"});
    EXPECT_TRUE(own.Read().has_value());
    sock.Stop();
  }
  {
    SocketOptions allowNobody;
    allowNobody.allowedUids = {nobody};
    GatewaySocket listed(io.get_executor(), gw, dir.File("listed.sock"), allowNobody);
    ASSERT_TRUE(listed.Start().has_value());
    ASSERT_EQ(::chmod(listed.Path().c_str(), 0666), 0);
    EXPECT_EQ(RunPeerAs(nobody, nobodyGroup, listed.Path()), kServed);
    listed.Stop();
  }
  work.reset();
  io.stop();
  runner.join();
}

// The rule itself, as any user: the gateway counts another user id as its own, so this
// process's connection comes from "another user". It is refused unless the setting lists its
// user id; the refusal is said with the peer's user and process id, and no command is served.
TEST(PeerCredentialsTest, TheAllowedUserIdsDecideForAPeerOfAnotherUser) {
  const uid_t me = ::geteuid();
  const uid_t other = me + 1000, third = me + 2000;
  struct Case {
    const char* name;
    std::optional<uid_t> ownUid;
    std::vector<uid_t> allowed;
    bool served;
  };
  const Case cases[] = {
      {"own user", std::nullopt, {}, true},
      {"another user, none allowed", other, {}, false},
      {"another user, a third allowed", other, {third}, false},
      {"another user, this one allowed", other, {third, me}, true},
  };
  gwharness::TempDir dir;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto gw = std::make_shared<core::Gateway>();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketOptions o;
    o.allowedUids = c.allowed;
    o.ownUid = c.ownUid;
    GatewaySocket sock(io.get_executor(), gw, dir.File("p" + std::to_string(n++) + ".sock"), o);
    testing::internal::CaptureStdout();
    const bool started = sock.Start().has_value();
    if (!started) {
      ADD_FAILURE() << "socket server did not start: " << testing::internal::GetCapturedStdout();
      break;
    }
    gwharness::FakePeer peer;
    if (const int err = peer.TryConnect(sock.Path()); err != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(err) << testing::internal::GetCapturedStdout();
      break;
    }
    std::optional<gwharness::Reply> reply;
    try {
      peer.Send({"pullappcfg", "container"});
      reply = peer.Read(std::chrono::seconds(10));
    } catch (const std::exception&) {
      // A refused peer may find its connection closed before it writes.
    }
    sock.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string refused = "uds server(" + sock.Path() + ") refused a client: uid " +
                                std::to_string(me) + " (pid " + std::to_string(::getpid()) +
                                ") is not allowed";
    if (c.served) {
      EXPECT_TRUE(reply.has_value() && (*reply)[0] == "appcfg") << peer.LastError() << out;
      EXPECT_EQ(out.find("refused a client"), std::string::npos) << out;
    } else {
      EXPECT_FALSE(reply.has_value());
      EXPECT_NE(out.find(refused), std::string::npos) << out;
    }
  }
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace gateway::handler
