// Records, inner-socket command lines and the request's JSON form.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include "modhost/common/JvmPojo.h"
#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/common/ResponsePojo.h"
#include "modhost/common/UDSClient.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

// The module most cases use. With empty vmArgs its line ends in "|" with nothing after it.
ModulePojo Orders(const std::string& vmArgs = "") {
  return ModulePojo("orders", "1.0", "/opt/app/orders", "C_MODULE", vmArgs);
}

// Also checks that status is 4, the value both a newly built module and a parsed one carry.
void ExpectModule(const ModulePojo& m, const std::string& name, const std::string& version,
                  const std::string& location, const std::string& type, const std::string& vmArgs) {
  EXPECT_EQ(m.getName(), name);
  EXPECT_EQ(m.getVersion(), version);
  EXPECT_EQ(m.getLocation(), location);
  EXPECT_EQ(m.getType(), type);
  EXPECT_EQ(m.getVmArgs(), vmArgs);
  EXPECT_EQ(m.getStatus(), 4u);
}

// Every builder gives "word#name|version|location|type|vmArgs" and a newline.
TEST(ModhostPipeCmd, BuildersGiveTheLineOfTheirWord) {
  EXPECT_EQ(BuildAddModuleCmd(Orders()), "addModule#orders|1.0|/opt/app/orders|C_MODULE|\n");
  EXPECT_EQ(BuildDeleteModuleCmd(Orders("-Xmx1g")),
            "deleteModule#orders|1.0|/opt/app/orders|C_MODULE|-Xmx1g\n");
  EXPECT_EQ(BuildModifyModuleCmd(Orders()), "modifyModule#orders|1.0|/opt/app/orders|C_MODULE|\n");
  EXPECT_EQ(BuildAgeingModuleCmd(Orders()), "ageingModule#orders|1.0|/opt/app/orders|C_MODULE|\n");
}

// For every command word, several modules built into one text must parse back in the same order
// with every field intact. This includes a location with a space and an empty location.
TEST(ModhostPipeCmd, RoundTrips) {
  const std::vector<ModulePojo> modules = {
      Orders(),
      Orders("-Xmx1g -Dx=y"),
      ModulePojo("web", "2.0.1", "/srv/web app", "TOMCAT", "-Xms64m"),
      ModulePojo("g", "v", "", "GO", ""),
  };
  for (const char* word : {"addModule", "deleteModule", "modifyModule", "ageingModule"}) {
    std::string text;
    for (const ModulePojo& m : modules) {
      text += BuildCmd(word, m);
    }
    std::vector<PipeCmdPojo> cmds;
    ASSERT_EQ(parse(text, cmds), 0);
    ASSERT_EQ(cmds.size(), modules.size());
    for (size_t i = 0; i < modules.size(); ++i) {
      EXPECT_EQ(cmds[i].getCmd(), word);
      const ModulePojo& m = modules[i];
      ExpectModule(cmds[i].getModule(), m.getName(), m.getVersion(), m.getLocation(), m.getType(),
                   m.getVmArgs());
    }
  }
}

// By the table, parse treats lines as follows. A line whose command part holds a second '#', whose
// command part is empty, or which is empty, is logged as "parse failed" and skipped while later
// lines still parse. A line with fewer than four fields makes parse return -1, leaving earlier
// commands appended and none after. A last line with no newline still parses, and the command word
// is not checked.
TEST(ModhostPipeCmd, ParseTable) {
  test::LogSetup log;
  struct Case {
    std::string text;
    int result;
    std::vector<std::string> names;  // names of the appended commands
    std::string logged;
  } cases[] = {
      {"addModule#orders|1.0|/opt/app/orders|C_MODULE|\n", 0, {"orders"}, ""},
      {"addModule#a|1|/l|C\n", 0, {"a"}, ""},
      {"addModule#a|1|/l|TOMCAT|-Xmx1g|-Xms1g\n", 0, {"a"}, ""},
      {"addModule#a#b|1|/l|C|\naddModule#c|1|/l|C|\n", 0, {"c"}, "parse failed: addModule#a#b|1|/l|C|["},
      {"addModule#\naddModule#c|1|/l|C|\n", 0, {"c"}, "parse failed: addModule#["},
      {"addModule#a|1|/l|C|\n\naddModule#b|1|/l|C|\n", 0, {"a", "b"}, "parse failed: ["},
      {"addModule#a|1|/l\naddModule#b|1|/l|C|\n", -1, {}, "[switchAction] parse fail:a|1|/l["},
      {"addModule#a|1|/l|C|\naddModule#b|1|/l\n", -1, {"a"}, "[switchAction] parse fail:b|1|/l["},
      {"", 0, {}, ""},
      {"anyWord#a|1|/l|C|", 0, {"a"}, ""},
  };
  for (const Case& c : cases) {
    std::list<PipeCmdPojo> cmds;
    EXPECT_EQ(parse(c.text, cmds), c.result) << c.text;
    std::vector<std::string> names;
    for (const PipeCmdPojo& cmd : cmds) {
      names.push_back(cmd.getModule().getName());
    }
    EXPECT_EQ(names, c.names) << c.text;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
  }
  // With six fields, only the first five are used and the rest is ignored.
  std::vector<PipeCmdPojo> six;
  ASSERT_EQ(parse("addModule#a|1|/l|TOMCAT|-Xmx1g|-Xms1g\n", six), 0);
  EXPECT_EQ(six[0].getModule().getVmArgs(), "-Xmx1g");
  EXPECT_EQ(six[0].getModule().getType(), "TOMCAT");
}

// CR, LF, '#' or '|' in any field makes CheckInnerLineFields return EINVAL and the builder return
// an empty string, so no value can end the line and start another command. A command word that is
// empty or holds '#' is refused too, while spaces are allowed. The log names the field and the
// module as name@version.
TEST(ModhostPipeCmd, FieldsThatCannotTravelAreRefused) {
  test::LogSetup log;
  const ModulePojo refused[] = {
      ModulePojo("or|ders", "1.0", "/l", "C_MODULE", ""),
      ModulePojo("orders", "1#0", "/l", "C_MODULE", ""),
      ModulePojo("orders", "1.0", "/l\n", "C_MODULE", ""),
      ModulePojo("orders", "1.0", "/l", "C_MO\rDULE", ""),
      ModulePojo("orders", "1.0", "/l", "TOMCAT", "-Xmx1g|-Xms1g"),
      ModulePojo("orders", "1.0", "/l", "TOMCAT", "-Da=b\naddModule#evil|1|/x|C_MODULE|"),
  };
  for (const ModulePojo& m : refused) {
    EXPECT_EQ(CheckInnerLineFields(m), EINVAL) << m.getName();
    EXPECT_EQ(BuildAddModuleCmd(m), "") << m.getName();
  }
  EXPECT_EQ(BuildCmd("add#Module", Orders()), "");
  EXPECT_EQ(BuildCmd("", Orders()), "");
  EXPECT_EQ(CheckInnerLineFields(Orders("-Xmx1g -Xms1g")), 0);
  EXPECT_TRUE(log.Contains(",Error,["));
  EXPECT_TRUE(
      log.Contains("ErrorCode:22,module refused, its vmArgs holds CR, LF, '#' or '|', module:orders@1.0"));
  EXPECT_TRUE(log.Contains("ErrorCode:22,module refused, its name holds"));
}

// Without a key, only shakehand and ageing build a line; unknown words give an empty string and a
// log entry. With a key, only unloadModule builds "word#pid#name|version", and key fields holding
// '|' are refused.
TEST(ModhostProcessCmd, WorkerLines) {
  test::LogSetup log;
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(BuildProcessCmd("shakehand"), "shakehand#" + pid + "\n");
  EXPECT_EQ(BuildProcessCmd("ageing"), "ageing#" + pid + "\n");
  EXPECT_EQ(BuildProcessCmd("hello"), "");
  EXPECT_TRUE(log.Contains("unknown cmd,hello["));
  EXPECT_EQ(BuildProcessCmd("unloadModule", ModuleKey("orders", "1.0")),
            "unloadModule#" + pid + "#orders|1.0\n");
  EXPECT_EQ(BuildProcessCmd("shakehand", ModuleKey("orders", "1.0")), "");
  EXPECT_EQ(BuildProcessCmd("unloadModule", ModuleKey("or|ders", "1.0")), "");
}

// ModuleKey orders by name, then version, as unsigned byte strings. So "10" comes before "2", 'Z'
// before 'a', and 0xC3 after 'a'. The set keeps one of the equal keys, and its first element has
// version "10".
TEST(ModhostModuleKey, OrderAndEquality) {
  EXPECT_TRUE(ModuleKey("a", "10") < ModuleKey("a", "2"));
  EXPECT_FALSE(ModuleKey("a", "2") < ModuleKey("a", "10"));
  EXPECT_TRUE(ModuleKey("a", "9") < ModuleKey("b", "1"));
  EXPECT_TRUE(ModuleKey("ab", "1") < ModuleKey("abc", "0"));
  EXPECT_TRUE(ModuleKey("Z", "1") < ModuleKey("a", "1"));
  EXPECT_TRUE(ModuleKey("a", "1") < ModuleKey("\xC3\xA9", "1")) << "bytes compare unsigned";
  EXPECT_EQ(ModuleKey(Orders()), ModuleKey("orders", "1.0"));
  EXPECT_NE(ModuleKey("orders", "1.0"), ModuleKey("orders", "1.1"));
  std::set<ModuleKey> keys{{"a", "2"}, {"a", "10"}, {"a", "2"}};
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.begin()->getVersion(), "10");
}

// The library directory, library file, lock file and repository path are derived from location,
// name and version. Equality looks only at name and version, so a copy with a changed status and
// type still compares equal, while the original keeps its own status.
TEST(ModhostModulePojo, FieldsAndDerivedPaths) {
  ModulePojo m("orders", "1.0", "/opt/app/orders", "C_MODULE", "-x");
  ExpectModule(m, "orders", "1.0", "/opt/app/orders", "C_MODULE", "-x");
  EXPECT_EQ(m.getLibDir(), "/opt/app/orders/vand/lib/");
  EXPECT_EQ(m.getLibPath(), "/opt/app/orders/liborders.so");
  EXPECT_EQ(m.getNameVersion(), "orders@1.0");
  EXPECT_EQ(m.getLockFile(), "orders@1.0.lock");
  EXPECT_EQ(m.getRepositoryPath(), "/opt/app/orders/vand/repository/orders@1.0");
  ModulePojo copy(m);
  copy.setStatus(ModulePojo::kStatusAgeing);
  copy.setType("TOMCAT");
  EXPECT_EQ(copy, m) << "equal by name and version only";
  EXPECT_EQ(copy.getStatus(), 5u);
  EXPECT_EQ(m.getStatus(), 4u);
  EXPECT_EQ(ModulePojo().getStatus(), 4u);
  EXPECT_TRUE(ModulePojo("a", "10", "", "", "") < ModulePojo("a", "2", "", "", ""));
}

// CopyFrom takes the JVM and init arguments but keeps the target's env and attached flag. The
// options pointer is copied as is, so b points at this test's option. Reset clears JVM, env and
// attached but leaves the init arguments.
TEST(ModhostJvmPojo, CopyFromAndReset) {
  JavaVMOption option{};
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = &option;
  args.ignoreUnrecognized = JNI_TRUE;
  // Three distinct pointer values so that each getter's result can be told apart by equality.
  auto* vm = reinterpret_cast<JavaVM*>(0x1000);
  auto* env = reinterpret_cast<JNIEnv*>(0x2000);
  auto* env2 = reinterpret_cast<JNIEnv*>(0x3000);
  JvmPojo a(vm, env, args);
  EXPECT_FALSE(a.isAttached());
  JvmPojo b;
  b.setEnv(env2);
  b.setAttached(true);
  b.CopyFrom(a);
  EXPECT_EQ(b.getJvm(), vm);
  EXPECT_EQ(b.getEnv(), env2);
  EXPECT_TRUE(b.isAttached());
  EXPECT_EQ(b.getInitArgs().nOptions, 1);
  EXPECT_EQ(b.getInitArgs().options, &option);
  b.Reset();
  EXPECT_EQ(b.getJvm(), nullptr);
  EXPECT_EQ(b.getEnv(), nullptr);
  EXPECT_FALSE(b.isAttached());
  EXPECT_EQ(b.getInitArgs().version, JNI_VERSION_1_8);
}

TEST(ModhostResponsePojo, Fields) {
  ResponsePojo r("m", "1.0", "77", 404, "body", "X-A%1|X-B%2");
  EXPECT_EQ(r.getModuleName(), "m");
  EXPECT_EQ(r.getVersion(), "1.0");
  EXPECT_EQ(r.getSerialNo(), "77");
  EXPECT_EQ(r.getStatus(), 404u);
  EXPECT_EQ(r.getBody(), "body");
  EXPECT_EQ(r.getHeader(), "X-A%1|X-B%2");
}

// Fills every field. toJson writes only reqUrl, method, reqBody when non-empty, moduleName,
// version, and reqQuery when it has members; serial number, request text and headers never appear.
RequestPojo Request(const std::string& url, const std::string& method, const std::string& body,
                    const std::map<std::string, std::string>& query) {
  RequestPojo r;
  r.setReqUrl(url);
  r.setMethod(method);
  r.setReqBody(body);
  r.setReqQuery(query);
  r.setModuleName("m");
  r.setVersion("1.0");
  r.setSerialNo("123");
  r.setRequestStr("GET / HTTP/1.1\r\n\r\n");
  r.setHeader({{"Host", "x"}});
  return r;
}

TEST(ModhostRequestPojo, ToJsonTable) {
  struct Case {
    RequestPojo request;
    std::string json;
  } cases[] = {
      {Request("", "", "", {}),
       "{\"reqUrl\":\"\",\"method\":\"\",\"moduleName\":\"m\",\"version\":\"1.0\"}\n"},
      {Request("/a", "GET", "x", {{"k", "v"}}),
       "{\"reqUrl\":\"\\/a\",\"method\":\"GET\",\"reqBody\":\"x\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"k\":\"v\"}}\n"},
      {Request("/", "POST", "l1\nl2\tt\x01\"q\\\r\b\f\x7f\xc3\xa9", {}),
       "{\"reqUrl\":\"\\/"
       "\",\"method\":\"POST\",\"reqBody\":\"l1\\nl2\\tt\\u0001\\\"q\\\\\\r\\b\\f\x7f\xc3\xa9\","
       "\"moduleName\":\"m\",\"version\":\"1.0\"}\n"},
      {Request("/q", "GET", "", {{"a.b", "1"}, {"a.c", "2"}, {"a-b", "3"}, {"z", "<&>"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"a-b\":\"3\",\"a\":{\"b\":\"1\",\"c\":\"2\"},\"z\":\"<&>\"}}\n"},
      {Request("/q", "GET", "", {{"x.y.z", "deep"}, {"x.w", "1"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"x\":{\"w\":\"1\",\"y\":{\"z\":\"deep\"}}}}\n"},
      // Empty path parts give members with empty names, written as arrays.
      {Request("/q", "GET", "", {{"x..", "dots"}, {"x.w", "1"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"x\":{\"\":[\"dots\"],\"w\":\"1\"}}}\n"},
      {Request("/q", "GET", "", {{"", "v"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\"}\n"},
      {Request("/q", "GET", "", {{"a", ""}, {"a.b", "1"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"a\":{\"b\":\"1\"}}}\n"},
      {Request("/q", "GET", "", {{"a/\"b", "c\\d"}}),
       "{\"reqUrl\":\"\\/q\",\"method\":\"GET\",\"moduleName\":\"m\",\"version\":\"1.0\","
       "\"reqQuery\":{\"a\\/\\\"b\":\"c\\\\d\"}}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.request.toJson(out), 0);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(c.request.toJson(), c.json);
  }
  // Pins the exact byte counts of the two simplest texts, trailing newline included.
  EXPECT_EQ(cases[0].json.size(), 59u);
  EXPECT_EQ(cases[1].json.size(), 100u);
}

// A name that holds a value and also has children, or an empty name beside other members, makes
// toJson return -1 with the output cleared, and the string form return "". The log names the
// module and serial number.
TEST(ModhostRequestPojo, QueryThatCannotBeJsonIsAnErrorNotACrash) {
  test::LogSetup log;
  const std::map<std::string, std::string> bad[] = {
      {{"a", "1"}, {"a.b", "2"}},
      {{"", "v"}, {"k", "1"}},
  };
  for (const auto& query : bad) {
    std::string out = "stale";
    EXPECT_EQ(Request("/q", "GET", "", query).toJson(out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Request("/q", "GET", "", query).toJson(), "");
  }
  EXPECT_TRUE(log.Contains("request query cannot be written as JSON, module:m, serialNo:123"));
}

// The escaped size that the held-bytes bound and the JSON text's one allocation rest on is the
// size JsonEscape gives, for every byte value alone and for a mixed text.
TEST(ModhostRequestPojo, JsonEscapedSizeIsTheEscapedTextsSize) {
  // Each of the 256 byte values alone, then all of them together in one text.
  std::string all;
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(JsonEscapedSize(one), JsonEscape(one).size()) << c;
    all += one;
  }
  EXPECT_EQ(JsonEscapedSize(all), JsonEscape(all).size());
  EXPECT_EQ(JsonEscapedSize(std::string(1000, '\x01')), 6000u);
  EXPECT_EQ(JsonEscapedSize(""), 0u);
}

// Each dot is one level of inner objects: a name at the bound is written, one past it and one
// of tens of thousands of dots (which once overflowed the stack) are refused with -2.
TEST(ModhostRequestPojo, QueryNameNestingIsBounded) {
  test::LogSetup log;
  // n dots give n + 1 names, hence n + 1 nested levels: dotted(2) is "a.a.a".
  auto dotted = [](size_t dots) {
    std::string name = "a";
    for (size_t i = 0; i < dots; ++i) {
      name += ".a";
    }
    return name;
  };
  std::string out;
  // kMaxQueryDepth - 1 dots give exactly kMaxQueryDepth levels, the deepest that is written.
  const std::string atBound = dotted(kMaxQueryDepth - 1);
  ASSERT_EQ(Request("/q", "GET", "", {{atBound, "v"}}).toJson(out), 0);
  std::string expected;
  for (size_t i = 0; i < kMaxQueryDepth; ++i) {
    expected += "{\"a\":";
  }
  expected += "\"v\"" + std::string(kMaxQueryDepth, '}');
  // The reqQuery object itself is the first of the kMaxQueryDepth "{\"a\":" openings. The final
  // "}" closes the root.
  EXPECT_NE(out.find(",\"reqQuery\":" + expected + "}\n"), std::string::npos) << out.substr(0, 200);

  for (const size_t dots : {kMaxQueryDepth, size_t{45000}}) {
    out = "stale";
    // One dot more, or tens of thousands, returns -2, distinct from the -1 of an unwritable query,
    // and clears the output even with a valid member "k" beside it.
    EXPECT_EQ(Request("/q", "GET", "", {{"k", "1"}, {dotted(dots), "v"}}).toJson(out), -2) << dots;
    EXPECT_EQ(out, "");
    // Only dots count: a long name without them is one level.
    EXPECT_EQ(Request("/q", "GET", "", {{std::string(dots, 'x'), "v"}}).toJson(out), 0) << dots;
  }
  EXPECT_TRUE(log.Contains("request query name nested deeper than 64 levels, module:m, serialNo:123"));
}

// The property tree's JSON writer as an independent oracle of the text form.
TEST(ModhostRequestPojo, ToJsonAgreesWithThePropertyTreeWriter) {
  // The oracle puts each query name with dots as path separators, just as toJson nests them. The
  // body here is non-empty, so the oracle writing reqBody unconditionally still matches.
  const std::map<std::string, std::string> queries[] = {
      {},
      {{"k", "v"}},
      {{"a.b", "1"}, {"a.c", "2"}, {"a-b", "3"}, {"z", "x/y"}},
      {{"x.y.z", "deep"}, {"x.w", "1"}},
      {{"", "v"}},
      {{"", ""}, {"k", "1"}},
      {{"a", ""}, {"a.b", "1"}},
      {{"a", "1"}, {"a.b", "2"}},
      {{"", "v"}, {"k", "1"}},
      {{"t", "tab\there\"\n"}, {"c", std::string("\x01\x1f\x7f", 3)}},
  };
  for (const auto& query : queries) {
    const RequestPojo r = Request("/p/q", "PUT", "body \"quoted\"\r\n", query);
    boost::property_tree::ptree root;
    root.put("reqUrl", r.getReqUrl());
    root.put("method", r.getMethod());
    root.put("reqBody", r.getReqBody());
    root.put("moduleName", r.getModuleName());
    root.put("version", r.getVersion());
    boost::property_tree::ptree q;
    for (const auto& [name, value] : query) {
      q.put(name, value);
    }
    if (!q.empty()) {
      root.add_child("reqQuery", q);
    }
    std::ostringstream os;
    bool oracleThrew = false;
    try {
      boost::property_tree::write_json(os, root, false);
    } catch (const boost::property_tree::json_parser_error&) {
      oracleThrew = true;
    }
    std::string ours;
    const int rc = r.toJson(ours);
    // toJson must fail exactly when the property tree writer throws, and otherwise match its text
    // byte for byte.
    EXPECT_EQ(rc == -1, oracleThrew);
    if (!oracleThrew) {
      EXPECT_EQ(ours, os.str());
    }
  }
}

}  // namespace
}  // namespace modhost
