// TLS settings built from the files under SSL_ROOT, proved by real handshakes on 127.0.0.1
// with certificates made by the openssl command line; a libcurl client on the client settings.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/sslauth/AsioTls.h"
#include "ormel/ssl/sslauth/CurlTls.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "ormel/ssl/sslauth/TlsReport.h"
#include "ormel/ssl/tests/KeyFiles.h"

namespace ormel::ssltest {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using sslauth::TlsSettings;

// Collects one handshake's result for each side, plus the ALPN protocol, version and cipher that
// the client saw. Ok() holds only when both error codes are clear.
struct Outcome {
  boost::system::error_code server, client;
  std::string alpn;
  // Set from SSL_version only after a successful client handshake, so it stays 0 when the client
  // side fails.
  int version = 0;
  std::string cipher;
  bool Ok() const { return !server && !client; }
};

// One handshake between a server and a client context on 127.0.0.1, port 0.
Outcome Handshake(ssl::context& serverCtx, ssl::context& clientCtx,
                  const std::function<void(SSL*)>& prepareClient = nullptr) {
  // Each call gets a fresh io_context. Binding the acceptor to port 0 lets the system pick a free
  // port, and the client reaches it through acceptor.local_endpoint().
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::stream<tcp::socket> server(io, serverCtx), client(io, clientCtx);
  // The hook runs on the client's SSL object before any connect or handshake, so anything it sets
  // is in place when the ClientHello is built.
  if (prepareClient) prepareClient(client.native_handle());
  Outcome o;
  // would_block marks "not finished". A side whose callback never runs before run_for returns
  // still makes Ok() false, rather than passing with a default, cleared error code.
  o.server = o.client = asio::error::would_block;
  // The handlers capture locals by reference. They can only run inside io.run_for below, while
  // Handshake's locals still exist.
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) {
      o.server = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code hec) {
      o.server = hec;
      // Closing the server's socket on failure ends the connection, so a client still waiting for
      // handshake data gets an error instead of waiting out the bound.
      if (hec) server.next_layer().close();
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      o.client = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code hec) {
      o.client = hec;
      if (hec) {
        client.next_layer().close();
        return;
      }
      const unsigned char* p = nullptr;
      unsigned int n = 0;
      // When no protocol was selected, p stays null and n stays 0, so alpn stays empty.
      SSL_get0_alpn_selected(client.native_handle(), &p, &n);
      o.alpn.assign(reinterpret_cast<const char*>(p), n);
      // For a TLS 1.2 session this is TLS1_2_VERSION (0x0303), the value the first test compares
      // against.
      o.version = SSL_version(client.native_handle());
      o.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client.native_handle()));
    });
  });
  // run_for returns as soon as no work is left, which is when both handshake chains have ended.
  io.run_for(std::chrono::seconds(30));  // upper bound only: both sides finish long before
  return o;
}

// Each test gets its own temporary tree: a key store, a test CA and a server certificate for
// localhost and 127.0.0.1. The SSL_ROOT, CIPHER_ROOT and CIPHER_MASK_FILE variables point sslauth
// at these files, and Init builds its settings from them.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ResetForTests is called before the files are made, so this test's Init starts from the state
    // ResetForTests leaves. The failure-case test also calls SetUp again for each case and relies
    // on this.
    sslauth::ResetForTests();
    ::unsetenv("SSL_SKIP_HOST_CHECK");
    // SSL_ROOT/internal is where trust.cer, server.cer, server_key.pem and cert_pwd are placed.
    // The first test expects these same paths from both the server and the client settings.
    internal = dir.File("ssl/internal");
    std::filesystem::create_directories(internal);
    std::filesystem::create_directories(dir.File("keys"));
    // The key store's directory and mask file are exported below as CIPHER_ROOT and
    // CIPHER_MASK_FILE. Encrypted() uses its first shared key.
    ks = MakeKeyStore(dir.File("keys"));
    ::setenv("SSL_ROOT", dir.File("ssl").c_str(), 1);
    ::setenv("CIPHER_ROOT", ks.dir.c_str(), 1);
    ::setenv("CIPHER_MASK_FILE", ks.maskFile.c_str(), 1);

    // The CA signs srv. srv's SAN covers both the name and the IP address the handshake tests use.
    MakeCa("ca");
    MakeCert("ca", "srv", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    // The same certificate and key serve as the server's certificate and as the client's own
    // certificate, since both settings report server.cer and server_key.pem.
    Copy("ca.cer", internal + "/trust.cer");
    Copy("srv.cer", internal + "/server.cer");
    Copy("srv.key", internal + "/server_key.pem");
    // The key is plain, yet cert_pwd must still exist: the "no cert_pwd with a plain key" case
    // shows Init fails when it is missing.
    WriteText(internal + "/cert_pwd", Encrypted("not-used-for-a-plain-key"));
  }

  // Every variable a test may set is cleared, so a later test does not inherit SSL_SKIP_HOST_CHECK
  // or paths into a removed temporary tree.
  void TearDown() override {
    for (const char* v : {"SSL_ROOT", "CIPHER_ROOT", "CIPHER_MASK_FILE", "SSL_SKIP_HOST_CHECK"})
      ::unsetenv(v);
    sslauth::ResetForTests();
  }

  // Runs a shell command in the temporary directory and prints the command and its output when the
  // exit status is not 0. ASSERT_EQ inside this helper returns only from Cmd, so the caller keeps
  // running after a failed command; the test is still marked failed.
  void Cmd(const std::string& cmd) {
    std::string out;
    ASSERT_EQ(RunCommand("cd " + dir.Path() + " && " + cmd, &out), 0) << cmd << "\n" << out;
  }
  // Makes a self-signed EC P-256 authority, name.key and name.cer, valid for 2 days. It is marked
  // CA:TRUE with keyCertSign, so it can sign the certificates made by MakeCert.
  void MakeCa(const std::string& name) {
    Cmd("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
        ".key -out " + name + ".cer -days 2 -subj '/CN=" + name +
        " test authority' -addext basicConstraints=critical,CA:TRUE " +
        "-addext keyUsage=critical,keyCertSign,cRLSign");
  }
  // Makes an RSA 2048 key, a request and a certificate signed by ca. The certificate carries
  // serverAuth and clientAuth, so one certificate works on either side of a handshake. A negative
  // days value, as -1 below, gives a certificate whose end already lies in the past.
  void MakeCert(const std::string& ca, const std::string& name, const std::string& subject,
                const std::string& san, int days = 2) {
    Cmd("openssl genrsa -out " + name + ".key 2048");
    Cmd("openssl req -new -key " + name + ".key -out " + name + ".csr -subj '" + subject + "'");
    WriteText(
        dir.File(name + ".ext"),
        "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth,clientAuth\nbasicConstraints=CA:FALSE\n");
    // serial starts at 1, so the first certificate gets serial 2, and each later certificate in
    // the test gets a new number.
    Cmd("openssl x509 -req -in " + name + ".csr -CA " + ca + ".cer -CAkey " + ca + ".key -set_serial " +
        std::to_string(++serial) + " -days " + std::to_string(days) + " -out " + name + ".cer -extfile " +
        name + ".ext");
  }
  // overwrite_existing lets tests and loop passes replace fixture files that are already there.
  void Copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(dir.File(from), to, std::filesystem::copy_options::overwrite_existing);
  }
  // Files are written with mode 0600, owner only. This matters to the start-notes test, which
  // warns about key files that others can read.
  static void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, Bytes(text.begin(), text.end()), 0600);
  }
  // Gives the hex form of a cipher text under the key store's first shared key, with 16 fresh
  // random bytes. cert_pwd holds this form; plain text there is refused by its length.
  std::string Encrypted(const std::string& plain) {
    return Hex(
        RefCipherText(ks.shared[0].id, ks.sharedKeys[0], RandomBytes(16), Bytes(plain.begin(), plain.end())));
  }

  // Builds an asio context from the settings with MakeSslContext and reports a failed build with
  // its error text. EXPECT rather than ASSERT is used because the function must return a value.
  ssl::context Ctx(const std::shared_ptr<const TlsSettings>& s) {
    EXPECT_TRUE(s);
    auto c = sslauth::MakeSslContext(*s);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  // The hook captures the settings pointer and host by value, so it stays valid after the caller's
  // locals go. It applies the per-connection client set-up, such as the host to check, through
  // PrepareClient.
  std::function<void(SSL*)> Host(const std::shared_ptr<const TlsSettings>& s, std::string host) {
    return [s, host](SSL* ssl) {
      auto st = s->PrepareClient(ssl, host);
      EXPECT_TRUE(st) << st.error().Text();
    };
  }
  // Init must succeed and leave both the server and the client settings in place. Most tests start
  // with this.
  void InitOk() {
    auto st = sslauth::Init();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(sslauth::ServerTlsConfig());
    ASSERT_TRUE(sslauth::ClientTlsConfig());
  }

  // Holds every file the tests make. Cmd runs in it, and File() gives paths inside it.
  TempDir dir;
  std::string internal;
  KeyStore ks;
  // Incremented before each use by MakeCert.
  int serial = 1;
};

// Both roles share the same limits, cipher list and files. Only Role and the host check differ,
// and the client's host check is on by default.
TEST_F(TlsTest, InitBuildsBothSidesAndTheyShakeHands) {
  InitOk();
  auto server = sslauth::ServerTlsConfig();
  auto client = sslauth::ClientTlsConfig();
  EXPECT_EQ(server->Role(), sslauth::TlsRole::Server);
  EXPECT_EQ(client->Role(), sslauth::TlsRole::Client);
  for (const auto& s : {server, client}) {
    // Minimum and maximum are both 0x0303, TLS 1.2, so no other version can be negotiated.
    EXPECT_EQ(s->MinVersion(), 0x0303);
    EXPECT_EQ(s->MaxVersion(), 0x0303);
    // The IANA codes match the OpenSSL names below one for one and in the same order. Order
    // matters because the server picks by its own preference.
    EXPECT_EQ(s->CipherSuites(), (std::vector<std::uint16_t>{0xC02F, 0xC030, 0xC02C, 0xC02B}));
    EXPECT_EQ(s->CipherList(),
              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(s->CaFile(), internal + "/trust.cer");
    EXPECT_EQ(s->CertFile(), internal + "/server.cer");
    EXPECT_EQ(s->KeyFile(), internal + "/server_key.pem");
  }
  EXPECT_TRUE(client->CheckServerHost());
  const auto rec = sslauth::GetSSLConfig();
  EXPECT_TRUE(rec.VerifyPeer);
  EXPECT_EQ(rec.PwdFile, internal + "/cert_pwd");
  // Init also sets up the AES key store, which later reads cert_pwd.
  EXPECT_TRUE(sslauth::CipherAes().HasEngine());

  auto sctx = Ctx(server);
  auto cctx = Ctx(client);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Outcome o = Handshake(sctx, cctx, Host(client, host));
    ASSERT_TRUE(o.Ok()) << "server: " << o.server.message() << " client: " << o.client.message();
    EXPECT_EQ(o.alpn, "http/1.1");
    EXPECT_EQ(o.version, TLS1_2_VERSION);
    // srv has an RSA key, so the two ECDSA suites cannot be used. The first RSA suite in the list
    // wins.
    EXPECT_EQ(o.cipher, "ECDHE-RSA-AES128-GCM-SHA256");  // the server's first choice
  }
}

// With the settings capped at TLS 1.2, a peer that speaks only TLS 1.3 fails the handshake on both
// sides, whichever role it takes.
TEST_F(TlsTest, Tls13OnlyPeersAreRefusedBothWays) {
  InitOk();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  auto cctx = Ctx(sslauth::ClientTlsConfig());
  // Same certificates, but TLS 1.3 only.
  auto only13 = [&](const std::shared_ptr<const TlsSettings>& s) {
    ssl::context c = Ctx(s);
    // Only this copy of the context is narrowed to TLS 1.3. The settings object and sctx/cctx keep
    // their TLS 1.2 limits.
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_3_VERSION);
    return c;
  };
  auto client13 = only13(sslauth::ClientTlsConfig());
  Outcome a = Handshake(sctx, client13, Host(sslauth::ClientTlsConfig(), "localhost"));
  EXPECT_TRUE(a.server);
  EXPECT_TRUE(a.client);
  auto server13 = only13(sslauth::ServerTlsConfig());
  Outcome b = Handshake(server13, cctx, Host(sslauth::ClientTlsConfig(), "localhost"));
  EXPECT_TRUE(b.server);
  EXPECT_TRUE(b.client);
  // Control: the same contexts at TLS 1.2 succeed.
  EXPECT_TRUE(Handshake(sctx, cctx, Host(sslauth::ClientTlsConfig(), "localhost")).Ok());
}

// Each client below trusts the server, so any failure comes from the server's demand for a client
// certificate chained to trust.cer.
TEST_F(TlsTest, ServerRequiresAClientCertificateFromATrustedAuthority) {
  InitOk();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  // A client that trusts the server but has no certificate.
  ssl::context bare(ssl::context::tls_client);
  bare.load_verify_file(internal + "/trust.cer");
  bare.set_verify_mode(ssl::verify_peer);
  Outcome o = Handshake(sctx, bare);
  // The server's error is checked because the client only sees the connection being refused.
  ASSERT_TRUE(o.server);
  EXPECT_NE(o.server.message().find("peer did not return a certificate"), std::string::npos)
      << o.server.message();
  EXPECT_TRUE(o.client);

  // A client whose certificate comes from another authority.
  MakeCa("other");
  // stranger has a SAN that fits, but it chains to "other", which the server's trust file does not
  // hold.
  MakeCert("other", "stranger", "/CN=localhost", "DNS:localhost");
  ssl::context stranger(ssl::context::tls_client);
  stranger.load_verify_file(internal + "/trust.cer");
  stranger.use_certificate_chain_file(dir.File("stranger.cer"));
  stranger.use_private_key_file(dir.File("stranger.key"), ssl::context::pem);
  o = Handshake(sctx, stranger);
  ASSERT_TRUE(o.server);
  EXPECT_NE(o.server.message().find("certificate verify failed"), std::string::npos) << o.server.message();
}

// trust.cer is replaced after Init. GetTLSConfig("Consumer") builds new client settings from the
// files now on disk, while sctx still presents srv, signed by the first CA, so the client cannot
// verify it.
TEST_F(TlsTest, ClientRefusesAServerFromAnotherAuthority) {
  InitOk();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  MakeCa("other");
  Copy("other.cer", internal + "/trust.cer");
  auto client = sslauth::GetTLSConfig("Consumer");
  ASSERT_TRUE(client) << client.error().Text();
  auto cctx = Ctx(*client);
  Outcome o = Handshake(sctx, cctx, Host(*client, "localhost"));
  ASSERT_TRUE(o.client);
  EXPECT_NE(o.client.message().find("certificate verify failed"), std::string::npos) << o.client.message();
}

TEST_F(TlsTest, HostNameIsCheckedUnlessTurnedOff) {
  InitOk();
  auto client = sslauth::ClientTlsConfig();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  auto cctx = Ctx(client);
  for (const std::string host : {"wrong.example", "127.0.0.2", "local", "[::1]"}) {
    SCOPED_TRACE(host);
    Outcome o = Handshake(sctx, cctx, Host(client, host));
    ASSERT_TRUE(o.client);
    EXPECT_NE(o.client.message().find("certificate verify failed"), std::string::npos) << o.client.message();
  }

  ::setenv("SSL_SKIP_HOST_CHECK", "true", 1);
  // Init is run again so the variable set just above takes effect.
  InitOk();
  client = sslauth::ClientTlsConfig();
  EXPECT_FALSE(client->CheckServerHost());
  auto relaxed = Ctx(client);
  sctx = Ctx(sslauth::ServerTlsConfig());
  // The name does not match, yet with the check off the handshake succeeds.
  Outcome o = Handshake(sctx, relaxed, Host(client, "wrong.example"));
  EXPECT_TRUE(o.Ok()) << "server: " << o.server.message() << " client: " << o.client.message();
  // The chain is still verified with the check off.
  MakeCa("other");
  Copy("other.cer", internal + "/trust.cer");
  auto strict = sslauth::GetTLSConfig("Consumer");
  ASSERT_TRUE(strict);
  auto other = Ctx(*strict);
  // .client is the client's error code. It is set because the chain to "other" fails even with the
  // host check off.
  EXPECT_TRUE(Handshake(sctx, other, Host(*strict, "wrong.example")).client);
}

// -traditional writes the key in the PEM form with a DEK-Info header, which Init can open. The
// check on DEK-Info confirms that form before Init runs.
TEST_F(TlsTest, EncryptedKeyOpensThroughCertPwd) {
  Cmd("openssl rsa -in srv.key -aes256 -traditional -passout pass:Key-Pass.1 -out srv_enc.pem");
  Copy("srv_enc.pem", internal + "/server_key.pem");
  const Bytes keyFile = ReadFile(internal + "/server_key.pem");
  ASSERT_NE(std::string(keyFile.begin(), keyFile.end()).find("DEK-Info"), std::string::npos);
  // The trailing newline in cert_pwd is accepted, since Init and the handshake still succeed.
  WriteText(internal + "/cert_pwd", Encrypted("Key-Pass.1") + "\n");
  InitOk();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  auto cctx = Ctx(sslauth::ClientTlsConfig());
  Outcome o = Handshake(sctx, cctx, Host(sslauth::ClientTlsConfig(), "localhost"));
  EXPECT_TRUE(o.Ok()) << "server: " << o.server.message() << " client: " << o.client.message();
}

// Each case breaks one file. Init must then fail with the same reason reported for the client and
// for the server, and leave both settings absent.
TEST_F(TlsTest, SettingsThatCannotBeBuiltStayAbsentAndInitFails) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Must appear right after "client TLS settings: " and again after "; server TLS settings: ".
    std::string expect;  // in the error of each side
  };
  const std::string pwdFile = internal + "/cert_pwd";
  const std::vector<Case> cases = {
      {"empty trust.cer", [&] { WriteText(internal + "/trust.cer", ""); }, "failed to parse certificate"},
      {"trust.cer without certificates", [&] { WriteText(internal + "/trust.cer", "not a certificate\n"); },
       "failed to parse certificate"},
      {"no trust.cer", [&] { std::filesystem::remove(internal + "/trust.cer"); },
       "open " + internal + "/trust.cer: No such file or directory"},
      {"no cert_pwd with a plain key", [&] { std::filesystem::remove(pwdFile); },
       "open " + pwdFile + ": No such file or directory"},
      {"no server.cer", [&] { std::filesystem::remove(internal + "/server.cer"); },
       "open " + internal + "/server.cer: No such file or directory"},
      {"key file without PEM", [&] { WriteText(internal + "/server_key.pem", "garbage"); },
       "decode key file failed"},
      {"key of another certificate",
       [&] {
         // A fresh RSA key that does not belong to server.cer.
         Cmd("openssl genrsa -out other.key 2048");
         Copy("other.key", internal + "/server_key.pem");
       },
       "private key does not match public key"},
      {"encrypted key, wrong password",
       [&] {
         Cmd("openssl rsa -in srv.key -aes128 -traditional -passout pass:right -out enc.pem");
         Copy("enc.pem", internal + "/server_key.pem");
         WriteText(pwdFile, Encrypted("wrong"));
       },
       "decrypt key file failed"},
      {"encrypted key, cert_pwd not a cipher text",
       [&] {
         Cmd("openssl rsa -in srv.key -aes128 -traditional -passout pass:right -out enc.pem");
         Copy("enc.pem", internal + "/server_key.pem");
         // cert_pwd holds the 5 bytes "right" as plain text, which is shorter than the minimum
         // cipher-text length the error names.
         WriteText(pwdFile, "right");
       },
       "decrypt data len 5 is less than minimal len 80"},
      {"key in the encrypted PKCS #8 form",
       [&] {
         // openssl pkey without -traditional writes PKCS #8 "BEGIN ENCRYPTED PRIVATE KEY", the
         // form the expected text says is not read.
         Cmd("openssl pkey -in srv.key -aes256 -passout pass:right -out p8.pem");
         Copy("p8.pem", internal + "/server_key.pem");
         WriteText(pwdFile, Encrypted("right"));
       },
       "key file " + internal +
           "/server_key.pem holds a key in the form \"BEGIN ENCRYPTED PRIVATE KEY\", which is not read: the "
           "key file must hold a plain PEM key or a PEM key encrypted with a DEK-Info header (\"Proc-Type: "
           "4,ENCRYPTED\"); convert it with: openssl pkey -in " +
           internal +
           "/server_key.pem -passin pass:PASSWORD -traditional -aes256 -passout pass:PASSWORD -out "
           "server_key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case, resetting sslauth and rewriting every fixture file, so each
    // case breaks only its own file.
    SetUp();
    c.prepare();
    auto st = sslauth::Init();
    ASSERT_FALSE(st);
    const std::string& text = st.error().Text();
    // rfind(prefix, 0) == 0 is a starts-with test: the client part comes first, and the server
    // part follows after "; ".
    EXPECT_EQ(text.rfind("TLS set-up failed. client TLS settings: " + c.expect, 0), 0u) << text;
    EXPECT_NE(text.find("; server TLS settings: " + c.expect), std::string::npos) << text;
    EXPECT_FALSE(sslauth::ClientTlsConfig());
    EXPECT_FALSE(sslauth::ServerTlsConfig());
    // A settings failure does not undo the key store set-up that Init performs.
    EXPECT_TRUE(sslauth::CipherAes().HasEngine());  // the key store is still set up
  }
}

// Only the exact kind "Consumer", used in other tests, is accepted here. The lowercase forms, the
// empty string and "Server" all give "no support type".
TEST_F(TlsTest, KindsAndKeyStoreFailure) {
  InitOk();
  for (const char* kind : {"consumer", "provider", "", "Server"}) {
    auto r = sslauth::GetTLSConfig(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no support type");
  }
  // A key store that cannot be set up fails Init too, after building the settings.
  sslauth::ResetForTests();
  ::setenv("CIPHER_MASK_FILE", dir.File("missing.mask").c_str(), 1);
  auto st = sslauth::Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "TLS set-up failed. key store: initial env workpath is not correct. initial mask file " +
                dir.File("missing.mask") + " cannot be opened: No such file or directory");
  // Unlike the settings failures above, which leave both settings absent, a key store failure
  // leaves the settings Init had already built in place.
  EXPECT_TRUE(sslauth::ServerTlsConfig());  // plain key: the settings do not need the key store
}

// PrepareClient must refuse server settings, an empty host and a null SSL. The SSL object is made
// here by hand and freed at the end.
TEST_F(TlsTest, PrepareClientRejectsMisuse) {
  InitOk();
  ssl::context c(ssl::context::tls_client);
  SSL* s = SSL_new(c.native_handle());
  EXPECT_FALSE(sslauth::ServerTlsConfig()->PrepareClient(s, "localhost"));
  EXPECT_FALSE(sslauth::ClientTlsConfig()->PrepareClient(s, ""));
  EXPECT_FALSE(sslauth::ClientTlsConfig()->PrepareClient(nullptr, "localhost"));
  SSL_free(s);
}

// A small HTTPS server on the server settings for libcurl: answers every request "200 ok".
class HttpsServer {
 public:
  // The accept chain is posted before the thread starts. It always leaves an accept pending, so
  // io_.run() does not return until the destructor stops it.
  explicit HttpsServer(ssl::context& ctx)
      : ctx_(ctx), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return, and join() waits for it. After that no handler can touch a Conn or
  // ctx_.
  ~HttpsServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each handler holds a shared_ptr to its Conn, which keeps the stream, the read buffer and the
  // reply alive until the last handler of that connection ends.
  struct Conn {
    explicit Conn(asio::io_context& io, ssl::context& ctx) : stream(io, ctx) {}
    ssl::stream<tcp::socket> stream;
    asio::streambuf buf;
    // The reply is a member so the buffer passed to async_write stays valid until the write
    // completes.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  };
  void Accept() {
    auto c = std::make_shared<Conn>(io_, ctx_);
    // On success another accept is posted at once, so the next connection is served while this one
    // runs. On error the chain stops.
    acceptor_.async_accept(c->stream.next_layer(), [this, c](boost::system::error_code ec) {
      if (ec) return;
      Accept();
      c->stream.async_handshake(ssl::stream_base::server, [c](boost::system::error_code hec) {
        if (hec) return;
        // The read stops at the blank line that ends the request headers. The request itself is
        // not looked at, and every request gets the same reply.
        asio::async_read_until(
            c->stream, c->buf, "\r\n\r\n", [c](boost::system::error_code rec, std::size_t) {
              if (rec) return;
              asio::async_write(c->stream, asio::buffer(c->reply),
                                [c](boost::system::error_code, std::size_t) {
                                  // Sends close_notify after the reply. The result is ignored
                                  // because the client may already have closed.
                                  c->stream.async_shutdown([c](boost::system::error_code) {});
                                });
            });
      });
    });
  }
  ssl::context& ctx_;
  // io_ is declared before acceptor_, and members are built in declaration order, so the
  // acceptor's io_ exists when it is built.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  // Stays 0 when no HTTP response arrived, for example after a failed handshake.
  long status = 0;
  std::string body;
};

// CURLOPT_RESOLVE maps host:port to 127.0.0.1. Any name in the URL reaches the local server, while
// libcurl still checks the certificate against that name.
CurlResult CurlGet(const TlsSettings& settings, const std::string& host, unsigned short port) {
  CurlResult r;
  CURL* h = curl_easy_init();
  const std::string url = "https://" + host + ":" + std::to_string(port) + "/rest/probe";
  curl_slist* resolve =
      curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
  // The client settings go onto the handle first; the URL, resolve entry and timeout are then set
  // per request.
  auto st = sslauth::ApplyToCurl(h, settings);
  EXPECT_TRUE(st) << st.error().Text();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeout; this is needed when it runs alongside other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  // The resolve list is freed only after cleanup, because the handle refers to it until then.
  curl_slist_free_all(resolve);
  return r;
}

// One server on the server settings serves every request below. The cases differ only in the
// client's settings and the name in the URL.
TEST_F(TlsTest, CurlClientUsesTheClientSettings) {
  InitOk();
  auto sctx = Ctx(sslauth::ServerTlsConfig());
  HttpsServer server(sctx);
  auto client = sslauth::ClientTlsConfig();
  CurlResult ok = CurlGet(*client, "localhost", server.Port());
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");

  CurlResult wrong = CurlGet(*client, "wrong.example", server.Port());
  EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(wrong.code);

  ::setenv("SSL_SKIP_HOST_CHECK", "1", 1);
  auto relaxed = sslauth::GetTLSConfig("Consumer");
  ASSERT_TRUE(relaxed);
  // Because of this, only the InitOk that follows turns the host check off.
  EXPECT_TRUE((*relaxed)->CheckServerHost());  // the setting is read by Init
  InitOk();
  CurlResult skipped = CurlGet(*sslauth::ClientTlsConfig(), "wrong.example", server.Port());
  EXPECT_EQ(skipped.code, CURLE_OK) << curl_easy_strerror(skipped.code);

  // Only the trust file's authorities: a server certificate from elsewhere is refused.
  MakeCa("other");
  Copy("other.cer", internal + "/trust.cer");
  // New client settings read the replaced trust.cer, while the server still presents srv, signed
  // by the first CA.
  auto strict = sslauth::GetTLSConfig("Consumer");
  ASSERT_TRUE(strict);
  CurlResult refused = CurlGet(**strict, "localhost", server.Port());
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
}

// A peer for the client's failure texts: serves TLS on a context (recording the reason of every
// refused handshake, as a server logs it) or, with no context, answers in plain HTTP.
class Peer {
 public:
  // Same pattern as HttpsServer: the accept chain is posted first, and io_ runs on its own thread
  // until the destructor stops it.
  explicit Peer(ssl::context* ctx)
      : ctx_(ctx), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peer() {
    io_.stop();
    thread_.join();
  }
  // The URL always uses the IP address, which is why the certificates in the test that uses Peer
  // name 127.0.0.1.
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x";
  }
  // The refusals recorded once there is at least one (the server may finish after the client);
  // empty when none comes within the bound.
  std::vector<std::string> Refusals() {
    // The wait ends at the first refusal or after 10 s. The lock protects refusals_, which the I/O
    // thread fills.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !refusals_.empty(); });
    return refusals_;
  }

 private:
  struct Conn {
    Conn(asio::io_context& io, ssl::context& ctx) : stream(io, ctx) {}
    ssl::stream<tcp::socket> stream;
    asio::streambuf buf;
  };
  void Accept() {
    // With no context, the peer answers in plain HTTP without reading first. The client's TLS
    // hello then meets a plain-text reply.
    if (ctx_ == nullptr) {
      auto sock = std::make_shared<tcp::socket>(io_);
      acceptor_.async_accept(*sock, [this, sock](boost::system::error_code ec) {
        if (ec) return;
        Accept();
        // A static string lives as long as the program, so the buffer stays valid through the
        // write.
        static const std::string reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::async_write(*sock, asio::buffer(reply), [sock](boost::system::error_code, std::size_t) {
          boost::system::error_code ignored;
          // Shutting the send side signals end of data to the client after the reply.
          sock->shutdown(tcp::socket::shutdown_send, ignored);
        });
      });
      return;
    }
    auto c = std::make_shared<Conn>(io_, *ctx_);
    acceptor_.async_accept(c->stream.next_layer(), [this, c](boost::system::error_code ec) {
      if (ec) return;
      Accept();
      // The handler captures this as well as c, because it records refusals in the Peer object;
      // the destructor's join keeps the Peer alive while handlers run.
      c->stream.async_handshake(ssl::stream_base::server, [this, c](boost::system::error_code hec) {
        if (hec) {
          std::lock_guard lk(mu_);
          // The reason is built from the refused stream's SSL object and asio's error text, the
          // way a server would log it. notify_all wakes Refusals().
          refusals_.push_back(sslauth::HandshakeFailureReason(c->stream.native_handle(), hec.message()));
          cv_.notify_all();
          return;
        }
        asio::async_read_until(
            c->stream, c->buf, "\r\n\r\n", [c](boost::system::error_code rec, std::size_t) {
              if (rec) return;
              static const std::string reply =
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
              asio::async_write(c->stream, asio::buffer(reply), [c](boost::system::error_code, std::size_t) {
                c->stream.async_shutdown([c](boost::system::error_code) {});
              });
            });
      });
    });
  }
  // Null selects the plain-HTTP mode in Accept().
  ssl::context* ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> refusals_;
};

// Every way a TLS call fails names its reason, in the client's error and in the server's
// refusal: the texts the operator reads in the gateway's and the scheduler's logs.
TEST_F(TlsTest, FailedCallsAndRefusedHandshakesSayWhy) {
  // Six certificates: expired, elsewhere and good from the test CA, foreign from "other". With -1
  // days, "expired" has already ended.
  MakeCert("ca", "expired", "/CN=127.0.0.1", "IP:127.0.0.1", -1);
  MakeCert("ca", "elsewhere", "/CN=other.example", "DNS:other.example");
  MakeCa("other");
  MakeCert("other", "foreign", "/CN=127.0.0.1", "IP:127.0.0.1");
  MakeCert("ca", "good", "/CN=127.0.0.1", "IP:127.0.0.1");
  // A server on the given certificate that trusts the authority `trust` for client certificates.
  auto serverCtx = [&](const std::string& cert, const std::string& trust) {
    ssl::context c(ssl::context::tls_server);
    c.use_certificate_chain_file(dir.File(cert + ".cer"));
    c.use_private_key_file(dir.File(cert + ".key"), ssl::context::pem);
    c.load_verify_file(dir.File(trust + ".cer"));
    c.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return c;
  };
  struct Case {
    const char* name;
    // The two middle fields are file base names under dir.
    std::string serverCert, serverTrust;  // empty serverCert: a plain-HTTP peer
    std::string ownCert;                  // the client's own certificate
    std::string clientText, serverText;   // in the client's error; in the server's refusal ("": none)
  };
  const std::vector<Case> cases = {
      {"expired server certificate", "expired", "ca", "srv",
       "SSL certificate problem: certificate has expired", ""},
      {"server certificate of another name", "elsewhere", "ca", "srv",
       "no alternative certificate subject name matches target host name '127.0.0.1'", ""},
      {"server certificate of another authority", "foreign", "ca", "srv",
       "SSL certificate problem: unable to get local issuer certificate", ""},
      {"plain-HTTP peer", "", "", "srv", "(the peer does not speak TLS: plain HTTP?)", ""},
      {"own certificate refused", "good", "other", "srv", "alert unknown ca",
       "certificate verify failed (SSL routines): "},
      {"own certificate expired", "good", "ca", "expired",
       "(the peer refused the handshake: alert \"certificate expired\")",
       "certificate verify failed (SSL routines): certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client settings use server.cer and server_key.pem as the client's own certificate, so
    // the certificate for this case is copied there before Init.
    Copy(c.ownCert + ".cer", internal + "/server.cer");
    Copy(c.ownCert + ".key", internal + "/server_key.pem");
    InitOk();
    std::optional<ssl::context> sctx;
    // sctx is declared before peer, so it is destroyed after Peer's destructor has stopped the
    // thread that uses it.
    if (!c.serverCert.empty()) sctx.emplace(serverCtx(c.serverCert, c.serverTrust));
    Peer peer(sctx ? &*sctx : nullptr);
    // The HTTP client is expected to take its TLS set-up from the settings Init just built; the
    // two own-certificate cases depend on this.
    httpclient::Client client;
    auto r = client.Get(peer.Url());
    ASSERT_FALSE(r) << r->status;
    EXPECT_NE(r.error().Text().find(c.clientText), std::string::npos) << r.error().Text();
    if (!c.serverText.empty()) {
      const auto refusals = peer.Refusals();
      // The client makes one request, so exactly one refusal is expected.
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_NE(refusals[0].find(c.serverText), std::string::npos) << refusals[0];
    }
  }
  // Control: the same client and server succeed with a good pair.
  Copy("srv.cer", internal + "/server.cer");
  Copy("srv.key", internal + "/server_key.pem");
  InitOk();
  auto sctx = serverCtx("good", "ca");
  Peer peer(&sctx);
  auto ok = httpclient::Client().Get(peer.Url());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");
}

// At most 3 lines per 60 s window. Ten refusals at t0 through t0+9 s fall in one window: the first
// three are logged and seven are dropped.
TEST_F(TlsTest, RefusedHandshakeLinesAreBounded) {
  sslauth::RefusalLog log(3, std::chrono::seconds(60));
  const auto t0 = sslauth::RefusalLog::Clock::now();
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    auto l = log.Note("10.0.0.1:" + std::to_string(1000 + i), "http request", t0 + std::chrono::seconds(i));
    lines.insert(lines.end(), l.begin(), l.end());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"TLS handshake refused from 10.0.0.1:1000: http request",
                                             "TLS handshake refused from 10.0.0.1:1001: http request",
                                             "TLS handshake refused from 10.0.0.1:1002: http request"}));
  // The next window says how many were left out, then logs again; a long reason is cut.
  auto next = log.Note("[::1]:7", std::string(5000, 'r'), t0 + std::chrono::seconds(61));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], "7 refused TLS handshakes not logged (at most 3 are logged in 60 s)");
  EXPECT_EQ(next[1], "TLS handshake refused from [::1]:7: " + std::string(512, 'r') + "...");
  // At t0+62 s only one line comes: the drop summary was already given and this note is within the
  // limit.
  EXPECT_EQ(log.Note("[::1]:8", "x", t0 + std::chrono::seconds(62)).size(), 1u);

  // The program's log: a sink set, lines go there; none set, nothing is kept.
  std::vector<std::string> sunk;
  sslauth::SetHandshakeLog([&](const std::string& l) { sunk.push_back(l); });
  // With a null SSL, the reason is still logged. "wrong version number" gets the plain-HTTP hint
  // added, as the expected text shows.
  sslauth::LogRefusedHandshake("127.0.0.1:5", nullptr, "wrong version number");
  sslauth::SetHandshakeLog(nullptr);
  // This call happens after the sink was cleared, so nothing reaches sunk.
  sslauth::LogRefusedHandshake("127.0.0.1:6", nullptr, "x");
  EXPECT_EQ(sunk,
            (std::vector<std::string>{"TLS handshake refused from 127.0.0.1:5: wrong version number (the "
                                      "peer does not speak TLS: plain HTTP?)"}));
}

TEST_F(TlsTest, StartNotesNameTheCertificateAndWarnOfRisks) {
  // A 400-day certificate is far from its end. srv's 2 days and the -1-day "expired" give the
  // expiry warnings.
  MakeCert("ca", "year", "/CN=year.example", "DNS:year.example", 400);
  MakeCert("ca", "expired", "/CN=old.example", "DNS:old.example", -1);
  struct Case {
    const char* name;
    std::string cert;
    // File modes set with chmod on the key file and on the key store's root.key before Init.
    unsigned keyMode, storeMode;
    bool skipHost;
    // Compared in order, as substrings, against the warn notes only.
    std::vector<std::string> warns;  // each in one warn line, in this order; no other warn line
    std::string subject;
  };
  const std::string key = internal + "/server_key.pem";
  const std::string rootKey = ks.dir + "/root.key";
  const std::vector<Case> cases = {
      {"a year left, files private", "year", 0600, 0600, false, {}, "CN=year.example"},
      {"two days left", "srv", 0600, 0600, false, {"/server.cer expires in "}, "CN=localhost"},
      {"expired", "expired", 0600, 0600, false, {"has expired"}, "CN=old.example"},
      {"key readable by others, host check off",
       "year",
       0644,
       0640,
       true,
       {"SSL_SKIP_HOST_CHECK is set",
        "private key file " + key +
            " may be read by group or others (mode 0644); allow its owner only (chmod 600)",
        "key-store file " + rootKey +
            " may be read by group or others (mode 0640); allow its owner only (chmod 600)"},
       "CN=year.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copy(c.cert + ".cer", internal + "/server.cer");
    Copy(c.cert + ".key", key);
    ::chmod(key.c_str(), c.keyMode);
    ::chmod(rootKey.c_str(), c.storeMode);
    if (c.skipHost)
      ::setenv("SSL_SKIP_HOST_CHECK", "true", 1);
    else
      ::unsetenv("SSL_SKIP_HOST_CHECK");
    InitOk();
    // Without an argument the notes are computed for the current time. The first note describes
    // the certificate and is never a warning.
    auto notes = sslauth::SetupNotes();
    ASSERT_FALSE(notes.empty());
    EXPECT_FALSE(notes[0].warn);
    // rfind(..., 0) == 0 checks that the first note starts with the path and subject; the validity
    // dates that follow are not compared.
    EXPECT_EQ(
        notes[0].text.rfind(
            "TLS certificate " + internal + "/server.cer: subject \"" + c.subject + "\", valid from ", 0),
        0u)
        << notes[0].text;
    std::vector<std::string> warns;
    for (const auto& n : notes)
      if (n.warn) warns.push_back(n.text);
    // The count is checked first, so the loop below can index both vectors.
    ASSERT_EQ(warns.size(), c.warns.size()) << (warns.empty() ? "" : warns[0]);
    for (std::size_t i = 0; i < warns.size(); ++i)
      EXPECT_NE(warns[i].find(c.warns[i]), std::string::npos) << warns[i];
  }
  // The expiry warning counts from the time given: 31 days ahead a year-long certificate is fine,
  // 390 days ahead it ends within the month.
  Copy("year.cer", internal + "/server.cer");
  Copy("year.key", key);
  ::chmod(key.c_str(), 0600);
  ::chmod(rootKey.c_str(), 0600);
  ::unsetenv("SSL_SKIP_HOST_CHECK");
  InitOk();
  // Offsets are counted from the moment the year-long certificate was made, just before this
  // point, so it has about 400 days left.
  const auto now = std::chrono::system_clock::now();
  auto warnCount = [](const std::vector<sslauth::SetupNote>& v) {
    return std::count_if(v.begin(), v.end(), [](const auto& n) { return n.warn; });
  };
  // 31 days ahead, about 369 days remain, so no warning is given.
  EXPECT_EQ(warnCount(sslauth::SetupNotes(now + std::chrono::hours(24 * 31))), 0);
  auto late = sslauth::SetupNotes(now + std::chrono::hours(24 * 390));
  ASSERT_EQ(warnCount(late), 1);
  ASSERT_GE(late.size(), 2u);
  // 390 days ahead, 400 - 390 = 10 days remain. It may read 9 depending on time passed and
  // rounding, hence either count is accepted; the warning is the second note.
  EXPECT_TRUE(late[1].text.find("expires in 9 days") != std::string::npos ||
              late[1].text.find("expires in 10 days") != std::string::npos)
      << late[1].text;
  // Two days before now is before the certificate's start, since it was issued moments ago, so the
  // second note says it is not valid yet.
  const auto early = sslauth::SetupNotes(now - std::chrono::hours(48));
  ASSERT_GE(early.size(), 2u);
  EXPECT_NE(early[1].text.find("is not valid yet"), std::string::npos);
}

}  // namespace
}  // namespace ormel::ssltest
