// Publication records, path rules and the reading of listed files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "scheduler/pub/Pub.h"
#include "scheduler/scheduler/AppFile.h"
#include "scheduler/testutil/LogCapture.h"

using namespace scheduler::pub;
namespace fs = std::filesystem;

// Each body is decoded. It must either match the expected port, base path and file count, or give
// an error containing the given text. The rows cover keys in any case, nulls keeping defaults,
// unknown keys ignored, an empty file value accepted, and a type error for each field.
TEST(PubTest, PublicationRecords) {
  struct Case {
    const char* body;
    const char* error;  // part of the error, or nullptr
    long long port;
    const char* base;
    // The count includes entries with empty values, such as "b" in the first row.
    std::size_t files;
  } cases[] = {
      {R"({"port":8,"basePath":"/p","files":{"a.yaml":"1","b":""}})", nullptr, 8, "/p", 2},
      {R"({"PORT":8,"BasePath":"/p","FILES":{},"other":[1]})", nullptr, 8, "/p", 0},
      {R"({"port":null,"basePath":null,"files":null})", nullptr, 0, "", 0},
      {R"({})", nullptr, 0, "", 0},
      {R"(not json)", "invalid publication record", 0, "", 0},
      {R"([1,2])", "not a JSON object", 0, "", 0},
      {R"({"port":"8"})", "\"port\" is not an integer", 0, "", 0},
      {R"({"port":1.5})", "\"port\" is not an integer", 0, "", 0},
      {R"({"basePath":1})", "\"basePath\" is not a text", 0, "", 0},
      {R"({"files":["a"]})", "\"files\" is not an object", 0, "", 0},
      {R"({"files":{"a":1}})", "value of file \"a\" is not a text", 0, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the log line checked below comes from this body alone.
    schedtest::LogCapture logs;
    auto m = ToPubModel(c.body);
    if (c.error) {
      ASSERT_FALSE(m) << c.body;
      EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
      EXPECT_TRUE(logs->Has("error: get invalid cfg data"));
      continue;
    }
    ASSERT_TRUE(m) << c.body << ": " << m.error().Text();
    EXPECT_EQ(m->Port, c.port);
    EXPECT_EQ(m->BasePath, c.base);
    EXPECT_EQ(m->Files.size(), c.files);
  }
  // A hundred nested arrays under "files" go past the 64-level limit. The parse fails in the depth
  // guard before the type check on "files" is ever reached.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  schedtest::LogCapture logs;
  EXPECT_FALSE(ToPubModel("{\"files\":" + deep + "}"));
}

// Joins under a root. These rows test the lexical rules: a ".." escape, a sibling that shares the
// root's prefix, a base outside the root, and a root or base with extra slashes.
TEST(PubTest, PathRules) {
  struct Case {
    const char* root;
    const char* base;
    const char* key;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"", "/a/b", "../../etc/x.yaml", "/etc/x.yaml"},
      {"/srv/pub", "/srv/pub/app", "conf/application.yaml", "/srv/pub/app/conf/application.yaml"},
      {"/srv/pub", "/srv/pub/app", "../other/x.yaml", "/srv/pub/other/x.yaml"},
      {"/srv/pub", "/srv/pub/app", "../../etc/passwd.yaml", nullptr},
      {"/srv/pub", "/srv/pub/app", "./a/../../../etc/x.yaml", nullptr},
      {"/srv/pub/", "/srv/pub//app/", "/x.yaml", "/srv/pub/app/x.yaml"},
      {"/srv/pub", "/srv/public", "x.yaml", nullptr},
      {"/srv/pub", "/etc", "x.yaml", nullptr},
  };
  for (const auto& c : cases) {
    PathRule rule{c.root};
    auto p = rule.Join(c.base, c.key);
    // A refused join must also make Check fail for the same base and key.
    if (!c.path) {
      EXPECT_FALSE(p) << c.base << " + " << c.key;
      PubModel m;
      m.BasePath = c.base;
      m.Files[c.key] = "1";
      EXPECT_FALSE(rule.Check(m));
    } else {
      ASSERT_TRUE(p) << c.base << " + " << c.key << ": " << p.error().Text();
      EXPECT_EQ(*p, c.path);
    }
  }
}

// Each test gets a fresh temporary directory with pub/conf inside it; the directory is removed
// afterwards.
class PubFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "schedpub-XXXXXX").string();
    // mkdtemp fills in the X's of t in place and returns t's buffer, which is copied into dir_.
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/pub/conf");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/pub/" + rel) << text; }
  std::string dir_;
};

TEST_F(PubFilesTest, ListedFilesAreReadWhereTheyMayBe) {
  Write("conf/application.yaml", "app:\n  shop:\n    v1: []\n");
  Write("conf/APP.YAML", "app:\n  crm:\n    v2: []\n");
  Write("conf/app.yml", "app:\n  ignored:\n    v1: []\n");
  Write("conf/bad.yaml", "app: [\n");
  fs::create_directories(dir_ + "/outside");
  std::ofstream(dir_ + "/outside/x.yaml") << "app:\n  secret:\n    v1: []\n";
  // The link lies under the root lexically but resolves outside it, so only the resolving check in
  // Join catches it.
  fs::create_symlink(dir_ + "/outside", dir_ + "/pub/conf/escape");
  PubModel m;
  m.BasePath = dir_ + "/pub";
  // Each key takes one path through the reading code. The .yml file is skipped by its extension
  // and the empty value is passed over. The rest are a missing file, unparsable YAML, a link
  // leaving the root, and a key through a regular file, which stat refuses with ENOTDIR.
  m.Files = {{"conf/application.yaml", "1"}, {"conf/APP.YAML", "x"},
             {"conf/app.yml", "1"},          {"conf/empty.yaml", ""},
             {"conf/missing.yaml", "1"},     {"conf/bad.yaml", "1"},
             {"conf/escape/x.yaml", "1"},    {"conf/application.yaml/x.yaml", "1"}};
  schedtest::LogCapture logs;
  auto read = GetAppConfigByPubPath(m, PathRule{dir_ + "/pub"});
  ASSERT_EQ(read.records.size(), 2u);
  // 'A' sorts before 'a', so conf/APP.YAML is read before conf/application.yaml.
  EXPECT_EQ(read.records[0].Name, "crm");  // files in key order
  EXPECT_EQ(read.records[1].Name, "shop");
  // Failures follow key order too: application.yaml/x.yaml, bad, escape, missing.
  ASSERT_EQ(read.failures.size(), 4u);
  EXPECT_EQ(read.failures[0], "Failed to stat conf/application.yaml/x.yaml: Not a directory");
  EXPECT_EQ(read.failures[1].rfind("Failed to load conf/bad.yaml: ", 0), 0u) << read.failures[1];
  EXPECT_EQ(read.failures[2], "publication path outside the configured root: conf/escape/x.yaml");
  EXPECT_EQ(read.failures[3], "file not exist: conf/missing.yaml");
  EXPECT_TRUE(logs->Has("Failed to stat conf/application.yaml/x.yaml"));
  EXPECT_EQ(logs->Count("file not exist"), 2u);  // the empty entry and the missing file
  EXPECT_TRUE(logs->Has("Failed to load application.yaml"));
  // Neither the skipped .yml file nor the file outside the root is parsed or logged.
  EXPECT_FALSE(logs->Has("ignored"));
  EXPECT_FALSE(logs->Has("secret"));
}

TEST_F(PubFilesTest, AgentSettingsAreCheckedBeforeAnyCall) {
  ::unsetenv("STAGE_NAME");
  schedtest::LogCapture logs;
  auto r = GetPubFileInfo(AgentSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "TENANT_NAME env etc nil");
  EXPECT_TRUE(logs->Has("TENANT_NAME env etc nil"));
  // Space, '&', '=' and '/' are percent-encoded, and the non-ASCII character is encoded byte by
  // byte from its UTF-8 form.
  EXPECT_EQ(QueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// File keys join the base path as a cleaned join: an empty or relative base path leaves them
// relative to the working directory, never to "/"; the root applies to each form.
TEST_F(PubFilesTest, BasePathsEmptyRelativeOrAbsoluteJoinFromTheWorkingDirectory) {
  Write("conf/application.yaml", "app:\n  shop:\n    v1: []\n");
  fs::create_directories(dir_ + "/outside");
  std::ofstream(dir_ + "/outside/x.yaml") << "app:\n  secret:\n    v1: []\n";
  const fs::path before = fs::current_path();
  // Relative bases now resolve inside the temporary directory; the old working directory is
  // restored at the end.
  fs::current_path(dir_);
  struct Case {
    std::string root, base, key;
    bool read;  // the file's record is read
  };
  // Each row reaches pub/conf/application.yaml or outside/x.yaml from an empty, relative or
  // absolute base. With a root, only joins that land under dir_/pub are read; each of the others
  // gives exactly one failure.
  const std::vector<Case> cases = {
      {"", "", "pub/conf/application.yaml", true},
      {"", "pub", "conf/application.yaml", true},
      {"", "./pub/conf/..", "conf/application.yaml", true},
      {"", dir_ + "/pub", "conf/application.yaml", true},
      {dir_ + "/pub", "", "pub/conf/application.yaml", true},
      {dir_ + "/pub", "pub", "conf/application.yaml", true},
      {dir_ + "/pub", dir_ + "/pub", "conf/application.yaml", true},
      {dir_ + "/pub", "", "outside/x.yaml", false},
      {dir_ + "/pub", "pub", "../outside/x.yaml", false},
      {dir_ + "/pub", dir_ + "/pub", "../outside/x.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("root '" + c.root + "' base '" + c.base + "' key '" + c.key + "'");
    PubModel m;
    m.BasePath = c.base;
    m.Files = {{c.key, "1"}};
    schedtest::LogCapture logs;
    const PathRule rule{c.root};
    auto read = GetAppConfigByPubPath(m, rule);
    EXPECT_EQ(read.records.size(), c.read ? 1u : 0u);
    EXPECT_EQ(read.failures.size(), c.read ? 0u : 1u);
    // Check must agree with the read: it passes exactly when the file's record was read.
    EXPECT_EQ(bool(rule.Check(m)), c.read);
  }
  // An empty base keeps the key as given, relative or absolute, and ".." climbs out of a relative
  // base.
  EXPECT_EQ(JoinPath("", "conf/a.yaml"), "conf/a.yaml");
  EXPECT_EQ(JoinPath("", "/conf/a.yaml"), "/conf/a.yaml");
  EXPECT_EQ(JoinPath("base/", "../a.yaml"), "a.yaml");
  EXPECT_EQ(JoinPath("/base", ""), "/base");
  fs::current_path(before);
}

// With a root, what cannot be resolved is refused, and a file is opened only where the check saw
// it: a symbolic link swapped in after the check (for the file or a directory on its way) is
// not followed out of the root.
TEST_F(PubFilesTest, PathsThatCannotBeResolvedOrAreSwappedAfterTheCheckAreRefused) {
  const std::string root = dir_ + "/pub";
  const PathRule rule{root};
  // A link to itself: resolving conf/loop never ends, so weakly_canonical fails and Join reports
  // the path as unresolvable.
  fs::create_symlink(root + "/conf/loop", root + "/conf/loop");
  auto loop = rule.Join(root, "conf/loop/x.yaml");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text().rfind("publication path cannot be resolved: conf/loop/x.yaml: ", 0), 0u)
      << loop.error().Text();

  fs::create_directories(dir_ + "/outside/conf");
  std::ofstream(dir_ + "/outside/x.yaml") << "app:\n  secret:\n    v1: []\n";
  std::ofstream(dir_ + "/outside/conf/a.yaml") << "app:\n  secret:\n    v1: []\n";
  Write("conf/a.yaml", "app:\n  shop:\n    v1: []\n");
  Write("conf/b.yaml", "app:\n  shop:\n    v1: []\n");
  fs::create_directories(root + "/inner");
  Write("inner/c.yaml", "app:\n  shop:\n    v1: []\n");
  // A link that stays within the root is allowed, both by Join and by Open.
  fs::create_symlink(root + "/inner/c.yaml", root + "/conf/link.yaml");  // a link within the root
  struct Case {
    const char* key;
    std::function<void()> swap;  // run between the check and the open
    bool opened;
  };
  const std::vector<Case> cases = {
      {"conf/a.yaml", [] {}, true},
      {"conf/link.yaml", [] {}, true},
      {"conf/a.yaml",
       [&] {
         // The checked file is replaced by a link out of the root. Open resolves the path again,
         // lands outside, and refuses it.
         fs::remove(root + "/conf/a.yaml");
         fs::create_symlink(dir_ + "/outside/x.yaml", root + "/conf/a.yaml");
       },
       false},
      {"conf/b.yaml",
       [&] {
         // Here a directory on the way is swapped. conf becomes a link to outside/conf, where a
         // b.yaml now exists, so the same key resolves outside the root.
         fs::rename(root + "/conf", root + "/conf.old");
         fs::create_symlink(dir_ + "/outside/conf", root + "/conf");
         fs::rename(dir_ + "/outside/conf/a.yaml", dir_ + "/outside/conf/b.yaml");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto path = rule.Join(root, c.key);
    ASSERT_TRUE(path) << path.error().Text();
    // The swap runs after Join has passed the path and before Open uses it.
    c.swap();
    auto file = rule.Open(*path);
    EXPECT_EQ(bool(file), c.opened) << (file ? "" : file.error().Text());
  }
  // Without a root every path is opened as it is.
  EXPECT_TRUE(PathRule{}.Open(root + "/conf/b.yaml"));
}

// A listed file is read up to the bound and no further, whatever its size said when it was
// looked at; a file that is not a regular file is not read.
TEST_F(PubFilesTest, ListedFilesAreReadOnlyUpToTheBound) {
  // The header plus a full bound of filler makes the file larger than the bound, so it is refused
  // whole rather than read in part.
  Write("conf/big.yaml", "app:\n  a:\n    v1: []\n" + std::string(scheduler::kMaxPubFileBytes, '#'));
  // A FIFO with no writer: the non-blocking open returns at once, and the file is refused as not
  // regular.
  ASSERT_EQ(::mkfifo((dir_ + "/pub/conf/fifo.yaml").c_str(), 0600), 0);
  PubModel m;
  m.BasePath = dir_ + "/pub";
  m.Files = {{"conf/big.yaml", "1"}, {"conf/fifo.yaml", "1"}};
  schedtest::LogCapture logs;
  auto read = GetAppConfigByPubPath(m, PathRule{dir_ + "/pub"});
  // Both files fail, so no record is produced.
  EXPECT_TRUE(read.records.empty());
  ASSERT_EQ(read.failures.size(), 2u);
  EXPECT_EQ(read.failures[0], "Failed to load conf/big.yaml: file larger than " +
                                  std::to_string(scheduler::kMaxPubFileBytes) + " bytes");
  EXPECT_EQ(read.failures[1], "Failed to load conf/fifo.yaml: not a regular file");
}
