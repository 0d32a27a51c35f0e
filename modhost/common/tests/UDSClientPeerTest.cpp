// The client refuses a listener that runs under a user id other than its own,
// unless the setting "udsAllowedPeerUids" lists it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "modhost/common/PropertyLoader.h"
#include "modhost/common/UDSClient.h"
#include "modhost/common/tests/ScriptedPeer.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

constexpr uid_t kNobody = 65534;

// A child process that listens on path as user nobody and accepts until killed.
pid_t ListenAsNobody(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!ok && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }
  close(ready[0]);
  // The credentials a peer sees are those of the listen() call.
  const bool dropped = setgid(kNobody) == 0 && setuid(kNobody) == 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = dropped && fd >= 0 &&
                  bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0;
  const char c = ok ? 'y' : 'n';
  (void)!write(ready[1], &c, 1);
  for (;;) {
    const int conn = accept(fd, nullptr, nullptr);
    if (conn >= 0) {
      close(conn);
    }
  }
}

// The one rule of every module type: our own user id, or one listed; entries that are not user
// ids are ignored. Our own listener stays allowed whatever is listed; counted as another user's
// (the test seam: no second user needed), it is refused although a user id is listed.
TEST(ModhostUDSClientPeer, OurOwnAndListedUidsAreAllowed) {
  const uint32_t own = 1000;
  struct Case {
    std::string setting;
    uint32_t uid;
    bool allowed;
  };
  const Case cases[] = {
      {"", own, true},
      {"", 5242, false},
      {"5242", own, true},
      {"5242", 5242, true},
      {"5242", 5243, false},
      {" 7 , 5242 ", 5242, true},
      {"abc, -1, 99999999999, 4294967296", own, true},
      {"abc, -1, 99999999999, 4294967296", 4294967295u, false},
      {"4294967295", 4294967295u, true},
      {"abc,5242", 5242, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UDSClient::PeerUidAllowed(c.uid, c.setting, own), c.allowed)
        << "'" << c.setting << "' " << c.uid;
  }
  const std::string other = std::to_string(geteuid() + 4242);

  test::LogSetup log;
  const std::string home = log.dir() / "home";
  setenv("MODHOST_HOME", home.c_str(), 1);
  test::WriteFile(home + "/conf/container.json", R"({"udsAllowedPeerUids":")" + other + R"("})");
  test::SetMTime(home + "/conf/container.json", 1600000000);
  ClearContainerSettings();
  const std::string path = test::UniqueSocketPath("own");
  unlink(path.c_str());
  const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(l, 8), 0);
  UDSClient client;
  EXPECT_EQ(client.Connect(path), 0);
  EXPECT_TRUE(client.IsConnected());
  client.CloseAll();
  UDSClient::SetOwnUidForTest(geteuid() + 4243);
  UDSClient refused;
  EXPECT_EQ(refused.Connect(path), EPERM);
  EXPECT_FALSE(refused.IsConnected());
  UDSClient::SetOwnUidForTest(-1);
  close(l);
  unlink(path.c_str());
  ClearContainerSettings();
  unsetenv("MODHOST_HOME");
}

TEST(ModhostUDSClientPeer, ListenerUnderAnotherUserIsRefusedUnlessAllowed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener as another user";
  }
  test::LogSetup log;
  const std::string home = log.dir() / "home";
  setenv("MODHOST_HOME", home.c_str(), 1);
  ClearContainerSettings();
  const std::string path = test::UniqueSocketPath("nobody");
  const pid_t listener = ListenAsNobody(path);
  ASSERT_GT(listener, 0);

  UDSClient client;
  EXPECT_EQ(client.Connect(path), EPERM);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.GetSock(), -1);
  EXPECT_TRUE(log.Contains("ErrorCode:1," + path + " connect refused, listener runs as uid 65534["));

  test::WriteFile(home + "/conf/container.json", R"({"udsAllowedPeerUids":"1000, 65534"})");
  test::SetMTime(home + "/conf/container.json", 1600000000);
  EXPECT_EQ(client.Connect(path), 0);
  EXPECT_TRUE(client.IsConnected());
  client.CloseAll();

  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  unlink(path.c_str());
}

}  // namespace
}  // namespace modhost
