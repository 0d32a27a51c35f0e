/*
 * Loads the program's certificate, chain, private key and trusted authorities from files under
 * SSL_ROOT, checks them, and turns them into client and server TlsSettings that are stored in one
 * process-wide State. It also holds the shared cipher-suite table and the key-store engine in
 * CipherAes, which decrypts the key's password. Init must run first: it fills the common settings,
 * extends the suite table, builds both sides through GetTLSConfig and installs a new engine. Every
 * access to State goes through S().mu, and the engine is handed out as a shared_ptr copied under
 * the Cipher's mutex.
 */
#include "ormel/ssl/sslauth/SslAuth.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ormel/ssl/aesutil/Secure.h"
#include "ormel/ssl/sslauth/detail/TlsParts.h"

namespace ormel::sslauth {

namespace {

using aesutil::Wipe;

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Process-wide settings; every field is read and written only while mu is held.
struct State {
  std::mutex mu;
  TlsConfig common;
  // Starts with the two ECDHE-RSA entries; ResetForTests restores exactly these, which drops every
  // suite added later.
  std::vector<std::pair<std::string, std::uint16_t>> suites = Initial();
  std::shared_ptr<const TlsSettings> client;
  std::shared_ptr<const TlsSettings> server;

  static std::vector<std::pair<std::string, std::uint16_t>> Initial() {
    return {{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
            {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030}};
  }
};

// The function-local static is built on first use, so callers never see a half-built State.
State& S() {
  static State s;
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The check ignores case, so "TRUE", "Yes" or "1" all count; an unset variable or any other text
// gives false.
bool EnvTrue(const char* name) {
  std::string v = Env(name);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1" || v == "yes";
}

// Reads a whole file; "open <path>: <reason>" on failure.
Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  // A short read means end of file or an error, and ferror after the loop tells which; a file of
  // exactly 8192 bytes takes one more read that returns 0.
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  // The stack buffer may still hold key or password bytes, so it is wiped before returning.
  Wipe(buf, sizeof buf);
  if (bad) {
    Wipe(out);
    return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
  }
  return out;
}

// Every PEM certificate of a text, in order.
std::vector<X509Ptr> PemCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  // An empty text gives an empty vector. A block that does not parse ends the list, so any
  // certificates after it are dropped.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // The read that ends the loop leaves an entry on OpenSSL's error queue; clearing it keeps it out
  // of later OpenSslErrors texts.
  ERR_clear_error();
  return out;
}

// Refuses to prompt for a password: an encrypted key without DEK-Info cannot be opened.
int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

int GivePassword(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pwd = static_cast<const std::string*>(u);
  // A password longer than OpenSSL's buffer is refused rather than cut short. The copy has no
  // terminating NUL because the returned length is what counts; `u` must point at a std::string.
  if (pwd->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pwd->data(), pwd->size());
  return static_cast<int>(pwd->size());
}

struct CertKey {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// The private key of the key file: the first PEM block, decrypted with the password of the
// password file when it carries a DEK-Info header.
Result<PkeyPtr> LoadKey(std::string& keyPem, const std::string& pwdText, const std::string& keyFile) {
  // Only the first PEM block is decoded here, to see its type name and headers before deciding how
  // to load the key.
  BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail("decode key file failed");
  }
  // The members are references, so the destructor frees whatever name, header, data and len hold
  // at every return, including the shorter len that PEM_do_header writes after decrypting in
  // place; the data is zeroed before it is freed.
  struct Release {
    char*& name;
    char*& header;
    unsigned char*& data;
    long& len;
    ~Release() {
      if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
    }
  } release{name, header, data, len};

  if (name != nullptr && std::strcmp(name, "ENCRYPTED PRIVATE KEY") == 0)
    return Fail(fmt::format(
        "key file {} holds a key in the form \"BEGIN ENCRYPTED PRIVATE KEY\", which is not read: the key "
        "file must hold a plain PEM key or a PEM key encrypted with a DEK-Info header (\"Proc-Type: "
        "4,ENCRYPTED\"); convert it with: openssl pkey -in {} -passin pass:PASSWORD -traditional -aes256 "
        "-passout pass:PASSWORD -out server_key.pem",
        keyFile, keyFile));

  const bool encrypted = header != nullptr && std::strstr(header, "DEK-Info") != nullptr;
  if (!encrypted) {
    // The text is parsed again from the start by the general key reader. NoPassword makes it fail
    // instead of asking for a password if the key turns out to need one.
    BioPtr all(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    EVP_PKEY* k = all ? PEM_read_bio_PrivateKey(all.get(), nullptr, NoPassword, nullptr) : nullptr;
    if (k == nullptr) return Fail("load private key failed: " + detail::OpenSslErrors());
    return PkeyPtr(k);
  }

  // The password file holds key-store cipher text; DecryptPWD may set the key store up on this
  // first use.
  auto pwd = DecryptPWD(pwdText);
  if (!pwd) return Fail(pwd.error());
  EVP_CIPHER_INFO info;
  const bool ok = PEM_get_EVP_CIPHER_INFO(header, &info) == 1 &&
                  PEM_do_header(&info, data, &len, GivePassword, &*pwd) == 1;
  // The plain password is wiped as soon as PEM_do_header has used it, whether or not decryption
  // succeeded.
  Wipe(*pwd);
  if (!ok) return Fail("decrypt key file failed: " + detail::OpenSslErrors());
  const unsigned char* p = data;
  // The decrypted bytes are DER, and d2i_AutoPrivateKey finds the key type itself.
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, len);
  if (k == nullptr) return Fail("decrypt key file failed: " + detail::OpenSslErrors());
  return PkeyPtr(k);
}

// loadTLSCertificate: the certificate file, key file and password file, read in this order.
Result<CertKey> LoadTlsCertificate(const std::string& certFile, const std::string& keyFile,
                                   const std::string& pwdFile) {
  // Any file that cannot be read ends the load with that file's error. Key text and password text
  // are wiped on every path once they are no longer needed.
  auto certPem = ReadFile(certFile);
  if (!certPem) return Fail(certPem.error());
  auto keyPem = ReadFile(keyFile);
  if (!keyPem) return Fail(keyPem.error());
  auto pwdText = ReadFile(pwdFile);
  if (!pwdText) {
    Wipe(*keyPem);
    return Fail(pwdText.error());
  }
  auto key = LoadKey(*keyPem, *pwdText, keyFile);
  Wipe(*keyPem);
  Wipe(*pwdText);
  if (!key) return Fail(key.error());

  auto certs = PemCertificates(*certPem);
  if (certs.empty()) return Fail(fmt::format("no certificate in the certificate file {}", certFile));
  CertKey ck;
  // The first certificate of the file is the leaf and the rest form the chain in file order; a
  // file with three certificates gives a leaf and a chain of two.
  ck.leaf = std::move(certs.front());
  for (std::size_t i = 1; i < certs.size(); ++i) ck.chain.push_back(std::move(certs[i]));
  ck.key = std::move(*key);
  // Leftover errors are cleared so that a mismatch report shows only the reason from
  // X509_check_private_key.
  ERR_clear_error();
  if (X509_check_private_key(ck.leaf.get(), ck.key.get()) != 1)
    return Fail("private key does not match public key: " + detail::OpenSslErrors());
  return ck;
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The time is local, in the form year/month/day hours:minutes:seconds, for the standard-error
  // line Cipher::Init writes.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

TlsConfig CommonTlsConfig() {
  std::lock_guard lock(S().mu);
  return S().common;
}

// The common settings and the suite table are read under two separate locks, so the record joins
// two snapshots.
SSLConfig GetSSLConfig() {
  TlsConfig c = CommonTlsConfig();
  SSLConfig r;
  r.VerifyPeer = c.VerifyPeer;
  r.CipherSuites = GetSharedCipherSuites();
  r.MinVersion = c.MinVersion;
  r.MaxVersion = c.MaxVersion;
  r.TrustFile = c.CaFile;
  r.CertFile = c.CertFile;
  r.KeyFile = c.KeyFile;
  r.PwdFile = c.CertPwdFile;
  return r;
}

std::vector<std::uint16_t> GetSharedCipherSuites() {
  std::lock_guard lock(S().mu);
  std::vector<std::uint16_t> out;
  for (const auto& [name, id] : S().suites) out.push_back(id);
  return out;
}

// A known name keeps its place and takes the new number, and every entry with that name is
// updated; an unknown name goes to the end. Adding an existing RSA name with another number
// changes only that number and keeps the order.
void AddTLSCipherSuite(const std::vector<std::pair<std::string, std::uint16_t>>& suites) {
  std::lock_guard lock(S().mu);
  for (const auto& [name, id] : suites) {
    bool found = false;
    for (auto& entry : S().suites) {
      if (entry.first == name) {
        entry.second = id;
        found = true;
      }
    }
    if (!found) S().suites.emplace_back(name, id);
  }
}

// Each call reads and parses every file again; nothing is cached here. File errors are reported
// before an unknown kind is.
Result<std::shared_ptr<const TlsSettings>> GetTLSConfig(std::string_view kind) {
  const SSLConfig rec = GetSSLConfig();
  const bool checkHost = CommonTlsConfig().CheckServerHost;
  auto ck = LoadTlsCertificate(rec.CertFile, rec.KeyFile, rec.PwdFile);
  if (!ck) return Fail(ck.error());
  auto trustPem = ReadFile(rec.TrustFile);
  if (!trustPem) return Fail(trustPem.error());
  auto trust = PemCertificates(*trustPem);
  if (trust.empty()) return Fail("failed to parse certificate");

  TlsRole role;
  if (kind == "Consumer") {
    role = TlsRole::Client;
  } else if (kind == "Provider") {
    role = TlsRole::Server;
  } else {
    return Fail("no support type");
  }
  auto list = detail::CipherListFor(rec.CipherSuites);
  if (!list) return Fail(list.error());

  auto parts = std::make_unique<TlsSettings::Parts>();
  parts->role = role;
  parts->leaf = std::move(ck->leaf);
  parts->chain = std::move(ck->chain);
  parts->key = std::move(ck->key);
  parts->trust = std::move(trust);
  parts->suites = rec.CipherSuites;
  parts->cipherList = std::move(*list);
  // Both sides are held to TLS 1.2 whatever the common MinVersion and MaxVersion say.
  parts->minVersion = kTls12;
  parts->maxVersion = kTls12;
  // Only a client checks the host name, so server settings always carry false here.
  parts->checkHost = role == TlsRole::Client && checkHost;
  parts->caFile = rec.TrustFile;
  parts->certFile = rec.CertFile;
  parts->keyFile = rec.KeyFile;
  auto settings = std::make_shared<const TlsSettings>(std::move(parts));

  // Prove the settings usable now rather than at the first connection.
  SSL_CTX* probe = SSL_CTX_new(role == TlsRole::Server ? TLS_server_method() : TLS_client_method());
  if (probe == nullptr) return Fail("create TLS context failed: " + detail::OpenSslErrors());
  Status st = settings->ApplyTo(probe);
  // The probe context is freed before its status is looked at, so it never outlives the check.
  SSL_CTX_free(probe);
  if (!st) return Fail(st.error());
  return std::shared_ptr<const TlsSettings>(std::move(settings));
}

std::shared_ptr<const TlsSettings> ClientTlsConfig() {
  std::lock_guard lock(S().mu);
  return S().client;
}

std::shared_ptr<const TlsSettings> ServerTlsConfig() {
  std::lock_guard lock(S().mu);
  return S().server;
}

Status Init() {
  {
    // The lock is released before AddTLSCipherSuite and GetTLSConfig run, because both take the
    // same mutex, which is not recursive.
    std::lock_guard lock(S().mu);
    const std::string ssl = Env(kSslRootEnv);
    const std::filesystem::path dir =
        ssl.empty() ? std::filesystem::path("internal") : std::filesystem::path(ssl) / "internal";
    TlsConfig c;
    c.VerifyPeer = true;
    c.CaFile = (dir / "trust.cer").string();
    c.CertFile = (dir / "server.cer").string();
    c.CertPwdFile = (dir / "cert_pwd").string();
    c.KeyFile = (dir / "server_key.pem").string();
    c.InsecureSkipVerify = false;
    c.MinVersion = kTls12;
    c.MaxVersion = kTls12;
    c.CheckServerHost = !EnvTrue(kSkipHostCheckEnv);
    S().common = std::move(c);
  }
  AddTLSCipherSuite({{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
                     {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B}});

  // Failures are collected instead of returned at once, so one run reports every broken part and
  // keeps whichever side could still be built.
  std::vector<std::string> failures;
  auto client = GetTLSConfig("Consumer");
  if (!client) failures.push_back("client TLS settings: " + client.error().Text());
  auto server = GetTLSConfig("Provider");
  if (!server) failures.push_back("server TLS settings: " + server.error().Text());
  {
    std::lock_guard lock(S().mu);
    // A side that failed is stored as null, which also drops any side built by an earlier Init.
    S().client = client ? *client : nullptr;
    S().server = server ? *server : nullptr;
  }

  // The new engine is built in a separate Cipher and moved into CipherAes only when it succeeds,
  // so a failed set-up leaves the engine already in use in place.
  Cipher fresh;
  if (auto st = fresh.Init(); !st) {
    failures.push_back("key store: " + st.error().Text());
  } else {
    std::shared_ptr<aesutil::Engine> engine;
    {
      std::lock_guard lock(fresh.mu_);
      engine = fresh.engine_;
    }
    std::lock_guard lock(CipherAes().mu_);
    CipherAes().engine_ = std::move(engine);
  }

  if (failures.empty()) return Ok();
  std::string text = "TLS set-up failed.";
  for (const auto& f : failures) text += " " + f + ";";
  // pop_back removes the last ';', giving for example "TLS set-up failed. client TLS settings: A;
  // server TLS settings: B".
  text.pop_back();
  return Fail(std::move(text));
}

Result<std::string> KeyStoreDir() {
  std::string root = Env(kCipherRootEnv);
  if (root.empty()) root = ".";
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return Fail(fmt::format("absolute path of {}: {}", root, ec.message()));
  auto norm = abs.lexically_normal();
  // A relative "." becomes "<cwd>/." and normalizes to "<cwd>/"; the empty file name makes it use
  // the parent, "<cwd>". The root "/" stays as it is.
  if (!norm.has_filename() && norm != norm.root_path()) norm = norm.parent_path();  // "/a/b/" -> "/a/b"
  return norm.string();
}

std::pair<std::string, std::string> KeyStoreFiles(const std::string& dir) {
  const std::filesystem::path d(dir);
  struct stat st {};
  // Only root.key is examined: when it is there, common_shared.key is named without checking that
  // it exists.
  if (::stat((d / "root.key").c_str(), &st) == 0)
    return {(d / "root.key").string(), (d / "common_shared.key").string()};
  return {(d / "base.ksf").string(), (d / "common_shared.ksf").string()};
}

Status Cipher::Init() {
  // KeyStoreDir errors and engine set-up errors both pass through this lambda, so both get the
  // same prefix and the same standard-error line.
  Result<std::unique_ptr<aesutil::Engine>> engine = [&]() -> Result<std::unique_ptr<aesutil::Engine>> {
    auto dir = KeyStoreDir();
    if (!dir) return Fail(dir.error());
    auto [root, shared] = KeyStoreFiles(*dir);
    return aesutil::Engine::Initial(root, shared);
  }();
  if (!engine) {
    std::string text = "initial env workpath is not correct. " + engine.error().Text();
    std::fprintf(stderr, "%s %s\n", NowText().c_str(), text.c_str());
    return Fail(std::move(text));
  }
  // The engine is built without the lock held, and the lock is taken only to swap the pointer.
  std::lock_guard lock(mu_);
  engine_ = std::shared_ptr<aesutil::Engine>(std::move(*engine));
  return Ok();
}

bool Cipher::HasEngine() const {
  std::lock_guard lock(mu_);
  return engine_ != nullptr;
}

Result<std::string> Cipher::Encrypt(std::string_view plain) {
  // The pointer is copied under the lock and used outside it. If Init replaces the engine
  // meanwhile, the copy keeps the old one alive until this call ends.
  std::shared_ptr<aesutil::Engine> e;
  {
    std::lock_guard lock(mu_);
    e = engine_;
  }
  if (!e) return Fail("key store is not set up");
  return e->Encrypt(0, plain);
}

Result<std::string> Cipher::Decrypt(std::string_view cipherText) {
  std::shared_ptr<aesutil::Engine> e;
  {
    std::lock_guard lock(mu_);
    e = engine_;
  }
  if (!e) return Fail("key store is not set up");
  return e->Decrypt(0, cipherText);
}

Cipher& CipherAes() {
  static Cipher c;
  return c;
}

Result<std::string> DecryptPWD(std::string_view cipherText) {
  Cipher& c = CipherAes();
  std::shared_ptr<aesutil::Engine> e;
  {
    // One set-up at a time; callers arriving meanwhile wait for it and use its engine.
    static std::mutex setup;
    std::lock_guard once(setup);
    {
      std::lock_guard lock(c.mu_);
      e = c.engine_;
    }
    // A failed set-up leaves engine_ null, so the next call tries again.
    if (!e) {
      if (auto st = c.Init(); !st) return Fail(st.error());
      std::lock_guard lock(c.mu_);
      e = c.engine_;
    }
  }
  // Decryption runs after the set-up mutex is released, so concurrent decryptions do not wait for
  // one another.
  return e->Decrypt(0, cipherText);
}

void ResetForTests() {
  {
    std::lock_guard lock(S().mu);
    S().common = TlsConfig{};
    S().suites = State::Initial();
    S().client.reset();
    S().server.reset();
  }
  // The two locks are taken one after the other, never together.
  std::lock_guard lock(CipherAes().mu_);
  CipherAes().engine_.reset();
}

}  // namespace ormel::sslauth
