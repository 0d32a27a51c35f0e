// The option list a worker creates its JVM with: the text's blank-separated
// pieces, the class path from the two homes' lib directories, "-Xrs" last.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modhost/worker/JvmMgt.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

// The entries of dir, in the order the directory lists them, that end in "jar".
std::string ListedJars(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, "jar") == 0) {
      out += (out.empty() ? "" : ":") + dir + name;
    }
  }
  return out;
}

class JvmOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"tc/lib", "uds/lib", "empty/lib"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    for (const char* f : {"tc/lib/a.jar", "tc/lib/b.jar", "uds/lib/c.jar", "uds/lib/readme.txt",
                          "uds/lib/x.jar.bak", "uds/lib/notajar"}) {
      test::WriteFile(dir_ / f, "x");
    }
    tc_ = dir_ / "tc";
    uds_ = dir_ / "uds";
  }

  test::InProcessLog log_;
  test::TempDir dir_;
  std::string tc_;
  std::string uds_;
};

TEST_F(JvmOptionsTest, OptionTable) {
  const std::string tcJars = ListedJars(tc_ + "/lib/");
  const std::string udsJars = ListedJars(uds_ + "/lib/");
  ASSERT_EQ(tcJars.size(), (tc_ + "/lib/a.jar:" + tc_ + "/lib/b.jar").size());
  ASSERT_NE(udsJars.find("notajar"), std::string::npos);
  ASSERT_EQ(udsJars.find(".bak"), std::string::npos);

  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string home = "-Dcatalina.home=" + tc_;
  const std::string udsHome = "-Dtomcatuds.home=" + uds_;
  const Case cases[] = {
      {"", {"-Xrs"}},
      {"   ", {"-Xrs"}},
      {"-Xmx64m", {"-Xmx64m", "-Xrs"}},
      // Only blanks separate: a tab stays inside its option; "-Xrs" is added also when present.
      {"-Da=1\t-Db=2  -Xrs", {"-Da=1\t-Db=2", "-Xrs", "-Xrs"}},
      {"-Xmx512m  " + home + " " + udsHome,
       {"-Xmx512m", home, udsHome, "-Djava.class.path=" + tcJars + ":" + udsJars, "-Xrs"}},
      // An existing class path option is extended in place, the first one only.
      {"-Djava.class.path=/x " + home + " " + udsHome + " -Djava.class.path=/y",
       {"-Djava.class.path=/x:" + tcJars + ":" + udsJars, home, udsHome, "-Djava.class.path=/y", "-Xrs"}},
      // One home only: the joined text keeps its colon.
      {home, {home, "-Djava.class.path=" + tcJars + ":", "-Xrs"}},
      {udsHome, {udsHome, "-Djava.class.path=:" + udsJars, "-Xrs"}},
      // Homes without jars, or without a lib directory, add nothing.
      {"-Dcatalina.home=" + (dir_ / "empty") + " -Dtomcatuds.home=/nonexistent/x",
       {"-Dcatalina.home=" + (dir_ / "empty"), "-Dtomcatuds.home=/nonexistent/x", "-Xrs"}},
      // The first option with the prefix names the home.
      {home + " -Dcatalina.home=/nonexistent",
       {home, "-Dcatalina.home=/nonexistent", "-Djava.class.path=" + tcJars + ":", "-Xrs"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildJvmOptionList(c.text), c.expected) << "text: " << c.text;
  }
  EXPECT_TRUE(log_.Contains("Can't open /nonexistent/x/lib/"));
}

TEST_F(JvmOptionsTest, HelpersOnTheirOwn) {
  EXPECT_EQ(GetOptionValue({"-Da=1", "-Dcatalina.home=/h", "-Dcatalina.home=/g"}, "-Dcatalina.home="), "/h");
  EXPECT_EQ(GetOptionValue({"x-Dcatalina.home=/h"}, "-Dcatalina.home="), "");
  EXPECT_EQ(GetJarClassPath(""), "");
  std::vector<std::string> noHomes{"-Da"};
  EXPECT_EQ(AddTomcatClassPath(noHomes), 0);
  EXPECT_EQ(noHomes, std::vector<std::string>{"-Da"});
  std::vector<std::string> appended{"-Dcatalina.home=" + tc_};
  EXPECT_EQ(AddTomcatClassPath(appended), 1);
  std::vector<std::string> extended{"-Dcatalina.home=" + tc_, "-Djava.class.path=/x"};
  EXPECT_EQ(AddTomcatClassPath(extended), 0);
}

}  // namespace
}  // namespace modhost
