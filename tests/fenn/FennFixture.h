// The fixture of fennservice's end-to-end tests: the real program with its own APP_ROOT
// (system configuration with the database entry, key store made by keymat, log configuration,
// schema root), the kavrin stand-in database it migrates and queries, a kafka-mock cluster for
// its change notifications, and helpers to publish the fixture libraries and to post GraphQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/kafkabean/Consumer.h"
#include "ormel/multipart/Multipart.h"
#include "platform/kavrinclient/testing/TestDatabase.h"
#include "tests/scheduler/SchedulerFixture.h"  // Shell, NonLoopbackAddress
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"
#include "tests/tools/kafka-mock/KafkaMockProcess.h"

namespace fenntest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kDBAddress = "127.0.0.1:1611";
// The kafka-mock cluster creates this topic with one partition (":1" in WithKafka), and the
// service is told to publish to it.
inline constexpr const char* kTopic = "fenndata";

using schedtest::Shell;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes a fixture name without directory or extension, e.g. "fenn_fixture_company" becomes
// FENN_FIXTURE_DIR/fenn_fixture_company.zip.
inline std::string Library(const std::string& fixture) {
  return ReadFile(std::string(FENN_FIXTURE_DIR) + "/" + fixture + ".zip");
}

inline bool Exists(const std::string& p) { return fs::exists(p); }

using Entries = std::vector<std::pair<std::string, std::string>>;
// `entries` without the one named `name`, and with `content` under that name when given.
inline Entries With(Entries entries, const std::string& name, const std::optional<std::string>& content) {
  // `entries` is a copy, so its elements can be moved out. With {a, b}, name "b" and no content,
  // the result is {a}; with content "x" it is {a, b:"x"}, and the replaced entry moves to the end.
  Entries out;
  for (auto& e : entries)
    if (e.first != name) out.push_back(std::move(e));
  if (content) out.emplace_back(name, *content);
  return out;
}

// A zip made here (entries name → content; a name ending in "@link" is stored as a symbolic link;
// `store`: entries kept uncompressed).
inline std::string MakeZip(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string>>& entries,
                           bool store = false) {
  // Every call writes the same made.zip in `dir`, so a later call overwrites it; the bytes are
  // read back before returning.
  const std::string path = dir + "/made.zip";
  fs::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A deque never moves existing elements on push_back, whereas a vector could reallocate;
  // zip_source_buffer gets freep 0, so libzip does not free these buffers and reads them only at
  // zip_close.
  std::deque<std::string> keep;  // the buffers stay where they are until the zip is closed
  for (const auto& [name, content] : entries) {
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    std::string n = name;
    // The name must be longer than the 5-character suffix, so an entry named just "@link" stays a
    // plain file; "lib.so@link" is added as "lib.so", and its content is the link target.
    const bool link = n.size() > 5 && n.substr(n.size() - 5) == "@link";
    if (link) n.resize(n.size() - 5);
    zip_int64_t idx = zip_file_add(z, n.c_str(), src, ZIP_FL_OVERWRITE);
    // 0120777 is octal for the Unix symbolic-link file type with rwx for everyone; zip keeps the
    // Unix mode in the upper 16 bits of the external attributes.
    if (link) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    // Stored entries keep the zip about as large as its contents, which tests that count filler
    // bytes against a bound rely on.
    if (store) zip_set_file_compression(z, idx, ZIP_CM_STORE, 0);
  }
  // The archive is written only here, so every buffer in `keep` must still be alive at this point.
  zip_close(z);
  return ReadFile(path);
}

// The entries of a zip file (name → content).
inline std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  // A zip that cannot be opened gives an empty list.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The string is sized from the stat's uncompressed size; if the entry cannot be opened, it is
    // still listed, filled with zero bytes.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (f) {
      zip_fread(f, content.data(), content.size());
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(content));
  }
  zip_close(z);
  return out;
}

class FennE2E : public testing::Test {
 protected:
  // The pid keeps parallel test processes apart, and the counter keeps calls within one process
  // apart: pid 4321 and the first call give "fenne4321n0".
  static std::string UniqueApp(const char* what) {
    static std::atomic<int> n{0};
    return std::string("fenn") + what + std::to_string(::getpid()) + "n" + std::to_string(n++);
  }

  // Each test gets a fresh root and database. The environment is only collected here, so tests
  // change env_ and the config fields after SetUp and before Start.
  void SetUp() override {
    char tmpl[] = "/tmp/fennsvc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    app_ = UniqueApp("e");
    for (const char* d : {"etc/sysconf", "schemas", "keys", "tmp"}) fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/etc/log.json")
        << R"({"loggers":[{"name":"quillon/fenn","file_path":"fenn/fenn.log","level":"debug"}]})";
    std::ofstream(root_ + "/etc/dbconf.json") << "{}";
    data_ = std::make_unique<kavrin::testing::TestDataDir>();
    // These credentials match the user in the configuration written by Start, and the password is
    // the one encrypted below.
    data_->CreateDatabase(kDBAddress, "zezivazurazir", "pw#1");
    const std::string keymat = KEYMAT_BIN, keys = root_ + "/keys";
    // The key store must exist before encrypt runs, because encrypt reads its directory and mask.
    Shell(keymat + " setup " + keys);
    // The command's output is kept only to explain a failed assertion when pw.txt comes out empty.
    const std::string cipher = Shell("printf 'pw#1' | " + keymat + " encrypt --dir " + keys + " --mask " +
                                     keys + "/mask.bin --out " + root_ + "/pw.txt");
    passwd_ = ReadFile(root_ + "/pw.txt");
    while (!passwd_.empty() && (passwd_.back() == '\n' || passwd_.back() == '\r')) passwd_.pop_back();
    ASSERT_FALSE(passwd_.empty()) << cipher;
    port_ = testsupport::FreePort();
    // Only the values listed here (plus WithKafka's) reach the child process; PATH is kept
    // minimal.
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"APP_ROOT", root_},
            {"APP_NAME", "fennservice"},
            {"APP_VERSION", "1.0"},
            {"PROCESS_NAME", "fennservice"},
            {"TMPDIR", root_ + "/tmp"},
            {"KAVRIN_DATA_DIR", data_->Path()},
            {"CIPHER_ROOT", keys},
            {"CIPHER_MASK_FILE", keys + "/mask.bin"},
            {"fennservice.schemaroot", root_ + "/schemas"},
            {"webappcfg.web.server.shutdowntimeoutms", "2000"}};
  }

  void TearDown() override {
    // The service is stopped before its database and files are removed beneath it.
    proc_.Stop(5s);
    if (direct_) sqlite3_close(direct_);
    data_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Must be called before Start, which is the only place env_ is turned into the process
  // environment.
  void WithKafka() {
    kafka_ = std::make_unique<testtools::KafkaMockProcess>(
        std::vector<std::string>{"--topic", std::string(kTopic) + ":1"});
    env_["datanotifier.kind"] = "kafka";
    env_["kafkacfg.kafka.topic"] = kTopic;
    env_["kafkacfg.kafka.hosts"] = kafka_->Bootstrap();
    env_["kafkacfg.kafka.messagetimeoutms"] = "10000";
  }

  // Starts the program and waits until `ready` holds (default: the health URL answers over HTTP).
  void Start(std::function<bool()> ready = {}) {
    // The configuration carries port_, protocol_, dbEntry_ and passwd_ as they are when Start
    // runs, so tests set those fields first.
    std::ofstream(root_ + "/etc/sysconf/fennservice-1.0.json")
        << R"({"processes":{"fennservice-0":{"local":{"ip":"127.0.0.1","port":)" << port_
        << R"(,"protocol":")" << protocol_ << R"("},"IR":{"ip":"127.0.0.1","port":1}}},"databases":{")"
        << dbEntry_ << R"(":[{"serverName":"127.0.0.1","port":1611,"passwd":")" << passwd_
        << R"(","user":"zezivazurazir","type":"kavrin","dbName":"zezivazurazir"}]}})";
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    ASSERT_TRUE(
        proc_.Start({.binary = FENNSERVICE_BIN, .env = env, .cwd = root_, .output = root_ + "/out.txt"}));
    // By default, ready means the health check answers over HTTP, as protocol_ defaults to "http".
    if (!ready) ready = [&] { return testsupport::HttpAnswers(port_, "/dapo/dataprovider/healthcheck"); };
    // On a timeout, the program's captured output explains why it did not come up.
    ASSERT_TRUE(testsupport::WaitUntil(ready, 20s)) << Output();
  }

  std::string Output() const { return ReadFile(root_ + "/out.txt"); }
  // The service's log file.
  std::string Log() const { return testsupport::ReadFileBelow(root_, "fenn.log"); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // `host` lets a test reach the port through another address; a failed request gives a
  // default-constructed Response.
  ormel::httpclient::Response Publish(const std::string& app, const std::string& ver, const std::string& zip,
                                      const std::string& host = "127.0.0.1") {
    ormel::multipart::Writer w;
    w.WriteField("note", "fixture");
    w.WriteFile("file", "company.zip", zip);
    w.Close();
    ormel::httpclient::Client c;
    auto r = c.PostMultipart(
        "http://" + host + ":" + std::to_string(port_) + "/dapo/pubschema?appname=" + app + "&appver=" + ver,
        w);
    return r ? *r : ormel::httpclient::Response{};
  }

  ormel::httpclient::Response PostRaw(const std::string& app, const std::string& body) {
    ormel::httpclient::Client c;
    auto r = c.Post(Url("/dapo/" + app + "/graphql"), body, "application/json");
    return r ? *r : ormel::httpclient::Response{};
  }
  // The reply of a GraphQL request as JSON (null when it is not JSON).
  json Gql(const std::string& app, const std::string& query, const json& variables = json::object()) {
    // The body is the usual GraphQL JSON shape, with the query text and a variables object.
    auto r = PostRaw(app, json{{"query", query}, {"variables", variables}}.dump());
    // EXPECT, not ASSERT, so a failing status still lets the body be parsed and shown by the
    // caller.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Rows of a direct query on the database file, each a list of texts (null for SQL NULL).
  json Sql(const std::string& sql) {
    // Opened once on first use and reused; TearDown closes it.
    if (!direct_) direct_ = data_->OpenDirect(kDBAddress);
    sqlite3_stmt* st = nullptr;
    json rows = json::array();
    // A query that does not prepare gives an object {"error": message}, so comparing it with an
    // array fails and shows the message.
    if (sqlite3_prepare_v2(direct_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return json{{"error", sqlite3_errmsg(direct_)}};
    while (sqlite3_step(st) == SQLITE_ROW) {
      json row = json::array();
      // Every non-NULL column is read as text, so an integer 7 comes back as the string "7".
      for (int i = 0; i < sqlite3_column_count(st); ++i)
        row.push_back(sqlite3_column_type(st, i) == SQLITE_NULL
                          ? json(nullptr)
                          : json(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)))));
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

  // protocol_ is written into the process's "local" entry of the configuration.
  std::string root_, app_, passwd_, protocol_ = "http";
  std::string dbEntry_ = "zezivazurazir";  // the name of the database entry in the system configuration
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<kavrin::testing::TestDataDir> data_;
  std::unique_ptr<testtools::KafkaMockProcess> kafka_;
  testsupport::ChildProcess proc_;
  sqlite3* direct_ = nullptr;
};

}  // namespace fenntest
