// TLS settings of the service programs and decryption of configured passwords.
//
// Files (all read at Init):
//   $SSL_ROOT/internal/trust.cer        PEM certificates of the trusted authorities
//   $SSL_ROOT/internal/server.cer       PEM certificate chain (server and client certificate)
//   $SSL_ROOT/internal/server_key.pem   its PEM private key, plain or encrypted (DEK-Info)
//   $SSL_ROOT/internal/cert_pwd         the key's password as a key-store cipher text
//   $CIPHER_ROOT/root.key + common_shared.key (or base.ksf + common_shared.ksf)
//   $CIPHER_MASK_FILE                   the 512-byte mask of the key store (mode 0600)
// Environment: SSL_SKIP_HOST_CHECK=true turns off the client's check of the server's host
// name (on by default).
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/sslauth/TlsSettings.h"

namespace ormel::sslauth {

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr const char* kSslRootEnv = "SSL_ROOT";
inline constexpr const char* kCipherRootEnv = "CIPHER_ROOT";
inline constexpr const char* kSkipHostCheckEnv = "SSL_SKIP_HOST_CHECK";

// The common settings that Init fills in.
struct TlsConfig {
  bool VerifyPeer = false;
  std::string CaFile;
  std::string CertFile;
  std::string CertPwdFile;
  std::vector<std::uint16_t> CipherSuits;
  std::string KeyFile;
  std::string Protocol;
  bool InsecureSkipVerify = false;
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  // Whether a client checks the server's host name or IP against its certificate.
  bool CheckServerHost = true;
};

// The SSL settings record (GetSSLConfig).
struct SSLConfig {
  std::string CipherPlugin;  // empty
  bool VerifyPeer = false;
  std::vector<std::uint16_t> CipherSuites;
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  std::string TrustFile;
  std::string CertFile;
  std::string KeyFile;
  std::string PwdFile;
};

// Builds the common settings from SSL_ROOT, adds the two ECDHE-ECDSA suites to the shared
// table, builds the client and the server settings and sets the key store up from CIPHER_ROOT
// (replacing any engine made before). A setting that cannot be built stays absent; every failure
// is returned (the settings that could be built are kept): the program should end on it.
Status Init();

// The settings built by Init; null when absent.
std::shared_ptr<const TlsSettings> ClientTlsConfig();
std::shared_ptr<const TlsSettings> ServerTlsConfig();

// Decrypts a key-store cipher text (e.g. a configured password). Sets the key store up on
// first use. Wipe the returned text once used (aesutil::Wipe).
Result<std::string> DecryptPWD(std::string_view cipherText);

// "Consumer": client settings; "Provider": server settings; otherwise "no support type".
Result<std::shared_ptr<const TlsSettings>> GetTLSConfig(std::string_view kind);

SSLConfig GetSSLConfig();
// The numbers of the shared cipher-suite table, in the order the names were added.
std::vector<std::uint16_t> GetSharedCipherSuites();
// Copies every entry (standard suite name, number) into the shared table.
void AddTLSCipherSuite(const std::vector<std::pair<std::string, std::uint16_t>>& suites);
// The common settings as Init set them (empty before Init).
TlsConfig CommonTlsConfig();

// The key-store files of a directory: "root.key" and "common_shared.key", or, when "root.key"
// cannot be examined there, "base.ksf" and "common_shared.ksf".
std::pair<std::string, std::string> KeyStoreFiles(const std::string& dir);
// The absolute key directory: CIPHER_ROOT, or "." when unset or empty.
Result<std::string> KeyStoreDir();

// A key-store engine holder. CipherAes() is the program's one.
class Cipher {
 public:
  // Sets the engine up from CIPHER_ROOT (KeyStoreDir, KeyStoreFiles, mask from CIPHER_MASK_FILE).
  // Error: "initial env workpath is not correct. %v" (also written on standard error with the
  // date and time).
  Status Init();
  Result<std::string> Encrypt(std::string_view plain);
  Result<std::string> Decrypt(std::string_view cipherText);
  bool HasEngine() const;

 private:
  friend Result<std::string> DecryptPWD(std::string_view);
  friend Status Init();
  friend void ResetForTests();
  mutable std::mutex mu_;
  std::shared_ptr<aesutil::Engine> engine_;
};

Cipher& CipherAes();

// Drops all state (settings, shared table additions, engine). For tests only.
void ResetForTests();

}  // namespace ormel::sslauth
