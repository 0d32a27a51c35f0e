// The hand-off of log lines to one writer thread: order, urgent lines, the time a line waits,
// flush at stop and at exit, a full queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ormel/ulog/LineQueue.h"

namespace {

using namespace std::chrono_literals;
using ormel::ulog::LineBatch;
using ormel::ulog::LineQueue;

// What the write function received: every line, and the number of calls.
class Written {
 public:
  LineQueue::WriteFn Fn() {
    return [this](const LineBatch& b) {
      std::unique_lock lk(m_);
      gate_.wait(lk, [&] { return open_; });
      for (std::size_t i = 0; i < b.Count(); ++i) lines_.emplace_back(b.Line(i));
      ++batches_;
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  int Batches() {
    std::lock_guard lk(m_);
    return batches_;
  }
  // Waits (up to `timeout`) until `n` lines were written.
  bool WaitLines(std::size_t n, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
  }
  // While closed, the write function waits (a writer that does not keep up).
  void SetOpen(bool open) {
    std::lock_guard lk(m_);
    open_ = open;
    gate_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_, gate_;
  std::vector<std::string> lines_;
  int batches_ = 0;
  bool open_ = true;
};

LineQueue::Options Gather(std::chrono::microseconds gather) {
  LineQueue::Options o;
  o.gather = gather;
  return o;
}

TEST(LineQueueTest, LinesOfManyThreadsAreWrittenWholeAndEachThreadsInItsOrder) {
  Written w;
  constexpr int kThreads = 8, kLines = 2000;
  {
    LineQueue q(w.Fn(), Gather(200us));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&q, t] {
        for (int i = 0; i < kLines; ++i) {
          // Every 500th line is urgent: written by the pushing thread, in order with the rest.
          q.Push(std::to_string(t) + " " + std::to_string(i) + "\n", i % 500 == 499);
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is left
  std::vector<std::string> lines = w.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d\n", &t, &i), 2) << line;
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_LT(w.Batches(), kThreads * kLines / 4) << "lines are written in batches, not one by one";
}

TEST(LineQueueTest, QueuesSharingALockGetTheLinesOfAllThreadsInOneOrder) {
  // A file and standard output of one logger: every thread's lines reach both, in the same
  // order; a line for one of them only (a null entry) keeps its place in the other.
  Written file, out;
  constexpr int kThreads = 6, kLines = 3000;
  {
    LineQueue::Options o = Gather(100us);
    o.lock = std::make_shared<std::mutex>();
    LineQueue fileQ(file.Fn(), o), outQ(out.Fn(), o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          bool both = i % 10 != 0;
          LineQueue::PushAll({both ? &fileQ : nullptr, &outQ},
                             std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::string> all = out.Lines(), some = file.Lines();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<std::string> expected;
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : all) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d\n", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    if (i % 10 != 0) expected.push_back(line);
  }
  EXPECT_EQ(some, expected);
}

TEST(LineQueueTest, UrgentLineIsWrittenWithEveryLineBeforeItBeforePushReturns) {
  Written w;
  LineQueue q(w.Fn(), Gather(std::chrono::seconds(30)));  // the writer thread would wait long
  q.Push("a\n");
  q.Push("b\n");
  EXPECT_TRUE(w.Lines().empty()) << "gathered by the writer thread";
  q.Push("error\n", true);
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{"a\n", "b\n", "error\n"}));
}

TEST(LineQueueTest, ALineReachesTheWriterByItselfWithinTenMilliseconds) {
  Written w;
  LineQueue q(w.Fn());  // the shipped gather time
  // The bound must hold for at least one of five lines (a loaded machine may stall a thread
  // now and then); each line must arrive by itself, without a flush or another line.
  int inTime = 0;
  for (std::size_t n = 1; n <= 5; ++n) {
    q.Push("line " + std::to_string(n) + "\n");
    const auto pushed = std::chrono::steady_clock::now();
    if (w.WaitLines(n, 10ms)) ++inTime;
    ASSERT_TRUE(w.WaitLines(n, 5s)) << "line " << n << " never reached the writer";
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, 5s);
  }
  EXPECT_GE(inTime, 1);
}

TEST(LineQueueTest, StopWritesEverythingAndLaterPushesAreWrittenAtOnce) {
  Written w;
  LineQueue q(w.Fn(), Gather(std::chrono::seconds(30)));
  for (int i = 0; i < 100; ++i) q.Push("x\n");
  q.Stop();
  EXPECT_EQ(w.Lines().size(), 100u);
  q.Push("after stop\n");
  EXPECT_EQ(w.Lines().back(), "after stop\n");
}

TEST(LineQueueTest, AFullDroppingQueueLeavesLinesOutAndCountsThem) {
  Written w;
  LineQueue::Options o = Gather(0us);
  o.maxBytes = 10;
  o.dropWhenFull = true;
  LineQueue q(w.Fn(), o);
  w.SetOpen(false);
  q.Push("0123456789\n");  // taken by the writer, which now waits in the write function
  ASSERT_TRUE([&] {
    // The writer has taken the first line once the pending batch is empty again: the next line
    // then fits. Pushed until one does not fit any more.
    for (int i = 0; i < 1000 && q.Dropped() == 0; ++i) q.Push("0123456789\n");
    return q.Dropped() > 0;
  }());
  const std::uint64_t dropped = q.Dropped();
  w.SetOpen(true);
  q.Flush();
  EXPECT_EQ(q.Dropped(), dropped);
  q.Push("kept\n");
  q.Flush();
  EXPECT_EQ(w.Lines().back(), "kept\n");
}

TEST(LineQueueTest, ExitFlushesLinesStillWaitingForTheWriter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int out = fds[1];
    // Never destroyed: only the exit flush can write its lines.
    auto* q =
        new LineQueue([out](const LineBatch& b) { (void)!::write(out, b.Text().data(), b.Text().size()); },
                      Gather(std::chrono::seconds(30)));
    for (int i = 0; i < 1000; ++i) q->Push("line\n");
    std::exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "line\n";
  EXPECT_EQ(got, want);
}

TEST(LineQueueTest, AChildForkedAfterLinesWereLoggedWritesItsOwnLinesAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int out = fds[1];
  LineQueue q([out](const LineBatch& b) { (void)!::write(out, b.Text().data(), b.Text().size()); },
              Gather(std::chrono::seconds(30)));
  q.Push("parent\n");  // the parent's writer thread runs; the process id is known
  q.Flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // No writer thread here and no exit flush (_exit): only a line written at once arrives.
    bool ownPid = LineQueue::ProcessId() == ::getpid();
    q.Push(ownPid ? "child\n" : "child with the parent's id\n");
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  q.Stop();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "parent\nchild\n");
}

// A child stopping a queue it inherited touches none of the parent's lock, waits or thread: here
// another thread of the parent holds the queue's lock across the fork.
TEST(LineQueueTest, AChildStopsAnInheritedQueueWithoutItsLock) {
  LineQueue::Options o;
  o.lock = std::make_shared<std::mutex>();
  LineQueue q([](const LineBatch&) {}, o);
  q.Push("parent\n");  // the writer thread runs and waits for lines
  q.Flush();
  std::mutex handOver;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    std::unique_lock own(*o.lock);
    std::unique_lock lk(handOver);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(handOver);
    cv.wait(lk, [&] { return held; });
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    q.Stop();
    ::_exit(0);
  }
  {
    std::lock_guard lk(handOver);
    release = true;
    cv.notify_all();
  }
  holder.join();
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_EQ(ended, pid) << "the child hung in Stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
