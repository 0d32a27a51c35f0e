// Inside of TlsSettings, shared by the builder (SslAuth.cpp) and TlsSettings.cpp.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "ormel/ssl/sslauth/TlsSettings.h"

namespace ormel::sslauth {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsSettings::Parts {
  TlsRole role = TlsRole::Client;
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // certificates after the first of the certificate file
  PkeyPtr key;
  std::vector<X509Ptr> trust;
  std::vector<std::uint16_t> suites;
  std::string cipherList;
  std::uint16_t minVersion = 0;
  std::uint16_t maxVersion = 0;
  bool checkHost = true;
  std::string caFile, certFile, keyFile;
};

namespace detail {
// OpenSSL cipher names of the given suite numbers (unknown numbers are skipped), joined by ':'.
Result<std::string> CipherListFor(const std::vector<std::uint16_t>& suites);
// The queued OpenSSL error texts, cleared ("unknown TLS failure" when none).
std::string OpenSslErrors();
}  // namespace detail

}  // namespace ormel::sslauth
