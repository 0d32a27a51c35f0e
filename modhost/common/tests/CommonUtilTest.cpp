// File, directory and string utilities.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "modhost/common/CommonUtil.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::TempDir;
using test::WriteFile;

// lstat does not follow symbolic links, so a link counts as existing even when its target is gone,
// and the check never looks through a link.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(ModhostSplit, Table) {
  struct {
    const char* text;
    char delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ',', {"a", "", "b"}},
      {",a", ',', {"", "a"}},
      {"", ',', {}},
      {",", ',', {""}},
      {"  two  words ", ' ', {"two", "words"}},
      {"a||b", '|', {"a", "", "b"}},
      {"line1\nline2\n", '\n', {"line1", "line2"}},
      {"no-delimiter", '#', {"no-delimiter"}},
  };
  for (const auto& c : cases) {
    // Seeding the output with "kept" shows that Split appends to the vector instead of clearing
    // it. The table expects a trailing delimiter to add no empty piece, while inner empty pieces
    // stay. With ' ' as the delimiter, runs of spaces give no empty pieces.
    std::vector<std::string> pieces{"kept"};
    Split(c.text, pieces, c.delimiter);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << "[" << c.text << "]";
  }
}

// The cases show that a replacement is not searched again: "aaa" with "a" to "aa" gives six a's
// rather than looping forever. An empty search string leaves the text unchanged.
TEST(ModhostReplaceAll, Table) {
  struct {
    std::string text, search, replacement, expected;
  } cases[] = {
      {"/rest/xapp/%s/healthcheck", "%s", "orders", "/rest/xapp/orders/healthcheck"},
      {"%s-%s", "%s", "[%s]", "[%s]-[%s]"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(ModhostGetFiles, SelectsByPrefixOrSuffix) {
  TempDir dir;
  for (const char* name : {"x.jar", "a.jar.jar", "ar", "jar.txt", "jarfile"}) {
    WriteFile(dir / name, "");
  }
  mkdir((dir / "sub.jar").c_str(), 0755);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // With true the name must end in the text, and with false it must start with it; "ar" matches
  // neither. Directories such as sub.jar are listed too.
  EXPECT_EQ(sorted(GetFiles(dir.path(), "jar", true)),
            (std::vector<std::string>{"a.jar.jar", "sub.jar", "x.jar"}));
  EXPECT_EQ(sorted(GetFiles(dir.path(), "jar", false)), (std::vector<std::string>{"jar.txt", "jarfile"}));
  // Five files plus sub.jar make six, so "." and ".." are not returned.
  EXPECT_EQ(GetFiles(dir.path(), "", false).size(), 6u);
  // The log capture must exist before the failing call so that the "Can't open" complaint is
  // recorded.
  test::LogSetup log;
  EXPECT_TRUE(GetFiles(dir / "missing", "", false).empty());
  EXPECT_TRUE(log.Contains("Can't open " + dir / "missing"));
}

TEST(ModhostMkdirRecursive, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  EXPECT_EQ(MkdirRecursive(deep.c_str(), 0700), 0);
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MkdirRecursive(deep.c_str(), 0700), 0);
  EXPECT_EQ(MkdirRecursive("/", 0700), 0);
  errno = 0;
  EXPECT_EQ(MkdirRecursive(nullptr, 0700), -1);
  EXPECT_EQ(errno, EINVAL);
  WriteFile(dir / "file", "");
  EXPECT_EQ(MkdirRecursive((dir / "file/below").c_str(), 0700), -1);
  EXPECT_EQ(errno, ENOTDIR);

  // Save the working directory and restore it afterwards, so that the relative path "rel/one"
  // resolves inside the temporary directory and later tests run in the original one.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(MkdirRecursive("rel/one", 0700), 0);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(Exists(dir / "rel/one"));
}

TEST(ModhostRemoveDir, RemovesTheTreeButNotALinkTarget) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(MkdirRecursive((root + "/sub/deeper").c_str(), 0700), 0);
  // ".hidden" and "..x" start with dots but are neither "." nor "..", and they must still be
  // removed.
  for (const char* name : {"/.hidden", "/..x", "/sub/f", "/sub/deeper/g"}) {
    WriteFile(root + name, "data");
  }
  WriteFile(dir / "target", "keep me");
  ASSERT_EQ(symlink((dir / "target").c_str(), (root + "/link").c_str()), 0);
  // dirlink points at the directory holding the tree and the target. If RemoveDir followed it,
  // "target" would be deleted, which the checks below would catch.
  ASSERT_EQ(symlink(dir.path().c_str(), (root + "/dirlink").c_str()), 0);
  RemoveDir(root.c_str());
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(test::ReadFile(dir / "target"), "keep me");
  EXPECT_TRUE(Exists(dir / "target"));
}

TEST(ModhostCopyFile, CopiesBytesAndEmptiesTheDestination) {
  TempDir dir;
  std::string bytes("a\r\nb\0c", 6);
  // The 70000 extra bytes make the source longer than a small copy buffer, and the CR and NUL
  // bytes check that the copy is byte-exact.
  bytes += std::string(70000, 'q');
  WriteFile(dir / "src", bytes);
  WriteFile(dir / "dst", std::string(200000, 'o'));
  CopyFile(dir / "src", dir / "dst");
  EXPECT_EQ(test::ReadFile(dir / "dst"), bytes);
  // A missing source still leaves the destination truncated to empty, not holding its old 200000
  // bytes.
  CopyFile(dir / "missing", dir / "dst");
  EXPECT_EQ(test::ReadFile(dir / "dst"), "");
}

}  // namespace
}  // namespace modhost
