// Only peers under the gateway's own user id (or one listed as allowed) are served. A forked
// child drops to the user "nobody" and tries the socket. Needs root; runs alone (serial).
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
#include <thread>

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
    GatewaySocket listed(io.get_executor(), gw, dir.File("listed.sock"), SocketOptions{{nobody}, {}});
    ASSERT_TRUE(listed.Start().has_value());
    ASSERT_EQ(::chmod(listed.Path().c_str(), 0666), 0);
    EXPECT_EQ(RunPeerAs(nobody, nobodyGroup, listed.Path()), kServed);
    listed.Stop();
  }
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace gateway::handler
