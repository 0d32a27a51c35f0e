// The resolvers' sound behaviour as a client of fennservice sees it over HTTP: stored "NULL"
// texts, fragments around "data" and "pageinfo", time stamps by field name, filters the syntax
// cannot carry, null paging arguments, inherited fields written and read in one transaction,
// a model-typed inherited field, inherited-field arguments over many base rows, and paged and
// list relation fields of one department side by side.
#include "tests/fenn/FennFixture.h"

namespace fenntest {
namespace {

class FennResolveE2E : public FennE2E {
 protected:
  void SetUp() override {
    FennE2E::SetUp();
    Start();
    ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "") << Output();
    Sql("insert into dept (id, name) values (1, 'sales'), (2, 'NULL'), (3, 'ops')");
    Sql("insert into emp (name, deptId, salary) values ('ann', 1, 10.5), ('bob', 1, 20), ('cy', 3, 5)");
  }
};

TEST_F(FennResolveE2E, StoredNullTextAndFragmentsReadAsWrittenInline) {
  const json inline_ =
      Gql(app_, "{ dept(orderbycond: [{field: \"id\"}]) { data { id name } pageinfo { hasNextPage } } }");
  ASSERT_FALSE(inline_.contains("errors")) << inline_.dump();
  EXPECT_EQ(inline_["data"]["dept"]["data"][1], json::parse(R"({"id":2,"name":"NULL"})"));  // D12
  const std::string pagedType = Gql(app_, "{ dept { __typename } }")["data"]["dept"]["__typename"];
  for (const std::string q : {"{ dept(orderbycond: [{field: \"id\"}]) { ...F } } fragment F on " + pagedType +
                                  " { data { id name } pageinfo { hasNextPage } }",
                              "{ dept(orderbycond: [{field: \"id\"}]) { ... on " + pagedType +
                                  " { data { id name } } ... { pageinfo { hasNextPage } } } }"}) {
    EXPECT_EQ(Gql(app_, q), inline_) << q;  // D13
  }
}

TEST_F(FennResolveE2E, TimeStampsFollowFieldNamesNotAliases) {
  // D14: a query field aliased "create" is no create result; an aliased create is; a selected
  // "timestamp" member keeps its value.
  json q = Gql(app_, "{ dept(id: 1) { create: pageinfo { hasNextPage } } }");
  EXPECT_FALSE(q["data"]["dept"]["create"].contains("timestamp")) << q.dump();
  json m = Gql(app_, R"(mutation { d: dept { made: create(id: 11, name: "a") { id } } })");
  EXPECT_TRUE(m["data"]["d"]["made"].contains("timestamp")) << m.dump();
  json t = Gql(app_, R"(mutation { dept { create(id: 12, name: "kept") { timestamp: name } } })");
  EXPECT_EQ(t["data"]["dept"]["create"]["timestamp"], "kept") << t.dump();
}

TEST_F(FennResolveE2E, FiltersTheSyntaxCannotCarryAreFieldErrors) {
  // D15
  std::string nested;
  for (int i = 0; i < 10000; ++i) nested += "not(";
  for (const std::string f : {std::string("eq(name,'sales'"), std::string("eq(name,'sales'))x"),
                              std::string("eq(name,'sa,les')"), std::string("eq(name,'sa)les')"), nested}) {
    json r = Gql(app_, "query ($f: String) { dept(filtercond: $f) { data { id } } }", {{"f", f}});
    ASSERT_TRUE(r.contains("errors")) << f.substr(0, 40) << " " << r.dump();
    EXPECT_TRUE(r["data"]["dept"].is_null()) << r.dump();
  }
  EXPECT_TRUE(testsupport::HttpAnswers(port_, "/dapo/dataprovider/healthcheck"));
}

TEST_F(FennResolveE2E, NullPagingArgumentsCountAsAbsent) {
  // D18
  const std::string q =
      "query ($l: Int, $f: Int) { dept(pagecond: {last: $l, first: $f}, orderbycond: [{field: \"id\"}]) "
      "{ data { id } } }";
  json both = Gql(app_, q, {{"l", nullptr}, {"f", 2}});
  EXPECT_EQ(both["data"]["dept"]["data"], json::parse(R"([{"id":1},{"id":2}])")) << both.dump();
  json none = Gql(app_, q, {{"l", nullptr}, {"f", nullptr}});
  EXPECT_EQ(none["data"]["dept"]["data"].size(), 3u) << none.dump();
}

// A sized text column (dept.name, VarChar(64)) holds 64 characters whatever their bytes: they are
// stored and read back whole; a 65th character is refused before any statement.
TEST_F(FennResolveE2E, ASizedTextColumnHoldsItsSizeInCharacters) {
  const auto times = [](const std::string& c, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += c;
    return out;
  };
  const std::string create = "mutation($id: Int64, $n: String) { dept { create(id: $id, name: $n) { id } } }";
  const struct {
    int id;
    std::string name;
  } stored[] = {
      {40, times("\u00e9", 40)},      // 80 bytes
      {64, times("\u00e9", 64)},      // two bytes each
      {65, times("\u20ac", 64)},      // three bytes each
      {66, times("\U0001F600", 64)},  // four bytes each
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.id);
    json m = Gql(app_, create, {{"id", c.id}, {"n", c.name}});
    EXPECT_FALSE(m.contains("errors")) << m.dump();
    json q = Gql(app_, "query($id: Int64) { dept(id: $id) { data { name } } }", {{"id", c.id}});
    ASSERT_FALSE(q.contains("errors")) << q.dump();
    EXPECT_EQ(q["data"]["dept"]["data"], json::array({{{"name", c.name}}}));
  }
  json all = Gql(app_, "{ dept(orderbycond: [{field: \"id\"}]) { data { name } } }");
  ASSERT_FALSE(all.contains("errors")) << all.dump();
  EXPECT_EQ(all["data"]["dept"]["data"].size(), 7u);
  for (const std::string& c : {std::string("a"), std::string("\u00e9"), std::string("\u20ac")}) {
    json m = Gql(app_, create, {{"id", 70}, {"n", times(c, 65)}});
    ASSERT_TRUE(m.contains("errors")) << m.dump();
    EXPECT_EQ(m["errors"][0]["message"], "name: the text is longer than its column's 64");
  }
  EXPECT_EQ(Sql("select count(*) from dept where id = 70"), json::parse(R"([["0"]])"));
}

TEST_F(FennResolveE2E, InheritedCreateReturnsWhatItWroteInItsTransaction) {
  // D19: the mutation runs in the endpoint's transaction and reads through it.
  json m = Gql(app_, R"(mutation { manager { create(mid: 7, level: 2, nick: "boss") { mid level nick } } })");
  ASSERT_FALSE(m.contains("errors")) << m.dump();
  m["data"]["manager"]["create"].erase("timestamp");
  EXPECT_EQ(m["data"]["manager"]["create"], json::parse(R"({"mid":7,"level":2,"nick":"boss"})"));
  EXPECT_EQ(Sql("select nick from person where pid = 7"), json::parse(R"([["boss"]])"));
  json r = Gql(app_, R"({ manager(nick: "boss") { data { mid nick } } })");
  EXPECT_EQ(r["data"]["manager"]["data"], json::parse(R"([{"mid":7,"nick":"boss"}])")) << r.dump();
}

TEST_F(FennResolveE2E, AModelTypedInheritedFieldReadsTheInheritedRow) {
  // D16: "home" is a person's address; a manager inherits it and reads the address of its own
  // person row, not a relation over the inheritance keys.
  Sql("insert into addr (id, city) values (3, 'Oslo'), (4, 'Rome'), (7, 'Lima')");
  Sql("insert into person (pid, nick, addrId) values (7, 'boss', 3), (8, 'chief', 4)");
  Sql("insert into manager (mid, level) values (7, 2), (8, 1)");
  json r = Gql(app_, R"({ manager(orderbycond: [{field: "mid"}]) { data { mid nick home { id city } } } })");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(
      r["data"]["manager"]["data"],
      json::parse(
          R"([{"mid":7,"nick":"boss","home":{"id":3,"city":"Oslo"}},{"mid":8,"nick":"chief","home":{"id":4,"city":"Rome"}}])"));
}

TEST_F(FennResolveE2E, AModelTypedInheritedFieldAtItsEdges) {
  // The address is read through the manager's person row: a person without an address and an
  // address that is gone give no address; a second read is the same.
  Sql("insert into addr (id, city) values (3, 'Oslo')");
  Sql("insert into person (pid, nick, addrId) values (7, 'boss', 3), (8, 'lone', NULL), (9, 'moved', 99)");
  Sql("insert into manager (mid, level) values (7, 2), (8, 1), (9, 1)");
  const std::string q = R"({ manager(orderbycond: [{field: "mid"}]) { data { mid home { city } } } })";
  const json expected =
      json::parse(R"([{"mid":7,"home":{"city":"Oslo"}},{"mid":8,"home":null},{"mid":9,"home":null}])");
  for (int i = 0; i < 2; ++i) {
    json r = Gql(app_, q);
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(r["data"]["manager"]["data"], expected) << i;
  }
}

// A client without the columns version (statement attribute 210: the driver then describes every
// query) gives the same results as the stand-in that has it.
TEST_F(FennResolveE2E, AClientWithoutColumnsVersionsGivesTheSameResults) {
  Sql("insert into addr (id, city) values (3, 'Oslo')");
  Sql("insert into person (pid, nick, addrId) values (7, 'boss', 3)");
  Sql("insert into manager (mid, level) values (7, 2)");
  const std::vector<std::string> queries = {
      R"q({ dept(orderbycond: [{field: "id"}]) { data { id name emps(orderbycond: [{field: "name"}]) { data { name salary } } empNames } pageinfo { hasNextPage totalCount } } })q",
      R"q({ emp(filtercond: "gt(salary,6)", orderbycond: [{field: "salary", orderdir: "desc"}]) { data { name salary dept { name } } } })q",
      R"q({ manager { data { mid level nick home { id city } } } })q",
      R"q({ dept(aggrcond: [{field: "id", aggrop: "max"}, {field: "id", aggrop: "count"}]) { aggrinfo { maxval { field val } countval { val } } } })q",
  };
  const auto run = [&] {
    std::vector<json> out;
    for (int round = 0; round < 2; ++round)  // the second round on described or kept columns
      for (const auto& q : queries) out.push_back(Gql(app_, q));
    return out;
  };
  const std::vector<json> with = run();
  for (const auto& r : with) ASSERT_FALSE(r.contains("errors")) << r.dump();
  proc_.Stop(5s);
  env_["KAVRIN_WITHOUT_COLUMNS_VERSION"] = "1";
  Start();
  EXPECT_EQ(run(), with);
}

TEST_F(FennResolveE2E, InheritedFieldArgumentsOverManyBaseRowsRun) {
  // D17: an inherited argument that 40,000 persons match, then one that more persons match than
  // the database takes placeholders in one statement; the managers among them are found.
  Sql("insert into person (pid, nick) values (0, 'other')");
  // The stand-in's statements run on the same SQLite as this direct connection to its file.
  const long most = sqlite3_limit(direct_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  ASSERT_LE(most, 1000000) << "the rows below are to stay quick to write and read";
  const auto fill = [&](const std::string& nick, long from, long to) {
    Sql("with recursive n(i) as (select " + std::to_string(from) +
        " union all select i + 1 from n where i < " + std::to_string(to) +
        ") insert into person (pid, nick) select i, '" + nick + "' from n");
  };
  const auto managersWithNick = [&](const std::string& nick) {
    json r =
        Gql(app_,
            "query ($n: String) { manager(nick: $n, orderbycond: [{field: \"mid\"}]) { data { mid nick } } }",
            {{"n", nick}});
    EXPECT_FALSE(r.contains("errors")) << r.dump().substr(0, 400);
    return r["data"]["manager"]["data"];
  };
  fill("n", 1, 40000);
  const long last = 40000 + most + 10;
  fill("m", 40001, last);
  Sql("insert into manager (mid, level) values (0, 1), (5, 1), (39999, 1), (40007, 2), (" +
      std::to_string(last) + ", 2)");
  ASSERT_EQ(Sql("select count(*) from person where nick = 'n'"), json::parse(R"([["40000"]])"));
  EXPECT_EQ(managersWithNick("n"), json::parse(R"([{"mid":5,"nick":"n"},{"mid":39999,"nick":"n"}])"));
  EXPECT_EQ(managersWithNick("m"), (json{{{"mid", 40007}, {"nick", "m"}}, {{"mid", last}, {"nick", "m"}}}));
}

TEST_F(FennResolveE2E, PagedAndListRelationsAndPageInfoAreNotShared) {
  // D11: the same department's paged and list fields, twice, and page information per request.
  for (int i = 0; i < 2; ++i) {
    json r = Gql(
        app_,
        R"({ dept(id: 1) { data { emps(orderbycond: [{field: "name"}]) { data { name } } empNames } } })");
    EXPECT_EQ(r["data"]["dept"]["data"][0],
              json::parse(R"({"emps":{"data":[{"name":"ann"},{"name":"bob"}]},"empNames":["ann","bob"]})"))
        << r.dump();
  }
  json a = Gql(
      app_,
      R"({ dept(pagecond: {first: 1}, orderbycond: [{field: "id"}]) { data { id } pageinfo { hasNextPage hasPreviousPage } } })");
  json b = Gql(
      app_,
      R"({ dept(pagecond: {first: 5}, orderbycond: [{field: "id"}]) { data { id } pageinfo { hasNextPage hasPreviousPage } } })");
  EXPECT_EQ(a["data"]["dept"]["pageinfo"]["hasNextPage"], true) << a.dump();
  EXPECT_EQ(b["data"]["dept"]["pageinfo"]["hasNextPage"], false) << b.dump();
  json c = Gql(app_, R"({ dept(pagecond: {first: 1}, orderbycond: [{field: "id"}]) { data { id } } })");
  EXPECT_EQ(c["data"]["dept"]["data"], json::parse(R"([{"id":1}])"));
}

}  // namespace
}  // namespace fenntest
