// Built TLS settings of one side (server or client): own certificate chain and private key,
// trusted authorities, protocol versions and cipher suites. Immutable once built and shared
// by every connection of the program; apply them to an OpenSSL context (ApplyTo), an Asio
// ssl::context (AsioTls.h) or a libcurl handle (CurlTls.h).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"

namespace ormel::sslauth {

enum class TlsRole { Client, Server };

// Protocol identifier sent and accepted through ALPN.
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";

class TlsSettings {
 public:
  struct Parts;  // OpenSSL objects; built by GetTLSConfig
  explicit TlsSettings(std::unique_ptr<Parts> parts);
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  TlsRole Role() const;
  std::uint16_t MinVersion() const;  // 0x0303: TLS 1.2
  std::uint16_t MaxVersion() const;  // 0x0303: TLS 1.2
  // Cipher-suite numbers offered (client) or accepted in this order of preference (server).
  const std::vector<std::uint16_t>& CipherSuites() const;
  // The same suites as an OpenSSL cipher list ("ECDHE-RSA-AES128-GCM-SHA256:...").
  const std::string& CipherList() const;
  // Client only: whether the server's certificate must carry the host name or IP address that
  // the client connects to (on unless SSL_SKIP_HOST_CHECK turned it off).
  bool CheckServerHost() const;
  // File names the settings were built from (for messages; the contents are held in memory).
  const std::string& CaFile() const;
  const std::string& CertFile() const;
  const std::string& KeyFile() const;
  // The own certificate (the first of the certificate file); owned by the settings.
  X509* Certificate() const;

  // Configures an OpenSSL context for this side: TLS 1.2 only, the cipher suites, own
  // certificate chain and private key, a trust store of the trusted authorities, peer
  // verification (a server requires and verifies a client certificate; a client verifies the
  // server's chain for server authentication) and ALPN "http/1.1". Any failure is returned.
  Status ApplyTo(SSL_CTX* ctx) const;

  // Client only, once per connection before its handshake: sets the server name indication
  // for a host name and, when CheckServerHost(), the host name or IP address ("127.0.0.1",
  // "::1" or "[::1]") that the server's certificate must match.
  Status PrepareClient(SSL* ssl, std::string_view host) const;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace ormel::sslauth
