// Module placement with recording stand-ins for the worker channel, the
// table of requested modules and the worker processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modhost/common/PipeCmd.h"
#include "modhost/master/ModuleMgt.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::InProcessLog;

class FakeNeedLoad : public IModuleNeedLoadMgt {
 public:
  int32_t GetModuleNeedLoadFrmGW() override { return 0; }
  void RemoveModule(const ModuleKey& key) override {
    removed.push_back(key);
    requested.erase(key);
  }
  bool IsModuleNeedLoad(const ModuleKey& key) override { return requested.count(key) != 0; }
  std::list<ModuleKey> GetAgedModules(int32_t idle) override {
    agedAsked.push_back(idle);
    std::list<ModuleKey> out(aged.begin(), aged.end());
    aged.clear();
    return out;
  }
  void ClearNonExistModule() override {}

  std::set<ModuleKey> requested;
  std::vector<ModuleKey> removed;
  std::vector<ModuleKey> aged;
  std::vector<int32_t> agedAsked;
};

class FakeChannel : public IProcessMgt, public IIOHandler {
 public:
  int32_t ParseProcessCmdAndAction(int&, const std::string&) override { return 0; }
  bool RefreshSocket4Subprocess(int, const std::string&) override { return false; }
  void SendModuleToSubprocess(const std::string&) override {}
  int32_t RemoveProcess(const std::string& pid) override {
    events.push_back("remove " + pid);
    return 0;
  }
  void AddPending(int32_t pid, const std::list<ModulePojo>& modules) override {
    std::string e = "pending " + std::to_string(pid);
    for (const ModulePojo& m : modules) {
      e += " " + m.getName();
    }
    events.push_back(e);
  }
  void SendAgeing(const std::map<int32_t, std::list<ModulePojo>>& modules) override {
    std::string e = "ageing";
    for (const auto& [pid, list] : modules) {
      e += " " + std::to_string(pid) + ":";
      for (const ModulePojo& m : list) {
        e += m.getName() + (m.getStatus() == ModulePojo::kStatusAgeing ? "(5)" : "");
      }
    }
    events.push_back(e);
  }
  int32_t DoAsyncRead(int, const std::string&) override { return 0; }
  int32_t DoSyncWrite(const std::string& id, const std::string& text) override {
    events.push_back("write " + id + " " + text.substr(0, text.size() - 1));
    return writeResult;
  }

  std::vector<std::string> events;
  int32_t writeResult = 0;
};

class FakeRefusal : public IModuleRefusal {
 public:
  void Refuse(const ModuleKey& key, const std::string& reason = "") override {
    events.push_back("refuse " + key.getName() + ":" + key.getVersion());
    reasons.push_back(reason);
  }
  void Release(const std::string& name) override { events.push_back("release " + name); }

  std::vector<std::string> events;
  std::vector<std::string> reasons;
};

class ModuleMgtTest : public ::testing::Test {
 protected:
  ModuleMgtTest() {
    WorkerProcessOps ops;
    ops.spawnWorker = [this] {
      if (spawnPids.empty()) {
        return -1;
      }
      const int32_t pid = spawnPids.front();
      spawnPids.pop_front();
      alive.insert(pid);
      processEvents.push_back("spawn " + std::to_string(pid));
      return pid;
    };
    ops.quitWorker = [this](int32_t pid) { processEvents.push_back("quit " + std::to_string(pid)); };
    ops.isWorkerAlive = [this](int32_t pid) { return alive.count(pid) != 0; };
    ops.sleepMs = [this](int64_t ms) { processEvents.push_back("sleep " + std::to_string(ms)); };
    ops.unaskedEndSignal = [this](int32_t pid) {
      const auto it = endSignals.find(pid);
      return it == endSignals.end() ? 0 : it->second;
    };
    ops.workerToken = [this](int32_t pid) {
      const auto it = tokens.find(pid);
      return it == tokens.end() ? std::string() : it->second;
    };
    mgt = std::make_unique<ModuleMgt>(&needLoad, &channel, &channel, ops, &refusal);
    ops_ = ops;
  }

  // A fresh module placement with nothing placed, requested or ended.
  void Restart() {
    needLoad = FakeNeedLoad();
    refusal = FakeRefusal();
    alive.clear();
    endSignals.clear();
    spawnPids.clear();
    for (int32_t pid = 1000; pid < 1020; ++pid) {
      spawnPids.push_back(pid);
    }
    mgt = std::make_unique<ModuleMgt>(&needLoad, &channel, &channel, ops_, &refusal);
  }

  // Configures and requests a module; returns CheckAndAddModule's result.
  int32_t Request(const ModulePojo& m) {
    mgt->SaveModule(m);
    needLoad.requested.insert(ModuleKey(m));
    return mgt->CheckAndAddModule(ModuleKey(m));
  }

  // The worker each module name is placed in.
  std::map<std::string, int32_t> Placement() {
    std::map<std::string, int32_t> out;
    for (const auto& [pid, list] : mgt->GetProcessModules()) {
      for (const ModulePojo& m : list) {
        out[m.getName()] = pid;
      }
    }
    return out;
  }

  InProcessLog log_;
  FakeNeedLoad needLoad;
  FakeChannel channel;
  FakeRefusal refusal;
  std::deque<int32_t> spawnPids{100, 101, 102, 103, 104, 105, 106, 107};
  std::set<int32_t> alive;
  std::map<int32_t, int32_t> endSignals;  // the signal each gone worker ended on, unasked
  std::map<int32_t, std::string> tokens;  // the token of each worker as forked (none: unknown)
  std::vector<std::string> processEvents;
  WorkerProcessOps ops_;
  std::unique_ptr<ModuleMgt> mgt;
};

ModulePojo Mod(const std::string& name, const std::string& type, const std::string& version = "1",
               const std::string& vmArgs = "") {
  return ModulePojo(name, version, "/opt/" + name, type, vmArgs);
}

// Which worker each requested module lands in, by setting and type.
TEST_F(ModuleMgtTest, PlacementTable) {
  struct Case {
    const char* settings;
    std::vector<std::pair<std::string, std::string>> modules;  // name, type, in request order
    std::vector<int32_t> workers;                              // expected worker of each
  };
  const Case cases[] = {
      {"{}",
       {{"a", "C_MODULE"},
        {"b", "C_MODULE"},
        {"t", "TOMCAT"},
        {"s", "C_SERVICE"},
        {"s2", "C_SERVICE"},
        {"c", "C_MODULE"}},
       {100, 100, 101, 102, 103, 100}},
      {R"({"maxModulePerSubprocess":2})",
       {{"a", "C_MODULE"}, {"b", "C_MODULE"}, {"c", "C_MODULE"}},
       {100, 100, 101}},
      {R"({"maxModulePerSubprocess":1})",
       {{"a", "C_MODULE"}, {"b", "C_MODULE"}, {"c", "C_MODULE"}},
       {100, 101, 102}},
      {R"({"maxModulePerSubprocess":0})", {{"a", "C_MODULE"}, {"b", "C_MODULE"}}, {100, 101}},
      {R"({"maxModulePerSubprocess":-5})",
       {{"a", "C_MODULE"}, {"b", "C_MODULE"}, {"c", "C_MODULE"}, {"d", "C_MODULE"}},
       {100, 100, 100, 100}},
      // Types are compared byte for byte.
      {"{}", {{"a", "C_MODULE"}, {"x", "c_module"}, {"y", "c_module"}}, {100, 101, 101}},
      // "GO" modules share workers of their own, up to the limit.
      {R"({"maxModulePerSubprocess":2})",
       {{"g", "GO"}, {"a", "C_MODULE"}, {"g2", "GO"}, {"g3", "GO"}, {"b", "C_MODULE"}},
       {100, 101, 100, 102, 101}},
      // No module joins a worker hosting "C_SERVICE"; every Tomcat module gets a worker of its own.
      {"{}",
       {{"s", "C_SERVICE"}, {"t", "TOMCAT"}, {"t2", "TOMCAT"}, {"c", "C_MODULE"}},
       {100, 101, 102, 103}},
      {R"({"maxModulePerSubprocess":-5})",
       {{"t", "TOMCAT"}, {"t2", "TOMCAT"}, {"t3", "TOMCAT"}},
       {100, 101, 102}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    log_.SetContainerJson(c.settings);
    spawnPids = {100, 101, 102, 103, 104, 105};
    mgt = std::make_unique<ModuleMgt>(&needLoad, &channel, &channel, [this] {
      WorkerProcessOps ops;
      ops.spawnWorker = [this] {
        const int32_t pid = spawnPids.front();
        spawnPids.pop_front();
        return pid;
      };
      ops.quitWorker = [](int32_t) {};
      ops.isWorkerAlive = [](int32_t) { return true; };
      ops.sleepMs = [](int64_t) {};
      return ops;
    }());
    for (const auto& [name, type] : c.modules) {
      EXPECT_EQ(Request(Mod(name, type)), 0);
    }
    const auto placed = Placement();
    for (size_t j = 0; j < c.modules.size(); ++j) {
      EXPECT_EQ(placed.at(c.modules[j].first), c.workers[j])
          << "case " << i << " module " << c.modules[j].first;
    }
  }
}

// A new worker gets its module as a pending module; a further module of
// the same worker goes as an "addModule" line.
TEST_F(ModuleMgtTest, NewWorkerGetsPendingModulesLaterOnesGoAsLines) {
  EXPECT_EQ(Request(Mod("a", "C_MODULE")), 0);
  EXPECT_EQ(Request(Mod("b", "C_MODULE")), 0);
  EXPECT_EQ(Request(Mod("t", "TOMCAT")), 0);
  EXPECT_EQ(channel.events,
            (std::vector<std::string>{"pending 100 a", "write 100 addModule#b|1|/opt/b|C_MODULE|",
                                      "pending 101 t"}));
  EXPECT_TRUE(log_.Contains("addModule name, ver:a:1"));
  // A placed module is not placed twice; an unconfigured one is not placed.
  channel.events.clear();
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey("a", "1")), 0);
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey("zz", "1")), 0);
  EXPECT_TRUE(channel.events.empty());
  EXPECT_FALSE(log_.Contains("addModule name, ver:zz"));
}

TEST_F(ModuleMgtTest, TiesGoToTheLowestPid) {
  spawnPids = {300, 200};
  log_.SetContainerJson(R"({"maxModulePerSubprocess":2})");
  for (const char* n : {"a", "b", "c", "d"}) {
    Request(Mod(n, "C_MODULE"));
  }
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"a", 300}, {"b", 300}, {"c", 200}, {"d", 200}}));
  log_.SetContainerJson("{}");
  Request(Mod("e", "C_MODULE"));
  EXPECT_EQ(Placement().at("e"), 200);
}

// C6: a placement that fails takes the key out of the requested modules, so
// the next request places the module again.
TEST_F(ModuleMgtTest, FailedPlacementIsRetriedOnTheNextRequest) {
  spawnPids.clear();
  EXPECT_EQ(Request(Mod("a", "C_MODULE")), -1);
  EXPECT_TRUE(log_.Contains("addModule fail, module, version:a:1"));
  EXPECT_EQ(needLoad.removed, std::vector<ModuleKey>{ModuleKey("a", "1")});
  EXPECT_TRUE(mgt->GetProcessModules().empty());

  spawnPids = {100};
  EXPECT_EQ(Request(Mod("a", "C_MODULE")), 0);
  channel.writeResult = EPIPE;
  EXPECT_EQ(Request(Mod("b", "C_MODULE")), EPIPE);
  EXPECT_TRUE(log_.Contains("sync send addModuleCmd fail,100, 1"));
  EXPECT_EQ(needLoad.removed.back(), ModuleKey("b", "1"));
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"a", 100}}));
}

TEST_F(ModuleMgtTest, ConfigurationPassesTurnIntoWorkerCommands) {
  const ModulePojo a = Mod("a", "C_MODULE");
  const ModulePojo b = Mod("b", "C_MODULE", "1", "-Xmx1g");
  Request(a);
  Request(b);
  channel.events.clear();

  // Unchanged b (new location only) gets "modifyModule" with the placed
  // fields; a new version of a gets "deleteModule" and is not placed.
  ModulePojo a2 = Mod("a", "C_MODULE", "2");
  ModulePojo bMoved = b;
  bMoved.setLocation("/elsewhere/b");
  // c is configured but not requested; d was requested before it was
  // configured.
  const ModulePojo c = Mod("c", "C_MODULE");
  const ModulePojo d = Mod("d", "C_MODULE");
  needLoad.requested.insert(ModuleKey(d));
  mgt->ApplyConfiguration({a2, bMoved, c, d});
  EXPECT_EQ(channel.events, (std::vector<std::string>{"write 100 deleteModule#a|1|/opt/a|C_MODULE|",
                                                      "write 100 modifyModule#b|1|/opt/b|C_MODULE|-Xmx1g",
                                                      "write 100 addModule#d|1|/opt/d|C_MODULE|"}));
  EXPECT_TRUE(log_.Contains("deleteModule pid:100name, ver:a:1"));
  EXPECT_TRUE(log_.Contains("not need load module,version:c:1"));
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"b", 100}, {"d", 100}}));
  EXPECT_EQ(mgt->GetSavedModules().at(ModuleKey("b", "1")).getLocation(), "/elsewhere/b");

  // The first request of the new version places it.
  channel.events.clear();
  EXPECT_EQ(Request(a2), 0);
  EXPECT_EQ(channel.events, std::vector<std::string>{"write 100 addModule#a|2|/opt/a|C_MODULE|"});
}

// A configuration pass while load requests for the same module keep coming:
// whichever comes first, the module is placed once and gets no
// "modifyModule" (the worker was just told to load that very record).
TEST_F(ModuleMgtTest, PassAndLoadRequestsAtOnceLoadTheModuleOnce) {
  const ModulePojo m = Mod("gx", "GO");
  for (int round = 0; round < 500; ++round) {
    FakeChannel ch;
    FakeNeedLoad need;
    need.requested.insert(ModuleKey(m));
    int32_t nextPid = 100;
    WorkerProcessOps ops;
    ops.spawnWorker = [&nextPid] { return nextPid++; };
    ops.quitWorker = [](int32_t) {};
    ops.isWorkerAlive = [](int32_t) { return true; };
    ops.sleepMs = [](int64_t) {};
    ModuleMgt racing(&need, &ch, &ch, ops);
    std::atomic<bool> started{false}, passDone{false};
    std::thread load([&] {
      do {
        racing.CheckAndAddModule(ModuleKey(m));
        started.store(true);
      } while (!passDone.load());
    });
    while (!started.load()) {
    }
    racing.ApplyConfiguration({m});
    passDone.store(true);
    load.join();
    ASSERT_EQ(ch.events, std::vector<std::string>{"pending 100 gx"}) << "round " << round;
  }
}

// A configured module whose key is already requested when a pass changes
// it (new start options, or a new version asked for first) is placed in
// the same pass, after its old record's "deleteModule".
TEST_F(ModuleMgtTest, ChangedModuleWithWaitingRequestsIsPlacedAgainAtOnce) {
  Request(Mod("a", "C_MODULE", "1", "-Da=1"));
  Request(Mod("b", "C_MODULE"));
  channel.events.clear();
  const ModulePojo aOpts = Mod("a", "C_MODULE", "1", "-Da=2");
  needLoad.requested.insert(ModuleKey("b", "2"));
  const ModulePojo b2 = Mod("b", "C_MODULE", "2");
  mgt->ApplyConfiguration({aOpts, b2});
  EXPECT_EQ(channel.events, (std::vector<std::string>{"write 100 deleteModule#a|1|/opt/a|C_MODULE|-Da=1",
                                                      "write 100 addModule#a|1|/opt/a|C_MODULE|-Da=2",
                                                      "write 100 deleteModule#b|1|/opt/b|C_MODULE|",
                                                      "write 100 addModule#b|2|/opt/b|C_MODULE|"}));
  const auto modules = mgt->GetProcessModules().at(100);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules.front().getVmArgs(), "-Da=2");
}

TEST_F(ModuleMgtTest, FailedDeleteKeepsTheRecord) {
  Request(Mod("a", "C_MODULE"));
  channel.writeResult = EPIPE;
  EXPECT_EQ(mgt->UpdateModule(Mod("a", "C_MODULE", "2")), EPIPE);
  EXPECT_TRUE(log_.Contains("deleteModule fail, pid:100 module:a"));
  EXPECT_TRUE(log_.Contains("deleteModule fail, module, version:a:1"));
  EXPECT_EQ(mgt->GetProcessModules().at(100).front().getVersion(), "1");
  EXPECT_EQ(mgt->UpdateModule(Mod("a", "C_MODULE")), EPIPE);
  EXPECT_TRUE(log_.Contains("modifyModule fail, module, version:a:1"));
}

// C2: a configured module whose texts cannot travel on the inner socket is
// refused and never saved or placed.
TEST_F(ModuleMgtTest, ModuleWithLineBreakingTextsIsRefused) {
  const ModulePojo bad("a", "1", "/opt/a", "C_MODULE", "-Dx=1#addModule");
  needLoad.requested.insert(ModuleKey(bad));
  mgt->ApplyConfiguration({bad, Mod("b|x", "C_MODULE")});
  EXPECT_TRUE(mgt->GetSavedModules().empty());
  EXPECT_TRUE(channel.events.empty());
  EXPECT_TRUE(log_.Contains("module refused, its vmArgs holds CR, LF, '#' or '|'"));
  mgt->ApplyConfiguration({Mod("c", "C_MODULE")});
  EXPECT_TRUE(log_.Contains("],save:c:1[GetModuleFrmGateway|ModuleMgt|"));
}

// A module whose command lines would not fit the inner socket's line (long
// start options) is refused the same way, never counted as hosted.
TEST_F(ModuleMgtTest, ModuleWithTooLongCommandLineIsRefused) {
  struct Case {
    const char* name;
    size_t vmArgs;
    bool placed;
  };
  // "modifyModule#" 13 + name 1 + "1" + "/opt/<name>" 6 + "C_MODULE" 8 + four "|" + LF: 34 bytes besides the
  // options.
  for (const Case& c :
       {Case{"a", kMaxInnerLine - 34, true}, Case{"b", kMaxInnerLine - 33, false}, Case{"c", 10240, false}}) {
    const ModulePojo module(c.name, "1", std::string("/opt/") + c.name, "C_MODULE",
                            std::string(c.vmArgs, 'x'));
    needLoad.requested.insert(ModuleKey(module));
    mgt->ApplyConfiguration({module});
    EXPECT_EQ(mgt->GetSavedModules().count(ModuleKey(module)), c.placed ? 1u : 0u) << c.name;
    EXPECT_EQ(Placement().count(c.name), c.placed ? 1u : 0u) << c.name;
    EXPECT_EQ(
        log_.Contains("module refused, its command line of " + std::to_string(c.vmArgs + 34) + " bytes"),
        !c.placed)
        << c.name;
  }
}

// A refused module's requests are answered 503 from its first request on
// (configured before or after that request), without a worker; a later
// configuration that lists it in a form that can be placed ends the refusal
// and the next request places it.
TEST_F(ModuleMgtTest, RequestsOfARefusedModuleAreAnsweredUntilItCanBePlaced) {
  const std::string tooLong(kMaxInnerLine, 'x');
  const ModulePojo late = Mod("late", "C_MODULE", "1", tooLong);
  const ModulePojo early = Mod("early", "C_MODULE", "1", "-Dbad=#");
  needLoad.requested.insert(ModuleKey(early));  // requested before its configuration arrived
  mgt->ApplyConfiguration({late, early, Mod("ok", "C_MODULE")});
  EXPECT_EQ(refusal.events, std::vector<std::string>{"refuse early:1"});
  EXPECT_EQ(needLoad.removed, std::vector<ModuleKey>{ModuleKey(early)});

  needLoad.requested.insert(ModuleKey(late));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(late)), EMSGSIZE);
  EXPECT_EQ(refusal.events.back(), "refuse late:1");
  EXPECT_EQ(needLoad.removed.back(), ModuleKey(late));
  EXPECT_TRUE(log_.Contains("module refused, requests answered 503, module,version:late:1"));
  // A key that is neither configured nor refused is left alone.
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey("none", "1")), 0);
  EXPECT_EQ(refusal.events.size(), 2u);
  EXPECT_TRUE(processEvents.empty());
  EXPECT_TRUE(Placement().empty());

  // The options shortened: the refusal ends, the next request places the module.
  mgt->ApplyConfiguration({Mod("late", "C_MODULE", "1", "-Xmx1g")});
  EXPECT_EQ(refusal.events.back(), "release late");
  needLoad.requested.insert(ModuleKey(late));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(late)), 0);
  EXPECT_EQ(Placement().count("late"), 1u);
  // Listing it again changes nothing more.
  mgt->ApplyConfiguration({Mod("late", "C_MODULE", "1", "-Xmx1g")});
  EXPECT_EQ(refusal.events.size(), 3u);
}

TEST_F(ModuleMgtTest, WorkerWithEmptyListTakesAnyTypeFirst) {
  Request(Mod("a", "C_MODULE"));  // 100
  Request(Mod("b", "C_MODULE"));  // 100
  Request(Mod("t", "TOMCAT"));    // 101
  needLoad.requested.clear();
  mgt->UpdateModule(Mod("t", "TOMCAT", "2"));  // 101 is left empty
  channel.events.clear();
  EXPECT_EQ(Request(Mod("c", "C_MODULE")), 0);
  EXPECT_EQ(Placement().at("c"), 101);
}

TEST_F(ModuleMgtTest, UnloadModule) {
  Request(Mod("orders", "C_MODULE", "1.0"));
  Request(Mod("b", "C_MODULE"));
  EXPECT_EQ(mgt->UnloadModule(100, "orders"), -1);
  EXPECT_TRUE(log_.Contains("UnloadModule parse fail, orders"));
  EXPECT_EQ(mgt->UnloadModule(100, "orders|1.0|x"), 0);
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"b", 100}}));
  EXPECT_EQ(needLoad.removed.back(), ModuleKey("orders", "1.0"));
  // Unknown worker: nothing placed changes, the key still leaves the table.
  EXPECT_EQ(mgt->UnloadModule(999, "b|1"), 0);
  EXPECT_EQ(Placement().size(), 1u);
}

TEST_F(ModuleMgtTest, AgeingRetiresWorkersAndMovesTheirOtherModules) {
  Request(Mod("a", "C_MODULE"));  // 100
  Request(Mod("b", "C_MODULE"));  // 100
  Request(Mod("c", "C_MODULE"));  // 100
  Request(Mod("t", "TOMCAT"));    // 101
  channel.events.clear();
  processEvents.clear();

  mgt->CheckModuleAgeing(-1);
  needLoad.aged.clear();
  mgt->CheckModuleAgeing(60);  // nothing idle
  EXPECT_EQ(needLoad.agedAsked, std::vector<int32_t>{60});
  EXPECT_FALSE(log_.Contains("module ageing "));

  needLoad.aged = {ModuleKey("a", "1"), ModuleKey("t", "1")};
  mgt->CheckModuleAgeing(60);
  EXPECT_TRUE(log_.Contains("module ageing 2"));
  EXPECT_EQ(channel.events, (std::vector<std::string>{"ageing 100:a(5) 101:t(5)", "remove 100",
                                                      "pending 102 b c", "remove 101"}));
  EXPECT_EQ(processEvents, (std::vector<std::string>{"sleep 1000", "quit 100", "spawn 102", "quit 101"}));
  EXPECT_TRUE(log_.Contains("not need spawn new process, 101"));
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"b", 102}, {"c", 102}}));
}

TEST_F(ModuleMgtTest, AgeingRecordBlocksItsWorkerUntilReplaced) {
  Request(Mod("a", "C_MODULE"));  // 100
  mgt->MarkAgeingModules({ModuleKey("a", "1")});
  // An ageing record counts as not placed, and its worker takes nothing.
  EXPECT_EQ(Request(Mod("a", "C_MODULE")), 0);
  EXPECT_TRUE(log_.Contains("subprocess exist ageing module, 100"));
  EXPECT_EQ(mgt->GetProcessModules().at(101).front().getName(), "a");
  // A changed configuration sends nothing to an ageing record.
  channel.events.clear();
  mgt->UpdateModule(Mod("a", "C_MODULE", "1", "-Dnew"));
  EXPECT_EQ(channel.events.front(), "write 101 deleteModule#a|1|/opt/a|C_MODULE|");
}

TEST_F(ModuleMgtTest, SpawnByOldProcessCases) {
  EXPECT_EQ(mgt->SpawnByOldProcess(555), 0);
  EXPECT_TRUE(log_.Contains("not find process,555"));
  EXPECT_EQ(channel.events, std::vector<std::string>{"remove 555"});

  Request(Mod("a", "C_MODULE"));  // 100
  Request(Mod("b", "C_MODULE"));  // 100
  spawnPids.clear();
  EXPECT_EQ(mgt->SpawnByOldProcess(100), -1);
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"a", 100}, {"b", 100}}));
  spawnPids = {200};
  EXPECT_EQ(mgt->SpawnByOldProcess(100), 0);
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"a", 200}, {"b", 200}}));
  EXPECT_EQ(channel.events.back(), "pending 200 a b");
}

// Every placement line is written at Info, with the operation whose step it is as its call
// site, on the main paths and the failures.
TEST_F(ModuleMgtTest, PlacementLinesNameTheirOperation) {
  Request(Mod("a", "C_MODULE"));  // 100, kept for its handshake
  Request(Mod("b", "C_MODULE"));  // 100, a line
  // A pass: a new version of a, b unchanged, c configured but not requested.
  mgt->ApplyConfiguration({Mod("a", "C_MODULE", "2"), Mod("b", "C_MODULE"), Mod("c", "C_MODULE")});
  mgt->UnloadModule(100, "orders");
  mgt->SpawnByOldProcess(555);
  // b ages: its worker takes no further module and a pass sends it nothing.
  mgt->MarkAgeingModules({ModuleKey("b", "1")});
  Request(Mod("d", "C_MODULE"));  // 101
  mgt->ApplyConfiguration({Mod("b", "C_MODULE")});
  needLoad.aged = {ModuleKey("d", "1")};
  mgt->CheckModuleAgeing(60);  // 101 held only d: no replacement
  alive.erase(100);
  mgt->ClearNonExistProcesses();
  // Failures: no worker can be started, a line cannot be written.
  spawnPids.clear();
  Request(Mod("e", "C_MODULE"));
  needLoad.requested.insert(ModuleKey("f", "1"));
  mgt->UpdateModule(Mod("f", "C_MODULE"));
  spawnPids = {200};
  Request(Mod("g", "C_MODULE"));  // 200
  channel.writeResult = EPIPE;
  Request(Mod("h", "C_MODULE"));
  mgt->UpdateModule(Mod("g", "C_MODULE", "2"));
  mgt->UpdateModule(Mod("g", "C_MODULE"));

  struct Case {
    std::string message;
    std::string function;
    size_t count;
  };
  const Case cases[] = {
      {"addModule name, ver:a:1", "AddModuleUnlock", 1},
      {"save:a:2", "GetModuleFrmGateway", 1},
      {"deleteModule pid:100name, ver:a:1", "DeleteModuleUnlock", 1},
      {"modifyModule name, ver:b:1", "ModifyModuleUnlock", 2},
      {"not need load module,version:c:1", "UpdateModule", 1},
      {"UnloadModule parse fail, orders", "UnloadModule", 1},
      {"not find process,555", "SpawnByOldProcess", 1},
      {"subprocess exist ageing module, 100", "FindProcessOfLeastModuleUnlock", 1},
      {"module ageing, pid:100 module:b", "ModifyModuleUnlock", 1},
      {"module ageing 1", "CheckModuleAgeing", 1},
      {"not need spawn new process, 101", "SpawnByOldProcess", 1},
      {"process not exist: 100", "ClearNonExistProcesses", 1},
      {"addModule fail, module, version:e:1", "CheckAndAddModule", 1},
      {"addModule fail, module,version:f:1", "UpdateModule", 1},
      {"sync send addModuleCmd fail,200, 1", "AddModuleUnlock", 1},
      {"deleteModule fail, pid:200 module:g", "DeleteModuleUnlock", 1},
      {"deleteModule fail, module, version:g:1", "UpdateModule", 1},
      {"modifyModule fail, pid:200 module:g", "ModifyModuleUnlock", 1},
      {"modifyModule fail, module, version:g:1", "UpdateModule", 1},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const Case& c : cases) {
    const test::SiteLine line{"Info ", c.message, c.function, "ModuleMgt"};
    EXPECT_EQ(test::CountLines(lines, line), c.count) << test::Describe(line);
  }
}

TEST_F(ModuleMgtTest, GoneWorkersAreForgotten) {
  EXPECT_TRUE(mgt->GetLoadedModuleKeys().empty());
  spawnPids = {200, 300};
  Request(Mod("a", "C_MODULE"));  // 200
  Request(Mod("b", "C_MODULE"));  // 200
  Request(Mod("c", "TOMCAT"));    // 300
  const std::list<ModuleKey> keys = mgt->GetLoadedModuleKeys();
  EXPECT_EQ(std::vector<ModuleKey>(keys.begin(), keys.end()),
            (std::vector<ModuleKey>{ModuleKey("a", "1"), ModuleKey("b", "1"), ModuleKey("c", "1")}));
  alive.erase(200);
  channel.events.clear();
  mgt->ClearNonExistProcesses();
  EXPECT_TRUE(log_.Contains("process not exist: 200"));
  EXPECT_TRUE(log_.Contains("modules of the gone worker 200, placed again on their next request: a:1, b:1"));
  EXPECT_EQ(channel.events, std::vector<std::string>{"remove 200"});
  EXPECT_EQ(Placement(), (std::map<std::string, int32_t>{{"c", 300}}));
}

// A gone Tomcat worker's base directory (<root>/vand/<pid>, root APP_ROOT or else the module's
// location) is removed, links inside as links; what is not a worker's base directory is kept,
// and so is anything of a gone worker that hosted no Tomcat module. With the worker's token
// known, only a base holding it is removed (one of a later worker with the same pid is kept). A
// worker whose root was moved left a link at the path to its base elsewhere: both go.
TEST_F(ModuleMgtTest, GoneTomcatWorkersBaseDirectoryIsRemoved) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(outside);
  test::WriteFile(outside + "/keep.txt", "keep");
  // A worker's base directory at path.
  const auto base = [&](const std::string& path) {
    fs::create_directories(path + "/conf/Catalina/localhost");
    fs::create_directory_symlink(outside, path + "/lib");
  };
  // A base holding a worker's token.
  const auto withToken = [&](const std::string& token) {
    return [&, token](const std::string& path) {
      base(path);
      test::WriteFile(path + "/.worker", token + "\n");
    };
  };
  // The base elsewhere (a moved root), linked from the path.
  std::string moved;
  const auto linkedFromPath = [&](const std::string& path) {
    moved = dir.path() + "/moved" + path.substr(path.rfind('/')) + "/vand" + path.substr(path.rfind('/'));
    withToken("T1")(moved);
    fs::create_directories(fs::path(path).parent_path());
    fs::create_directory_symlink(moved, path);
  };
  struct Case {
    const char* name;
    const char* type;
    bool appRoot;  // APP_ROOT set (else the module's location is the root)
    std::function<void(const std::string& path)> arrange;
    bool removed;
    const char* token = "";  // the worker's token as forked ("": unknown)
  };
  const Case cases[] = {
      {"Tomcat worker, APP_ROOT", "TOMCAT", true, base, true},
      {"Tomcat worker, the location as root", "TOMCAT", false, base, true},
      {"C worker", "C_MODULE", true, base, false},
      {"not a worker's layout", "TOMCAT", true,
       [](const std::string& p) { fs::create_directories(p + "/data"); }, false},
      {"a link at the path", "TOMCAT", true,
       [&](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         fs::create_directory_symlink(outside, p);
       },
       false},
      {"the gone worker's token", "TOMCAT", true, withToken("T1"), true, "T1"},
      {"a later worker's token", "TOMCAT", true, withToken("T2"), false, "T1"},
      {"no token in the base", "TOMCAT", true, base, false, "T1"},
      {"a link to the base under a moved root", "TOMCAT", true, linkedFromPath, true, "T1"},
  };
  int32_t pid = 700;
  for (const Case& c : cases) {
    Restart();
    spawnPids = {++pid};
    tokens = {{pid, c.token}};
    moved.clear();
    const std::string root = dir.path() + "/case" + std::to_string(pid);
    if (c.appRoot) {
      setenv("APP_ROOT", root.c_str(), 1);
    } else {
      unsetenv("APP_ROOT");
    }
    mgt->SaveModule(ModulePojo("w", "1", root, c.type, ""));
    needLoad.requested.insert(ModuleKey("w", "1"));
    mgt->CheckAndAddModule(ModuleKey("w", "1"));
    const std::string path = root + "/vand/" + std::to_string(pid);
    c.arrange(path);
    alive.erase(pid);
    mgt->ClearNonExistProcesses();
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.name;
    if (!moved.empty()) {
      EXPECT_EQ(!fs::exists(moved), c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << c.name;
  }
  unsetenv("APP_ROOT");
}

// A worker ends on its own while a module loads: the steps of one module's life, and whether its
// next request is still placed.
class LoadCrashTest : public ModuleMgtTest {
 protected:
  // Requests m:1 (placing it, unless refused), has its worker report the load when loaded, then
  // ends that worker with signo (0: exit with a code). False when the request was refused.
  bool PlaceAndEnd(const ModulePojo& m, bool loaded, int32_t signo) {
    needLoad.requested.insert(ModuleKey(m));
    if (mgt->CheckAndAddModule(ModuleKey(m)) != 0) {
      return false;
    }
    const int32_t pid = Placement().at(m.getName());
    if (loaded) {
      EXPECT_EQ(mgt->ModuleLoaded(pid, m.getName() + "|" + m.getVersion()), 0);
    }
    alive.erase(pid);
    endSignals[pid] = signo;
    mgt->ClearNonExistProcesses();
    return true;
  }

  // Runs the steps ('C' crash at load, 'L' crash after the load, 'E' exit with a code at load),
  // then requests once more: whether that request is placed.
  bool RunSteps(const std::string& steps, const ModulePojo& m) {
    for (char step : steps) {
      EXPECT_TRUE(PlaceAndEnd(m, step == 'L', step == 'E' ? 0 : 11)) << steps;
    }
    needLoad.requested.insert(ModuleKey(m));
    return mgt->CheckAndAddModule(ModuleKey(m)) == 0;
  }
};

TEST_F(LoadCrashTest, RuleTable) {
  static_assert(ModuleMgt::kLoadCrashLimit == 3);
  struct Case {
    const char* steps;
    bool placedAfter;
  };
  const Case cases[] = {
      {"CCC", false},   // three ends at load in a row: refused
      {"CC", true},     // below the limit
      {"LLLL", true},   // ends under load are placed again as today
      {"CCLCC", true},  // a load that went through starts the count again
      {"CCE", true},    // an exit with a code is not a crash
      {"LCCC", false},  // served once, then three crashes at load in a row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Restart();
    const std::string name = std::string("m") + c.steps;
    const ModulePojo m = Mod(name, "C_MODULE");
    mgt->SaveModule(m);
    const bool placed = RunSteps(c.steps, m);
    EXPECT_EQ(placed, c.placedAfter);
    EXPECT_EQ(mgt->IsLoadCrashRefused(ModuleKey(m)), !c.placedAfter);
    if (!c.placedAfter) {
      // Refused at the third crash (its waiting requests answered) and again at the request.
      ASSERT_FALSE(refusal.reasons.empty());
      EXPECT_EQ(refusal.events.front(), "refuse " + name + ":1");
      EXPECT_EQ(refusal.reasons.front(),
                "module " + name +
                    ":1 not available: its worker ended on signal 11 while loading it 3 times "
                    "in a row");
      EXPECT_EQ(needLoad.requested.count(ModuleKey(m)), 0u);
      EXPECT_EQ(log_.Count("module " + name + ":1 ended its worker on signal 11 at each of its last 3 loads"),
                1u);
      EXPECT_EQ(Placement().count(name), 0u);
    } else {
      EXPECT_TRUE(refusal.events.empty());
      EXPECT_EQ(Placement().count(name), 1u);
    }
  }
}

// In a worker hosting several modules the crash counts against the first one not loaded yet
// (the worker loads in placement order), never against one that loaded.
TEST_F(LoadCrashTest, CrashCountsAgainstTheModuleThatWasLoading) {
  const ModulePojo good = Mod("good", "C_MODULE");
  const ModulePojo bad = Mod("bad", "C_MODULE");
  mgt->SaveModule(good);
  mgt->SaveModule(bad);
  for (int i = 0; i < ModuleMgt::kLoadCrashLimit; ++i) {
    needLoad.requested.insert(ModuleKey(good));
    needLoad.requested.insert(ModuleKey(bad));
    ASSERT_EQ(mgt->CheckAndAddModule(ModuleKey(good)), 0);
    const int32_t pid = Placement().at("good");
    ASSERT_EQ(mgt->ModuleLoaded(pid, "good|1"), 0);
    ASSERT_EQ(mgt->CheckAndAddModule(ModuleKey(bad)), 0);
    ASSERT_EQ(Placement().at("bad"), pid);
    alive.erase(pid);
    endSignals[pid] = 6;
    mgt->ClearNonExistProcesses();
  }
  EXPECT_TRUE(mgt->IsLoadCrashRefused(ModuleKey(bad)));
  EXPECT_FALSE(mgt->IsLoadCrashRefused(ModuleKey(good)));
  needLoad.requested.insert(ModuleKey(good));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(good)), 0);
  needLoad.requested.insert(ModuleKey(bad));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(bad)), ECANCELED);
  // A load report for a module not placed in that worker is not taken.
  EXPECT_EQ(mgt->ModuleLoaded(Placement().at("good"), "bad|1"), 0);
  EXPECT_TRUE(mgt->IsLoadCrashRefused(ModuleKey(bad)));
  EXPECT_EQ(mgt->ModuleLoaded(1, "no-bar"), -1);
}

// The refusal ends when the module is configured anew: another version, or the same version
// with other start options; listing it unchanged keeps it.
TEST_F(LoadCrashTest, RefusalEndsWhenConfiguredAnew) {
  const ModulePojo m = Mod("m", "C_MODULE");
  mgt->ApplyConfiguration({m});
  ASSERT_FALSE(RunSteps("CCC", m));
  mgt->ApplyConfiguration({m});
  EXPECT_TRUE(mgt->IsLoadCrashRefused(ModuleKey(m)));
  EXPECT_EQ(std::count(refusal.events.begin(), refusal.events.end(), "release m"), 0);

  const ModulePojo options = Mod("m", "C_MODULE", "1", "-Dfixed=1");
  mgt->ApplyConfiguration({options});
  EXPECT_FALSE(mgt->IsLoadCrashRefused(ModuleKey(m)));
  EXPECT_EQ(refusal.events.back(), "release m");
  needLoad.requested.insert(ModuleKey(m));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(m)), 0);

  // Refused again, then a new version is placed.
  alive.clear();
  endSignals[Placement().at("m")] = 11;
  mgt->ClearNonExistProcesses();
  ASSERT_FALSE(RunSteps("CC", options));
  const ModulePojo v2 = Mod("m", "C_MODULE", "2", "-Dfixed=1");
  mgt->ApplyConfiguration({v2});
  EXPECT_EQ(refusal.events.back(), "release m");
  needLoad.requested.insert(ModuleKey(v2));
  EXPECT_EQ(mgt->CheckAndAddModule(ModuleKey(v2)), 0);
  EXPECT_EQ(Placement().count("m"), 1u);
}

}  // namespace
}  // namespace modhost
