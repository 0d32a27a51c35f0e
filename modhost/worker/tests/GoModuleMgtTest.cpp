// The loader-library manager: opening the library and resolving its entry
// points, the texts it hands over as {pointer, length} records, its log
// lines, results cut to 32 bits, and "stopped" exactly at a count of 0.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "modhost/common/UdsPath.h"
#include "modhost/worker/GoModuleMgt.h"
#include "modhost/worker/GoModuleRefusal.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::InProcessLog;

// The recording library's own controls.
struct Recorder {
  // Resolves the three control entry points by name from a handle of the already loaded recorder;
  // the pointers stay usable only while the library stays loaded.
  explicit Recorder(void* handle)
      : take(reinterpret_cast<const char* (*)()>(dlsym(handle, "RecorderTakeCalls"))),
        setResult(reinterpret_cast<void (*)(int64_t)>(dlsym(handle, "RecorderSetResult"))),
        setCount(reinterpret_cast<void (*)(int64_t)>(dlsym(handle, "RecorderSetCount"))) {}
  const char* (*take)();
  void (*setResult)(int64_t);
  void (*setCount)(int64_t);
};

// With RTLD_NOLOAD, dlopen only reports a library that is already loaded and never loads it, but a
// hit still adds a reference, which dlclose gives back so the check leaves the load count as it
// found it.
bool IsLoaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) {
    return false;
  }
  dlclose(h);
  return true;
}

class GoModuleMgtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test process gets its own APP_NAME, for example "gomgt-4242" for process 4242.
    setenv("APP_NAME", ("gomgt-" + std::to_string(getpid())).c_str(), 1);
    // Resetting before and after each test makes the next getInstance open and resolve the library
    // afresh, and clearing the name in TearDown returns later tests to the bare default name.
    GoModuleMgt::ResetForTest();
  }
  void TearDown() override {
    GoModuleMgt::ResetForTest();
    GoModuleMgt::SetLibraryNameForTest("");
  }

  InProcessLog log_;
};

TEST_F(GoModuleMgtTest, MissingLibraryGivesNoManagerAndEachAttemptTriesAgain) {
  struct Case {
    std::string name;
    std::string errorPiece;  // part of the loader's error text
  };
  const Case cases[] = {
      // The bare name searches the loader's path, where the test put no such library.
      {"", "libgoloader.so: cannot open shared object file"},
      {"/nonexistent-dir/libgoloader.so", "/nonexistent-dir/libgoloader.so: cannot open shared object file"},
  };
  // An empty name stands for the bare default, which the loader searches for on its path.
  for (const Case& c : cases) {
    GoModuleMgt::SetLibraryNameForTest(c.name);
    const size_t before = log_.Count("open goloader failed, dlerror:");
    EXPECT_EQ(GoModuleMgt::getInstance(), nullptr) << c.name;
    EXPECT_EQ(GoModuleMgt::getInstance(), nullptr) << c.name;
    // Both calls fail and log, so a failed open is not remembered and each getInstance tries
    // again.
    EXPECT_EQ(log_.Count("open goloader failed, dlerror:"), before + 2) << c.name;
    EXPECT_TRUE(log_.Contains("open goloader failed, dlerror:" + c.errorPiece)) << log_.Text();
  }
  // When the open fails, no entry point is looked up.
  EXPECT_EQ(log_.Count("get function symbol failed"), 0u);
}

TEST_F(GoModuleMgtTest, LibraryWithoutStopIsClosedAfterOneWarningNamingIt) {
  // The library must not be loaded beforehand, so finding it unloaded at the end shows the manager
  // closed what it opened.
  ASSERT_FALSE(IsLoaded(GOLOADER_NOSTOP));
  GoModuleMgt::SetLibraryNameForTest(GOLOADER_NOSTOP);
  EXPECT_EQ(GoModuleMgt::getInstance(), nullptr);
  EXPECT_EQ(log_.Count("get function symbol failed, dlerror:"), 1u) << log_.Text();
  EXPECT_TRUE(log_.Contains(std::string("get function symbol failed, dlerror:Stop:") + GOLOADER_NOSTOP +
                            ": undefined symbol: Stop"))
      << log_.Text();
  EXPECT_FALSE(log_.Contains("open goloader failed"));
  // Nothing was started and nothing is left open.
  EXPECT_FALSE(log_.Contains("[GoModuleMgt::Start]"));
  EXPECT_FALSE(IsLoaded(GOLOADER_NOSTOP));
}

TEST_F(GoModuleMgtTest, SymbolLookUpFailsOnTheLoadersErrorAlone) {
  void* handle = dlopen(GOLOADER_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(GoModuleMgt::GetFuncSymbol<GoModuleMgt::CountFn>(handle, "GetLoadedModuleNum"), nullptr);
  // A stale error of an earlier call does not make a found symbol missing.
  dlsym(handle, "NoSuchEntry");
  EXPECT_NE(GoModuleMgt::GetFuncSymbol<GoModuleMgt::StopFn>(handle, "Stop"), nullptr);
  EXPECT_EQ(GoModuleMgt::GetFuncSymbol<GoModuleMgt::StopFn>(handle, "NoSuchEntry"), nullptr);
  // Only the real miss is logged, and its text names the missing symbol.
  EXPECT_EQ(log_.Count("get function symbol failed, dlerror:"), 1u);
  EXPECT_TRUE(log_.Contains("get function symbol failed, dlerror:NoSuchEntry:"));
  dlclose(handle);
}

class GoModuleMgtRecorded : public GoModuleMgtTest {
 protected:
  void SetUp() override {
    GoModuleMgtTest::SetUp();
    GoModuleMgt::SetLibraryNameForTest(GOLOADER_RECORDER);
    // getInstance opens the recorder and calls Start on it, so the recorded calls begin with that
    // Start.
    mgt_ = GoModuleMgt::getInstance();
    ASSERT_NE(mgt_, nullptr) << log_.Text();
    void* handle = dlopen(GOLOADER_RECORDER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    rec_ = std::make_unique<Recorder>(handle);
    // This drops only the reference taken by the NOLOAD lookup; the manager's own handle keeps the
    // library and the control pointers alive.
    dlclose(handle);
    // The recorder's globals can outlive a test, so each test starts from result 0 and count 0.
    rec_->setResult(0);
    rec_->setCount(0);
  }
  void TearDown() override {
    if (rec_) {
      // Drains the calls left over, so none show up in the next test.
      rec_->take();
    }
    GoModuleMgtTest::TearDown();
  }
  std::string Calls() { return rec_->take(); }

  GoModuleMgt* mgt_ = nullptr;
  std::unique_ptr<Recorder> rec_;
};

TEST_F(GoModuleMgtRecorded, StartsWithTheGatewayPathThenForwardsLoadUnloadAndStop) {
  // getInstance started the library with the gateway socket path, once.
  const std::string path = GatewayUdsPath();
  // Each text is recorded as its bytes, a slash, then the length it arrived with.
  EXPECT_EQ(Calls(), "Start " + path + "/" + std::to_string(path.size()) + "\n");
  EXPECT_EQ(GoModuleMgt::getInstance(), mgt_);
  // The second getInstance returns the same manager and does not start the library again.
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::Start]: begin, udsAddress " + path));
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::Start]: begin, udsAddress.n: udsAddress.p " +
                            std::to_string(path.size()) + ":" + path));
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::Start]: result0"));

  const ModulePojo module("orders", "2.10", "/opt/mods/orders-2.10", "GO", "-Dx=1");
  EXPECT_EQ(mgt_->LoadModule(module), 0);
  // Worked lengths: "orders" is 6, "2.10" is 4 and "/opt/mods/orders-2.10" is 21. The type "GO"
  // and the last argument are not passed to the library.
  EXPECT_EQ(Calls(), "LoadModule orders/6 2.10/4 /opt/mods/orders-2.10/21\n");
  EXPECT_TRUE(log_.Contains("LoadModule orders:2.10"));
  EXPECT_TRUE(log_.Contains("LoadModule, name.n:6, name.p:orders"));
  EXPECT_TRUE(
      log_.Contains("LoadModule, version.n\xEF\xBC\x9A"
                    "4, version.p:2.10"));
  EXPECT_TRUE(log_.Contains("LoadModule, loaction.n:21, loaction.p:/opt/mods/orders-2.10"));
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::LoadModule]: result0"));

  // The library receives the name only; whatever it answers gives 0.
  rec_->setResult(-9);
  // UnLoadModule passes only the name and returns 0 even though the library answered -9, which is
  // still logged.
  EXPECT_EQ(mgt_->UnLoadModule(module), 0);
  EXPECT_EQ(Calls(), "UnloadModule orders/6\n");
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::UnLoadModule]: begin orders:2.10"));
  EXPECT_TRUE(log_.Contains("[GoModuleMgt::UnLoadModule]: result -9"));

  rec_->setResult(3);
  // Stop likewise returns 0 whatever the library answers.
  EXPECT_EQ(mgt_->Stop(), 0);
  EXPECT_EQ(Calls(), "Stop\n");

  // Empty texts travel as records of length 0.
  rec_->setResult(0);
  EXPECT_EQ(mgt_->LoadModule(ModulePojo("", "", "", "GO", "")), 0);
  EXPECT_EQ(Calls(), "LoadModule /0 /0 /0\n");
}

// Worked cases: 2^32+5 keeps its low 32 bits, 5; 2^32 becomes 0; 2^31 becomes INT32_MIN; -1 stays
// -1. The log line shows the whole 64-bit value.
TEST_F(GoModuleMgtRecorded, ResultsBeyond32BitsAreLoggedWholeAndCut) {
  const ModulePojo module("pay", "1", "/opt/pay", "GO", "");
  struct Case {
    int64_t library;
    int32_t returned;
  };
  const Case cases[] = {
      {(int64_t{1} << 32) + 5, 5}, {int64_t{1} << 32, 0}, {-1, -1}, {int64_t{0x7fffffff} + 1, INT32_MIN}};
  for (const Case& c : cases) {
    rec_->setResult(c.library);
    EXPECT_EQ(mgt_->LoadModule(module), c.returned) << c.library;
    EXPECT_TRUE(log_.Contains("[GoModuleMgt::LoadModule]: result" + std::to_string(c.library))) << c.library;
  }
}

TEST_F(GoModuleMgtRecorded, StoppedExactlyWhenTheCountIsZero) {
  struct Case {
    int64_t count;
    bool stopped;
  };
  // The count is compared whole, so 2^32, whose low 32 bits are 0, and INT64_MIN do not count as
  // stopped.
  const Case cases[] = {{0, true}, {1, false}, {-1, false}, {int64_t{1} << 32, false}, {INT64_MIN, false}};
  for (const Case& c : cases) {
    rec_->setCount(c.count);
    EXPECT_EQ(mgt_->Stopped(), c.stopped) << c.count;
    // The count line is logged for every count, even for 0.
    EXPECT_TRUE(log_.Contains("module not stopped num:" + std::to_string(c.count))) << c.count;
  }
}

TEST_F(GoModuleMgtRecorded, ModuleTheLibraryCannotLoadIsRefusedUntilLoadedOrDeleted) {
  const ModulePojo v1("cart", "1.0", "/opt/cart", "GO", "");
  const ModulePojo v2("cart", "2.0", "/opt/cart2", "GO", "");
  rec_->setResult(-2);
  // A negative result is returned as it is and marks the module name as refused.
  EXPECT_EQ(mgt_->LoadModule(v1), -2);
  EXPECT_TRUE(GoModuleRefusal::Instance().IsRefused("cart"));
  EXPECT_TRUE(log_.Contains("requests of cart:1.0 are answered 503"));
  rec_->setResult(0);
  // A later successful load of the same name, even of another version, lifts the refusal.
  EXPECT_EQ(mgt_->LoadModule(v2), 0);
  EXPECT_FALSE(GoModuleRefusal::Instance().IsRefused("cart"));

  rec_->setResult(-2);
  EXPECT_EQ(mgt_->LoadModule(v1), -2);
  EXPECT_TRUE(GoModuleRefusal::Instance().IsRefused("cart"));
  // Unloading returns 0 and also lifts the refusal of that name.
  EXPECT_EQ(mgt_->UnLoadModule(v1), 0);
  EXPECT_FALSE(GoModuleRefusal::Instance().IsRefused("cart"));
}

}  // namespace
}  // namespace modhost
