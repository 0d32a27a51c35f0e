// End-to-end tests of the container master and its workers: the real
// modhost program with real forks, a scripted gateway on the gateway socket,
// and the master's and workers' log lines and exit statuses as evidence.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "tests/modhost/ModhostHarness.h"

namespace modhost::test {
namespace {

using namespace std::chrono_literals;
using Module = FakeGateway::Module;

const Module kA{"a", "1", "/opt/mods/a", "C_MODULE", ""};
const Module kB{"b", "1", "/opt/mods/b", "C_MODULE", "-Xmx1g"};
const Module kC{"c", "1", "/opt/mods/c", "C_MODULE", ""};
const Module kT{"t", "1", "/opt/mods/t", "TOMCAT", ""};
const Module kS1{"s1", "1", "/opt/mods/s1", "C_SERVICE", ""};
const Module kS2{"s2", "1", "/opt/mods/s2", "C_SERVICE", ""};

std::string Key(const Module& m)
{
    return m.name + "||" + m.version;
}

// The messages of the master's log that contain piece.
size_t CountMaster(const ModhostRun& run, const std::string& piece)
{
    return run.MasterLog().Matching(piece).size();
}

// Index of the first master log line containing piece; -1 when none.
long FirstIndex(const std::vector<LogLine>& lines, const std::string& piece, pid_t pid = 0)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message.find(piece) != std::string::npos && (pid == 0 || lines[i].pid == pid)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

class ModhostE2E : public ::testing::Test {
protected:
    std::unique_ptr<ModhostRun> Launch(const std::string& containerJson, const std::vector<Module>& config,
                                       std::map<std::string, std::string> env = {})
    {
        ModhostRun::Options o;
        o.containerJson = containerJson;
        o.extraEnv = std::move(env);
        auto run = std::make_unique<ModhostRun>(o);
        EXPECT_TRUE(run->Gateway().Listening());
        run->Gateway().SetConfig(FakeGateway::ConfigJson(config));
        EXPECT_TRUE(run->Start());
        return run;
    }

    // Waits until the configuration thread has applied a configuration with
    // modules and waits for changes.
    static void WaitConfigured(ModhostRun& run)
    {
        ASSERT_TRUE(run.Gateway().WaitForWaiter("pullappcfgchg")) << run.Stdout();
        ASSERT_TRUE(run.Gateway().WaitForWaiter("pullmodloadreq"));
    }
};

// Placement: the first module forks W1, a second module of the same type
// lands in W1 even before W1 has shaken hands; another type, "C_SERVICE" and
// a full worker each get a new worker. A configuration change then gives
// "deleteModule" for a changed version and "modifyModule", with the placed
// fields, for an unchanged module.
TEST_F(ModhostE2E, PlacementAndConfigurationChanges)
{
    auto run = Launch(R"({"maxModulePerSubprocess":2,"gatewayRetryDelayMs":100})", {kA, kB, kC, kT, kS1, kS2},
                      {{"MODHOST_TEST_HANDSHAKE_DELAY_MS", "400"}});
    WaitConfigured(*run);

    run->Gateway().PushLoadKey(Key(kA));
    run->Gateway().PushLoadKey(Key(kB));
    const auto w1 = run->WaitWorker(1);
    ASSERT_TRUE(w1);
    // b was placed in W1 while W1 had not shaken hands: the line was kept.
    ASSERT_TRUE(run->MasterLog().WaitFor("process " + std::to_string(*w1) + " has not shaken hands yet, line kept: " +
                                         CommandLine("addModule", kB)));
    ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a"));
    ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "b"));
    {
        const auto lines = run->MasterLog().Lines();
        const long kept = FirstIndex(lines, "has not shaken hands yet, line kept: addModule#b|");
        const long shake = FirstIndex(lines, "new iterm:" + std::to_string(*w1) + "->");
        ASSERT_GE(kept, 0);
        ASSERT_GE(shake, 0);
        EXPECT_LT(kept, shake);
        const auto workerLines = run->WorkerLog().Lines();
        EXPECT_LT(FirstIndex(workerLines, "exec cmd:addModule, Module: a", *w1),
                  FirstIndex(workerLines, "exec cmd:addModule, Module: b", *w1));
        // A worker without a manager for the type refuses the module.
        EXPECT_GE(FirstIndex(workerLines, "unknow libtype: C_MODULE", *w1), 0);
    }

    run->Gateway().PushLoadKey(Key(kT));
    const auto w2 = run->WaitWorker(2);
    ASSERT_TRUE(w2);
    ASSERT_TRUE(run->WaitWorkerExec(*w2, "addModule", "t"));

    run->Gateway().PushLoadKey(Key(kS1));
    const auto w3 = run->WaitWorker(3);
    ASSERT_TRUE(w3);
    run->Gateway().PushLoadKey(Key(kS2));
    const auto w4 = run->WaitWorker(4);
    ASSERT_TRUE(w4);
    ASSERT_TRUE(run->WaitWorkerExec(*w3, "addModule", "s1"));
    ASSERT_TRUE(run->WaitWorkerExec(*w4, "addModule", "s2"));

    // W1 holds two modules, the limit: c starts a fifth worker.
    run->Gateway().PushLoadKey(Key(kC));
    const auto w5 = run->WaitWorker(5);
    ASSERT_TRUE(w5);
    ASSERT_TRUE(run->WaitWorkerExec(*w5, "addModule", "c"));
    const std::set<pid_t> workers{*w1, *w2, *w3, *w4, *w5};
    EXPECT_EQ(workers.size(), 5u);

    // Repeated requests for placed modules only refresh their time.
    run->Gateway().PushLoadKey(Key(kA));
    run->Gateway().PushLoadKey(Key(kT));
    ASSERT_TRUE(run->Gateway().WaitForCommand("pullmodloadreq", 9));

    // The change: a new version of a, a new location for b.
    Module a2 = kA;
    a2.version = "2";
    Module b2 = kB;
    b2.location = "/opt/elsewhere/b";
    run->Gateway().PushConfigChange(FakeGateway::ConfigJson({a2, b2, kC, kT, kS1, kS2}));
    ASSERT_TRUE(run->WaitWrite(CommandLine("deleteModule", kA)));
    // modifyModule carries the placed record's fields, not the new location.
    ASSERT_TRUE(run->WaitWrite(CommandLine("modifyModule", kB)));
    ASSERT_TRUE(run->WaitWorkerExec(*w1, "deleteModule", "a"));
    ASSERT_TRUE(run->WaitWorkerExec(*w1, "modifyModule", "b"));
    ASSERT_TRUE(run->WaitWorkerExec(*w2, "modifyModule", "t"));
    ASSERT_TRUE(run->WaitWorkerExec(*w5, "modifyModule", "c"));
    EXPECT_EQ(CountMaster(*run, "write msg:" + CommandLine("modifyModule", b2)), 0u);
    // The new version of a is not requested yet: nothing is placed for it.
    EXPECT_EQ(CountMaster(*run, "start a new subprocess"), 5u);
    EXPECT_EQ(CountMaster(*run, "addModule name, ver:a:2"), 0u);

    // Its first request places it, in W1 (now one module, the fewest).
    run->Gateway().PushLoadKey(Key(a2));
    ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a", 2));
    ASSERT_TRUE(run->WaitWrite(CommandLine("addModule", a2)));
    EXPECT_EQ(CountMaster(*run, "start a new subprocess"), 5u);
}

}  // namespace
}  // namespace modhost::test
