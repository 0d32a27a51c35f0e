// The fatal forms end the process: each case runs in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ormel/ulog/Logger.h"
#include "ormel/ulog/tests/TestUtil.h"

namespace {

using namespace ulogtest;
using namespace ormel::ulog;

struct Case {
  const char* name;
  const char* level;  // configured level
  const char* asked;  // name asked of GetLogger
  std::function<void(LoggerWrapper&)> call;
  const char* message;  // expected message of the FATAL line, or nullptr for no line
};

// Runs `c` in a child whose standard output goes to a file; returns the child's wait status.
int RunChild(const TempDir& dir, const Case& c) {
  WriteFile(
      dir / "log.json",
      std::string(R"({"loggers": [{"name": "svc", "file_path": "f.log", "level": ")") + c.level + R"("}]})");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    Environment env;
    env.args = {"/bin/fataltest", "-log.dir=" + dir.path()};
    env.getenv = [](const std::string&) { return std::string(); };
    env.print = [](std::string_view) {};
    ULoggerFactory f(std::move(env));
    f.Init(dir / "log.json");
    c.call(*f.GetLogger(c.asked));
    ::_exit(42);  // not reached when the fatal form ends the process
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(FatalTest, FatalFormsWriteTheirLineAndExitWithStatusOne) {
  std::vector<Case> cases = {
      {"Fatal", "info", "svc", [](LoggerWrapper& l) { l.Fatal("bye", 1); }, "bye 1"},
      {"FatalF", "info", "svc", [](LoggerWrapper& l) { l.FatalF("code %d: %s", 7, "down"); }, "code 7: down"},
      {"FatalLn", "info", "svc", [](LoggerWrapper& l) { l.FatalLn("a", 2); }, "[a 2]"},
      {"FatalNoValues", "debug", "svc", [](LoggerWrapper& l) { l.Fatal(); }, ""},
      {"FatalAtLevelFatal", "fatal", "svc", [](LoggerWrapper& l) { l.Fatal("only fatal"); }, "only fatal"},
      {"FatalOnDiscardingHandle", "info", "other", [](LoggerWrapper& l) { l.Fatal("lost"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int status = RunChild(dir, c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string file = ReadFile(dir / "f.log");
    if (c.message == nullptr) {
      EXPECT_EQ(file, "");
      continue;
    }
    EXPECT_NE(file.find("\tFATAL\t"), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with(std::string("\t") + c.message + "\n")) << file;
    EXPECT_EQ(ReadFile(dir / "stdout"), file);
  }
}

}  // namespace
