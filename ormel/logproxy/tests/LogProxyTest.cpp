/*
 * Tests the console logger's output format, how DefaultLoggerContext chooses a logger, and
 * CancelContext cancellation, deadlines and cross-thread waiting. Stdout is captured around each
 * call that prints, because console output and the logger-choice line both go there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ormel/logproxy/CancelContext.h"
#include "ormel/logproxy/StdLogger.h"

using namespace ormel::logproxy;

TEST(ConsoleLogger, PlainAndFormattedFormsWriteOneLineEachAndFatalReturns) {
  testing::internal::CaptureStdout();
  // Plain forms join values with single spaces and print bool as a word, so "a", 1, true, 2.5
  // become "a 1 true 2.5".
  Console->Info("a", 1, true, 2.5);
  Console->Warnf("x={} y={}", 3, "z");
  // Fatal writes its line and returns, so the next call still runs and its output appears.
  Console->Fatal("still", "here");
  Console->Fatalf("{}", "after");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "a 1 true 2.5\nx=3 y=z\nstill here\nafter\n");
}

namespace {
// Keeps each write in memory together with its level, so level and text can be checked without
// stdout.
struct Recording : StdLogger {
  std::vector<std::pair<Level, std::string>> lines;
  void Write(Level l, std::string_view t) override { lines.emplace_back(l, std::string(t)); }
  std::string Describe() const override { return "recording"; }
};
}  // namespace

TEST(DefaultLoggerContext, UsesPackageFactoryWhenSetElseConsoleAndSaysWhich) {
  DefaultLoggerContext ctx;
  testing::internal::CaptureStdout();
  ctx.LogInfo("hello", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "DefaultLoggerContext: logger console\nhello 7\n");

  auto rec = std::make_shared<Recording>();
  std::vector<std::string> seenNames;
  // The factory is a global, and it is set back to nullptr before any assertion can stop the test,
  // so later tests get Console again.
  Logger = [&](const CancelContext&, const std::vector<std::string>& names) {
    seenNames = names;
    return rec;
  };
  testing::internal::CaptureStdout();
  ctx.LogErrorf("n={}", 5);
  ctx.Logger({"a", "b"})->Debug("d");
  out = testing::internal::GetCapturedStdout();
  Logger = nullptr;
  // Each Logger() call prints its choice on Console, even when the chosen logger is not the
  // console, so two calls give two lines.
  EXPECT_EQ(out, "DefaultLoggerContext: logger recording\nDefaultLoggerContext: logger recording\n");
  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], std::make_pair(Level::Error, std::string("n=5")));
  EXPECT_EQ(rec->lines[1], std::make_pair(Level::Debug, std::string("d")));
  EXPECT_EQ(seenNames, (std::vector<std::string>{"a", "b"}));
}

TEST(CancelContext, BackgroundNeverDoneCancelReachesChildrenOnceWithCallbacks) {
  CancelContext bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), "");
  EXPECT_FALSE(bg.Deadline().second);

  auto parent = CancelContext::WithCancel();
  // A value node sits between parent and child, and cancellation still crosses it because the
  // child links to its nearest cancellable ancestor.
  auto withValue = CancelContext::WithValue("k", std::string("v"), parent);
  auto child = CancelContext::WithCancel(withValue);
  int calls = 0;
  child.OnDone([&] { ++calls; });
  EXPECT_EQ(std::any_cast<std::string>(child.Value("k")), "v");
  EXPECT_FALSE(child.Value("missing").has_value());
  parent.Cancel();
  // The second Cancel returns early, which keeps the callback count at one.
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), "context canceled");
  EXPECT_EQ(calls, 1);
  // A callback added after the cancel runs at once.
  child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child made under a cancelled parent is born cancelled.
  EXPECT_TRUE(CancelContext::WithCancel(parent).Done());
}

TEST(CancelContext, DeadlineAndWaitAcrossThreads) {
  auto past = CancelContext::WithDeadline(CancelContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), "context deadline exceeded");
  auto far = CancelContext::WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(far.Deadline().second);
  EXPECT_FALSE(far.Done());
  // The thread gets a copy of far that shares its State, so its Cancel wakes the WaitDone below.
  std::thread t([far] { far.Cancel(); });
  EXPECT_TRUE(far.WaitDone(CancelContext::Clock::now() + std::chrono::seconds(30)));
  t.join();
}
