// The C-module manager with the sample modules of tests/modules: loading and
// its codes, the handle records, running a module, and the manager's stop
// test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "modhost/worker/CModuleMgt.h"
#include "modhost/worker/ReqHandlerMgt.h"
#include "modhost/worker/ReqReceiverMgt.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "tests/modhost/TestSupport.h"

#ifndef CMOD_SAMPLE_MODULE_DIR
#error "CMOD_SAMPLE_MODULE_DIR names the directory of the sample modules"
#endif

namespace modhost {
namespace {

// A module descriptor of type "C_MODULE" whose library lies in the build's sample directory. Tests
// that load echo more than once pick a distinct version so each one has its own key.
ModulePojo Sample(const std::string& name, const std::string& version = "1") {
  return ModulePojo(name, version, CMOD_SAMPLE_MODULE_DIR, "C_MODULE", "");
}

// How many load attempts a sample module recorded.
size_t InitCount(const test::TempDir& dir, const std::string& name) {
  // The sample modules append one line to <name>.init in the directory named by CMOD_SAMPLE_DIR
  // for each initializeDll call. A file that was never written counts as zero lines, as the
  // "missing" and "noinit" rows expect.
  return test::SplitLines(test::ReadFile(dir / (name + ".init"))).size();
}

class ModhostCModuleMgt : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called in both SetUp and TearDown, so a test such as LinesOfLoadAndStop, which sets
    // vandWorkerExiting, leaves nothing behind for the next test.
    ResetWorkerStateForTest();
    // Points the sample modules at this test's own temporary directory, where InitCount and
    // ReadFile look for the .init records.
    setenv("CMOD_SAMPLE_DIR", samples_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CMOD_SAMPLE_DIR");
    ResetWorkerStateForTest();
  }

  test::InProcessLog log_;
  test::TempDir samples_;
  // connect always succeeds, handle does nothing and the retry delay is 1 ms: these tests drive
  // the manager directly, with no gateway behind it.
  ReqHandlerMgt::Ops ops_{[] { return 0; }, [](const DispatchItem&) {}, [] { return int64_t{1}; }};
  ReqHandlerMgt handlers_{1, ops_};
  ReqReceiverMgt receivers_;
  // Declared after handlers_ and receivers_ because it keeps pointers to both. Members are built
  // in declaration order and destroyed in reverse, so the manager goes first.
  CModuleMgt mgt_{&handlers_, &receivers_};
};

// Each row gives the code LoadCModuleLib returns, the record's status afterwards, and how many
// initializeDll calls the module recorded. "missing" is looked up in the empty temp directory, so
// dlopen fails before any init runs. "noinit" never reaches init either.
TEST_F(ModhostCModuleMgt, LoadCodesOfTheSampleModules) {
  struct Case {
    std::string name;
    std::string location;
    int32_t code;
    uint32_t status;   // of the record afterwards
    size_t initCalls;  // initializeDll calls recorded
  };
  const Case cases[] = {
      {"echo", CMOD_SAMPLE_MODULE_DIR, kCModuleLoaded, kModuleLoaded, 1},
      {"initneg", CMOD_SAMPLE_MODULE_DIR, kCModuleLoaded, kModuleLoaded, 1},
      {"initfail", CMOD_SAMPLE_MODULE_DIR, kCModuleInitFailed, kModuleAdded, 1},
      {"noentry", CMOD_SAMPLE_MODULE_DIR, kCModuleNoTaskEntry, kModuleAdded, 1},
      {"noinit", CMOD_SAMPLE_MODULE_DIR, kCModuleNoInitializeDll, kModuleAdded, 0},
      {"missing", samples_.path(), kCModuleDlopenFailed, kModuleAdded, 0},
  };
  for (const Case& c : cases) {
    const ModulePojo module(c.name, "1", c.location, "C_MODULE", "");
    // AddModule must create the record first: FindModule below needs it even for the rows whose
    // load fails.
    ASSERT_EQ(mgt_.AddModule(module), 0);
    EXPECT_EQ(mgt_.LoadCModuleLib(module), c.code) << c.name;
    ModuleHandler record;
    ASSERT_TRUE(mgt_.FindModule(ModuleKey(module), record));
    EXPECT_EQ(record.getStatus(), c.status) << c.name;
    // The entry pointer is set exactly when the record reaches kModuleLoaded; every failed load
    // leaves it null.
    EXPECT_EQ(record.getEntry() != nullptr, c.status == kModuleLoaded) << c.name;
    EXPECT_EQ(InitCount(samples_, c.name), c.initCalls) << c.name;
  }
  // A successful init writes name@version, so echo loaded once as version 1.
  EXPECT_EQ(test::ReadFile(samples_ / "echo.init"), "echo@1\n");
  // Each failure's line: text, level and call site. "can't find symbol fcn! " is the
  // bare text; a library that cannot be opened is named again at Error with the loader's text.
  const std::string lib = "LoadCModuleLib";
  // Each expected entry gives level, message text, function and class. Only presence is checked,
  // with at least one match, because the loop above produced lines for all six modules.
  const test::SiteLine expected[] = {
      {"Info ", "[ModuleMgtBase::AddModule]: begin echo:1", "AddModule", "ModuleMgtBase"},
      {"Info ", "[ModuleMgtBase::AddModule]: end echo:1", "AddModule", "ModuleMgtBase"},
      {"Info ", "UpdateModuleHandler status:0echo:1", "UpdateModuleHandlerUnlock", "CModuleMgt"},
      {"Info ", "UpdateModuleHandler status:0initneg:1", "UpdateModuleHandlerUnlock", "CModuleMgt"},
      {"Info ", "init dll fails", lib, "CModuleMgt"},
      {"Warn ", "can't find taskEntry! ", lib, "CModuleMgt", true},
      {"Warn ", "can't find symbol fcn! ", lib, "CModuleMgt"},
      {"Info ", "dlopen  failed! path:" + samples_.path() + "/libmissing.so", lib, "CModuleMgt"},
      {"Error", "ErrorCode:3,cannot open the C module library " + samples_.path() + "/libmissing.so: ", lib,
       "CModuleMgt", true},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const test::SiteLine& line : expected) {
    EXPECT_GE(test::CountLines(lines, line), 1u) << test::Describe(line);
  }
  // The loader's own message of the failed dlopen (which names the file) follows, at Error.
  const std::string missing = samples_.path() + "/libmissing.so";
  // The loader's own text repeats the path after the colon. The line must appear exactly once, not
  // once per attempt.
  EXPECT_EQ(test::CountLines(
                lines, {"Error", "ErrorCode:3,cannot open the C module library " + missing + ": " + missing,
                        lib, "CModuleMgt", true}),
            1u);
}

// "addModule" of a module whose library fails still hosts it (its receiver retries on each
// request) but never counts as loaded, and the loader's own words are logged at Warn beside the
// error line.
TEST_F(ModhostCModuleMgt, FailedLoadIsNotLoadedAndItsCauseIsAWarnLine) {
  // LoadModule returns 0 for every row, even when the library fails, so only IsLoaded and the log
  // tell a failed load apart.
  struct Case {
    std::string name;
    bool loaded;
    std::string cause;  // a piece of the Warn line
  } cases[] = {
      {"echo", true, ""},
      {"noinit", false, "libnoinit.so: undefined symbol: initializeDll"},
      {"noentry", false, "libnoentry.so: undefined symbol: taskEntry"},
      {"initfail", false, "initializeDll(\"initfail@1\") returned -1"},
  };
  for (const Case& c : cases) {
    const ModulePojo module = Sample(c.name);
    EXPECT_EQ(mgt_.LoadModule(module), 0) << c.name;
    EXPECT_EQ(mgt_.IsLoaded(ModuleKey(module)), c.loaded) << c.name;
    const std::vector<test::LogLine> lines = log_.Lines();
    // The log accumulates across rows. echo must therefore stay the first row, or the Error lines
    // of earlier failures would make its check fail.
    EXPECT_EQ(test::CountLines(lines, {"Error", "ErrorCode:", "LoadModule", "CModuleMgt", true}) > 0,
              !c.loaded);
    // The Warn text names the module, so its count stays at 1 per failing row even though the log
    // grows.
    const test::SiteLine warn{"Warn ", "module " + c.name + ":1 not loaded: ", "LoadModule", "CModuleMgt",
                              true};
    if (c.loaded) {
      EXPECT_EQ(test::CountLines(lines, warn), 0u);
      continue;
    }
    EXPECT_EQ(test::CountLines(lines, warn), 1u) << test::Describe(warn);
    EXPECT_TRUE(log_.Contains(c.cause)) << c.cause;
    EXPECT_TRUE(log_.Contains("load module fail." + c.name + ":1")) << c.name;
  }
  // A key that was never added is not loaded.
  EXPECT_FALSE(mgt_.IsLoaded(ModuleKey("nobody", "1")));
  // A library that cannot be opened: the loader's text names the file.
  const ModulePojo missing("missing", "1", samples_.path(), "C_MODULE", "");
  // Its return code is not checked here; only IsLoaded and the loader's text in the Warn line are.
  mgt_.LoadModule(missing);
  EXPECT_FALSE(mgt_.IsLoaded(ModuleKey(missing)));
  EXPECT_TRUE(log_.Contains("module missing:1 not loaded: " + samples_.path() + "/libmissing.so: "));
}

// The manager's lines on the worker's own paths: an "addModule" whose library fails, a
// request for an unknown module and the stop.
TEST_F(ModhostCModuleMgt, LinesOfLoadAndStop) {
  // Drives the three paths in turn: a failed "addModule", on-demand loads of an unknown key and of
  // the failing module, a reference on an unknown key, and finally the stop.
  const ModulePojo initfail = Sample("initfail");
  mgt_.LoadModule(initfail);
  mgt_.CheckAndLoadModule(ModuleKey("nobody", "1"));
  mgt_.CheckAndLoadModule(ModuleKey(initfail));
  mgt_.IncreRef(ModuleKey("nobody", "1"));
  // The exiting flag is set before Stop, and the two "wait for ... quit" lines are what Stop logs
  // while it waits.
  vandWorkerExiting.store(1);
  mgt_.Stop();
  const std::string unit = "CModuleMgt";
  const test::SiteLine expected[] = {
      {"Error", "ErrorCode:6,load module fail.initfail:1", "LoadModule", unit},
      {"Info ", "can't find module, nobody:1", "CheckAndLoadModule", unit},
      {"Info ", "status:3", "CheckAndLoadModule", unit},
      {"Info ", "load module fail,initfail:1", "CheckAndLoadModule", unit},
      {"Info ", "can't find modulenobody:1", "IncreRef", unit},
      {"Info ", "wait for reqHandlerTask quit", "Stop", unit},
      {"Info ", "wait for pullGatewayReqTask quit", "Stop", unit},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const test::SiteLine& line : expected) {
    // Exactly once each: every call above logs its line a single time.
    EXPECT_EQ(test::CountLines(lines, line), 1u) << test::Describe(line);
  }
}

// The second AddModule of a loaded module keeps the record as it is, status kModuleLoaded, and
// does not add a second one.
TEST_F(ModhostCModuleMgt, AddKeepsAnExistingRecord) {
  const ModulePojo echo = Sample("echo", "2");
  mgt_.AddModule(echo);
  ASSERT_EQ(mgt_.LoadCModuleLib(echo), 0);
  mgt_.AddModule(echo);
  ModuleHandler record;
  ASSERT_TRUE(mgt_.FindModule(ModuleKey(echo), record));
  EXPECT_EQ(record.getStatus(), kModuleLoaded);
  EXPECT_EQ(mgt_.ModuleCount(), 1u);
}

// CheckAndLoadModule returns 1 for an unknown key, retries a failing library on every call, and
// loads a waiting module once. The .init count tracks each attempt: 1, 2 and 3 for initfail.
TEST_F(ModhostCModuleMgt, CheckAndLoadRetriesOnlyWhileNotLoaded) {
  const ModuleKey absent("nobody", "1");
  EXPECT_EQ(mgt_.CheckAndLoadModule(absent), 1);

  const ModulePojo initfail = Sample("initfail");
  mgt_.AddModule(initfail);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(mgt_.CheckAndLoadModule(ModuleKey(initfail)), kCModuleInitFailed);
    EXPECT_EQ(InitCount(samples_, "initfail"), i);
  }

  const ModulePojo echo = Sample("echo", "3");
  mgt_.AddModule(echo);
  EXPECT_EQ(mgt_.CheckAndLoadModule(ModuleKey(echo)), 0) << "first use loads";
  EXPECT_EQ(InitCount(samples_, "echo"), 1u);
  EXPECT_EQ(mgt_.CheckAndLoadModule(ModuleKey(echo)), 0);
  EXPECT_EQ(InitCount(samples_, "echo"), 1u) << "a loaded module is not initialised again";

  // Once a module is marked unloaded, a check neither loads nor initialises it again. The 0 only
  // means the request may be queued.
  mgt_.SetModuleStatus(echo, kModuleUnloaded);
  EXPECT_EQ(mgt_.CheckAndLoadModule(ModuleKey(echo)), 0) << "queued, refused when it runs";
  EXPECT_EQ(InitCount(samples_, "echo"), 1u);
}

TEST_F(ModhostCModuleMgt, DeleteDuringAFirstUseLoadKeepsTheModuleDeleted) {
  // The receiver's load on first use saw the module waiting for its
  // library; "deleteModule" marks it deleted before that load ends.
  const ModulePojo echo = Sample("echo", "4");
  mgt_.AddModule(echo);
  mgt_.UnLoadModule(echo);
  // The true argument marks a load on first use. Because the record was unloaded before the load
  // finished, the result is kCModuleNotWanted and no entry is kept.
  EXPECT_EQ(mgt_.LoadCModuleLib(echo, true), kCModuleNotWanted);
  ModuleHandler record;
  ASSERT_TRUE(mgt_.FindModule(ModuleKey(echo), record));
  EXPECT_EQ(record.getStatus(), kModuleUnloaded);
  EXPECT_EQ(record.getEntry(), nullptr);
  EXPECT_TRUE(log_.Contains("module changed while its library loaded, not used: echo:4"));

  // An "addModule" after the delete loads it again.
  EXPECT_EQ(mgt_.LoadCModuleLib(echo), kCModuleLoaded);
  ASSERT_TRUE(mgt_.FindModule(ModuleKey(echo), record));
  EXPECT_EQ(record.getStatus(), kModuleLoaded);
}

// GetModuleHandler returns 1 for an unknown key and 2 for a record that exists but is not loaded;
// the record is still filled in then, with its initial status. It returns 0 for a loaded module.
TEST_F(ModhostCModuleMgt, HandleRecordsAndReferenceCounts) {
  ModuleHandler record;
  EXPECT_EQ(mgt_.GetModuleHandler(ModuleKey("nobody", "1"), record), 1);
  const ModulePojo echo = Sample("echo", "4");
  mgt_.AddModule(echo);
  EXPECT_EQ(mgt_.GetModuleHandler(ModuleKey(echo), record), 2);
  EXPECT_EQ(record.getStatus(), kModuleInitial) << "untouched";
  ASSERT_EQ(mgt_.LoadCModuleLib(echo), 0);
  ASSERT_EQ(mgt_.GetModuleHandler(ModuleKey(echo), record), 0);
  EXPECT_EQ(record.getStatus(), kModuleLoaded);
  EXPECT_EQ(record.getModule().getName(), "echo");

  // Two increments and one decrement leave a count of 1; each call also stamps the last-use time.
  mgt_.IncreRef(ModuleKey(echo));
  mgt_.IncreRef(ModuleKey(echo));
  mgt_.DecreRef(ModuleKey(echo));
  ASSERT_TRUE(mgt_.FindModule(ModuleKey(echo), record));
  EXPECT_EQ(record.getRefCount(), 1);
  EXPECT_GT(record.getLastUse(), 0);
  mgt_.IncreRef(ModuleKey("nobody", "1"));
  EXPECT_TRUE(log_.Contains("can't find modulenobody:1"));
}

// The body holds CR LF pairs and '*'/'$' characters; the echo test expects it back byte for byte
// after "body=".
RequestPojo EchoRequest(const std::string& version) {
  RequestPojo request;
  request.setModuleName("echo");
  request.setVersion(version);
  request.setSerialNo("5");
  request.setReqUrl("/echo/a");
  request.setMethod("POST");
  request.setReqBody("*3\r\n$5\r\nhello");
  request.setReqQuery({{"x", "1"}});
  return request;
}

TEST_F(ModhostCModuleMgt, ExecFuncCallsTheModuleWithUrlMethodAndJson) {
  const ModulePojo echo = Sample("echo", "5");
  mgt_.AddModule(echo);
  ASSERT_EQ(mgt_.LoadCModuleLib(echo), 0);
  ModuleHandler record;
  ASSERT_EQ(mgt_.GetModuleHandler(ModuleKey(echo), record), 0);
  const RequestPojo request = EchoRequest("5");
  uint32_t status = 200;
  std::string body;
  // The echo module answers with lines for init, url, method, the request's JSON and the raw body.
  ASSERT_EQ(mgt_.ExecFunc(record, request, status, body), 0);
  EXPECT_EQ(status, 200u);
  std::string json = request.toJson();
  // toJson ends with a newline, but the module's "json=" line carries the text without it.
  if (!json.empty() && json.back() == '\n') {
    json.pop_back();
  }
  EXPECT_EQ(body, "init=echo@5\nurl=/echo/a\nmethod=POST\njson=" + json + "\nbody=*3\r\n$5\r\nhello");
}

// Three refusals, each returning -1. A NULL answer gives 500 and clears the stale body. An
// unloaded record gives 503 "module not available". A query that cannot be written as JSON gives
// 400.
TEST_F(ModhostCModuleMgt, ExecFuncRefusals) {
  // A module that answers NULL.
  const ModulePojo nullret = Sample("nullret");
  mgt_.AddModule(nullret);
  ASSERT_EQ(mgt_.LoadCModuleLib(nullret), 0);
  ModuleHandler record;
  ASSERT_EQ(mgt_.GetModuleHandler(ModuleKey(nullret), record), 0);
  RequestPojo request = EchoRequest("1");
  request.setModuleName("nullret");
  uint32_t status = 200;
  std::string body = "stale";
  EXPECT_EQ(mgt_.ExecFunc(record, request, status, body), -1);
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body, "");
  EXPECT_TRUE(log_.Contains("taskEntry returned NULL"));

  // An unloaded module ("deleteModule").
  const ModulePojo echo = Sample("echo", "6");
  mgt_.AddModule(echo);
  ASSERT_EQ(mgt_.LoadCModuleLib(echo), 0);
  mgt_.SetModuleStatus(echo, kModuleUnloaded);
  ASSERT_EQ(mgt_.GetModuleHandler(ModuleKey(echo), record), 0);
  status = 200;
  body.clear();
  EXPECT_EQ(mgt_.ExecFunc(record, EchoRequest("6"), status, body), -1);
  EXPECT_EQ(status, 503u);  // not available, as for a module that cannot be loaded
  EXPECT_EQ(body, "module not available");
  EXPECT_TRUE(log_.Contains("handle stauts not running,echo:6:1"));

  // A query that cannot be written as JSON.
  mgt_.SetModuleStatus(echo, kModuleLoaded);
  ASSERT_EQ(mgt_.GetModuleHandler(ModuleKey(echo), record), 0);
  RequestPojo bad = EchoRequest("6");
  // The test expects keys "a" and "a.b" side by side to be refused when the query is written as
  // JSON.
  bad.setReqQuery({{"a", "1"}, {"a.b", "2"}});
  status = 200;
  EXPECT_EQ(mgt_.ExecFunc(record, bad, status, body), -1);
  EXPECT_EQ(status, 400u);
}

// A receiver that only records what it was told.
class StubReceiver : public IRequestReceiver {
 public:
  int start() override { return 0; }
  void stop() override { stopped = true; }
  void SetNotReceive() override { refusing = true; }
  bool IsNotReceiving() override { return refusing || stopped; }
  void reconect() override {}
  bool CheckStopOver() override { return true; }
  bool ModuleHealthCheck() override { return true; }
  bool IsStopped() override { return stopped; }
  bool stopped = false;
  bool refusing = false;
};

// Stopped needs an empty queue and every receiver stopped; refusing alone is not enough. Receivers
// stay registered after StopAll.
TEST_F(ModhostCModuleMgt, StoppedWhenNothingQueuedOrRunningAndReceiversStopped) {
  EXPECT_TRUE(mgt_.Stopped()) << "no receiver, nothing queued";
  auto a = std::make_shared<StubReceiver>();
  auto b = std::make_shared<StubReceiver>();
  receivers_.AddReceiver(ModuleKey("a", "1"), a);
  receivers_.AddReceiver(ModuleKey("b", "1"), b);
  EXPECT_FALSE(mgt_.Stopped());
  receivers_.SetNotReceiveAll();
  EXPECT_FALSE(mgt_.Stopped()) << "refusing is not stopped";
  receivers_.StopAll();
  EXPECT_TRUE(mgt_.Stopped());
  EXPECT_TRUE(receivers_.HasReceiver());

  // No dispatcher runs here, so the queued request stays and keeps Stopped false.
  mgt_.QueueRequest(EchoRequest("1"));
  EXPECT_FALSE(mgt_.Stopped()) << "a request is queued";
}

// UnLoadModule first makes the receiver refuse, then stops it. The record becomes unloaded but
// keeps its dl handle, and the receiver entry stays registered.
TEST_F(ModhostCModuleMgt, UnloadStopsTheReceiverAndKeepsTheLibrary) {
  const ModulePojo echo = Sample("echo", "7");
  mgt_.AddModule(echo);
  ASSERT_EQ(mgt_.LoadCModuleLib(echo), 0);
  auto stub = std::make_shared<StubReceiver>();
  receivers_.AddReceiver(ModuleKey(echo), stub);
  EXPECT_EQ(mgt_.UnLoadModule(echo), 0);
  EXPECT_TRUE(stub->refusing);
  EXPECT_TRUE(stub->stopped);
  ModuleHandler record;
  ASSERT_TRUE(mgt_.FindModule(ModuleKey(echo), record));
  EXPECT_EQ(record.getStatus(), kModuleUnloaded);
  EXPECT_NE(record.getDlHandle(), nullptr);
  EXPECT_EQ(receivers_.Size(), 1u);
}

}  // namespace
}  // namespace modhost
