// The socket server over a real Unix-domain socket: frames are served per connection, a bad
// frame ends only its own connection, writes from several threads stay whole.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "gateway/uds/UdsServer.h"
#include "tests/gwharness/FakePeer.h"

namespace gateway::uds {
namespace {

using namespace std::chrono_literals;
using gwharness::FakePeer;
using gwharness::Frame;

// A server with two reading threads whose handler answers each array of texts with
// ["echo", texts...]; for the command "burst" n, sends n frames from n different threads at
// once; for "where", answers ["at", <index of the reading thread>]; for "move" n, moves the
// connection to the reading thread n; for "behind", answers how many bytes of the same read
// follow (["behind", n]).
// Every test runs with each way the readers wait (ReaderPoll below).
struct ReaderPoll {
  const char* name;
  std::chrono::microseconds spin;                      // ServerOptions::readerSpin
  std::optional<std::chrono::microseconds> laterSpin;  // ServerOptions::laterReaderSpin
  bool yield;                                          // ServerOptions::readerYield
  void To(ServerOptions& o) const {
    o.readerSpin = spin;
    o.laterReaderSpin = laterSpin;
    o.readerYield = yield;
  }
};
void PrintTo(const ReaderPoll& p, std::ostream* os) { *os << p.name; }
const ReaderPoll kReaderPolls[] = {
    {"SleepAtOnce", 0us, std::nullopt, false},
    {"Poll1000us", 1000us, std::nullopt, false},
    // between two looks the core goes to any other thread waiting for it
    {"Poll1000usGivingWay", 1000us, std::nullopt, true},
    // the first reader (the modules' pulls) polls, the others sleep at once
    {"FirstPollsOthersSleep", 1000us, 0us, true},
};

class EchoServerTest : public ::testing::TestWithParam<ReaderPoll> {
 protected:
  void SetUp() override {
    path_ = dir_.File("echo.sock");
    ConnectionHandlers h;
    h.onOpen = [this](const std::shared_ptr<Connection>& c) {
      std::lock_guard lk(mu_);
      last_ = c;
    };
    h.onValue = [this](const std::shared_ptr<Connection>& c, Value v) { Handle(c, v); };
    h.onEnd = [this](const std::shared_ptr<Connection>&, const ormel::Error& why) {
      std::lock_guard lk(mu_);
      errors_.push_back(why.Text());
      cv_.notify_all();
    };
    ServerOptions options;
    options.readers = 2;
    GetParam().To(options);
    server_ = std::make_unique<UdsServer>(io_.get_executor(), path_, h, options);
    ASSERT_TRUE(server_->Listen().has_value());
    server_->Start();
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    server_->Stop();
    // The reading threads end the connections left and run onEnd, which uses the members
    // below: they are joined before any member goes.
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void Handle(const std::shared_ptr<Connection>& conn, const Value& v) {
    {
      std::vector<std::string> texts;
      for (const auto& e : v.AsList()) texts.push_back(e.IsText() ? e.AsText() : "<nil>");
      if (texts.size() == 1 && texts[0] == "where") {
        Writer w;
        (void)w.WriteArgs({Arg("at"), Arg(std::to_string(ReaderIndex()))});
        conn->Send(w.Take());
        return;
      }
      if (texts.size() == 1 && texts[0] == "behind") {
        Writer w;
        (void)w.WriteArgs({Arg("behind"), Arg(std::to_string(BytesReadBehind()))});
        conn->Send(w.Take());
        return;
      }
      if (texts.size() == 2 && texts[0] == "move") conn->MoveToReader(std::stoul(texts[1]));
      if (texts.size() == 2 && texts[0] == "burst") {
        const int n = std::stoi(texts[1]);
        for (int i = 0; i < n; ++i) {
          std::thread([conn, i] {
            Writer w;
            (void)w.WriteArgs({Arg("part"), Arg(i), Arg(std::string(3000 + i, 'p'))});
            conn->Send(w.Take());
          }).detach();
        }
        return;
      }
      if (texts.size() == 4 && texts[0] == "flood") {
        // n threads, each sending k frames of `size` bytes one after the other.
        const int n = std::stoi(texts[1]), k = std::stoi(texts[2]), size = std::stoi(texts[3]);
        for (int t = 0; t < n; ++t) {
          std::thread([conn, t, k, size] {
            for (int i = 0; i < k; ++i) {
              Writer w;
              (void)w.WriteArgs({Arg("flood"), Arg(t), Arg(i),
                                 Arg(std::string(size, static_cast<char>('a' + (t + i) % 26)))});
              conn->Send(w.Take());
            }
          }).detach();
        }
        return;
      }
      if (texts.size() == 3 && texts[0] == "borrowed") {
        // n frames of `size` bytes built one after the other in one buffer and sent with
        // SendCopy: the buffer is overwritten right after each call.
        const int n = std::stoi(texts[1]), size = std::stoi(texts[2]);
        Writer w;
        for (int i = 0; i < n; ++i) {
          w.Reset();
          (void)w.WriteArgs(
              {Arg("borrowed"), Arg(i), Arg(std::string(size, static_cast<char>('a' + i % 26)))});
          conn->SendCopy(w.Bytes());
        }
        w.Reset();
        (void)w.WriteArgs({Arg("overwritten"), Arg(std::string(size + 64, 'X'))});
        return;
      }
      std::vector<Arg> args{Arg("echo")};
      for (const auto& t : texts) args.emplace_back(t);
      Writer w;
      (void)w.WriteArgs(args);
      conn->Send(w.Take());
    }
  }

  std::string WaitError(std::size_t index) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return errors_.size() > index; })) return "<none>";
    return errors_[index];
  }

  gwharness::TempDir dir_;
  std::string path_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<UdsServer> server_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
  std::shared_ptr<Connection> last_;  // the latest connection
};

TEST_P(EchoServerTest, SocketFileIsPrivateAndAnExistingFileMakesListenFail) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UdsServer second(io_.get_executor(), path_, ConnectionHandlers{});
  auto st2 = second.Listen();
  ASSERT_FALSE(st2.has_value());
  EXPECT_NE(st2.error().Text().find("listen unix " + path_), std::string::npos) << st2.error().Text();
}

TEST_P(EchoServerTest, MalformedFrameEndsOnlyItsOwnConnection) {
  FakePeer a(path_), b(path_);
  a.SendRaw("*1\r\n$1\r\na\r\n");
  const std::string echoed = "*2\r\n$4\r\necho\r\n$1\r\na\r\n";
  EXPECT_EQ(a.ReadBytes(echoed.size()).value_or(""), echoed);
  b.Send({"x", "y"});
  EXPECT_EQ(b.Read(), (gwharness::Reply{"echo", "x", "y"}));

  a.SendRaw(":1\r\n");
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_EQ(WaitError(0), "redis: can't parse \":1\"");

  // The other connection is still served, also a frame arriving byte by byte.
  const std::string frame = Frame({"still", "here"});
  for (char ch : frame) b.SendRaw(std::string(1, ch));
  EXPECT_EQ(b.Read(), (gwharness::Reply{"echo", "still", "here"}));

  // A huge announced length ends that connection without allocating it.
  FakePeer c(path_);
  c.SendRaw("*1\r\n$99999999999\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(WaitError(1), "uds: bulk length 99999999999 exceeds the limit 536870912");
  b.Send({"after"});
  EXPECT_EQ(b.Read(), (gwharness::Reply{"echo", "after"}));
}

// What one read of the server can hold: several whole frames at once, a frame larger than the
// server's read buffer, a frame followed at once by the peer's end: every value is served, in
// order, before the connection ends.
TEST_P(EchoServerTest, EveryValueOfAReadIsServedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> frames;
    bool closeAfter;
  };
  const std::string big(300 * 1024, 'b');
  const std::vector<Case> cases = {
      {"three frames in one write", {{"a"}, {"b", "c"}, {"d"}}, false},
      {"a frame larger than one read", {{"big", big}, {"after"}}, false},
      {"frames then the peer's end", {{"x"}, {"y"}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FakePeer a(path_);
    std::string bytes;
    for (const auto& f : c.frames) bytes += Frame(f);
    a.SendRaw(bytes);
    if (c.closeAfter) ::shutdown(a.Fd(), SHUT_WR);
    for (const auto& f : c.frames) {
      auto r = a.Read(20s);
      ASSERT_TRUE(r.has_value()) << a.LastError();
      gwharness::Reply want{"echo"};
      want.insert(want.end(), f.begin(), f.end());
      EXPECT_EQ(*r, want);
    }
    if (c.closeAfter) {
      // The earlier cases' peers have gone too: each connection ended with a clean "EOF".
      EXPECT_EQ(WaitError(i), "EOF");
      EXPECT_TRUE(a.WaitClosed());
    }
  }
}

// A connection handed to another reading thread: values read before and after the move,
// a frame split across it, writes that wait for room, and its end are all kept.
TEST_P(EchoServerTest, AConnectionMovedToAnotherReaderKeepsItsValuesWritesAndEnd) {
  FakePeer a(path_);
  FakePeer other(path_);  // stays on the first reader all along
  const auto expectAt = [](FakePeer& p, const char* index) {
    p.Send({"where"});
    auto r = p.Read(20s);
    ASSERT_TRUE(r.has_value()) << p.LastError();
    EXPECT_EQ(*r, (gwharness::Reply{"at", index}));
  };
  expectAt(a, "0");
  // A frame larger than the socket buffer whose echo waits for room (this peer reads only
  // later), then the move and more in one write, which may be read by either thread: the echo
  // that waited is written by the second reader, everything stays in order.
  const std::string big(300 * 1024, 'm');
  a.SendRaw(Frame({"big", big}));
  a.SendRaw(Frame({"move", "1"}) + Frame({"big", big}) + Frame({"after"}));
  for (const gwharness::Reply& want :
       {gwharness::Reply{"echo", "big", big}, gwharness::Reply{"echo", "move", "1"},
        gwharness::Reply{"echo", "big", big}, gwharness::Reply{"echo", "after"}}) {
    auto r = a.Read(20s);
    ASSERT_TRUE(r.has_value()) << a.LastError();
    EXPECT_EQ(*r, want);
  }
  expectAt(a, "1");
  expectAt(other, "0");
  // Frames larger than the socket buffer while the peer does not read: the second reader
  // writes what waited once the peer reads.
  a.Send({"flood", "2", "3", std::to_string(300 * 1024)});
  int got = 0;
  while (got < 6) {
    auto r = a.Read(20s);
    ASSERT_TRUE(r.has_value()) << a.LastError();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], "flood");
    EXPECT_EQ((*r)[3].size(), 300u * 1024);
    ++got;
  }
  // An index past the count wraps around; moving back works the same way.
  a.Send({"move", "2"});
  ASSERT_TRUE(a.Read(20s).has_value());
  expectAt(a, "0");
  a.Send({"move", "3"});
  ASSERT_TRUE(a.Read(20s).has_value());
  expectAt(a, "1");
  // Its end is reported once, by the reader that has it.
  ::shutdown(a.Fd(), SHUT_WR);
  EXPECT_EQ(WaitError(0), "EOF");
  EXPECT_TRUE(a.WaitClosed());
  expectAt(other, "0");
}

// A handler learns how much of the read that brought its value follows it: values that arrived
// together are behind one another, a frame cut short counts too, and outside a handler nothing.
TEST_P(EchoServerTest, AHandlerSeesHowMuchOfItsReadFollows) {
  FakePeer a(path_);
  const std::string frame = Frame({"behind"}), cut = "*1\r\n$6\r\nbeh";
  a.SendRaw(frame + frame + frame + cut);
  for (const std::size_t want : {2 * frame.size() + cut.size(), frame.size() + cut.size(), cut.size()}) {
    auto r = a.Read(20s);
    ASSERT_TRUE(r.has_value()) << a.LastError();
    EXPECT_EQ(*r, (gwharness::Reply{"behind", std::to_string(want)}));
  }
  a.SendRaw("ind\r\n");
  auto r = a.Read(20s);
  ASSERT_TRUE(r.has_value()) << a.LastError();
  EXPECT_EQ(*r, (gwharness::Reply{"behind", "0"}));
  EXPECT_EQ(BytesReadBehind(), 0u);
}

TEST_P(EchoServerTest, PeerClosingMidFrameEndsTheConnectionWithUnexpectedEof) {
  {
    FakePeer a(path_);
    a.SendRaw("*2\r\n$3\r\nab");
  }
  EXPECT_EQ(WaitError(0), "unexpected EOF");
  { FakePeer a(path_); }
  EXPECT_EQ(WaitError(1), "EOF");
}

TEST_P(EchoServerTest, FramesSentFromManyThreadsStayWhole) {
  FakePeer a(path_);
  constexpr int kN = 40;
  a.Send({"burst", std::to_string(kN)});
  std::vector<bool> seen(kN, false);
  for (int i = 0; i < kN; ++i) {
    auto r = a.Read();
    ASSERT_TRUE(r.has_value()) << a.LastError();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], "part");
    const int k = std::stoi((*r)[1]);
    ASSERT_TRUE(k >= 0 && k < kN);
    EXPECT_EQ((*r)[2], std::string(3000 + k, 'p'));
    seen[k] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kN);
}

// Frames far larger than the socket buffer, from several threads, while the peer does not
// read: what the socket cannot take waits, and every frame arrives whole and in each sender's
// order.
TEST_P(EchoServerTest, FramesLargerThanTheSocketBufferStayWholeAndInOrder) {
  FakePeer a(path_);
  constexpr int kThreads = 4, kFrames = 6, kSize = 300 * 1024;
  a.Send({"flood", std::to_string(kThreads), std::to_string(kFrames), std::to_string(kSize)});
  // Read only once frames wait behind a full socket: the queued path is what this test is for.
  std::shared_ptr<Connection> conn;
  ASSERT_TRUE(gwharness::WaitFor([&] {
    std::lock_guard lk(mu_);
    conn = last_;
    return conn && conn->QueuedFrames() > 0;
  }));
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kFrames; ++n) {
    auto r = a.Read();
    ASSERT_TRUE(r.has_value()) << a.LastError();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], "flood");
    const int t = std::stoi((*r)[1]), i = std::stoi((*r)[2]);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
    EXPECT_EQ((*r)[3], std::string(kSize, static_cast<char>('a' + (t + i) % 26)));
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kFrames));
  EXPECT_GT(conn->QueuedFrames(), 0u);
}

// SendCopy takes frames from a buffer the caller reuses at once: frames the socket takes whole,
// and frames far larger than the socket buffer (only their rest waits), arrive as they were.
TEST_P(EchoServerTest, CopiedFramesArriveAsTheyWereWhenTheCallersBufferIsReused) {
  struct Case {
    int frames;
    int size;
  };
  for (Case c : {Case{20, 100}, Case{6, 300 * 1024}}) {
    SCOPED_TRACE(c.size);
    FakePeer a(path_);
    a.Send({"borrowed", std::to_string(c.frames), std::to_string(c.size)});
    for (int i = 0; i < c.frames; ++i) {
      auto r = a.Read(20s);
      ASSERT_TRUE(r.has_value()) << a.LastError();
      ASSERT_EQ(r->size(), 3u);
      EXPECT_EQ((*r)[0], "borrowed");
      EXPECT_EQ((*r)[1], std::to_string(i));
      EXPECT_EQ((*r)[2], std::string(c.size, static_cast<char>('a' + i % 26))) << "frame " << i;
    }
  }
}

// A peer that asks and never reads: once the queued output would pass its bound, the
// connection ends (its senders learn why) instead of buffering without end. A single frame
// larger than the bound still goes out whole to a peer that reads.
TEST_P(EchoServerTest, APeerThatDoesNotReadIsDisconnectedAtTheQueueBound) {
  const std::string path = dir_.File("bound.sock");
  ServerOptions o;
  GetParam().To(o);
  o.limits.maxQueuedBytes = 1 << 20;
  std::mutex m;
  std::vector<ErrorCode> results;
  ConnectionHandlers h;
  h.onValue = [&](const std::shared_ptr<Connection>& c, Value v) {
    const std::string what = v.AsList()[0].AsText();
    const int n = what == "big" ? 1 : 64;
    const std::size_t size = what == "big" ? (3u << 20) : (256u << 10);
    for (int i = 0; i < n; ++i)
      c->Send(Frame({"data", std::string(size, 'd')}), [&](const ErrorCode& ec) {
        std::lock_guard lk(m);
        results.push_back(ec);
      });
  };
  UdsServer server(io_.get_executor(), path, h, o);
  ASSERT_TRUE(server.Listen().has_value());
  server.Start();

  FakePeer reader(path);
  reader.Send({"big"});
  auto big = reader.Read(20s);
  ASSERT_TRUE(big.has_value()) << reader.LastError();
  EXPECT_EQ((*big)[1].size(), 3u << 20);

  FakePeer idle(path);
  idle.Send({"many"});  // 16 MiB of answers, none of them read
  ASSERT_TRUE(gwharness::WaitFor([&] {
    std::lock_guard lk(m);
    return results.size() == 65;
  }));
  ASSERT_TRUE(gwharness::WaitFor([&] { return server.ConnectionCount() == 1; }));  // the reader's
  std::lock_guard lk(m);
  EXPECT_TRUE(std::count(results.begin(), results.end(), asio::error::no_buffer_space) >= 1);
  EXPECT_FALSE(results[0]);  // the big frame
  server.Stop();
}

// Out of descriptors: accepting fails for a while. The server pauses, tries again and serves
// the waiting peer as soon as descriptors are free again.
TEST_P(EchoServerTest, AcceptFailuresPauseTheServerInsteadOfEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime itself needs descriptors for its checks while they are all taken.
  GTEST_SKIP() << "descriptor exhaustion starves the sanitizer runtime";
#endif
  const std::string path = dir_.File("accept.sock");
  ServerOptions o;
  GetParam().To(o);
  o.acceptRetryDelay = 10ms;
  ConnectionHandlers h;
  h.onValue = [](const std::shared_ptr<Connection>& c, Value) { c->Send(Frame({"pong"})); };
  UdsServer server(io_.get_executor(), path, h, o);
  ASSERT_TRUE(server.Listen().has_value());
  server.Start();

  // Take every descriptor but one, under a low limit, and connect with the last one.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  std::optional<FakePeer> peer;
  // Another thread of the process may take the one free descriptor first: then free one more.
  for (int tries = 0; !peer; ++tries) {
    try {
      peer.emplace(path);
    } catch (const std::exception&) {
      if (tries >= 8 || filler.empty()) throw;
      ::close(filler.back());
      filler.pop_back();
    }
  }
  const bool failed = gwharness::WaitFor([&] { return server.AcceptFailures() >= 3; });
  for (int i = 0; i < 16 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  ASSERT_TRUE(failed);
  peer->Send({"ping"});
  auto r = peer->Read();
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r.has_value()) << peer->LastError();
  EXPECT_EQ(*r, (gwharness::Reply{"pong"}));
  server.Stop();
}

// A socket path longer than a Unix socket address holds fails the listen with a clear
// message (and no exception).
TEST(UdsServerListenTest, APathTooLongForASocketAddressFailsClearly) {
  asio::io_context io;
  const std::string path = "/tmp/" + std::string(150, 'p');
  UdsServer server(io.get_executor(), path, ConnectionHandlers{});
  auto st = server.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Text(),
      "listen unix " + path + ": the socket path has 155 bytes, a Unix socket address holds at most 107");
}

// A frame written to a peer that no longer reads (it shut its reading side, so the server's
// reading sees no end): its sender learns of the failure, the connection ends once (its close
// hooks run), and later frames fail with "not connected".
TEST_P(EchoServerTest, WriteToAPeerThatStoppedReadingFailsAndEndsTheConnection) {
  std::promise<std::shared_ptr<Connection>> got;
  const std::string path = dir_.File("gone.sock");
  ConnectionHandlers h;
  h.onOpen = [&](const std::shared_ptr<Connection>& c) { got.set_value(c); };
  UdsServer holder(io_.get_executor(), path, h);
  ASSERT_TRUE(holder.Listen().has_value());
  holder.Start();
  auto peer = std::make_unique<FakePeer>(path);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto conn = fut.get();
  std::atomic<int> hooks{0};
  conn->OnClose([&] { ++hooks; });
  ASSERT_EQ(::shutdown(peer->Fd(), SHUT_RD), 0);
  std::promise<ErrorCode> first, second;
  bool firstSet = false;
  // The first writes may still land in the socket's buffer; one fails within a few tries.
  for (int i = 0; i < 100 && !firstSet; ++i) {
    std::promise<ErrorCode> p;
    auto f = p.get_future();
    conn->Send(std::string(64 * 1024, 'x'), [&p](const ErrorCode& ec) { p.set_value(ec); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    if (auto ec = f.get()) {
      firstSet = true;
      EXPECT_NE(ec, asio::error::not_connected) << ec.message();
    }
  }
  ASSERT_TRUE(firstSet);
  EXPECT_FALSE(conn->IsOpen());
  ASSERT_TRUE(gwharness::WaitFor([&] { return hooks.load() == 1; }));
  conn->Send("*0\r\n", [&](const ErrorCode& ec) { second.set_value(ec); });
  auto f2 = second.get_future();
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f2.get(), asio::error::not_connected);
  EXPECT_EQ(hooks.load(), 1);
  holder.Stop();
}

TEST_P(EchoServerTest, SendAfterCloseFailsAndCloseHooksRunOnce) {
  std::promise<std::shared_ptr<Connection>> got;
  // A second server whose handler hands its connection out and waits for the end.
  const std::string path = dir_.File("hold.sock");
  ConnectionHandlers h;
  h.onOpen = [&](const std::shared_ptr<Connection>& c) { got.set_value(c); };
  UdsServer holder(io_.get_executor(), path, h);
  ASSERT_TRUE(holder.Listen().has_value());
  holder.Start();
  FakePeer p(path);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto conn = fut.get();
  std::atomic<int> hooks{0};
  conn->OnClose([&] { ++hooks; });
  p.Close();
  ASSERT_TRUE(gwharness::WaitFor([&] { return !conn->IsOpen(); }));
  ASSERT_TRUE(gwharness::WaitFor([&] { return hooks.load() == 1; }));
  conn->OnClose([&] { ++hooks; });  // after the end: runs at once
  std::promise<ErrorCode> sent;
  conn->Send("*0\r\n", [&](const ErrorCode& ec) { sent.set_value(ec); });
  auto f = sent.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(gwharness::WaitFor([&] { return hooks.load() == 2; }));
  holder.Stop();
}

TEST_P(EchoServerTest, PrintsListeningConnectedAndDisconnectedLines) {
  const std::string path = dir_.File("print.sock");
  testing::internal::CaptureStdout();
  UdsServer printer(io_.get_executor(), path, ConnectionHandlers{});
  ASSERT_TRUE(printer.Listen().has_value());
  printer.Start();
  {
    FakePeer p(path);
    ASSERT_TRUE(gwharness::WaitFor([&] { return printer.ConnectionCount() == 1; }));
  }
  ASSERT_TRUE(gwharness::WaitFor([&] { return printer.ConnectionCount() == 0; }));
  printer.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  // Other servers of the fixture print too: look for this server's lines in order.
  const auto listening = out.find("uds server(" + path + ") is listening...\n");
  // The connected line has no line end of its own: what is printed next follows on its line.
  const std::string connectedText = "A client connected : " + path + ", local server :" + path;
  const auto connected = out.find(connectedText);
  const auto disconnected = out.find("disconnected :" + path + "\n");
  ASSERT_NE(listening, std::string::npos) << out;
  ASSERT_NE(connected, std::string::npos) << out;
  ASSERT_NE(disconnected, std::string::npos) << out;
  EXPECT_LT(listening, connected);
  EXPECT_LT(connected, disconnected);
  EXPECT_NE(out.substr(connected + connectedText.size(), 1), "\n") << out;
}

// Time on a core, in nanoseconds, of this process's reading threads whose name starts with
// `prefix` ("uds-reader..."), from the scheduler's account of each thread.
std::uint64_t ReaderThreadsCpuNs(const std::string& prefix = "uds-reader") {
  std::uint64_t total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    std::uint64_t ns = 0;
    std::ifstream(dir + "/schedstat") >> ns;
    total += ns;
  }
  ::closedir(d);
  return total;
}

// Readers that poll after traffic still sleep once it stops: after a burst of values on both
// reading threads, the idle readers spend next to nothing on a core (a reader that went on
// polling would spend the whole pause).
TEST_P(EchoServerTest, IdleReadersSleep) {
  FakePeer a(path_);
  FakePeer b(path_);
  b.Send({"move", "1"});
  ASSERT_TRUE(b.Read(20s).has_value()) << b.LastError();
  for (int i = 0; i < 200; ++i) {
    for (FakePeer* p : {&a, &b}) {
      p->Send({"ping", std::to_string(i)});
      auto r = p->Read(20s);
      ASSERT_TRUE(r.has_value()) << p->LastError();
      ASSERT_EQ(*r, (gwharness::Reply{"echo", "ping", std::to_string(i)}));
    }
  }
  std::this_thread::sleep_for(20ms);  // well past any poll
  const std::uint64_t before = ReaderThreadsCpuNs();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t spent = ReaderThreadsCpuNs() - before;
  EXPECT_LT(spent, 20'000'000u) << "reading threads on a core for " << spent / 1000 << " us of 300 ms idle";
  // And they still wake for what comes next.
  a.Send({"again"});
  auto r = a.Read(20s);
  ASSERT_TRUE(r.has_value()) << a.LastError();
  EXPECT_EQ(*r, (gwharness::Reply{"echo", "again"}));
}

// The second reader polls after each value as set (laterReaderSpin, else readerSpin): values
// that come 3 ms apart keep a polling reader on a core ~1 ms after each, while one that sleeps at
// once spends only the reads. A reader that gives way between its looks is on a core only as
// long as no other thread wants it, so its time is bounded only from above.
TEST_P(EchoServerTest, TheSecondReaderPollsAsSetForIt) {
  FakePeer b(path_);
  b.Send({"move", "1"});
  ASSERT_TRUE(b.Read(20s).has_value()) << b.LastError();
  const bool polls = GetParam().laterSpin.value_or(GetParam().spin).count() > 0;
  if (polls && GetParam().yield) GTEST_SKIP() << "a reader giving way has no lower bound on its time";
  const std::uint64_t before = ReaderThreadsCpuNs("uds-reader-1");
  for (int i = 0; i < 60; ++i) {
    b.Send({"ping", std::to_string(i)});
    auto r = b.Read(20s);
    ASSERT_TRUE(r.has_value()) << b.LastError();
    std::this_thread::sleep_for(3ms);
  }
  const std::uint64_t spent = ReaderThreadsCpuNs("uds-reader-1") - before;
  if (polls)
    EXPECT_GT(spent, 15'000'000u) << "polled for " << spent / 1000 << " us after 60 values";
  else
    EXPECT_LT(spent, 15'000'000u) << "on a core for " << spent / 1000 << " us for 60 values";
}

// A peer process that writes a frame and ends at once: the frame is still in its socket when
// the end of the process is seen. onPeerExit comes only after that frame has been handled
// (the gateway answers a worker's requests 502 there, and an answer it sent must win), every
// time, also for a frame larger than the socket buffer that the server reads in many parts.
TEST(UdsServerPeerExitTest, WhatAnEndedPeerWroteIsHandledBeforeItsExitIsReported) {
  gwharness::TempDir dir;
  const std::string path = dir.File("exit.sock");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "value <size>" and "exit"
  ConnectionHandlers h;
  h.onValue = [&](const std::shared_ptr<Connection>&, Value v) {
    std::lock_guard lk(mu);
    events.push_back("value " + std::to_string(v.AsList().at(1).AsText().size()));
  };
  ServerOptions options;
  options.readers = 2;
  options.onPeerExit = [&](std::uint64_t, pid_t) {
    std::lock_guard lk(mu);
    events.push_back("exit");
    cv.notify_all();
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  UdsServer server(io.get_executor(), path, h, options);
  ASSERT_TRUE(server.Listen().has_value());
  server.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (const std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
    const std::string frame = Frame({"answer", std::string(size, 'a')});
    for (int run = 0; run < 20; ++run) {
      {
        std::lock_guard lk(mu);
        events.clear();
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        std::size_t off = 0;
        while (off < frame.size()) {
          const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
          if (n <= 0) ::_exit(3);
          off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      // The child is reaped only once its end was reported: until then its pid names it (a
      // zombie), whenever the server takes its connection.
      bool reported = false;
      {
        std::unique_lock lk(mu);
        reported = cv.wait_for(lk, 20s, [&] { return !events.empty() && events.back() == "exit"; });
        const std::vector<std::string> want{"value " + std::to_string(size), "exit"};
        EXPECT_EQ(events, want) << "size " << size << ", run " << run;
      }
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (!reported) break;
    }
  }
  server.Stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Readers, EchoServerTest, ::testing::ValuesIn(kReaderPolls),
                         [](const ::testing::TestParamInfo<ReaderPoll>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace gateway::uds
