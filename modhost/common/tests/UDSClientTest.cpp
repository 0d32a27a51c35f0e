// The gateway-link client against a small scripted Unix-socket peer.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "modhost/common/PipeCmd.h"
#include "modhost/common/SafeStr.h"
#include "modhost/common/UDSClient.h"
#include "modhost/common/tests/ScriptedPeer.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::ReadExactly;
using test::ScriptedPeer;
using test::SendInPieces;
using test::WriteAll;

const std::string kPullAppCfg = "*2\r\n$10\r\npullappcfg\r\n$9\r\ncontainer\r\n";

// A JSON text of exactly size bytes: the 'f' filler takes what the 25-byte head and 2-byte tail
// leave, so size must be at least 27.
std::string Json(size_t size) {
  const std::string head = R"({"Name":"shop","Filler":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'f') + tail;
}

// For example {"appcfg", "x"} gives "*2\r\n$6\r\nappcfg\r\n$1\r\nx\r\n": the element count, then
// each word prefixed by its byte length.
std::string Frame(const WordList& words) {
  // Written out by hand, not with the codec under test.
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

// The same 20000-byte reply arrives in 4096-byte pieces, in 997-byte pieces (the case 1), and in
// one write (1 MiB exceeds it), so the frame is cut at many different offsets and RecvFromGW must
// reassemble it each time.
TEST(ModhostUDSClient, ReadsAWholeReplyArrivingInPieces) {
  test::LogSetup log;
  const std::string json = Json(20000);
  ASSERT_EQ(json.size(), 20000u);
  for (size_t piece : {size_t{4096}, size_t{1}, size_t{1 << 20}}) {
    std::string request;
    ScriptedPeer peer([&](int fd) {
      // The peer reads the whole request before it replies, so the reply can never arrive before
      // the request has been sent.
      request = ReadExactly(fd, kPullAppCfg.size());
      const std::string reply = Frame({"appcfg", json});
      SendInPieces(fd, reply, piece == 1 ? 997 : piece);
    });
    ASSERT_TRUE(peer.ok());
    UDSClient client;
    ASSERT_EQ(client.Connect(peer.path()), 0);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.SendToGW({"pullappcfg", "container"}), 0);
    WordList words;
    EXPECT_EQ(client.RecvFromGW(words), 0);
    EXPECT_EQ(words, (WordList{"appcfg", json})) << "piece " << piece;
    EXPECT_EQ(request, kPullAppCfg);
    client.CloseAll();
  }
  EXPECT_TRUE(log.Contains("to gw:"));
  // The send log names the first word and the frame's length, which is 36 bytes for kPullAppCfg.
  EXPECT_TRUE(log.Contains(",pullappcfg,len:" + std::to_string(kPullAppCfg.size()) + "["));
}

// Both frames arrive in one write, so the client must keep the bytes after the first frame for the
// next RecvFromGW instead of dropping them with the first read.
TEST(ModhostUDSClient, TwoRepliesInOneWriteAreReadOneAtATime) {
  test::LogSetup log;
  ScriptedPeer peer([](int fd) {
    WriteAll(fd, Frame({"pullmodloadrsp", "a||1"}) + Frame({"pullmodloadrsp", "b||2"}));
    char c;
    (void)read(fd, &c, 1);  // until the client closes
  });
  UDSClient client;
  ASSERT_EQ(client.Connect(peer.path()), 0);
  WordList first;
  WordList second;
  EXPECT_EQ(client.RecvFromGW(first), 0);
  EXPECT_EQ(client.RecvFromGW(second), 0);
  EXPECT_EQ(first, (WordList{"pullmodloadrsp", "a||1"}));
  EXPECT_EQ(second, (WordList{"pullmodloadrsp", "b||2"}));
  client.CloseAll();
}

// Whichever stage fails (a cut body, a bad count, a non-bulk element, or no data at all), the
// receive gives -1 and leaves words empty rather than partly filled.
TEST(ModhostUDSClient, ReceiveFailuresTable) {
  test::LogSetup log;
  const std::string cases[] = {
      "*2\r\n$6\r\nappcfg\r\n$100\r\nshort",  // the peer closes mid-reply
      "*1x\r\n",                              // not a count
      "*1\r\n:7\r\n",                         // not a bulk string
      "",                                     // closes at once
  };
  for (const std::string& sent : cases) {
    ScriptedPeer peer([&](int fd) { WriteAll(fd, sent); });
    UDSClient client;
    ASSERT_EQ(client.Connect(peer.path()), 0);
    WordList words;
    EXPECT_EQ(client.RecvFromGW(words), -1) << sent;
    EXPECT_TRUE(words.empty());
    client.CloseAll();
  }
  EXPECT_TRUE(log.Contains("recv fails, "));
}

// Replaces the client's send through SetSendFnForTest and records every length asked for. cap
// limits what actually reaches ::send, so short writes can be forced; fake reports every byte as
// sent without writing any. The members are static because a plain function pointer carries no
// state, and mutex guards sizes.
struct SendLog {
  static std::mutex mutex;
  static std::vector<size_t> sizes;
  static size_t cap;
  static bool fake;
  static ssize_t Send(int fd, const void* buf, size_t len, int flags) {
    {
      std::lock_guard<std::mutex> g(mutex);
      sizes.push_back(len);
    }
    if (fake) {
      return static_cast<ssize_t>(len);
    }
    return ::send(fd, buf, len < cap ? len : cap, flags);
  }
  static void Reset(size_t newCap, bool isFake = false) {
    std::lock_guard<std::mutex> g(mutex);
    sizes.clear();
    cap = newCap;
    fake = isFake;
  }
};
std::mutex SendLog::mutex;
std::vector<size_t> SendLog::sizes;
// SIZE_MAX means no cap: each send is passed through whole.
size_t SendLog::cap = SIZE_MAX;
bool SendLog::fake = false;

// The 25000 bytes go out in chunks of at most 10240. Uncapped this gives 10240, 10240 and 4520.
// With cap 1000 each call delivers only 1000 bytes, so the next call asks for the rest of the same
// chunk: 10240, 9240, 8240. This shows that a short write is finished before the next chunk
// starts.
TEST(ModhostUDSClient, SendsInChunksAndFinishesShortWrites) {
  test::LogSetup log;
  std::string text;
  // The text is numbered "0,1,2,..." so that a chunk sent twice or out of order would change what
  // the peer receives. It is then cut to exactly 25000 bytes.
  for (int i = 0; text.size() < 25000; ++i) {
    text += std::to_string(i) + ",";
  }
  text.resize(25000);
  struct {
    size_t cap;
    std::vector<size_t> expectedFirstSizes;
  } cases[] = {{SIZE_MAX, {10240, 10240, 4520}}, {1000, {10240, 9240, 8240}}};
  for (const auto& c : cases) {
    std::string received;
    auto peer = std::make_unique<ScriptedPeer>([&](int fd) { received = ReadExactly(fd, text.size()); });
    UDSClient client;
    client.SetSendFnForTest(&SendLog::Send);
    SendLog::Reset(c.cap);
    ASSERT_EQ(client.Connect(peer->path()), 0);
    EXPECT_EQ(client.SendTo(text), 0);
    client.CloseAll();
    peer.reset();  // the peer has read everything
    EXPECT_EQ(received, text) << "cap " << c.cap;
    ASSERT_GE(SendLog::sizes.size(), 3u);
    EXPECT_EQ(std::vector<size_t>(SendLog::sizes.begin(), SendLog::sizes.begin() + 3), c.expectedFirstSizes);
    // Each call delivered min(size, cap) bytes. If these add up to exactly the text's length, no
    // byte was resent or skipped.
    size_t total = 0;
    for (size_t s : SendLog::sizes) {
      total += s < c.cap ? s : c.cap;
    }
    EXPECT_EQ(total, text.size());
  }
}

// A text of 10485760 bytes is refused with -1 before any send, and an empty text returns 0 without
// a send. One byte less is accepted: 1023 full chunks of 10240 and a last one of 10239, which
// makes 1024 calls.
TEST(ModhostUDSClient, SendLimits) {
  test::LogSetup log;
  ScriptedPeer peer([](int fd) {
    char c;
    (void)read(fd, &c, 1);
  });
  UDSClient client;
  client.SetSendFnForTest(&SendLog::Send);
  ASSERT_EQ(client.Connect(peer.path()), 0);
  // The fake mode is set after Connect, so the 10 MiB never crosses the socket and the peer, which
  // reads a single byte, does not have to drain it.
  SendLog::Reset(SIZE_MAX, true);
  EXPECT_EQ(client.SendTo(std::string(10485760, 'x')), -1);
  EXPECT_TRUE(SendLog::sizes.empty());
  EXPECT_TRUE(log.Contains("content too large:-1["));
  EXPECT_EQ(client.SendTo(""), 0);
  EXPECT_TRUE(SendLog::sizes.empty());
  EXPECT_EQ(client.SendTo(std::string(10485759, 'x')), 0);
  EXPECT_EQ(SendLog::sizes.size(), 1024u);
  EXPECT_EQ(SendLog::sizes.back(), 10485759u % 10240u);
  client.CloseAll();
}

TEST(ModhostUDSClient, SendToAClosedPeerReportsBrokenPipe) {
  test::LogSetup log;
  auto peer = std::make_unique<ScriptedPeer>([](int) {});
  UDSClient client;
  ASSERT_EQ(client.Connect(peer->path()), 0);
  peer.reset();  // accepted and closed
  int rc = 0;
  // The first sends after the peer has closed can still succeed into the socket buffer. Sending
  // 20000 bytes up to 50 times gives the failure time to show.
  for (int i = 0; i < 50 && rc == 0; ++i) {
    rc = client.SendTo(std::string(20000, 'x'));
  }
  EXPECT_EQ(rc, EPIPE);
  EXPECT_TRUE(log.Contains("send return -1, strerr:32, "));
  client.CloseAll();
  // Once CloseAll has run, SendTo fails with ENOTCONN instead of touching a socket.
  EXPECT_EQ(client.SendTo("x"), ENOTCONN);
}

// After each failed Connect the client must be left unconnected with socket -1, whatever the
// cause.
TEST(ModhostUDSClient, ConnectFailuresTable) {
  test::LogSetup log;
  // 5 + 103 = 108 bytes, one more than sun_path can hold with its terminator, so the copy fails
  // with kSafeErrNoSpace before any connect.
  const std::string longPath = "/tmp/" + std::string(103, 'p');
  ASSERT_EQ(longPath.size(), 108u);
  const std::string regular = log.dir() / "regular";
  test::WriteFile(regular, "");
  const std::string unbound = test::UniqueSocketPath("unbound");
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, unbound.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, nobody listens
  }
  struct {
    std::string path;
    int rc;
  } cases[] = {
      {longPath, kSafeErrNoSpace},
      {log.dir() / "missing.sock", ENOENT},
      {regular, ECONNREFUSED},
      {unbound, ECONNREFUSED},
  };
  for (const auto& c : cases) {
    UDSClient client;
    EXPECT_EQ(client.Connect(c.path), c.rc) << c.path;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetSock(), -1);
  }
  unlink(unbound.c_str());
  EXPECT_TRUE(log.Contains("Connect fail, copy sockAddr to servaddr failed, errno:" +
                           std::to_string(kSafeErrNoSpace)));
  EXPECT_TRUE(log.Contains(regular + " connect fail,,111,"));
  // Closing a client that never connected is not an error: CloseSock and CloseAll both return 0.
  UDSClient idle;
  EXPECT_EQ(idle.CloseSock(), 0);
  EXPECT_FALSE(idle.IsConnected());
  EXPECT_EQ(idle.CloseAll(), 0);
}

TEST(ModhostUDSClient, ReconnectMovesToTheNewPeer) {
  test::LogSetup log;
  std::string firstGot;
  std::string secondGot;
  const std::string hello = BuildProcessCmd("shakehand");
  // The first peer asks for far more than is ever sent, so it holds whatever reached it before
  // Reconnect dropped that connection. Only "one\n" may be there; the handshake must go to the
  // second peer.
  auto first = std::make_unique<ScriptedPeer>([&](int fd) { firstGot = ReadExactly(fd, 1 << 20); });
  auto second = std::make_unique<ScriptedPeer>([&](int fd) { secondGot = ReadExactly(fd, hello.size()); });
  UDSClient client;
  ASSERT_EQ(client.Connect(first->path()), 0);
  EXPECT_EQ(client.SendTo("one\n"), 0);
  ASSERT_EQ(client.Reconnect(second->path()), 0);
  EXPECT_EQ(client.SendTo(hello), 0);
  client.CloseAll();
  first.reset();
  second.reset();
  EXPECT_EQ(firstGot, "one\n");
  EXPECT_EQ(secondGot, hello);
}

// Collects what the event loop hands over.
class Collector : public IIOHandler {
 public:
  // Stores each handed-over text under the lock and wakes WaitFor. The return value is result_,
  // which stays 0 in these tests.
  int32_t DoAsyncRead(int fd, const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    (void)fd;
    texts_.push_back(text);
    cv_.notify_all();
    return result_;
  }
  int32_t DoSyncWrite(const std::string&, const std::string&) override { return 0; }
  // True once count texts have arrived; false if they do not arrive within 20 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return texts_.size() >= count; });
  }
  // Returns a copy, so the test can read it while the loop thread keeps appending.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mutex_);
    return texts_;
  }
  int32_t result_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Before each write the peer waits until the client has read and handed over the previous one, so
// every write lands in a read of its own. Each read hands over only its complete lines as one text
// and keeps the unfinished tail ("modify") for the next read.
TEST(ModhostUDSClient, EventLoopHandsOverWholeLines) {
  test::LogSetup log;
  Collector handler;
  std::promise<void> checked;
  std::future<void> checkedFuture = checked.get_future();
  ScriptedPeer peer([&](int fd) {
    // A line cut across two reads, then two lines in one read, then a
    // piece without a line end, then the end of the connection.
    WriteAll(fd, "addModule#a|1|/l|C_MODULE|\nmodify");
    test::WaitConsumed(fd);
    handler.WaitFor(1);
    WriteAll(fd, "Module#b|1|/l|C_MODULE|\n");
    test::WaitConsumed(fd);
    handler.WaitFor(2);
    WriteAll(fd, "deleteModule#c|1|/l|C_MODULE|\nageingModule#d|1|/l|C_MODULE|\n");
    test::WaitConsumed(fd);
    handler.WaitFor(3);
    WriteAll(fd, "addModule#e|1");
    test::WaitConsumed(fd);
    // Keeps the connection open until the test has taken its snapshot. The end of the connection
    // must not race the checks.
    checkedFuture.wait();
  });
  UDSClient client(&handler);
  ASSERT_EQ(client.Connect(peer.path()), 0);
  std::thread loop([&] { EXPECT_EQ(client.RunEventLoop(), 0); });
  ASSERT_TRUE(handler.WaitFor(3));
  const std::vector<std::string> texts = handler.Texts();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "addModule#a|1|/l|C_MODULE|\n",
                       "modifyModule#b|1|/l|C_MODULE|\n",
                       "deleteModule#c|1|/l|C_MODULE|\nageingModule#d|1|/l|C_MODULE|\n",
                   }));
  std::vector<PipeCmdPojo> cmds;
  // Together with the line above, this shows that one handed-over text can carry several commands.
  EXPECT_EQ(parse(texts[2], cmds), 0);
  EXPECT_EQ(cmds.size(), 2u);
  checked.set_value();
  loop.join();  // the peer's end ends the loop
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.GetSock(), -1);
  EXPECT_EQ(handler.Texts().size(), 3u) << "an unfinished line is never handed over";
  EXPECT_TRUE(log.Contains("server close.["));
  EXPECT_EQ(client.SendTo("late\n"), ENOTCONN);
  client.CloseAll();
}

// A CloseSock from another thread must wake both a running event loop and a RecvFromGW that is
// blocked on a silent peer. Both peers stay open until done is set, so only the close can end
// these calls.
TEST(ModhostUDSClient, CloseFromAnotherThreadEndsTheLoopAndABlockedReceive) {
  test::LogSetup log;
  std::promise<void> done;
  std::future<void> doneFuture = done.get_future();
  ScriptedPeer peer([&](int fd) {
    WriteAll(fd, "running\n");
    doneFuture.wait();
  });
  Collector handler;
  UDSClient client(&handler);
  ASSERT_EQ(client.Connect(peer.path()), 0);
  std::thread loop([&] { client.RunEventLoop(); });
  ASSERT_TRUE(handler.WaitFor(1));  // the loop runs and waits for more
  client.CloseSock();
  loop.join();
  EXPECT_FALSE(client.IsConnected());

  ScriptedPeer peer2([&](int) { doneFuture.wait(); });
  UDSClient receiver;
  ASSERT_EQ(receiver.Connect(peer2.path()), 0);
  std::thread closer([&] {
    // The 50 ms pause gives RecvFromGW time to block before the close arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver.CloseSock();
  });
  WordList words;
  EXPECT_EQ(receiver.RecvFromGW(words), -1);
  closer.join();
  done.set_value();
  client.CloseAll();
  receiver.CloseAll();
}

// The peer sends more than kMaxPendingLine bytes with no line end, followed by a well-formed line.
// The client must drop the connection once the bound is passed, so the tail never becomes a
// command. The loop returns 0 although the peer is still open.
TEST(ModhostUDSClient, OverLongLineEndsTheConnection) {
  test::LogSetup log;
  Collector handler;
  std::promise<void> done;
  std::future<void> doneFuture = done.get_future();
  ScriptedPeer peer([&](int fd) {
    // A line beyond the bound whose tail looks like a command of its own.
    WriteAll(fd, std::string(UDSClient::kMaxPendingLine + 10, 'x'));
    WriteAll(fd, "deleteModule#a|1|/l|C_MODULE|\n");
    doneFuture.wait();
  });
  UDSClient client(&handler);
  ASSERT_EQ(client.Connect(peer.path()), 0);
  std::thread loop([&] { EXPECT_EQ(client.RunEventLoop(), 0); });
  loop.join();  // ends without the peer closing
  done.set_value();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(handler.Texts().empty()) << "no piece of the long line is taken as a command";
  EXPECT_TRUE(log.Contains("line too long, connection closed after "));
  client.CloseAll();
}

TEST(ModhostUDSClient, EventLoopNeedsAHandler) {
  test::LogSetup log;
  UDSClient client;
  // Without a handler the loop refuses to run and returns -1.
  EXPECT_EQ(client.RunEventLoop(), -1);
}

}  // namespace
}  // namespace modhost
