// The gateway in https mode as a real process, with certificates made by the openssl command line
// and a key store made by keymat: its log names the mode and the certificate, a client without a
// certificate is refused (the refusal logged with the peer and the reason), one with a certificate
// of the trusted CA is served.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"

namespace {

using gwtest::FakeScheduler;
using gwtest::GatewayProcess;
using namespace std::chrono_literals;

// Runs a shell command; its exit status, its output (standard output and error) in `out`.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int st = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(GatewayTlsE2E, HttpsModeLogsItsCertificateAndRefusedClients) {
  FakeScheduler scheduler;
  GatewayProcess gw(gwtest::UniqueAppName("gwtls"), scheduler.Port());
  const std::string ssl = (gw.Root() / "ssl/internal").string(), keys = (gw.Root() / "keys").string();
  std::filesystem::create_directories(ssl);
  const std::string cd = "cd " + ssl + " && ";
  std::string out;
  ASSERT_EQ(Shell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out trust.cer -days 2 "
                       "-subj /CN=gateway-test-ca",
                  &out),
            0)
      << out;
  std::ofstream(ssl + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
  ASSERT_EQ(Shell(cd + "openssl req -newkey rsa:2048 -nodes -keyout server_key.pem -out server.csr "
                       "-subj /CN=127.0.0.1 && openssl x509 -req -in server.csr -CA trust.cer -CAkey ca.key "
                       "-set_serial 3 -days 200 -extfile ext.cnf -out server.cer",
                  &out),
            0)
      << out;
  const std::string keymat = KEYMAT_BIN;
  ASSERT_EQ(Shell(keymat + " setup " + keys, &out), 0) << out;
  ASSERT_EQ(Shell("printf unused | " + keymat + " encrypt --dir " + keys + " --mask " + keys +
                      "/mask.bin --out " + ssl + "/cert_pwd",
                  &out),
            0)
      << out;
  gw.WriteSysConf("https");
  gw.SetEnv("SSL_ROOT", (gw.Root() / "ssl").string());
  gw.SetEnv("CIPHER_ROOT", keys);
  gw.SetEnv("CIPHER_MASK_FILE", keys + "/mask.bin");
  gw.Start();
  ASSERT_TRUE(gw.WaitOutput("⇨ https server started on 127.0.0.1:" + std::to_string(gw.Port())))
      << gw.Output();
  EXPECT_TRUE(gw.WaitOutput("\tweb server mode: https (processes.gateway-1.local.protocol in "))
      << gw.Output();
  EXPECT_TRUE(
      gw.WaitOutput("\tTLS certificate " + ssl + "/server.cer: subject \"CN=127.0.0.1\", valid from "))
      << gw.Output();

  // A client without a certificate gets no HTTP answer; the refusal is logged with its reason.
  const std::string url = "https://127.0.0.1:" + std::to_string(gw.Port()) + "/";
  EXPECT_NE(Shell("curl -sS -m 10 --cacert " + ssl + "/trust.cer " + url, &out), 0) << out;
  EXPECT_TRUE(gw.WaitOutput("\tTLS handshake refused from 127.0.0.1:")) << gw.Output();
  EXPECT_TRUE(gw.WaitOutput("peer did not return a certificate")) << gw.Output();
  // With a certificate of the trusted CA it answers.
  EXPECT_EQ(Shell("curl -sS -m 10 -o /dev/null -w '%{http_code}' --cacert " + ssl + "/trust.cer --cert " +
                      ssl + "/server.cer --key " + ssl + "/server_key.pem " + url,
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "200");
}

}  // namespace
