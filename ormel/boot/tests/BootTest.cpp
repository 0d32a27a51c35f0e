/*
 * Exercises the container through its public functions: property layers and their precedence,
 * value conversions, the TOML reader, look-ups by type, interface and name, the run with its start
 * and stop order, failure handling and strict mode, plus the command-line parser. The BootTest
 * fixture forgets all components and properties around each test and removes the svc.port
 * environment variable, so no state carries between tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ormel/boot/Boot.h"
#include "ormel/boot/CommandLine.h"
#include "ormel/boot/Toml.h"

using namespace ormel;
using namespace ormel::boot;

namespace {

// Creates a unique directory under the system temp path and removes it with its contents on
// destruction; Write returns the directory so it can go straight to LoadPropertyFiles.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "boot-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Binds one field of each supported kind; svc.missing is set in no layer, so that field always
// shows its default.
struct Settings {
  std::string Name;
  int Port = 0;
  bool Enabled = false;
  std::vector<std::string> Hosts;
  std::int64_t Big = 0;
  std::string Missing;
  void Wire(Binder& b) {
    b.Property(Name, "svc.name", "default-name");
    b.Property(Port, "svc.port", 8080);
    b.Property(Enabled, "svc.enable", true);
    b.Property(Hosts, "svc.hosts", std::vector<std::string>{});
    b.Property(Big, "svc.big", 1);
    b.Property(Missing, "svc.missing", "kept default");
  }
};

struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string Hello() = 0;
};
struct English : Greeter {
  std::string Hello() override { return "hello"; }
};
struct French : Greeter {
  std::string Hello() override { return "bonjour"; }
};

// Appends "start name" and "stop name" to a shared log so tests can check event order, and fails
// its start when fail is set. Its Greeter is required and its Settings optional, so registering no
// Greeter makes wiring fail.
struct Recorder : LifecycleListener {
  std::string name;
  std::vector<std::string>* log;
  bool fail = false;
  std::shared_ptr<Greeter> greeter;
  std::shared_ptr<Settings> settings;
  Recorder(std::string n, std::vector<std::string>* l, bool f = false)
      : name(std::move(n)), log(l), fail(f) {}
  void Wire(Binder& b) {
    b.Bean(greeter);
    b.Bean(settings, false);
  }
  Status OnStartApplication(ApplicationContext&) override {
    log->push_back("start " + name);
    if (fail) return Fail("cannot start " + name);
    return Ok();
  }
  void OnStopApplication(ApplicationContext&) override { log->push_back("stop " + name); }
};

class BootTest : public testing::Test {
 protected:
  void SetUp() override { ResetForTests(); }
  void TearDown() override {
    ResetForTests();
    ::unsetenv("svc.port");
  }
};

}  // namespace

// Directory b is loaded after a, so b wins for keys both set: svc.name comes from b's toml, while
// svc.port, set only in a, still reads 1. A list reads as comma-joined text and an index suffix
// picks one element.
TEST_F(BootTest, PropertyPrecedenceSetOverEnvironmentOverFilesOverDefault) {
  TempDir a, b;
  a.Write("application.properties",
          "# comment\nsvc.name = from-a-properties\nsvc.port=1\nsvc.enable=false\n");
  b.Write("application.properties", "svc.name=from-b-properties\nsvc.big=5\n");
  b.Write("application.yaml", "svc:\n  name: from-b-yaml\n  hosts: [h1, h2]\n");
  b.Write("application.toml", "[svc]\nname = \"from-b-toml\"\nbig = 7\n");
  ASSERT_TRUE(LoadPropertyFiles(a.Path()));
  ASSERT_TRUE(LoadPropertyFiles(b.Path()));
  EXPECT_EQ(GetStringProperty("svc.name"), "from-b-toml");  // later directory, toml over yaml over properties
  EXPECT_EQ(GetStringProperty("svc.port"), "1");
  EXPECT_EQ(GetStringProperty("svc.hosts"), "h1,h2");
  EXPECT_EQ(GetStringProperty("svc.hosts[1]"), "h2");
  EXPECT_EQ(GetStringProperty("nothing"), "");
  EXPECT_FALSE(GetProperty("nothing"));

  ::setenv("svc.port", "2", 1);
  EXPECT_EQ(GetStringProperty("svc.port"), "2");  // environment over files
  SetProperty("svc.port", 3);
  EXPECT_EQ(GetStringProperty("svc.port"), "3");  // SetProperty over environment
  SetProperty("svc.port", "9090");
  EXPECT_EQ(GetStringProperty("svc.port"), "9090");  // replaced, any type

  auto s = std::make_shared<Settings>();
  RegisterBean(s);
  Binder binder(*std::make_unique<ApplicationContext>());
  // Wiring by hand shows each resolved value: Port converts the text "9090" to an int, and Enabled
  // takes false from a's file over its true default.
  s->Wire(binder);
  EXPECT_TRUE(binder.Errors().empty());
  EXPECT_EQ(s->Name, "from-b-toml");
  EXPECT_EQ(s->Port, 9090);
  EXPECT_FALSE(s->Enabled);
  EXPECT_EQ(s->Hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(s->Big, 7);
  EXPECT_EQ(s->Missing, "kept default");
  // Environment variables are properties of the same name.
  EXPECT_EQ(GetStringProperty("PATH"), std::getenv("PATH"));
}

// Integer fields truncate a double (8080.7 gives 8080) but reject trailing characters or a value
// beyond int's range; list text is split on commas with spaces trimmed and empty items dropped.
TEST_F(BootTest, ConversionsOfPropertyValues) {
  int port = 0;
  EXPECT_TRUE(ConvertProperty(PropertyValue(8080.7), port));
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(ConvertProperty(PropertyValue(std::string("80x")), port));
  EXPECT_FALSE(ConvertProperty(PropertyValue(std::string("99999999999")), port));
  bool on = false;
  EXPECT_TRUE(ConvertProperty(PropertyValue(std::string("TRUE")), on));
  EXPECT_TRUE(on);
  EXPECT_FALSE(ConvertProperty(PropertyValue(std::string("maybe")), on));
  std::vector<std::string> list;
  EXPECT_TRUE(ConvertProperty(PropertyValue(std::string("a, b,,c")), list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ToText(PropertyValue(false)), "false");
}

// One input covers a comment after a value, a dotted table, a literal string keeping its
// backslash, a quoted key with a mixed array, a float and a hex integer.
TEST_F(BootTest, TomlReaderAndItsErrors) {
  std::map<std::string, PropertyValue> out;
  ASSERT_TRUE(
      ParseToml("top = 1 # c\n[a.b]\nc = 'lit\\n'\n\"q k\" = [1, \"x\", true]\nf = 1.5\nh = 0x10\n", out));
  EXPECT_EQ(ToText(out["top"]), "1");
  EXPECT_EQ(ToText(out["a.b.c"]), "lit\\n");
  EXPECT_EQ(ToText(out["a.b.q k"]), "1,x,true");
  EXPECT_EQ(std::get<double>(out["a.b.f"]), 1.5);
  EXPECT_EQ(std::get<std::int64_t>(out["a.b.h"]), 16);
  auto st = ParseToml("ok = 1\nbroken\n", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "toml line 2: expected =");
  EXPECT_FALSE(ParseToml("s = \"open\n", out));
}

// Both Greeters are exported and named, so an unnamed look-up returns the first registered
// (English), a name picks between them, and each is also found under its own type.
TEST_F(BootTest, GetBeanByTypeInterfaceAndName) {
  std::shared_ptr<Greeter> g;
  EXPECT_FALSE(GetBean(g));
  auto en = std::make_shared<English>();
  auto fr = std::make_shared<French>();
  RegisterBean(en).Export<Greeter>().Name("en");
  RegisterBean(fr).Export<Greeter>().Name("fr");
  ASSERT_TRUE(GetBean(g));
  EXPECT_EQ(g->Hello(), "hello");
  ASSERT_TRUE(GetBean(g, "fr"));
  EXPECT_EQ(g->Hello(), "bonjour");
  EXPECT_FALSE(GetBean(g, "de"));
  std::shared_ptr<French> f;
  ASSERT_TRUE(GetBean(f));
  EXPECT_EQ(f.get(), fr.get());
  EXPECT_EQ(GetBeans<Greeter>().size(), 2u);
}

// The same registrations run three times, stopped by Shutdown, SIGTERM and SIGINT; each run must
// start listeners in registration order and stop them in reverse. English is no listener, so it
// never appears in the log.
TEST_F(BootTest, RunStartsInOrderStopsInReverseOnShutdownOrSigterm) {
  std::vector<std::string> log;
  RegisterBean(std::make_shared<English>()).Export<Greeter>();
  auto r1 = std::make_shared<Recorder>("one", &log);
  RegisterBean(r1);
  RegisterBean(std::make_shared<Recorder>("two", &log));
  for (int sig : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    log.clear();
    auto done = std::async(std::launch::async, [] { return RunApplication({}); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Running turns true only after the start events, so the stop is sent once listeners have
    // started; the 20-second limit bounds a start that never finishes.
    while (!Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(Running());
    if (sig == 0)
      Shutdown();
    else
      ::kill(::getpid(), sig);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(log, (std::vector<std::string>{"start one", "start two", "stop two", "stop one"}));
  }
  // r1 was wired during the runs, so it holds the English Greeter, while its optional Settings
  // stays null because none is registered.
  ASSERT_NE(r1->greeter, nullptr);
  EXPECT_EQ(r1->settings, nullptr);  // optional and absent
}

// The failing listener sits between two others: only the one started before it is stopped, and
// "never" is neither started nor stopped.
TEST_F(BootTest, FailedStartStopsWhatStartedAndMissingRequiredComponentFails) {
  std::vector<std::string> log;
  RegisterBean(std::make_shared<English>()).Export<Greeter>();
  RegisterBean(std::make_shared<Recorder>("one", &log));
  RegisterBean(std::make_shared<Recorder>("bad", &log, true));
  RegisterBean(std::make_shared<Recorder>("never", &log));
  auto st = RunApplication({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot start bad");
  EXPECT_EQ(log, (std::vector<std::string>{"start one", "start bad", "stop one"}));

  ResetForTests();
  log.clear();
  // Without a Greeter, wiring fails before any start event, so the log stays empty.
  RegisterBean(std::make_shared<Recorder>("alone", &log));  // needs a Greeter
  st = RunApplication({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("needs a component"), std::string::npos);
  EXPECT_TRUE(log.empty());
}

TEST_F(BootTest, StrictModeDecidesWhetherABadValueEndsTheStart) {
  auto s = std::make_shared<Settings>();
  RegisterBean(s);
  SetProperty("svc.port", "not-a-port");
  auto st = RunApplication({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "application start failed: property svc.port=\"not-a-port\": not an integer");

  SetProperty(kStrictProperty, false);
  testing::internal::CaptureStdout();
  auto done = std::async(std::launch::async, [] { return RunApplication({}); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Shutdown();
  EXPECT_TRUE(done.get());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("property svc.port=\"not-a-port\": not an integer; the default is used"),
            std::string::npos);
  EXPECT_EQ(s->Port, 8080);
}

// Each case starts from prcn p0: "--" works as a prefix, reading stops at "rest" so the later
// -PRCN=y is ignored, help stops before the unknown -bogus, and errors end with the usage text.
TEST(CommandLineTest, OptionsOverDefaultsHelpAndErrors) {
  const ormel::boot::CommandLine defaults{.logDir = ".", .prcn = "p0"};
  struct Case {
    std::vector<std::string> args;
    const char* error;  // start of the error text, or nullptr
    std::string logDir, prcn;
    bool help;
  } cases[] = {
      {{}, nullptr, ".", "p0", false},
      {{"--log.dir", "/l", "-PRCN=x", "rest", "-PRCN=y"}, nullptr, "/l", "x", false},
      {{"-PRCN=x", "-help", "-bogus"}, nullptr, ".", "x", true},
      {{"-bogus"}, "flag provided but not defined: -bogus\nUSAGE", "", "", false},
      {{"-log.dir"}, "flag needs an argument: -log.dir\nUSAGE", "", "", false},
  };
  for (const auto& c : cases) {
    auto cl = ormel::boot::ParseCommandLine(c.args, defaults, "USAGE");
    if (c.error) {
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().Text();
    EXPECT_EQ(cl->logDir, c.logDir);
    EXPECT_EQ(cl->prcn, c.prcn);
    EXPECT_EQ(cl->help, c.help);
  }
}
