// The worker channel over a real inner socket: this test process plays the
// worker (its own pid is the one its credentials carry), with the liveness
// of workers scripted.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modhost/common/PipeCmd.h"
#include "modhost/master/ProcessMgt.h"
#include "modhost/master/UDSServer.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;
using test::InProcessLog;

class RecordingModuleMgt : public IModuleMgtForMaster {
 public:
  int32_t GetModuleFrmGateway() override { return 0; }
  int32_t CheckAndAddModule(const ModuleKey&) override { return 0; }
  int32_t UnloadModule(int32_t pid, const std::string& text) override {
    Record("unload " + std::to_string(pid) + " " + text);
    return 0;
  }
  int32_t ModuleLoaded(int32_t pid, const std::string& text) override {
    Record("loaded " + std::to_string(pid) + " " + text);
    return 0;
  }
  int32_t SpawnByOldProcess(int32_t pid) override {
    Record("spawnByOld " + std::to_string(pid));
    return -1;
  }
  void CheckModuleAgeing(int32_t) override {}
  std::list<ModuleKey> GetLoadedModuleKeys() override { return {}; }

  void Record(const std::string& e) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(e);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

// One connection to the inner socket.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() { close(fd_); }
  bool connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Send(const std::string& text) const {
    ASSERT_EQ(write(fd_, text.data(), text.size()), (ssize_t)text.size());
  }
  // Reads until count whole lines arrived, the peer ended or the limit.
  std::vector<std::string> ReadLines(size_t count, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> lines = test::SplitLines(buffer_.substr(0, buffer_.rfind('\n') + 1));
      if (buffer_.rfind('\n') == std::string::npos) {
        lines.clear();
      }
      if (lines.size() >= count || ended_ || std::chrono::steady_clock::now() >= deadline) {
        return lines;
      }
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (poll(&p, 1, 20) > 0) {
        char buf[16384];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
          ended_ = true;
        } else {
          buffer_.append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  // True when the master ended this connection within the limit.
  bool WaitEnded(std::chrono::milliseconds limit = 5s) {
    ReadLines(1000000, limit);
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

class ProcessMgtTest : public ::testing::Test {
 protected:
  ProcessMgtTest() : app_(test::UniqueAppName("pm")) {
    setenv("APP_NAME", app_.c_str(), 1);
    path_ = "/tmp/uds-modhost-inner-" + app_;
    mgr_ = std::make_unique<ProcessMgt>(
        [this](int32_t pid) {
          std::lock_guard<std::mutex> g(liveMutex_);
          return live_.count(pid) != 0;
        },
        [this](int32_t pid) {
          std::lock_guard<std::mutex> g(liveMutex_);
          stalled_.push_back(pid);
        });
  }
  ~ProcessMgtTest() override {
    mgr_.reset();
    unlink(path_.c_str());
    unsetenv("APP_NAME");
  }
  void SetLive(int32_t pid) {
    std::lock_guard<std::mutex> g(liveMutex_);
    live_.insert(pid);
  }
  void Init() { ASSERT_EQ(mgr_->Init(&moduleMgt_), 0); }
  bool WaitLog(const std::string& piece) { return log_.WaitFor(piece, 5s); }
  // Handshakes as this process on a new connection and waits until recorded.
  std::unique_ptr<Peer> ShakeHands() {
    const auto sockets = mgr_->GetProcessSockets();
    const int before = sockets.count(Me()) != 0 ? sockets.at(Me()) : -1;
    auto peer = std::make_unique<Peer>(path_);
    EXPECT_TRUE(peer->connected());
    peer->Send("shakehand#" + Me() + "\n");
    // Recording and sending the kept lines happen under one lock: once
    // the entry shows the new connection, both are done.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto now = mgr_->GetProcessSockets();
      if ((now.count(Me()) != 0 && now.at(Me()) != before) || std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return peer;
  }
  static std::string Me() { return std::to_string(getpid()); }
  static int32_t MyPid() { return static_cast<int32_t>(getpid()); }

  InProcessLog log_;
  std::string app_;
  std::string path_;
  RecordingModuleMgt moduleMgt_;
  std::mutex liveMutex_;
  std::set<int32_t> live_;
  std::vector<int32_t> stalled_;  // workers treated as dead for not reading
  std::unique_ptr<ProcessMgt> mgr_;
};

ModulePojo Mod(const std::string& name) { return ModulePojo(name, "1", "/opt/" + name, "C_MODULE", ""); }

TEST_F(ProcessMgtTest, StaleSocketFileIsReplacedAndOnlyTheOwnerMayConnect) {
  test::WriteFile(path_, "stale");
  Init();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcessMgtTest, TooLongPathFailsInit) {
  const std::string app = std::string(100, 'q');
  setenv("APP_NAME", app.c_str(), 1);
  EXPECT_NE(mgr_->Init(&moduleMgt_), 0);
  EXPECT_TRUE(log_.Contains("get servaddr error:"));
  EXPECT_TRUE(log_.Contains("BindAndListen fail."));
}

// C5: modules recorded before the handshake are sent at it, in order;
// lines for the worker written meanwhile wait behind them.
TEST_F(ProcessMgtTest, PendingModulesAndLinesReachTheWorkerAtItsHandshake) {
  Init();
  SetLive(MyPid());
  mgr_->AddPending(MyPid(), {Mod("a"), Mod("b")});
  mgr_->AddPending(MyPid(), {Mod("c")});
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), "modifyModule#a|1|/opt/a|C_MODULE|\n"), 0);
  EXPECT_EQ(mgr_->GetPendingLines().at(MyPid()).size(), 4u);

  auto peer = ShakeHands();
  const auto lines = peer->ReadLines(4);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "addModule#a|1|/opt/a|C_MODULE|", "addModule#b|1|/opt/b|C_MODULE|",
                       "addModule#c|1|/opt/c|C_MODULE|", "modifyModule#a|1|/opt/a|C_MODULE|"}));
  EXPECT_TRUE(mgr_->GetPendingLines().empty());
  EXPECT_TRUE(log_.Contains("new iterm:" + Me() + "->"));

  // From now on a text goes out at once.
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), "deleteModule#a|1|/opt/a|C_MODULE|\n"), 0);
  EXPECT_EQ(peer->ReadLines(5).back(), "deleteModule#a|1|/opt/a|C_MODULE|");
}

// C5 the other way round: the worker shook hands before its modules were
// recorded; they are sent when they are recorded.
TEST_F(ProcessMgtTest, ModulesRecordedAfterTheHandshakeAreSentAtOnce) {
  Init();
  SetLive(MyPid());
  auto peer = ShakeHands();
  EXPECT_TRUE(WaitLog("fail to add module," + Me()));
  mgr_->AddPending(MyPid(), {Mod("a")});
  EXPECT_EQ(peer->ReadLines(1), std::vector<std::string>{"addModule#a|1|/opt/a|C_MODULE|"});
  EXPECT_TRUE(mgr_->GetPendingLines().empty());
}

// Start options travel whole to the worker; the master's log lines show them by name only,
// for a line kept until the handshake as for one written at once.
TEST_F(ProcessMgtTest, StartOptionsReachTheWorkerWholeAndTheLogByNameOnly) {
  Init();
  SetLive(MyPid());
  const std::string options = "export->DB_PASS=s3cret;vmArgs->-Dpassword=s3cret -Xmx64m";
  const ModulePojo module("a", "1", "/opt/a", "TOMCAT", options);
  mgr_->AddPending(MyPid(), {module});
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), BuildModifyModuleCmd(module)), 0);  // kept
  auto peer = ShakeHands();
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), BuildDeleteModuleCmd(module)), 0);  // written at once
  const std::string fields = "#a|1|/opt/a|TOMCAT|";
  EXPECT_EQ(peer->ReadLines(3),
            (std::vector<std::string>{"addModule" + fields + options, "modifyModule" + fields + options,
                                      "deleteModule" + fields + options}));
  const std::string named = fields + "export->DB_PASS;vmArgs->-Dpassword -Xmx64m\\n";
  EXPECT_TRUE(log_.Contains("has not shaken hands yet, line kept: modifyModule" + named));
  EXPECT_TRUE(WaitLog("write msg:deleteModule" + named + ","));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
}

TEST(CmdLinesForLogTest, OnlyTheStartOptionsChange) {
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"addModule#a|1|/opt/a|C_MODULE|\n", "addModule#a|1|/opt/a|C_MODULE|\\n"},
      {"addModule#a|1|/o|T|-Dk=v -X\nmodifyModule#b|2|/o|T|k=v\n",
       "addModule#a|1|/o|T|-Dk -X\\nmodifyModule#b|2|/o|T|k\\n"},
      {"shakehand#4711\n", "shakehand#4711\\n"},  // no fields: as it is
      {"a#b|c|d|e=f", "a#b|c|d|e=f"},             // three bars: no start options
      {"x|y|z|w|v=1#q|r|s|t|u=2", "x|y|z|w|v=1#q|r|s|t|u"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CmdLinesForLog(c.text), c.logged);
  }
}

// What a worker sent, as "read message is : " logs it: every control character escaped, not
// only the line feed, so no text from the socket ends or forges a log line; other bytes kept.
TEST(EscapeControlsTest, EveryControlCharacterIsEscaped) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"shakehand#4711\n", "shakehand#4711\\n"},
      {"a\r\t\a\b\f\v", "a\\r\\t\\a\\b\\f\\v"},
      {std::string("x\x01\x1b\x7f", 4), "x\\x01\\x1b\\x7f"},
      {"caf\xc3\xa9 #|\\", "caf\xc3\xa9 #|\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.logged) << c.text;
  }
}

// The channel's lines for one worker's connection, from its accept to its end: text, level
// and call site.
TEST_F(ProcessMgtTest, HandshakeLinesAndTheirCallSites) {
  Init();
  SetLive(MyPid());
  auto peer = ShakeHands();
  const std::string fd = std::to_string(mgr_->GetProcessSockets().at(Me()));
  peer->Send("shakehand#" + Me() + "\n");  // the same connection again
  ASSERT_TRUE(WaitLog("fd not exist for process " + Me()));
  const std::string line = "modifyModule#a|1|/opt/a|C_MODULE|\n";
  ASSERT_EQ(mgr_->DoSyncWrite(Me(), line), 0);
  EXPECT_EQ(peer->ReadLines(1), std::vector<std::string>{"modifyModule#a|1|/opt/a|C_MODULE|"});
  EXPECT_EQ(mgr_->DoSyncWrite("4711", line), ENOTCONN);
  peer.reset();  // the worker ends its connection
  ASSERT_TRUE(WaitLog("connection of process " + Me() + " ended"));

  const std::string server = "UDSServer", channel = "ProcessMgt";
  struct Case {
    test::SiteLine line;
    size_t count;
  };
  const Case cases[] = {
      {{"Info ", "accpet " + fd, "HandleAccpet", server}, 1},
      {{"Info ", "read message is : shakehand#" + Me() + "\\n", "DoRead", server}, 2},
      {{"Info ", "subprocess cmd shakehand#" + Me(), "ParseProcessCmdAndAction", channel}, 2},
      {{"Info ", "new iterm:" + Me() + "->" + fd, "RefreshSocket4Subprocess", channel}, 1},
      {{"Info ", "fail to add module," + Me(), "SendModuleToSubprocess", channel}, 1},
      {{"Info ", "fd not exist for process " + Me(), "ParseProcessCmdAndAction", channel}, 1},
      {{"Info ", "write msg:modifyModule#a|1|/opt/a|C_MODULE|\\n," + std::to_string(line.size()), "SendMsg",
        server},
       1},
      {{"Info ", "not find process 4711", "DoSyncWriteUnlock", channel}, 1},
      {{"Info ", "client close,", "DoRead", server, true}, 1},
      {{"Info ", "connection of process " + Me() + " ended", "OnConnectionClosed", channel}, 1},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const Case& c : cases) {
    EXPECT_EQ(test::CountLines(lines, c.line), c.count) << test::Describe(c.line);
  }
}

TEST_F(ProcessMgtTest, HandshakeCutAcrossReadsIsRecordedOnce) {
  Init();
  SetLive(MyPid());
  mgr_->AddPending(MyPid(), {Mod("a")});
  Peer peer(path_);
  peer.Send("shake");
  ASSERT_TRUE(WaitLog("read message is : shake"));
  EXPECT_FALSE(log_.Contains("subprocess cmd"));
  peer.Send("hand#" + Me() + "\nfoo\n\n");
  EXPECT_EQ(peer.ReadLines(1), std::vector<std::string>{"addModule#a|1|/opt/a|C_MODULE|"});
  EXPECT_TRUE(WaitLog("unknown cmd, ParseContent:foo"));
  EXPECT_EQ(log_.Count("new iterm:" + Me()), 1u);
  // The empty line is logged and ignored.
  EXPECT_TRUE(log_.Contains("subprocess cmd [ParseProcessCmdAndAction"));
}

// C3: a handshake counts only from the live worker whose pid it claims.
TEST_F(ProcessMgtTest, HandshakeOfAnotherOrNoWorkerIsRefused) {
  Init();
  SetLive(MyPid());
  SetLive(4711);
  mgr_->AddPending(4711, {Mod("a")});
  struct Case {
    std::string line;
    std::string claimed;
  };
  const Case cases[] = {
      {"shakehand#4711\n", "4711"},               // someone else's pid
      {"shakehand#0" + Me() + "\n", "0" + Me()},  // not the plain form
      {"shakehand#" + Me() + "x\n", Me() + "x"},
  };
  for (const Case& c : cases) {
    Peer peer(path_);
    peer.Send(c.line);
    EXPECT_TRUE(peer.WaitEnded()) << c.line;
    EXPECT_TRUE(log_.Contains("claims pid " + c.claimed + ",")) << c.line;
  }
  // Its own pid, but not a live worker.
  {
    std::lock_guard<std::mutex> g(liveMutex_);
    live_.erase(MyPid());
  }
  Peer notLive(path_);
  notLive.Send("shakehand#" + Me() + "\n");
  EXPECT_TRUE(notLive.WaitEnded());
  EXPECT_TRUE(mgr_->GetProcessSockets().empty());
  EXPECT_EQ(mgr_->GetPendingLines().at(4711).size(), 1u);
}

TEST_F(ProcessMgtTest, LinesWithTooFewFieldsAndWorkerLines) {
  Init();
  SetLive(MyPid());
  Peer stranger(path_);
  stranger.Send("shakehand#\nunloadModule#" + Me() + "\nageing#" + Me() + "\nmoduleLoaded#" + Me() +
                "#m|1\nunloadModule#" + Me() + "#m|1\n");
  ASSERT_TRUE(WaitLog("unloadModule refused"));
  EXPECT_TRUE(log_.Contains("moduleLoaded refused"));
  EXPECT_TRUE(log_.Contains("shakehand param error"));
  EXPECT_TRUE(log_.Contains("ParseProcessCmdAndAction fail,shakehand#,-1"));
  EXPECT_TRUE(log_.Contains("unloadModule param error"));
  EXPECT_TRUE(log_.Contains("ageing refused"));
  EXPECT_TRUE(moduleMgt_.Calls().empty());

  // On the worker's own connection they reach module placement.
  auto peer = ShakeHands();
  peer->Send("unloadModule#" + Me() + "#m|1.0#x\nmoduleLoaded#" + Me() + "#n|2.0\nageing#" + Me() + "\n");
  ASSERT_TRUE(WaitLog("SpawnByOldProcess fail, -1"));
  EXPECT_EQ(moduleMgt_.Calls(),
            (std::vector<std::string>{"unload " + Me() + " m|1.0", "loaded " + Me() + " n|2.0",
                                      "spawnByOld " + Me()}));
}

TEST_F(ProcessMgtTest, WritesToUnknownOrGoneWorkersFail) {
  Init();
  SetLive(MyPid());
  EXPECT_EQ(mgr_->DoSyncWrite("4711", "addModule#a|1|/opt/a|C_MODULE|\n"), ENOTCONN);
  EXPECT_TRUE(log_.Contains("not find process 4711"));
  EXPECT_EQ(mgr_->DoSyncWrite("4711", ""), EINVAL);

  auto peer = ShakeHands();
  ASSERT_EQ(mgr_->GetProcessSockets().count(Me()), 1u);
  peer.reset();  // the worker ends its connection
  ASSERT_TRUE(WaitLog("connection of process " + Me() + " ended"));
  EXPECT_TRUE(mgr_->GetProcessSockets().empty());
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), "addModule#a|1|/opt/a|C_MODULE|\n"), ENOTCONN);
}

TEST_F(ProcessMgtTest, NewConnectionOfTheSameWorkerReplacesTheOld) {
  Init();
  SetLive(MyPid());
  auto first = ShakeHands();
  const int firstFd = mgr_->GetProcessSockets().at(Me());
  // The same handshake again on the same connection changes nothing.
  first->Send("shakehand#" + Me() + "\n");
  ASSERT_TRUE(WaitLog("fd not exist for process " + Me()));
  auto second = ShakeHands();
  EXPECT_TRUE(first->WaitEnded());
  ASSERT_TRUE(log_.WaitFor("client close,"));
  EXPECT_NE(mgr_->GetProcessSockets().at(Me()), firstFd);
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), "modifyModule#a|1|/opt/a|C_MODULE|\n"), 0);
  EXPECT_EQ(second->ReadLines(1), std::vector<std::string>{"modifyModule#a|1|/opt/a|C_MODULE|"});
}

TEST_F(ProcessMgtTest, RemoveProcessEndsTheConnectionAndDropsKeptLines) {
  Init();
  SetLive(MyPid());
  mgr_->AddPending(4711, {Mod("a")});
  EXPECT_EQ(mgr_->RemoveProcess("4711"), 0);
  EXPECT_TRUE(mgr_->GetPendingLines().empty());
  auto peer = ShakeHands();
  EXPECT_EQ(mgr_->RemoveProcess(Me()), 0);
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_TRUE(mgr_->GetProcessSockets().empty());
  EXPECT_EQ(mgr_->RemoveProcess("999"), 0);
}

TEST_F(ProcessMgtTest, AgeingLineAndTheLineSizeLimit) {
  Init();
  SetLive(MyPid());
  auto peer = ShakeHands();
  mgr_->SendAgeing({{MyPid(), {Mod("a"), Mod("b")}}, {4711, {}}});
  EXPECT_EQ(peer->ReadLines(1), std::vector<std::string>{"ageingModule#a|1|/opt/a|C_MODULE|"});

  const std::string fits = std::string(10238, 'x') + "\n";  // 10239 bytes
  const std::string tooLong = std::string(10239, 'x') + "\n";
  EXPECT_EQ(mgr_->DoSyncWrite(Me(), fits), 0);
  EXPECT_NE(mgr_->DoSyncWrite(Me(), tooLong), 0);
  EXPECT_TRUE(log_.Contains("SendMsg fail, copy msg to writer buff failed, errno:"));
  const auto lines = peer->ReadLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 10238u);
}

TEST_F(ProcessMgtTest, EndlessLineEndsTheConnection) {
  Init();
  Peer peer(path_);
  const std::string chunk(8192, 'z');
  for (size_t sent = 0; sent <= UDSServer::kMaxUnfinishedLine; sent += chunk.size()) {
    if (send(peer.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) {
      break;
    }
  }
  EXPECT_TRUE(peer.WaitEnded());
  EXPECT_TRUE(log_.Contains("line too long, connection dropped"));
  // The server goes on serving others.
  SetLive(MyPid());
  auto other = ShakeHands();
  EXPECT_EQ(mgr_->GetProcessSockets().count(Me()), 1u);
}

}  // namespace
}  // namespace modhost

namespace modhost {
namespace {

// Writes count lines of size bytes to this process's worker connection from
// another thread; their results, or nothing when the writes did not end
// within the limit (then the peer is closed so that they end).
std::vector<int32_t> WriteLines(ProcessMgt& mgr, std::unique_ptr<Peer>& peer, size_t count, size_t size) {
  auto writes = std::async(std::launch::async, [&] {
    std::vector<int32_t> results;
    for (size_t i = 0; i < count; ++i) {
      std::string line = std::to_string(i) + ":";
      line += std::string(size - line.size() - 1, 'w') + "\n";
      results.push_back(mgr.DoSyncWrite(std::to_string(getpid()), line));
    }
    return results;
  });
  if (writes.wait_for(20s) != std::future_status::ready) {
    peer.reset();  // frees writes blocked on a full socket (the fault)
    writes.wait();
    return {};
  }
  return writes.get();
}

TEST_F(ProcessMgtTest, WritesNeverBlockAndAWorkerThatDoesNotReadIsTreatedAsDead) {
  // Long enough for the writes to pass the kept bound before the stall is seen, on a slow
  // (sanitized, loaded) machine too; short beside the wait for the stall below.
  log_.SetContainerJson(R"({"workerWriteTimeoutMs":2000})");
  Init();
  SetLive(MyPid());
  auto peer = ShakeHands();
  // 4 MB of commands that the worker never reads.
  const std::vector<int32_t> results = WriteLines(*mgr_, peer, 400, 10000);
  ASSERT_EQ(results.size(), 400u) << "a write blocked on a worker that does not read";
  EXPECT_EQ(results.front(), 0);
  EXPECT_GE(std::count(results.begin(), results.end(), ENOBUFS), 1) << "beyond the kept bound";
  for (int32_t rc : results) {
    // Once stalled, the connection ends and the worker is forgotten.
    EXPECT_TRUE(rc == 0 || rc == ENOBUFS || rc == EPIPE || rc == ENOTCONN) << rc;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(liveMutex_);
      if (!stalled_.empty() || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> g(liveMutex_);
    EXPECT_EQ(stalled_, std::vector<int32_t>{MyPid()});
  }
  EXPECT_TRUE(log_.WaitFor("worker " + Me() + " does not read its commands, treated as dead", 5s));
  EXPECT_TRUE(peer->WaitEnded(10s)) << "its connection ends";
}

TEST_F(ProcessMgtTest, OutputKeptForASlowReaderArrivesWholeAndInOrder) {
  log_.SetContainerJson(R"({"workerWriteTimeoutMs":5000})");
  Init();
  SetLive(MyPid());
  auto peer = ShakeHands();
  const std::vector<int32_t> results = WriteLines(*mgr_, peer, 80, 10000);  // more than the socket holds
  ASSERT_EQ(results, std::vector<int32_t>(80, 0));
  const std::vector<std::string> lines = peer->ReadLines(80, 20s);
  ASSERT_EQ(lines.size(), 80u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), std::to_string(i));
    EXPECT_EQ(lines[i].size(), 9999u);
  }
  std::lock_guard<std::mutex> g(liveMutex_);
  EXPECT_TRUE(stalled_.empty());
}

}  // namespace
}  // namespace modhost
