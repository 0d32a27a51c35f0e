/*
 * Implements TlsSettings on top of a Parts record it owns, plus two helpers shared with the
 * builder. ApplyTo turns the Parts into settings of an OpenSSL context: protocol versions, cipher
 * list, own certificate, chain and key, a new trust store, role-dependent peer verification and
 * ALPN. PrepareClient then adjusts each client connection for server name indication and host
 * checking. CipherListFor maps suite numbers to OpenSSL names through a table built once, and
 * OpenSslErrors drains the OpenSSL error queue so each returned Status carries the reasons behind
 * the failing call.
 */
#include "ormel/ssl/sslauth/TlsSettings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <mutex>

#include "ormel/ssl/sslauth/detail/TlsParts.h"

namespace ormel::sslauth {

namespace detail {

std::string OpenSslErrors() {
  std::string text;
  // Drains the thread's error queue oldest first, joining entries with "; ", so the queue is empty
  // afterwards and no old error leaks into a later message.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS failure") : text;
}

Result<std::string> CipherListFor(const std::vector<std::uint16_t>& suites) {
  // Suite number -> OpenSSL name, from every cipher this OpenSSL knows.
  static const std::map<std::uint16_t, std::string> names = [] {
    std::map<std::uint16_t, std::string> m;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx != nullptr) {
      // Level 0 keeps OpenSSL from dropping weak suites, so the table can name any suite a
      // configuration asks for; "COMPLEMENTOFALL" adds the suites that "ALL" leaves out.
      SSL_CTX_set_security_level(ctx, 0);
      if (SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL") == 1) {
        STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
          const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
          m.emplace(SSL_CIPHER_get_protocol_id(c), SSL_CIPHER_get_name(c));
        }
      }
      SSL_CTX_free(ctx);
    }
    ERR_clear_error();
    return m;
  }();
  std::string list;
  for (std::uint16_t s : suites) {
    auto it = names.find(s);
    // Unknown numbers are skipped and input order is kept: for suites {A, unknown, B} with A and B
    // known the list is "A:B", which a server then prefers in that order.
    if (it == names.end()) continue;
    if (!list.empty()) list += ':';
    list += it->second;
  }
  // An empty input, or one made only of unknown numbers, is an error rather than an empty cipher
  // list.
  if (list.empty()) return Fail("no usable TLS cipher suite");
  return list;
}

}  // namespace detail

namespace {

// Server side of ALPN: "http/1.1" when the client offers it; otherwise no protocol is named.
int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  // The offered list is length-prefixed: for the bytes 2 'h' '2' 8 "http/1.1", i=0 reads length 2
  // and jumps to i=3, where length 8 matches and out points into the client's buffer.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // Stops at an entry whose length runs past the end instead of reading beyond the buffer.
    if (i + 1 + len > inlen) break;
    if (len == kAlpnHttp11.size() && std::memcmp(in + i + 1, kAlpnHttp11.data(), len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // NOACK lets the handshake go on without a selected protocol rather than aborting it.
  return SSL_TLSEXT_ERR_NOACK;
}

Status Failed(std::string_view what) { return Fail(fmt::format("{}: {}", what, detail::OpenSslErrors())); }

}  // namespace

TlsSettings::TlsSettings(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TlsSettings::~TlsSettings() = default;

// Every accessor dereferences parts_ unchecked, so a TlsSettings needs a non-null Parts from its
// constructor.
TlsRole TlsSettings::Role() const { return parts_->role; }
std::uint16_t TlsSettings::MinVersion() const { return parts_->minVersion; }
std::uint16_t TlsSettings::MaxVersion() const { return parts_->maxVersion; }
const std::vector<std::uint16_t>& TlsSettings::CipherSuites() const { return parts_->suites; }
const std::string& TlsSettings::CipherList() const { return parts_->cipherList; }
bool TlsSettings::CheckServerHost() const { return parts_->checkHost; }
const std::string& TlsSettings::CaFile() const { return parts_->caFile; }
const std::string& TlsSettings::CertFile() const { return parts_->certFile; }
const std::string& TlsSettings::KeyFile() const { return parts_->keyFile; }
X509* TlsSettings::Certificate() const { return parts_->leaf.get(); }

Status TlsSettings::ApplyTo(SSL_CTX* ctx) const {
  if (ctx == nullptr) return Fail("no TLS context to configure");
  // Clears older errors so the Failed texts below name only what this call caused.
  ERR_clear_error();
  const Parts& p = *parts_;
  if (SSL_CTX_set_min_proto_version(ctx, p.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, p.maxVersion) != 1)
    return Failed("set TLS versions failed");
  if (SSL_CTX_set_cipher_list(ctx, p.cipherList.c_str()) != 1) return Failed("set TLS cipher suites failed");

  if (SSL_CTX_use_certificate(ctx, p.leaf.get()) != 1) return Failed("use certificate failed");
  // Clearing first keeps a second ApplyTo on the same context from stacking the chain twice; add1
  // takes its own reference, so Parts keeps its certificates.
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return Failed("set certificate chain failed");
  for (const auto& c : p.chain)
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return Failed("set certificate chain failed");
  if (SSL_CTX_use_PrivateKey(ctx, p.key.get()) != 1) return Failed("use private key failed");
  if (SSL_CTX_check_private_key(ctx) != 1) return Failed("private key does not match the certificate");

  // Trust exactly the authorities of the trust file; any of them may anchor a chain.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Failed("create trust store failed");
  for (const auto& c : p.trust) {
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      // The context does not own the store until SSL_CTX_set_cert_store, so it is freed here on
      // failure.
      X509_STORE_free(store);
      return Failed("add trusted certificate failed");
    }
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);

  if (p.role == TlsRole::Server) {
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
    // FAIL_IF_NO_PEER_CERT makes a missing client certificate end the handshake instead of giving
    // an unauthenticated connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    for (const auto& c : p.trust)
      if (SSL_CTX_add_client_CA(ctx, c.get()) != 1) return Failed("name trusted client authority failed");
    // The server's cipher order, the order of CipherSuites(), decides the suite instead of the
    // client's.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  } else {
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // ALPN wire format: one length byte (8) followed by "http/1.1", nine bytes in all.
    std::string protos(1, static_cast<char>(kAlpnHttp11.size()));
    protos.append(kAlpnHttp11);
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protos.data()),
                                static_cast<unsigned int>(protos.size())) != 0)
      return Failed("set ALPN protocols failed");
  }
  return Ok();
}

Status TlsSettings::PrepareClient(SSL* ssl, std::string_view hostIn) const {
  if (ssl == nullptr) return Fail("no TLS connection to prepare");
  if (parts_->role != TlsRole::Client) return Fail("server TLS settings cannot prepare a client connection");
  std::string host(hostIn);
  // Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" before parsing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char addr[sizeof(in6_addr)];
  const bool isIp =
      inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
  ERR_clear_error();
  // Server name indication carries host names only, not IP literals; an empty host skips it.
  if (!isIp && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return Failed("set server name indication failed");
  if (!parts_->checkHost) return Ok();
  if (host.empty()) return Fail("no server host name to check the server certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return Failed("set server address to check failed");
  } else {
    // Wildcards then match only as a whole leftmost label, e.g. "*.example.com" but not
    // "w*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return Failed("set server host name to check failed");
  }
  return Ok();
}

}  // namespace ormel::sslauth
