// fennservice as a real process: publication of domain-model libraries into the schema root
// and the stand-in database, then GraphQL queries and mutations over HTTP with their
// transactions, reply forms and change notifications.
#include <regex>
#include <thread>

#include "tests/fenn/FennFixture.h"
#include "tests/support/LogLines.h"

namespace fenntest {
namespace {

TEST_F(FennE2E, PublicationCreatesTablesOnceAndRefusesBadLibraries) {
  Start();
  auto r = Publish(app_, "v", Library("fenn_fixture_company"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "") << Output();
  EXPECT_EQ(
      Sql("select name from sqlite_master where type = 'table' and name in ('dept','emp','person','manager') "
          "order by name"),
      json::parse(R"([["dept"],["emp"],["manager"],["person"]])"));
  EXPECT_TRUE(Exists(root_ + "/schemas/" + app_ + "/v/appgraphqlschema.so"));
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/.temp_v"));

  r = Publish(app_, "v", Library("fenn_fixture_company"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "schema(" + app_ + ",v) is existed");

  // Libraries that must not be published: refused with a text naming the entry (never a path of
  // the server's work directory), and nothing of them stays on disk.
  const std::string dir = root_ + "/tmp";
  const auto fixture = ZipEntries(std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip");
  auto without = [&](const std::string& name) { return With(fixture, name, std::nullopt); };
  auto with = [&](const std::string& name, const std::string& content) {
    return With(fixture, name, content);
  };
  const std::string cModule = ReadFile("/usr/lib/x86_64-linux-gnu/libz.so.1");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;  // a part of the reply; "@" stands for the version directory
  } cases[] = {
      {"parent", {{"schema.yaml", "x"}, {"../escaped.txt", "x"}}, ".."},
      {"absolute", {{"/tmp/escaped.txt", "x"}}, "escaped.txt"},
      {"symlink", {{"appgraphqlschema.so@link", "/etc/passwd"}}, "appgraphqlschema.so"},
      {"nested",
       {{"lib/appgraphqlschema.so", "x"}, {"lib/appdbschema.so", "x"}},
       "zip entry lib/appgraphqlschema.so: the plug-in appgraphqlschema.so must be at the top level of the "
       "zip"},
      {"noplugins", {{"schema.yaml", "x"}}, "not find schema file: @/appgraphqlschema.so"},
      {"empty", {}, "upload.zip"},
      {"nomigration", without("appdbschema.so"), "[DBMigrator] not find schema file: @/appdbschema.so"},
      {"randombytes", with("appgraphqlschema.so", std::string(4096, '\x5a')), "appgraphqlschema.so: "},
      {"cmodule", with("appgraphqlschema.so", cModule),
       "plugin: symbol FennPluginAbiTag not found in plugin appgraphqlschema.so"},
      {"randommigration", with("appdbschema.so", "not a library"), "appdbschema.so: "},
      {"badtag",
       with("appgraphqlschema.so",
            ReadFile(std::string(FENN_FIXTURE_BUILD_DIR) + "/libfenn_fixture_badtag.so")),
       "has ABI tag \"fenn-plugin/0 built elsewhere\""},
      {"nodelete",
       with("appgraphqlschema.so",
            ReadFile(std::string(FENN_FIXTURE_BUILD_DIR) + "/libfenn_fixture_nodelete.so")),
       "plugin: symbol SetDeleteObjectFunc not found in plugin appgraphqlschema.so"},
      {"schemafails",
       with("appgraphqlschema.so",
            ReadFile(std::string(FENN_FIXTURE_BUILD_DIR) + "/libfenn_fixture_schemafails.so")),
       "appgraphqlschema.so: GetSchema failed: company schema: built without its models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = app_ + "bad";
    r = Publish(app, c.what, MakeZip(dir, c.entries));
    EXPECT_EQ(r.status, 400) << r.body;
    std::string text = c.text;
    if (auto at = text.find('@'); at != std::string::npos)
      text.replace(at, 1, root_ + "/schemas/" + app + "/" + c.what);
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("/.temp_"), std::string::npos) << r.body;
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app + "/" + c.what));
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app + "/.temp_" + c.what));
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app));
    // The corrected library is published under the same version, and serves.
    EXPECT_EQ(Publish(app, c.what, Library("fenn_fixture_company")).body, "");
    EXPECT_EQ(Gql(app, "{ dept { data { id } } }", {{"dmodelversion", c.what}})["data"]["dept"]["data"],
              json::array());
    fs::remove_all(root_ + "/schemas/" + app);
  }
  // A library with a folder beside its top-level entries is published whole.
  auto folder = fixture;
  folder.emplace_back("docs/readme.txt", "read me");
  r = Publish(app_, "withfolder", MakeZip(dir, folder));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(root_ + "/schemas/" + app_ + "/withfolder/docs/readme.txt"), "read me");
  EXPECT_FALSE(Exists(root_ + "/schemas/escaped.txt"));
  // A domain model that cannot be served (an inheritance cycle) refuses the publication with
  // the model and field named; nothing of the version stays to be served.
  {
    auto entries = ZipEntries(std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip");
    for (auto& [name, content] : entries)
      if (name == "schema.yaml")
        content =
            "dataschema:\n  modeldef:\n    - b:\n        fields:\n          k: \"Int @pub\"\n          p: "
            "\"c "
            "@extended @relation(fields:[k];references:[k])\"\n    - c:\n        fields:\n          k: \"Int "
            "@pub\"\n          q: \"b @extended @relation(fields:[k];references:[k])\"\n";
    const std::string app = app_ + "cycle";
    r = Publish(app, "v", MakeZip(dir, entries));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "schema.yaml: model b, field p: inheritance cycle through b");
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app + "/v"));
    EXPECT_EQ(PostRaw(app, R"({"query":"{ dept { data { id } } }"})").body, "null");
  }
  // Names that are not one path component never reach the file system; such a publication, like
  // one whose body is not multipart, answers the text of its missing migration plug-in.
  auto missing = [&](const std::string& ver) {
    return "[DBMigrator] not find schema file: " + root_ + "/schemas/" + app_ + "/" + ver + "/appdbschema.so";
  };
  const struct {
    const char* sent;
    const char* ver;
  } names[] = {{"..", ".."}, {"..%2F..%2Fx", "../../x"}, {".hidden", ".hidden"}, {"a%20b", "a b"}};
  for (const auto& n : names) {
    r = Publish(app_, n.sent, Library("fenn_fixture_company"));
    EXPECT_EQ(r.status, 400) << n.sent;
    EXPECT_EQ(r.body, missing(n.ver));
  }
  EXPECT_FALSE(Exists(root_ + "/x"));
  // Not a multipart body.
  ormel::httpclient::Client c;
  auto plain = c.Post(Url("/dapo/pubschema?appname=" + app_ + "&appver=v3"), "zip", "application/zip");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, missing("v3"));
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/v3"));
}

// The database entry must carry the fixed name: under any other the service has no address, and
// its log says where the entry belongs beside the database's own error.
TEST_F(FennE2E, ADatabaseEntryOfAnotherNameIsNamedInTheLog) {
  dbEntry_ = "shopdb";
  Start();
  auto r = Publish(app_, "v", Library("fenn_fixture_company"));
  EXPECT_NE(r.status, 200) << r.body;
  std::string log;
  // Both lines: the address note comes first, the database's error with the refusal after it.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        log = Log();
        return log.find("\tno database address") != std::string::npos &&
               log.find("cannot reach a database at address ':0'") != std::string::npos;
      },
      10s));
  EXPECT_NE(log.find("cannot reach a database at address ':0'"), std::string::npos) << log;
  EXPECT_NE(log.find("\tno database address for \"zezivazurazir\": the system configuration "
                     "(etc/sysconf/<APP_NAME>-<APP_VERSION>.json) needs an entry \"zezivazurazir\" under "
                     "\"databases\" that names its server"),
            std::string::npos)
      << log;
}

TEST_F(FennE2E, PublicationFromAnUnauthenticatedPeerIsRefused) {
  schedtest::OutsideAddress address;
  const std::string outside = address.Address();
  if (outside.empty()) GTEST_SKIP() << "no non-loopback IPv4 address to send from, and none may be added";
  Start();
  const std::string zip = std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip";
  const std::string curl =
      "curl -sS -o /dev/null -w '%{http_code}' --interface " + outside + " -F 'file=@" + zip + "' ";
  EXPECT_EQ(Shell(curl + "-H 'X-Forwarded-For: 127.0.0.1' '" +
                  Url("/dapo/pubschema?appname=" + app_ + "&appver=v") + "'"),
            "403");
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_));
  EXPECT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).status, 200);
}

TEST_F(FennE2E, PublicationsOfOneVersionAtOnceLeaveItPublishedWhole) {
  Start();
  // The fixture library with a large entry beside its files, so unpacking takes a while.
  auto entries = ZipEntries(std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip");
  ASSERT_EQ(entries.size(), 3u);
  std::string filler(24 << 20, '\0');
  std::uint32_t x = 1;
  for (char& c : filler) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  entries.emplace_back("filler.bin", filler);
  const std::string zip = MakeZip(root_ + "/tmp", entries, /*store=*/true);
  for (const char* ver : {"v1", "v2"}) {
    SCOPED_TRACE(ver);
    constexpr int kClients = 6;
    std::vector<ormel::httpclient::Response> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { replies[i] = Publish(app_, ver, zip); });
    for (auto& t : clients) t.join();
    int published = 0;
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.body.empty())
        ++published;
      else
        EXPECT_EQ(r.body, "schema(" + app_ + "," + ver + ") is existed");
    }
    EXPECT_EQ(published, 1);
    const std::string dir = root_ + "/schemas/" + app_ + "/" + ver;
    for (const auto& [name, content] : entries) EXPECT_TRUE(ReadFile(dir + "/" + name) == content) << name;
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/.temp_" + ver));
  }
  EXPECT_EQ(Gql(app_, "{ dept { data { id } } }", {{"dmodelversion", "v2"}})["data"]["dept"]["data"],
            json::array());
}

// A version may be named like another version's work directory: publishing that other version
// leaves it published and served.
TEST_F(FennE2E, AVersionNamedTempOfAnotherStaysPublished) {
  Start();
  for (const char* ver : {"temp_v", "v", "temp_v"}) {
    SCOPED_TRACE(ver);
    EXPECT_EQ(Publish(app_, ver, Library("fenn_fixture_company")).status, 200);
    EXPECT_TRUE(Exists(root_ + "/schemas/" + app_ + "/temp_v/appgraphqlschema.so"));
  }
  EXPECT_EQ(Publish(app_, "temp_v", Library("fenn_fixture_company")).body,
            "schema(" + app_ + ",temp_v) is existed");
  for (const char* ver : {"temp_v", "v"}) {
    json q = Gql(app_, "{ dept { data { id } } }", {{"dmodelversion", ver}});
    EXPECT_EQ(q["data"]["dept"]["data"], json::array()) << ver << q.dump();
  }
}

TEST_F(FennE2E, QueriesAndMutationsNotifyInOrderWithTheirTransactions) {
  WithKafka();
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  auto consumer = ormel::kafkabean::KafkaConsumer::New({kafka_->Bootstrap()});
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto pc = (*consumer)->ConsumePartition(kTopic, 0, ormel::kafkabean::OffsetNewest);
  ASSERT_TRUE(pc) << pc.error().Text();

  // The selection's order is not the order of the notification's members.
  const std::string create =
      "mutation ($id: Int64, $name: String) { dept { create(id: $id, name: $name) { name id } } }";
  json m = Gql(app_, create, {{"id", 1}, {"name", "sales 100%"}});
  ASSERT_FALSE(m.contains("errors")) << m.dump() << Output();
  EXPECT_EQ(m["data"]["dept"]["create"]["name"], "sales 100%");
  const std::string ts = m["data"]["dept"]["create"]["timestamp"].get<std::string>();
  EXPECT_FALSE(ts.empty());
  EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;

  json noTrans =
      Gql(app_, create, {{"id", 2}, {"name", "ops"}, {"enabletrans", false}, {"enabletsstring", true}});
  ASSERT_FALSE(noTrans.contains("errors")) << noTrans.dump();
  // The whole time text: date, time with its fraction (trailing zeros dropped, none when whole),
  // offset, zone name and the monotonic reading in seconds with nine decimals.
  const std::string text = noTrans["data"]["dept"]["create"]["timestamp"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} [A-Za-z0-9+-]+ m=\+\d+\.\d{9})")))
      << text;
  json q = Gql(app_, "{ dept(orderbycond: [{field: \"id\", orderdir: \"asc\"}]) { data { id name } } }");
  EXPECT_EQ(q["data"]["dept"]["data"], json::parse(R"([{"id":1,"name":"sales 100%"},{"id":2,"name":"ops"}])"))
      << q.dump();

  // Without member names (and a "%" kept as it is).
  auto plain = PostRaw(app_, json{{"query", "{ dept(id: 1) { data { id name } } }"},
                                  {"variables", {{"enablermkeyname", true}}}}
                                 .dump());
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({{{[{1,"sales 100%"}]}}})") << plain.body;

  std::vector<json> got;
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    auto msg = (*pc)->Next(200ms);
    ASSERT_TRUE(msg) << msg.error().Text();
    if (*msg) {
      texts.push_back((*msg)->Value);
      got.push_back(json::parse((*msg)->Value));
    }
  }
  ASSERT_EQ(got.size(), 4u) << Output();
  // Byte for byte: members in ascending byte order of their names, as in the reply.
  EXPECT_EQ(texts[0], R"({"TransID":")" + got[0]["TransID"].get<std::string>() +
                          R"(","Data":{"dept":{"create":{"id":1,"name":"sales 100%"}}}})");
  EXPECT_FALSE(got[0]["TransID"].get<std::string>().empty());
  EXPECT_EQ(got[0]["Data"],
            json::parse(R"({"dept":{"create":{"id":1,"name":"sales 100%"}}})"));  // no time stamp
  EXPECT_EQ(got[1]["TransID"], "");                                               // no transaction asked for
  EXPECT_EQ(got[1]["Data"]["dept"]["create"]["id"], 2);
  EXPECT_EQ(got[2]["TransID"], "");
  EXPECT_EQ(got[2]["Data"]["dept"]["data"].size(), 2u);
  EXPECT_EQ(got[3]["TransID"], "");
}

TEST_F(FennE2E, FailedMutationRollsBackAlsoBehindBlanksAndComments) {
  WithKafka();
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  auto consumer = ormel::kafkabean::KafkaConsumer::New({kafka_->Bootstrap()});
  ASSERT_TRUE(consumer);
  auto pc = (*consumer)->ConsumePartition(kTopic, 0, ormel::kafkabean::OffsetNewest);
  ASSERT_TRUE(pc);

  // The second field is refused after the first wrote its row: the whole mutation is undone.
  const std::string body =
      R"(mutation { a: dept { create(id: 7, name: "r") { id } } b: emp { delete { name } } })";
  for (const std::string prefix : {"", "  \n\t", "# a comment first\n"}) {
    SCOPED_TRACE("prefix [" + prefix + "]");
    json r = Gql(app_, prefix + body);
    ASSERT_TRUE(r.contains("errors")) << r.dump();
    EXPECT_NE(r["errors"][0]["message"].get<std::string>().find("risk"), std::string::npos) << r.dump();
    EXPECT_EQ(Sql("select count(*) from dept where id = 7"), json::parse(R"([["0"]])"));
  }
  // With enabletrans false nothing is undone.
  json r = Gql(app_, body, {{"enabletrans", false}});
  ASSERT_TRUE(r.contains("errors"));
  EXPECT_EQ(Sql("select count(*) from dept where id = 7"), json::parse(R"([["1"]])"));

  // Failed requests notify nothing: the next message is that of this query.
  Gql(app_, "{ dept(id: 7) { data { id } } }");
  auto msg = (*pc)->Next(20s);
  ASSERT_TRUE(msg && *msg) << Output();
  EXPECT_EQ(json::parse((*msg)->Value)["Data"], json::parse(R"({"dept":{"data":[{"id":7}]}})"));
}

TEST_F(FennE2E, VersionsLoadBesideEachOtherAndBrokenPluginsAnswerNull) {
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  ASSERT_EQ(Publish(app_, "v2", Library("fenn_fixture_company")).body, "");
  Sql("insert into dept (id, name) values (3, 'x')");
  for (const char* ver : {"v", "v2", "v"}) {
    json q = Gql(app_, "{ dept { data { id } } }", {{"dmodelversion", ver}});
    EXPECT_EQ(q["data"]["dept"]["data"], json::parse(R"([{"id":3}])")) << ver << q.dump();
  }
  // No schema: JSON null, whatever the reply form (a broken library is never published).
  for (const char* fixture : {"fenn_fixture_nodelete", "fenn_fixture_badtag", "fenn_fixture_schemafails"}) {
    SCOPED_TRACE(fixture);
    const std::string app = app_ + std::string(fixture).substr(13);
    EXPECT_EQ(Publish(app, "v", Library(fixture)).status, 400);
    EXPECT_FALSE(Exists(root_ + "/schemas/" + app + "/v"));
    auto r = PostRaw(app, R"({"query":"{ dept { data { id } } }","variables":{"enablermkeyname":true}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
  }
  EXPECT_EQ(PostRaw("nosuchapp", R"({"query":"{ x }"})").body, "null");
}

TEST_F(FennE2E, BadRequestBodiesGetGraphQLErrors) {
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  // Errors the front makes itself: the whole reply, in both forms, with an empty "locations".
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"query":"{ dept { data { id } } }","variables":null})", "variables type switching be failed"},
      {R"({"query":"{ dept { data { id } } }","variables":7})", "variables type switching be failed"},
      {R"({"query":"{ dept { data { id } } }","variables":{"enabletrans":"yes"}})",
       "enabletrans type switching be failed"},
      {R"({"query":"{ dept { data { id } } }","variables":{"enablermkeyname":1}})",
       "enablermkeyname type switching be failed"},
      {R"({"query":"{ dept { data { id } } }","variables":{"enabletsstring":"true"}})",
       "enabletsstring type switching be failed"},
      {R"({"query":"{ dept { data { id } } }","variables":{"dmodelversion":2}})",
       "dmodelversion type switching be failed"},
      // The first wrong one in the order enabletrans, enablermkeyname, enabletsstring, dmodelversion.
      {R"({"query":"{ x }","variables":{"dmodelversion":2,"enabletsstring":1,"enablermkeyname":1}})",
       "enablermkeyname type switching be failed"},
      {R"({"query":"{ x }","variables":{"dmodelversion":2,"enabletsstring":1}})",
       "enabletsstring type switching be failed"},
      {R"({"variables":{}})", "body of request is invalid"},
      {R"({"query":7})", "body of request is invalid"},
      {"null", "body of request is invalid"},  // JSON null is an empty object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = PostRaw(app_, c.body);
    EXPECT_EQ(r.status, 200);
    using ordered = nlohmann::ordered_json;
    EXPECT_EQ(r.body, (ordered{{"data", nullptr},
                               {"errors", {{{"message", c.message}, {"locations", ordered::array()}}}}})
                          .dump());
  }
  for (const std::string bad :
       {std::string("not json"), std::string(""), std::string("[1]"), std::string(5000, '[')}) {
    auto r = PostRaw(app_, bad);
    EXPECT_EQ(r.status, 200);
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_FALSE(j["errors"][0]["message"].get<std::string>().empty());
    EXPECT_EQ(j["errors"][0]["locations"], json::array()) << r.body;
    EXPECT_EQ(j.size(), 2u) << r.body;
  }
  // Documents that fail before they run: "data" is null and comes first, in both reply forms.
  for (const std::string query :
       {std::string("{ dept { data { id } "), std::string("{ nosuchfield }"),
        std::string("query A { dept { data { id } } } query B { dept { data { id } } }")}) {
    SCOPED_TRACE(query);
    auto r = PostRaw(app_, json{{"query", query}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(R"({"data":null,"errors":[{"message":")", 0), 0u) << r.body;
    r = PostRaw(app_, json{{"query", query}, {"variables", {{"enablermkeyname", true}}}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(R"({null,[{")", 0), 0u) << r.body;
  }
  // A deeply nested document is an error in the result, and the service stays up.
  std::string deep = "{ dept { data { " + std::string(3000, '{') + " } } }";
  json d = Gql(app_, deep);
  EXPECT_TRUE(d.contains("errors")) << d.dump().substr(0, 200);
  EXPECT_TRUE(testsupport::HttpAnswers(port_, "/dapo/dataprovider/healthcheck"));
}

// Percent-encoded control characters of a request path reach the log lines escaped: every line
// of the log file is one log line.
TEST_F(FennE2E, ControlCharactersOfRequestPathsAreLoggedEscaped) {
  // The program reads the system configuration of its application name; Start writes it.
  const std::string app = UniqueApp("logforge");
  env_["APP_NAME"] = app;
  fs::create_symlink(root_ + "/etc/sysconf/fennservice-1.0.json",
                     root_ + "/etc/sysconf/" + app + "-1.0.json");
  Start();
  for (const auto& c : testsupport::ControlTexts()) {
    auto r = PostRaw(c.encoded, R"({"query":"{ dept { data { id } } }"})");
    EXPECT_EQ(r.status, 200) << c.encoded << ": " << r.body;
  }
  ASSERT_TRUE(proc_.Stop(10s));

  const std::string text = testsupport::ReadFileBelow(root_, "fenn.log");
  EXPECT_GT(testsupport::ExpectOnlyLogLines(text), testsupport::ControlTexts().size()) << Output();
  for (const auto& c : testsupport::ControlTexts()) {
    EXPECT_NE(text.find("\t[Fenn]  /dapo/" + c.logged + "/graphql\n"), std::string::npos) << c.logged;
  }
}

// A publication whose migration failed is not published: the retry creates the tables.
TEST_F(FennE2E, AFailedMigrationLeavesTheVersionUnpublishedSoThatARetryCreatesTheTables) {
  Start();
  ASSERT_EQ(Sql("begin exclusive"), json::array());  // the database refuses the migration's writes
  auto r = Publish(app_, "v", Library("fenn_fixture_company"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.body.empty());
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/v"));
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/.temp_v"));
  Sql("rollback");
  r = Publish(app_, "v", Library("fenn_fixture_company"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "") << Output();
  EXPECT_EQ(Sql("select name from sqlite_master where type = 'table' and name = 'dept'"),
            json::parse(R"([["dept"]])"));
  EXPECT_EQ(Gql(app_, "{ dept { data { id } } }")["data"]["dept"]["data"], json::array());
}

// Edges of the front: paths that look like others, empty publication names, and request values
// repeated in error texts, which are cut where they are printed.
TEST_F(FennE2E, FrontEdgesPathsEmptyNamesAndLongErrorTexts) {
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  // A path that begins with "/dapo/pubschema" is a publication.
  ormel::multipart::Writer w;
  w.WriteFile("file", "company.zip", Library("fenn_fixture_company"));
  w.Close();
  ormel::httpclient::Client c;
  auto longer = c.PostMultipart(Url("/dapo/pubschemaX?appname=" + app_ + "&appver=v"), w);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->body, "schema(" + app_ + ",v) is existed");
  // Empty application and version: the schema root itself exists.
  auto empty = c.PostMultipart(Url("/dapo/pubschema"), w);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "schema(,) is existed");
  // GET on the health path: 200 with an empty body.
  auto alive = c.Get(Url("/dapo/dataprovider/healthcheck"));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "");
  // A POST to the health path is a GraphQL request for the application "dataprovider".
  fs::create_directory_symlink(root_ + "/schemas/" + app_, root_ + "/schemas/dataprovider");
  auto health = c.Post(Url("/dapo/dataprovider/healthcheck"), R"({"query":"{ dept { data { id } } }"})",
                       "application/json");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"data":{"dept":{"data":[]}}})");

  // An argument name of 5000 bytes: the reply repeats it whole, standard output at most 200 bytes.
  const std::string name = "x" + std::string(5000, 'y');
  json unknown = Gql(app_, "{ dept(" + name + ": 1) { data { id } } }");
  ASSERT_TRUE(unknown.contains("errors"));
  EXPECT_NE(unknown["errors"][0]["message"].get<std::string>().find(name), std::string::npos);
  const std::string out = Output();
  const auto at = out.find("errors: [Unknown argument");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  const auto line = out.substr(at, out.find('\n', at) - at);
  EXPECT_LE(line.size(), 300u) << line;
  EXPECT_EQ(out.find(std::string(300, 'y')), std::string::npos);
}

// The parts of a publication are logged in body order, and a zip part that fails does not end the
// others: the next one is published.
TEST_F(FennE2E, PartsAreLoggedInBodyOrderAndAFailingZipPartDoesNotEndTheOthers) {
  Start();
  ormel::multipart::Writer w;
  w.WriteField("zfirst", "one");
  w.WriteFile("lib", "broken.zip", "not a zip");
  w.WriteFile("alib", "company.zip", Library("fenn_fixture_company"));
  w.WriteField("alast", "two");
  w.Close();
  ormel::httpclient::Client c;
  auto r = c.PostMultipart(Url("/dapo/pubschema?appname=" + app_ + "&appver=v"), w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(Exists(root_ + "/schemas/" + app_ + "/v/appgraphqlschema.so"));
  ASSERT_TRUE(proc_.Stop(10s));
  const std::string log = testsupport::ReadFileBelow(root_, "fenn.log");
  std::vector<std::size_t> at;
  for (const char* text : {"FormName=[zfirst], FormData length 3", "FileName=[broken.zip], FormName=[lib]",
                           "FileName=[company.zip], FormName=[alib]", "FormName=[alast], FormData length 3"})
    at.push_back(log.find(text));
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << "\n" << log;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
  EXPECT_NE(log.find("library broken.zip of " + app_ + " v refused:"), std::string::npos) << log;
}

// A transaction that cannot begin (the database refuses the log-on): one error made by the front,
// nothing executed.
TEST_F(FennE2E, ATransactionThatCannotBeginIsOneErrorAndNothingRuns) {
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "");
  Sql("update kvx_users set hash = x'00'");  // no connection can log on any more
  auto r = PostRaw(app_, R"({"query":"mutation { dept { create(id: 5, name: \"x\") { id } } }"})");
  EXPECT_EQ(r.status, 200);
  const json j = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_TRUE(j["data"].is_null()) << r.body;
  ASSERT_EQ(j["errors"].size(), 1u) << r.body;
  EXPECT_FALSE(j["errors"][0]["message"].get<std::string>().empty());
  EXPECT_EQ(j["errors"][0]["locations"], json::array()) << r.body;
  EXPECT_EQ(Sql("select count(*) from dept"), json::parse(R"([["0"]])"));
}

// A commit that fails: the reply keeps what ran and gets the front's error at the end, nothing is
// notified, and the rows are not there. With a rollback journal a commit needs the database file
// to itself, so a read transaction held open here makes the service's commit fail.
TEST_F(FennE2E, ACommitThatFailsIsAnErrorAndNotifiesNothing) {
  ASSERT_EQ(Sql("pragma journal_mode = delete"), json::parse(R"([["delete"]])"));  // before any connection
  WithKafka();
  Start();
  ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "") << Output();
  auto consumer = ormel::kafkabean::KafkaConsumer::New({kafka_->Bootstrap()});
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto pc = (*consumer)->ConsumePartition(kTopic, 0, ormel::kafkabean::OffsetNewest);
  ASSERT_TRUE(pc) << pc.error().Text();

  ASSERT_EQ(Sql("begin"), json::array());
  ASSERT_EQ(Sql("select count(*) from dept"), json::parse(R"([["0"]])"));  // the read lock is held from here
  const json r = Gql(app_, R"(mutation { dept { create(id: 5, name: "x") { id } } })");
  ASSERT_EQ(Sql("commit"), json::array());
  ASSERT_TRUE(r.is_object()) << Output();
  EXPECT_EQ(r["data"]["dept"]["create"]["id"], 5) << r.dump();
  ASSERT_TRUE(r.contains("errors")) << r.dump();
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
  EXPECT_NE(r["errors"][0]["message"].get<std::string>().find("commit"), std::string::npos) << r.dump();
  EXPECT_EQ(r["errors"][0]["locations"], json::array()) << r.dump();
  EXPECT_EQ(Sql("select count(*) from dept"), json::parse(R"([["0"]])"));

  // Nothing was notified for it: the next message is that of this query, which sees no row.
  Gql(app_, "{ dept(id: 5) { data { id } } }");
  auto msg = (*pc)->Next(20s);
  ASSERT_TRUE(msg && *msg) << Output();
  EXPECT_EQ(json::parse((*msg)->Value)["Data"], json::parse(R"({"dept":{"data":[]}})"));
}

// The schema root is bounded: versions of one application and bytes of all.
TEST_F(FennE2E, PublicationsPastTheBoundsOfTheSchemaRootAreRefused) {
  const std::string lib = Library("fenn_fixture_company");
  env_["fennservice.maxversionsperapp"] = "2";
  std::size_t unpacked = 0;
  for (const auto& e : ZipEntries(std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip"))
    unpacked += e.second.size();
  // Room for two unpacked libraries and a half.
  env_["fennservice.schemarootmaxbytes"] = std::to_string(unpacked * 5 / 2);
  Start();
  EXPECT_EQ(Publish(app_, "v1", lib).body, "");
  EXPECT_EQ(Publish(app_, "v2", lib).body, "");
  auto r = Publish(app_, "v3", lib);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, "application " + app_ +
                        " has 2 versions, the most the schema root keeps of one application "
                        "(fennservice.maxversionsperapp)");
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "/v3"));
  // Another application: its unpacked library does not fit beside the two published ones.
  r = Publish(app_ + "b", "v1", lib);
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_NE(r.body.find("(fennservice.schemarootmaxbytes)"), std::string::npos) << r.body;
  EXPECT_FALSE(Exists(root_ + "/schemas/" + app_ + "b"));
}

TEST_F(FennE2E, CommandLineAndStartUpFailuresEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    bool sysconf;
    int status;
    const char* output;
  } cases[] = {
      {{"-nosuch", "x"}, true, 2, "flag provided but not defined: -nosuch"},
      {{"-log.dir"}, true, 2, "flag needs an argument: -log.dir"},
      {{"-h"}, true, 0, "usage: fennservice"},
      {{"-log.dir", "."}, false, 1, "fennservice: "},  // no system configuration
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove(root_ + "/etc/sysconf/fennservice-1.0.json");
    if (c.sysconf) std::ofstream(root_ + "/etc/sysconf/fennservice-1.0.json") << R"({"processes":{}})";
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    testsupport::ChildProcess p;
    ASSERT_TRUE(p.Start(
        {.binary = FENNSERVICE_BIN, .args = c.args, .env = env, .cwd = root_, .output = root_ + "/cl.txt"}));
    auto st = p.Wait(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), c.status);
    EXPECT_NE(ReadFile(root_ + "/cl.txt").find(c.output), std::string::npos) << ReadFile(root_ + "/cl.txt");
  }
}

}  // namespace
}  // namespace fenntest
