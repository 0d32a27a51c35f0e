// kavrinadmin run as a process: it creates a database and its users, and the client
// connects with what it made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kavrinclient/kvx.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace {

std::string Tool() {
  return std::string(std::getenv("PLATFORM_BUILD_DIR")) + "/platform/kavrinclient/kavrinadmin";
}

// Feeds `input` (the password lines) to the tool's stdin with its output discarded, and returns
// its exit status, or -1 if popen fails or the process does not exit normally.
int RunTool(const std::string& args, const std::string& input = "") {
  std::string cmd = Tool() + " " + args + " >/dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fputs(input.c_str(), p);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Each call uses a fresh connection handle and frees it, returning only kvx_connect's result.
int Connect(const char* user, const char* pwd) {
  kvx_conn_t c = nullptr;
  kvx_alloc_conn(&c);
  int rc = kvx_connect(c, "db.local:1611", user, pwd);
  kvx_free_conn(c);
  return rc;
}

TEST(AdminToolTest, CreatesDatabasesAndManagesUsers) {
  kavrin::testing::TestDataDir dir;
  std::string dd = "--data-dir " + dir.Path();
  // The directory is new, so there is no database yet and the logon fails.
  EXPECT_EQ(Connect("app", "pw1"), KVX_ERROR);
  ASSERT_EQ(RunTool(dd + " create db.local:1611"), 0);
  EXPECT_EQ(RunTool(dd + " create db.local:1611"), 1);  // exists already
  ASSERT_EQ(RunTool(dd + " adduser db.local:1611 app", "pw1\n"), 0);
  EXPECT_EQ(RunTool(dd + " adduser db.local:1611 app", "pw2\n"), 1);  // exists already
  EXPECT_EQ(Connect("app", "pw1"), KVX_SUCCESS);
  ASSERT_EQ(RunTool(dd + " passwd db.local:1611 app", "pw2\n"), 0);
  EXPECT_EQ(Connect("app", "pw1"), KVX_ERROR);
  EXPECT_EQ(Connect("app", "pw2"), KVX_SUCCESS);
  // The tool matches user names without regard to case, as APP removes app.
  ASSERT_EQ(RunTool(dd + " deluser db.local:1611 APP"), 0);
  EXPECT_EQ(Connect("app", "pw2"), KVX_ERROR);
  // An address leading out of the data directory is refused with exit code 1, and an unknown
  // command gives 2.
  EXPECT_EQ(RunTool(dd + " create ../escape:1"), 1);
  EXPECT_EQ(RunTool(dd + " bogus"), 2);
}

}  // namespace
