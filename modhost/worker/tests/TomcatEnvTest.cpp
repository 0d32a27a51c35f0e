// The Tomcat environment of a worker: start-option parsing, environment
// references, and the base directory built in a temporary root, compared
// file by file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "modhost/common/WorkerToken.h"
#include "modhost/worker/TomcatEnv.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// Variables the tests set; restored afterwards.
const char* const kVars[] = {"APP_ROOT",
                             "APP_CONF_FILE",
                             "PROCESS_NAME",
                             "NODE_ID",
                             "PROCESS_SLOT",
                             "PROCESS_INSTANCE_ID",
                             "COMPLETE_PROCESS_NAME",
                             "VAND_UDS",
                             "CATALINA_BASE",
                             "AKEY",
                             "ZKEY",
                             "TCEXPA",
                             "TCEXPB",
                             "TCENVA",
                             "TCENVAB",
                             "TCENVLO",
                             "TCENVEMPTY"};

class TomcatEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = std::getenv(v);
      if (value != nullptr) {
        saved_[v] = value;
      }
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) {
      unsetenv(v);
    }
    for (const auto& [k, v] : saved_) {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }

  // An application root with Tomcat configuration, lib and etc, and a module location.
  void MakeApplication() {
    root_ = dir_ / "root";
    location_ = dir_ / "loc";
    for (const std::string& d : {root_ + "/conf", root_ + "/lib", root_ + "/etc", location_ + "/envs",
                                 location_ + "/pub", location_ + "/vand/repository/web@1.0/web"}) {
      fs::create_directories(d);
    }
    test::WriteFile(root_ + "/conf/catalina.policy", "grant {};\n");
    test::WriteFile(root_ + "/conf/catalina.properties", "a=b\n");
    test::WriteFile(root_ + "/conf/context.xml", "<Context/>\n");
    test::WriteFile(root_ + "/conf/server.xml", "<Server port=\"-1\"/>\n");
    // web.xml is missing: its copy is empty.
    test::WriteFile(root_ + "/lib/shared.jar", "jar");
    test::WriteFile(location_ + "/envs/env.properties",
                    "# settings\nZKEY = zsecret # note\nAKEY=asecret\nnoequals\n");
    test::WriteFile(location_ + "/pub/app_define.json",
                    R"({"processes":{"gateway":{},"modhost-a":{},"modhost-b":{}}})");
    test::WriteFile(location_ + "/envs/modhost-b.properties", "AKEY=processsecret\nPROCESS_NAME=tcproc\n");
    test::WriteFile(location_ + "/vand/repository/web@1.0/readme.txt", "x");
    test::WriteFile(
        dir_ / "procs.json",
        R"({"processes":{"other":{"nodeId":"n1","slot":"s1"},"modhost-x":{"nodeId":7,"slot":"2"},)"
        R"("last":{"nodeId":"n9","slot":"s9"}}})");
    setenv("APP_ROOT", root_.c_str(), 1);
    setenv("APP_CONF_FILE", (dir_ / "procs.json").c_str(), 1);
  }

  std::string Base() const { return root_ + "/vand/" + std::to_string(getpid()); }
  std::string WarDir() const { return location_ + "/vand/repository/web@1.0"; }

  test::InProcessLog log_;
  test::TempDir dir_;
  std::string root_;
  std::string location_;
  Map saved_;
};

// Every entry below dir: "d <mode>" for a directory, "l <target>" for a
// link, "f <content>" for a file.
Map Tree(const std::string& dir) {
  Map out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    struct stat st {};
    lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      char mode[8];
      snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
      out[rel] = std::string("d ") + mode;
    } else {
      out[rel] = "f " + test::ReadFile(it->path());
    }
  }
  return out;
}

// The member of "processes" taken as the process: the last one whose name holds "modhost", else
// the first one.
TEST_F(TomcatEnvTest, ProcessNameFromTheApplicationsMembers) {
  MakeApplication();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"processes":{"gateway":{},"other":{}}})", "gateway"},
      {R"({"processes":{"gateway":{},"modhost-a":{},"other":{},"modhost-b":{}}})", "modhost-b"},
      {R"({"processes":{"only":{}}})", "only"},
      {R"({"processes":{}})", ""},
  };
  for (const auto& [json, name] : cases) {
    test::WriteFile(location_ + "/pub/app_define.json", json);
    TomcatEnv env;
    EXPECT_EQ(env.GetProcessName(location_), name) << json;
  }
}

TEST_F(TomcatEnvTest, ParseVmArgsTable) {
  const std::pair<std::string, Map> cases[] = {
      {"vmArgs->-Xmx512m;export->LANG=C", {{"vmArgs", "-Xmx512m"}, {"export", "LANG=C"}}},
      {"export->A=1;export->B=2", {{"export", "B=2"}}},
      {"-Xmx1g -Dx=y", {{"vmArgs", "-Xmx1g -Dx=y"}}},
      {"vmArgs->-Xmx1g;;export->A=1", {{"vmArgs", ""}, {"export", "A=1"}}},
      {"vmArgs->-Xmx1g;", {{"vmArgs", "-Xmx1g"}}},
      {" export->A=1", {{"vmArgs", " export->A=1"}}},
      {"export->A=export->B", {{"export", "A=B"}}},
      {"exportA=1", {{"export", "exportA=1"}}},
      {"vmArgs->-Da=vmArgs->b;-Dlast", {{"vmArgs", "-Dlast"}}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    Map got;
    ParseVmArgs(text, got);
    EXPECT_EQ(got, expected) << "text: " << text;
  }
}

TEST_F(TomcatEnvTest, ReplaceEnvVarByValueTable) {
  setenv("TCENVA", "va", 1);
  setenv("TCENVAB", "vab", 1);
  setenv("TCENVLO", "lo", 1);
  setenv("TCENVEMPTY", "", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"$TCENVA and ${TCENVA}", "va and va"},
      // $TCENVA sorts first and is replaced inside $TCENVAB too.
      {"$TCENVA $TCENVAB", "va vaB"},
      {"${TCENVAB}", "vab"},
      // "." belongs to the name; digits end it; "${X" names the text between "${" and the last character.
      {"$TCENVA.conf", "$TCENVA.conf"},
      {"${TCENVLOG2}", "lo2}"},
      {"${TCENVUNSET}", "${TCENVUNSET}"},
      {"$TCENVEMPTY/x", "$TCENVEMPTY/x"},
      {"$ ${} $1", "$ ${} $1"},
      {"-Dcatalina.base=${TCENVA}/b -Dx=$TCENVA", "-Dcatalina.base=va/b -Dx=va"},
      // "${TCENVA " names TCENV, "$TCENVA}" names "TCENVA}": both unset.
      {"$}{TCENVA} ${TCENVA $TCENVA}", "$}{TCENVA} ${TCENVA $TCENVA}"},
      {"$$TCENVA ${{TCENVA}", "$va ${{TCENVA}"},
      {"", ""},
      // A very long reference is one token (and no crash).
      {"${" + std::string(300000, 'z'), "${" + std::string(300000, 'z')},
      {"$" + std::string(300000, 'z'), "$" + std::string(300000, 'z')},
  };
  for (const auto& [text, expected] : cases) {
    std::string got = text;
    ReplaceEnvVarByValue(got);
    EXPECT_TRUE(got == expected) << "text: " << text.substr(0, 80) << " gave " << got.substr(0, 80);
  }
  EXPECT_TRUE(log_.Contains("GetEnvStr fail, TCENVA.conf"));
  EXPECT_TRUE(log_.Contains("GetEnvStr fail, TCENVEMPTY"));

  std::list<std::string> tokens;
  FindEnvVarTokens("$B ${A} $B $A", tokens);
  EXPECT_EQ(tokens, (std::list<std::string>{"$A", "$B", "${A}"}));
  const std::pair<std::string, std::string> names[] = {
      {"$HOME.conf", "HOME.conf"}, {"${LOG", "LO"}, {"${A}", "A"}, {"${A", ""}, {"$x", "x"}};
  for (const auto& [token, name] : names) {
    EXPECT_EQ(GetEnvVarName(token), name) << token;
  }
}

TEST_F(TomcatEnvTest, BuildsTheWholeBaseDirectoryAndEnvironment) {
  MakeApplication();
  TomcatEnv env;
  ASSERT_EQ(env.PrepareTomcatEnv(location_, "TCEXPA=${AKEY}/x|TCEXPB=$TCEXPA"), 0);
  ASSERT_EQ(env.LinkWarDir(WarDir(), "web"), 0);

  const Map expected = {
      {"conf", "d 700"},
      {"conf/Catalina", "d 700"},
      {"conf/Catalina/localhost", "d 700"},
      {"conf/catalina.policy", "f grant {};\n"},
      {"conf/catalina.properties", "f a=b\n"},
      {"conf/context.xml", "f <Context/>\n"},
      {"conf/server.xml", "f <Server port=\"-1\"/>\n"},
      {"conf/web.xml", "f "},
      {"webapps", "d 700"},
      {"webapps/ROOT", "l " + WarDir() + "/web"},
      {"lib", "l " + root_ + "/lib"},
      {"etc", "l " + root_ + "/etc"},
      // Which worker made it (the master removes a gone worker's base only when this matches).
      {".worker", "f " + WorkerToken(getpid()) + "\n"},
  };
  EXPECT_EQ(Tree(Base()), expected);
  EXPECT_EQ(env.CreatedBase(), Base());

  const std::string pid = std::to_string(getpid());
  const Map vars = {
      {"ZKEY", "zsecret"},
      {"AKEY", "processsecret"},  // the process file comes after env.properties
      {"PROCESS_NAME", "tcproc"},
      {"NODE_ID", "7"},  // the values of the member chosen as the process
      {"PROCESS_SLOT", "2"},
      {"PROCESS_INSTANCE_ID", "modhost-x"},
      {"COMPLETE_PROCESS_NAME", "tcproc-7-2"},
      {"VAND_UDS", "tcproc-7-2-" + pid},
      {"CATALINA_BASE", Base()},
      {"TCEXPA", "processsecret/x"},
      {"TCEXPB", "$TCEXPA"},  // expanded before either assignment was made
  };
  for (const auto& [name, value] : vars) {
    EXPECT_EQ(GetEnvStr(name), value) << name;
  }
  // Values never reach the log; names do.
  for (const std::string& secret : {std::string("zsecret"), std::string("asecret"),
                                    std::string("processsecret"), std::string("tcproc-7-2"), Base()}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
  EXPECT_TRUE(log_.Contains("CATALINA_BASE/conf/Catalina/localhost"));
  EXPECT_TRUE(log_.Contains("export TCEXPA"));
  EXPECT_TRUE(log_.Contains("put NODE_ID"));
  EXPECT_TRUE(log_.Contains("export names:TCEXPA,TCEXPB"));

  // A second preparation (after a failed start) finds everything made and copies afresh: the
  // configuration files are byte copies, whatever they hold (a Service with its connectors, bytes
  // that are no text).
  const std::string serverXml(
      "<Server port=\"-1\">\r\n <Service name=\"C\"><Connector port=\"8080\"/><Engine name=\"C\"/>"
      "</Service>\n</Server>\n\xff\x00\x01",
      105);
  test::WriteFile(root_ + "/conf/server.xml", serverXml);
  ASSERT_EQ(env.PrepareTomcatEnv(location_, ""), 0);
  EXPECT_EQ(Tree(Base()).at("conf/server.xml"),
            std::string("f <Server port=\"-1\">\r\n <Service name=\"C\"><Connector port=\"8080\"/>"
                        "<Engine name=\"C\"/></Service>\n</Server>\n\xff\x00\x01",
                        107));
  EXPECT_EQ(Tree(Base()).at("webapps/ROOT"), "l " + WarDir() + "/web");
  EXPECT_TRUE(log_.Contains("export var null"));
  // The ROOT link exists: a second module cannot be linked in.
  EXPECT_EQ(env.LinkWarDir(WarDir(), "web"), -1);

  // Cleaning removes the base directory, not what its links point to.
  EXPECT_EQ(env.CleanTomcatEnv(), 0);
  EXPECT_FALSE(fs::exists(Base()));
  EXPECT_TRUE(fs::exists(root_ + "/lib/shared.jar"));
  EXPECT_TRUE(fs::exists(WarDir() + "/web"));
  EXPECT_EQ(env.CleanTomcatEnv(), -1);
}

// The root of the base directory, its copies and its links: APP_ROOT; without it the module's
// location (logged twice); set by an environment file, the file's value (read before the base
// directory is made).
TEST_F(TomcatEnvTest, RootFromAppRootTheLocationOrAnEnvironmentFile) {
  struct Case {
    const char* name;
    bool unset;
    bool fromFile;
  };
  const Case cases[] = {{"APP_ROOT unset", true, false}, {"APP_ROOT set by env.properties", false, true}};
  for (const Case& c : cases) {
    MakeApplication();
    std::string root = root_;
    if (c.unset) {
      unsetenv("APP_ROOT");
      root = location_;
      fs::create_directories(root + "/conf");
      test::WriteFile(root + "/conf/server.xml", "<Server location=\"1\"/>\n");
    }
    if (c.fromFile) {
      root = dir_ / "fileroot";
      fs::create_directories(root + "/conf");
      test::WriteFile(root + "/conf/server.xml", "<Server file=\"1\"/>\n");
      test::WriteFile(location_ + "/envs/env.properties", "APP_ROOT=" + root + "\n");
    }
    const size_t from = log_.Text().size();
    TomcatEnv env;
    ASSERT_EQ(env.PrepareTomcatEnv(location_, ""), 0) << c.name;
    const std::string base = root + "/vand/" + std::to_string(getpid());
    EXPECT_EQ(GetEnvStr("CATALINA_BASE"), base) << c.name;
    const Map tree = Tree(base);
    EXPECT_EQ(tree.at("conf/server.xml"), "f " + test::ReadFile(root + "/conf/server.xml")) << c.name;
    EXPECT_EQ(tree.at("lib"), "l " + root + "/lib") << c.name;
    EXPECT_EQ(tree.at("etc"), "l " + root + "/etc") << c.name;
    const std::string own = log_.Text().substr(from);
    size_t fails = 0;
    for (size_t at = own.find("get env APP_ROOT fail"); at != std::string::npos;
         at = own.find("get env APP_ROOT fail", at + 1)) {
      ++fails;
    }
    EXPECT_EQ(fails, c.unset ? 2u : 0u) << c.name;
    // Where the master looks (its own APP_ROOT) a link leads to a base under a moved root; the
    // cleaning removes both.
    const std::string masterPath = root_ + "/vand/" + std::to_string(getpid());
    if (c.fromFile) {
      EXPECT_TRUE(fs::is_symlink(masterPath)) << c.name;
      EXPECT_EQ(fs::read_symlink(masterPath).string(), base) << c.name;
    }
    env.CleanTomcatEnv();
    EXPECT_FALSE(fs::exists(fs::symlink_status(masterPath))) << c.name;
    EXPECT_FALSE(fs::exists(base)) << c.name;
  }
}

// Cleaning never removes a directory that this process did not make, even
// when the start options reassigned CATALINA_BASE.
TEST_F(TomcatEnvTest, CleaningRemovesOnlyTheBaseThisProcessMade) {
  MakeApplication();
  const std::string planted = dir_ / "planted";
  fs::create_directories(planted + "/data");
  test::WriteFile(planted + "/data/keep.txt", "keep");
  setenv("CATALINA_BASE", planted.c_str(), 1);
  TomcatEnv env;
  EXPECT_EQ(env.CleanTomcatEnv(), -1);
  EXPECT_TRUE(log_.Contains("CATALINA_BASE not made by this worker, kept"));
  EXPECT_TRUE(fs::exists(planted + "/data/keep.txt"));

  ASSERT_EQ(env.PrepareTomcatEnv(location_, "CATALINA_BASE=" + planted), 0);
  EXPECT_EQ(GetEnvStr("CATALINA_BASE"), planted);
  EXPECT_TRUE(fs::is_directory(Base() + "/conf/Catalina/localhost"));
  EXPECT_EQ(env.CleanTomcatEnv(), 0);
  EXPECT_FALSE(fs::exists(Base()));
  EXPECT_TRUE(fs::exists(planted + "/data/keep.txt"));
}

// A base directory with this pid left by an earlier process is removed
// before the new one is built.
TEST_F(TomcatEnvTest, StaleBaseOfAnEarlierProcessIsRemovedFirst) {
  MakeApplication();
  fs::create_directories(Base() + "/webapps");
  test::WriteFile(Base() + "/conf/stale.txt", "old");
  fs::create_directory_symlink(dir_ / "elsewhere", Base() + "/webapps/ROOT");
  TomcatEnv env;
  ASSERT_EQ(env.PrepareTomcatEnv(location_, ""), 0);
  EXPECT_TRUE(log_.Contains("remove stale CATALINA_BASE"));
  EXPECT_FALSE(log_.Contains(Base()));
  EXPECT_FALSE(fs::exists(Base() + "/conf/stale.txt"));
  EXPECT_EQ(env.LinkWarDir(WarDir(), "web"), 0);
  EXPECT_EQ(Tree(Base()).at("webapps/ROOT"), "l " + WarDir() + "/web");
  env.CleanTomcatEnv();
}

// Broken inputs: each is logged and the preparation goes on, except a base
// directory that cannot be made (11, nothing made elsewhere).
TEST_F(TomcatEnvTest, BadInputIsLoggedAndOnlyTheBaseDirectoryIsRequired) {
  MakeApplication();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    int32_t rc;
  };
  const Case cases[] = {
      {"no env files, app_define not JSON",
       [&] {
         fs::remove(location_ + "/envs/env.properties");
         test::WriteFile(location_ + "/pub/app_define.json", "{not json");
       },
       {"Open File failed, please check input file", "parse file fail,",
        "get process name fail, " + location_},
       0},
      {"processes as an array",
       [&] { test::WriteFile(location_ + "/pub/app_define.json", R"({"processes":["a"]})"); },
       {"get process name fail, ",
        "no Service with an Engine in $APP_ROOT/conf/server.xml: Tomcat serves no request"},
       0},
      {"APP_CONF_FILE unset",
       [&] { unsetenv("APP_CONF_FILE"); },
       {"get APP_CONF_FILE value fail", "get ProcessName failed!"},
       0},
      {"chosen member without a slot",
       [&] {
         test::WriteFile(dir_ / "procs.json", R"({"processes":{"modhost-x":{"nodeId":"1"}}})");
         setenv("APP_CONF_FILE", (dir_ / "procs.json").c_str(), 1);
       },
       {"parse file fail, "},
       0},
      {"empty node id",
       [&] {
         test::WriteFile(dir_ / "procs.json", R"({"processes":{"modhost-x":{"nodeId":"","slot":"3"}}})");
       },
       {"get nodeId fails"},
       0},
      {"server.xml missing",
       [&] { fs::remove(root_ + "/conf/server.xml"); },
       {"Tomcat configuration missing: $APP_ROOT/conf/server.xml cannot be read ("},
       0},
      {"root is a file",
       [&] { setenv("APP_ROOT", (dir_ / "procs.json").c_str(), 1); },
       {"create catalina_base dir fail", "copy catalina base dir fail"},
       kTomcatEnvBaseDirFailed},
  };
  for (const Case& c : cases) {
    MakeApplication();
    unsetenv("NODE_ID");
    unsetenv("PROCESS_SLOT");
    unsetenv("PROCESS_NAME");
    c.arrange();
    // Each case's own lines: what the log holds from here on.
    const size_t from = log_.Text().size();
    TomcatEnv env;
    EXPECT_EQ(env.PrepareTomcatEnv(location_, "TCEXPA=1"), c.rc) << c.what;
    const std::string own = log_.Text().substr(from);
    for (const std::string& line : c.lines) {
      EXPECT_NE(own.find(line), std::string::npos) << c.what << ": " << line;
    }
    // APP_ROOT's value is never logged.
    EXPECT_EQ(own.find(root_ + "/conf"), std::string::npos) << c.what;
    if (c.rc == 0) {
      EXPECT_TRUE(fs::is_directory(Base() + "/webapps")) << c.what;
      EXPECT_EQ(GetEnvStr("TCEXPA"), "1") << c.what;
      env.CleanTomcatEnv();
    }
    unsetenv("TCEXPA");
  }
  // Nothing was made outside the temporary directory's root and location.
  EXPECT_FALSE(fs::exists(dir_ / "procs.json/vand"));
  TomcatEnv none;
  EXPECT_EQ(none.LinkWarDir(WarDir(), "nosuchweb"), -1);
  EXPECT_TRUE(log_.Contains("get war dir empty," + WarDir()));
}

}  // namespace
}  // namespace modhost
