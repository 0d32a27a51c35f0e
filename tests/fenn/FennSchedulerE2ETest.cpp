// Publication with the scheduler's peers: a domain-model library published through the real
// scheduler ("pubfiles" names the library, the scheduler posts it through the internal routing
// forwarder to fennservice, which unpacks it, creates the tables and serves the version), and
// publication in https mode, where only a peer with a client certificate gets through.
#include <thread>

#include "tests/fenn/FennFixture.h"
#include "tests/scheduler/Peers.h"
#include "tests/scheduler/SchedulerProcess.h"

namespace fenntest {
namespace {

class FennSchedulerE2E : public FennE2E {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fennca-XXXXXX";
    caDir_ = ::mkdtemp(tmpl);
    ca_ = schedtest::TestCa::Make(caDir_);
  }
  static void TearDownTestSuite() { fs::remove_all(caDir_); }
  static inline std::string caDir_;
  static inline schedtest::TestCa ca_;
};

TEST_F(FennSchedulerE2E, LibraryPublishedThroughTheSchedulerIsServed) {
  Start();
  schedtest::FakeDeployAgent agent(ca_);
  schedtest::IrForwarder forwarder;
  schedtest::SchedulerProcess sched(UniqueApp("sched"), forwarder.Port());
  forwarder.Route("/dapo/", port_);
  forwarder.Route("/rest/scheduler/", sched.Port());
  sched.SetEnv("scheduler.deployagent.address", "127.0.0.1:" + std::to_string(agent.Port()));
  sched.SetEnv("scheduler.deployagent.cafile", ca_.caFile);
  const std::string lib = "lib/DModelLib-" + app_ + "-1.0.zip";
  fs::create_directories(sched.PubDir() + "/lib");
  std::ofstream(sched.PubDir() + "/" + lib, std::ios::binary) << Library("fenn_fixture_company");
  auto record = [&](const std::string& files) {
    return R"({"port":1,"basePath":")" + sched.PubDir() + R"(","files":{)" + files + "}}";
  };
  agent.SetAnswer(200, record(""));
  sched.Start();
  ormel::httpclient::Client c;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto r = c.Get(sched.Url("/rest/scheduler/v1/current-app-config?appName=none"));
        return r && r->status == 200;
      },
      20s))
      << sched.Output();

  auto r =
      c.Post(sched.Url("/rest/scheduler/v1/pubfiles"), record("\"" + lib + "\":\"1\""), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body << sched.Output();
  EXPECT_TRUE(fs::exists(root_ + "/schemas/" + app_ + "/v1.0/appgraphqlschema.so")) << Output();
  EXPECT_EQ(Sql("select count(*) from sqlite_master where type = 'table' and name = 'dept'"),
            json::parse(R"([["1"]])"));
  json m = Gql(app_, R"(mutation { dept { create(id: 4, name: "via scheduler") { id name } } })",
               {{"dmodelversion", "v1.0"}});
  EXPECT_EQ(m["data"]["dept"]["create"]["name"], "via scheduler") << m.dump();
}

TEST_F(FennSchedulerE2E, HttpsPublicationNeedsAClientCertificate) {
  // The program's TLS files: the test CA as the trusted authority, its 127.0.0.1 certificate,
  // the certificate key's password in the key store.
  const std::string ssl = root_ + "/ssl/internal", keys = root_ + "/keys";
  fs::create_directories(ssl);
  fs::copy_file(ca_.caFile, ssl + "/trust.cer");
  fs::copy_file(ca_.certFile, ssl + "/server.cer");
  fs::copy_file(ca_.keyFile, ssl + "/server_key.pem");
  Shell(std::string("printf unused | ") + KEYMAT_BIN + " encrypt --dir " + keys + " --mask " + keys +
        "/mask.bin --out " + ssl + "/cert_pwd");
  env_["SSL_ROOT"] = root_ + "/ssl";
  protocol_ = "https";
  const std::string url = "https://127.0.0.1:" + std::to_string(port_);
  const std::string withCert =
      "curl -sS -m 20 --cacert " + ca_.caFile + " --cert " + ca_.certFile + " --key " + ca_.keyFile + " ";
  Start([&] {
    return Shell(withCert + "-o /dev/null -w '%{http_code}' " + url + "/dapo/dataprovider/healthcheck") ==
           "200";
  });
  const std::string form = "-F 'file=@" + std::string(FENN_FIXTURE_DIR) + "/fenn_fixture_company.zip' ";
  const std::string target = "'" + url + "/dapo/pubschema?appname=" + app_ + "&appver=v'";
  // Without a client certificate the handshake fails: no answer, and nothing is published.
  const std::string noCert = "curl -sS -m 20 -o /dev/null -w '%{http_code}' --cacert " + ca_.caFile + " ";
  const std::string refused = Shell(noCert + form + target);
  // No HTTP answer at all ("000"): the server's TLS alert ended the connection.
  EXPECT_EQ(refused.substr(refused.size() - std::min<std::size_t>(refused.size(), 4)), "\n000") << refused;
  EXPECT_NE(refused.find("alert"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(root_ + "/schemas/" + app_));
  EXPECT_EQ(Shell(withCert + "-o /dev/null -w '%{http_code}' " + form + target), "200") << Output();
  EXPECT_TRUE(fs::exists(root_ + "/schemas/" + app_ + "/v/appgraphqlschema.so"));
}

}  // namespace
}  // namespace fenntest
