// Publication of data libraries against the real fennservice: a refused library and its correction
// under the same version, a model read at publication as the first request reads it, the bounds of
// the schema root under publications at once, and the log lines of a publication.
#include <future>
#include <thread>

#include "tests/fenn/FennFixture.h"
#include "tests/support/LogLines.h"

namespace fenntest {
namespace {

Entries CompanyEntries() { return ZipEntries(std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip"); }

std::string Plugin(const std::string& fixture) {
  return ReadFile(std::string(FENN_FIXTURE_BUILD_DIR) + "/lib" + fixture + ".so");
}

// The lines of the process's memory maps that name a file below `dir`.
std::string MapsBelow(pid_t pid, const std::string& dir) {
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string line, found;
  while (std::getline(maps, line))
    if (line.find(dir) != std::string::npos) found += line + "\n";
  return found;
}

class FennPublicationE2E : public FennE2E {
 protected:
  // The log line holding `text` (empty when none).
  std::string LogLine(const std::string& text) const {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }
  std::string Schemas() const { return root_ + "/schemas"; }
};

// A library the check refuses, then its correction under the same version: the correction is
// checked with its own code, published and served; nothing of a refused library is ever mapped
// into the service, and a plug-in that crashes in GetSchema ends only the check. A plug-in whose
// page or aggregate information cannot take what a query sets in it is refused at publication.
TEST_F(FennPublicationE2E, ACorrectedLibraryUnderTheSameVersionIsCheckedWithItsOwnCode) {
  env_["fennservice.librarycheckms"] = "5000";
  Start();
  const pid_t pid = proc_.Pid();
  const struct {
    const char* version;
    std::string plugin;
    int status;
    std::string text;
  } cases[] = {
      {"fails", Plugin("fenn_fixture_schemafails"), 400,
       "appgraphqlschema.so: GetSchema failed: company schema: built without its models"},
      {"crashes", Plugin("fenn_fixture_schemacrashes"), 400, "the check of the library ended on signal 6"},
      {"hangs", Plugin("fenn_fixture_schemahangs"), 500,
       "the check of the library did not end within 5000 ms (fennservice.librarycheckms)"},
      // A page information type with fewer fields than a query sets.
      {"shortinfo", Plugin("fenn_fixture_shortpageinfo"), 400,
       "appgraphqlschema.so: the page information Pageinfo of Deptwithpage cannot take what a query sets "
       "in it (HasNextPage, HasPreviousPage: Bool; TotalPageCount, TotalCount: Int64): Pageinfo: no field 2"},
  };
  const std::string dir = root_ + "/tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = Publish(app_, c.version, MakeZip(dir, With(CompanyEntries(), "appgraphqlschema.so", c.plugin)));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
    EXPECT_FALSE(Exists(Schemas() + "/" + app_ + "/" + c.version));
    EXPECT_EQ(MapsBelow(pid, "/.temp_"), "");

    r = Publish(app_, c.version, Library("fenn_fixture_company"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "") << Output();
    EXPECT_EQ(MapsBelow(pid, Schemas() + "/" + app_ + "/" + c.version + "/"), "")
        << "the check loaded the library into the service";
    json q = Gql(app_, "{ dept { data { id } } }", {{"dmodelversion", c.version}});
    EXPECT_EQ(q["data"]["dept"]["data"], json::array()) << q.dump();
  }
  EXPECT_EQ(proc_.Pid(), pid);
  EXPECT_TRUE(testsupport::HttpAnswers(port_, "/dapo/dataprovider/healthcheck"));
  // Only the published plug-ins that served are mapped, never a work directory's.
  const std::string mapped = MapsBelow(pid, Schemas());
  EXPECT_NE(mapped.find("/" + app_ + "/fails/appgraphqlschema.so"), std::string::npos) << mapped;
  EXPECT_EQ(mapped.find("/.temp_"), std::string::npos) << mapped;
}

// Models the database refuses, then their correction under the same version: the tables are
// made from the corrected models.
TEST_F(FennPublicationE2E, RefusedModelsThenTheCorrectedOnesCreateTheCorrectedTables) {
  Start();
  auto r = Publish(app_, "v", Library("fenn_fixture_gadget_refused"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("the default many"), std::string::npos) << r.body;
  EXPECT_EQ(Sql("select name from sqlite_master where name = 'gadget'"), json::array());
  EXPECT_FALSE(Exists(Schemas() + "/" + app_ + "/v"));

  r = Publish(app_, "v", Library("fenn_fixture_gadget"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "") << Output();
  const json sql = Sql("select sql from sqlite_master where name = 'gadget'");
  ASSERT_EQ(sql.size(), 1u) << sql.dump();
  const std::string created = sql[0][0];
  EXPECT_NE(created.find("`count` BIGINT DEFAULT 7"), std::string::npos) << created;
  EXPECT_NE(created.find("`label` VARCHAR(32)"), std::string::npos) << created;
  json q = Gql(app_, "{ gadget { data { id count label } } }", {{"dmodelversion", "v"}});
  EXPECT_EQ(q["data"]["gadget"]["data"], json::array()) << q.dump();
}

// schema.yaml is read at publication as the first request reads it: a model that would be served
// empty, or that does not match the plug-ins, is refused with the reader's text, and the corrected
// library is published under the same version. Parts left as written are logged at publication.
TEST_F(FennPublicationE2E, AModelThatCannotServeIsRefusedAndNotesAreLoggedAtPublication) {
  Start();
  const std::string dir = root_ + "/tmp";
  std::string pastBound = "dataschema:\n  modeldef:\n    - dept:\n        fields:\n";
  for (int i = 0; i < 140000; ++i) pastBound += "          f" + std::to_string(i) + ": Int\n";
  const struct {
    const char* version;
    std::optional<std::string> yaml;  // none: the library has no schema.yaml
    std::string text;                 // the reply, whole ("^" before a prefix only)
  } cases[] = {
      {"missing", std::nullopt, "the library has no schema.yaml"},
      {"unreadable", "dataschema: [unclosed\n", "^schema.yaml: "},
      {"notamodel", "just a text\n", "schema.yaml: no model"},
      {"notalist", "dataschema:\n  modeldef: 3\n", "schema.yaml: modeldef is not a list"},
      {"emptyname", "dataschema:\n  modeldef:\n    - dept:\n        fields:\n          \"\": Int\n",
       "schema.yaml: model dept: an empty field name"},
      {"pastbound", pastBound, "^schema.yaml: "},
      {"mismatch", "dataschema:\n  modeldef:\n    - dept:\n        fields:\n          id: \"Int @pub\"\n",
       "^schema.yaml does not match appgraphqlschema.so: no model for its query field "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = Publish(app_, c.version, MakeZip(dir, With(CompanyEntries(), "schema.yaml", c.yaml)));
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.text[0] == '^')
      EXPECT_EQ(r.body.rfind(c.text.substr(1), 0), 0u) << r.body.substr(0, 300);
    else
      EXPECT_EQ(r.body, c.text);
    EXPECT_FALSE(Exists(Schemas() + "/" + app_ + "/" + c.version));
    EXPECT_FALSE(Exists(Schemas() + "/" + app_ + "/.temp_" + c.version));
    r = Publish(app_, c.version, Library("fenn_fixture_company"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }

  // A misspelt key and an unknown type are published, and named at warn before any request.
  std::string yaml;
  for (const auto& [name, content] : CompanyEntries())
    if (name == "schema.yaml") yaml = content;
  const std::string marker = "    - dept:\n";
  ASSERT_NE(yaml.find(marker), std::string::npos) << yaml;
  yaml.insert(yaml.find(marker) + marker.size(), "        feilds:\n          extra: Int\n");
  yaml += "    - gizmo:\n        fields:\n          id: \"Int @pub\"\n          size: \"Lenght @pub\"\n";
  auto r = Publish(app_, "noted", MakeZip(dir, With(CompanyEntries(), "schema.yaml", yaml)));
  EXPECT_EQ(r.status, 200) << r.body;
  for (const std::string note :
       {"schema.yaml: model dept: unknown key feilds; not read",
        "schema.yaml: model gizmo, field size: unknown type Lenght; left as written"}) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !LogLine(note).empty(); }, 10s)) << note;
    const std::string line = LogLine(note);
    EXPECT_NE(line.find("\tWARN\t"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), note.size() + 8)), "[Fenn]  " + note) << line;
  }
}

// The schema root's bounds hold for publications at once: versions of one application, and the
// bytes of libraries unpacked side by side; one library is bounded while it unpacks.
TEST_F(FennPublicationE2E, TheBoundsHoldForPublicationsAtOnce) {
  const std::size_t filler = 8 << 20;
  std::size_t company = 0;
  for (const auto& e : CompanyEntries()) company += e.second.size();
  env_["fennservice.maxversionsperapp"] = "3";
  // Room for two libraries with their filler and a half.
  const std::size_t rootBytes = (company + filler) * 5 / 2;
  env_["fennservice.schemarootmaxbytes"] = std::to_string(rootBytes);
  env_["fennservice.maxlibrarybytes"] = std::to_string(filler * 2);
  Start();
  const std::string dir = root_ + "/tmp";
  auto publishAll = [&](const std::vector<std::pair<std::string, std::string>>& targets,
                        const std::string& zip) {
    std::vector<std::future<ormel::httpclient::Response>> replies;
    for (const auto& [app, ver] : targets)
      replies.push_back(std::async(std::launch::async, [&, app, ver] { return Publish(app, ver, zip); }));
    std::vector<ormel::httpclient::Response> out;
    for (auto& f : replies) out.push_back(f.get());
    return out;
  };
  auto count = [](const std::vector<ormel::httpclient::Response>& rs, int status, const std::string& part) {
    int n = 0;
    for (const auto& r : rs) n += r.status == status && r.body.find(part) != std::string::npos;
    return n;
  };

  // Ten versions of one application at once: three are published, seven refused.
  std::vector<std::pair<std::string, std::string>> versions;
  for (int i = 0; i < 10; ++i) versions.emplace_back(app_, "v" + std::to_string(i));
  auto rs = publishAll(versions, Library("fenn_fixture_company"));
  EXPECT_EQ(count(rs, 200, ""), 3);
  EXPECT_EQ(count(rs, 507, "(fennservice.maxversionsperapp)"), 7);
  int published = 0;
  for (const auto& e : fs::directory_iterator(Schemas() + "/" + app_))
    published += e.path().filename().string()[0] != '.';
  EXPECT_EQ(published, 3);
  fs::remove_all(Schemas() + "/" + app_);

  // Four libraries of 8 MiB each at once against room for two and a half: two fit, never four.
  std::string bytes(filler, '\0');
  std::uint32_t x = 7;
  for (char& ch : bytes) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const std::string big = MakeZip(dir, With(CompanyEntries(), "filler.bin", bytes), /*store=*/true);
  std::vector<std::pair<std::string, std::string>> apps;
  for (int i = 0; i < 4; ++i) apps.emplace_back(app_ + "b" + std::to_string(i), "v");
  rs = publishAll(apps, big);
  EXPECT_EQ(count(rs, 200, ""), 2);
  EXPECT_EQ(count(rs, 507, "(fennservice.schemarootmaxbytes)"), 2);
  std::uintmax_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(Schemas()))
    if (e.is_regular_file()) used += e.file_size();
  EXPECT_LE(used, rootBytes);

  // A library that unpacks past the bound of one library (a small zip of zeros) stops at it.
  for (const auto& [app, ver] : apps) fs::remove_all(Schemas() + "/" + app);
  const std::string bomb = MakeZip(dir, With(CompanyEntries(), "zeros.bin", std::string(filler * 4, '\0')));
  ASSERT_LT(bomb.size(), filler / 4);
  const auto r = Publish(app_ + "bomb", "v", bomb);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "the library unpacks to more than " + std::to_string(filler * 2) +
                        " bytes (fennservice.maxlibrarybytes)");
  EXPECT_FALSE(Exists(Schemas() + "/" + app_ + "bomb"));
}

// Refused and published libraries of one new application at once: a refused one, which removes
// the application's directory when it is empty, never takes it from under another's work.
TEST_F(FennPublicationE2E, RefusedAndPublishedVersionsOfANewApplicationAtOnce) {
  Start();
  const std::string bad =
      MakeZip(root_ + "/tmp", With(CompanyEntries(), "appdbschema.so", std::string("no library")));
  const std::string good = Library("fenn_fixture_company");
  for (int round = 0; round < 3; ++round) {
    const std::string app = app_ + "r" + std::to_string(round);
    std::vector<std::future<ormel::httpclient::Response>> replies;
    for (int i = 0; i < 8; ++i)
      replies.push_back(std::async(
          std::launch::async, [&, i] { return Publish(app, "v" + std::to_string(i), i % 2 ? good : bad); }));
    for (int i = 0; i < 8; ++i) {
      const auto r = replies[i].get();
      SCOPED_TRACE(app + " v" + std::to_string(i));
      EXPECT_EQ(r.status, i % 2 ? 200 : 400) << r.body;
      EXPECT_EQ(Exists(Schemas() + "/" + app + "/v" + std::to_string(i) + "/schema.yaml"), i % 2 == 1);
    }
  }
}

// A publication's log lines begin with the front's prefix, one more blank, and their parts; a path
// is cut to a bound. The migration prints each table.
TEST_F(FennPublicationE2E, LogLinesCarryThePrefixAndCutPaths) {
  Start();
  EXPECT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Log().find("\t[Fenn]  pub a new schema " + app_ + " v\n") != std::string::npos; }, 10s))
      << Log().substr(0, 4000);
  EXPECT_NE(Output().find("\n[DBMigrator] CreateTable:  dept\n"), std::string::npos) << Output();

  // A path of 60 KB: the service's log lines stay short (the path cut to about 1 KiB).
  const std::string longApp(60000, 'a');
  EXPECT_EQ(PostRaw(longApp, R"({"query":"{ dept { data { id } } }"})").body, "null");
  // Measured once the request's last line ("not find schema") is written: the writer keeps order.
  std::string log;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        log = Log();
        return log.find("\t[Fenn]  /dapo/" + longApp.substr(0, 1000)) != std::string::npos &&
               log.find("not find schema: " + longApp.substr(0, 200)) != std::string::npos;
      },
      10s));
  std::istringstream lines(log);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1200u);
}

}  // namespace
}  // namespace fenntest
