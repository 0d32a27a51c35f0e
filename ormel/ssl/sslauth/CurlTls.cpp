/*
 * Lets a libcurl easy handle use TLS settings. ApplyToCurl sets the curl options and registers
 * ConfigureCtx, which applies the settings to the SSL_CTX that libcurl builds and installs
 * OnTlsInfo to record the peer's fatal alert in a thread-local string. After a failed transfer,
 * CurlFailureText combines libcurl's text, its error buffer, the verify result and that alert,
 * then clears the alert. The settings are passed by address, so they must outlive the transfer.
 */
#include "ormel/ssl/sslauth/CurlTls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace ormel::sslauth {

namespace {

// The last fatal alert the peer sent during this thread's transfer (libcurl's easy interface runs
// a transfer on the calling thread); some of them reach libcurl's text only as a generic failure.
thread_local std::string t_peerAlert;

// For an alert, ret holds the alert level in its high byte; only fatal alerts read from the peer
// are kept, and the last one wins.
void OnTlsInfo(const SSL* /*ssl*/, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0 && (ret >> 8) == SSL3_AL_FATAL)
    t_peerAlert = SSL_alert_desc_string_long(ret);
}

CURLcode ConfigureCtx(CURL* /*easy*/, void* sslCtx, void* parm) {
  const auto* settings = static_cast<const TlsSettings*>(parm);
  // A non-OK return makes libcurl abandon the connection.
  if (!settings->ApplyTo(static_cast<SSL_CTX*>(sslCtx))) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(sslCtx), OnTlsInfo);
  return CURLE_OK;
}

}  // namespace

Status ApplyToCurl(CURL* easy, const TlsSettings& settings) {
  if (easy == nullptr) return Fail("no curl handle to configure");
  // Cleared first, so an alert left by an earlier transfer on this thread is not reported for this
  // one.
  t_peerAlert.clear();
  if (settings.Role() != TlsRole::Client) return Fail("server TLS settings cannot configure a curl client");
  // The minimum and maximum are both TLS 1.2, so no other version is negotiated.
  const long version =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  struct Opt {
    const char* name;
    CURLcode rc;
  };
  // Every setopt runs while the array is built, even after one fails; the loop then reports the
  // first failure by option name.
  const Opt opts[] = {
      {"CURLOPT_SSLVERSION", curl_easy_setopt(easy, CURLOPT_SSLVERSION, version)},
      {"CURLOPT_SSL_CIPHER_LIST",
       curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, settings.CipherList().c_str())},
      // Only the trust file's authorities: no default bundle or directory.
      {"CURLOPT_CAINFO", curl_easy_setopt(easy, CURLOPT_CAINFO, settings.CaFile().c_str())},
      {"CURLOPT_CAPATH", curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr))},
      {"CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)},
      {"CURLOPT_SSL_VERIFYHOST",
       curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, settings.CheckServerHost() ? 2L : 0L)},
      {"CURLOPT_SSL_CTX_FUNCTION", curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ConfigureCtx)},
      {"CURLOPT_SSL_CTX_DATA",
       curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TlsSettings*>(&settings)))},
  };
  for (const auto& o : opts)
    if (o.rc != CURLE_OK)
      return Fail(std::string("curl option ") + o.name + " failed: " + curl_easy_strerror(o.rc));
  return Ok();
}

std::string CurlFailureText(CURL* easy, CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      break;
    default:
      return text;  // not a TLS failure: libcurl's text alone, as before
  }
  // The error buffer is appended unless it is empty or equal to libcurl's text, with its trailing
  // line endings trimmed.
  if (errbuf != nullptr && errbuf[0] != '\0' && text != errbuf) {
    std::string detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    text += ": " + detail;
  }
  long verify = X509_V_OK;
  // The verify reason is added only for a real failure that the text does not already name.
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK &&
      verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) {
    const char* why = X509_verify_cert_error_string(verify);
    if (why != nullptr && text.find(why) == std::string::npos) text += std::string(" (") + why + ")";
  }
  if (!t_peerAlert.empty() && text.find("alert") == std::string::npos)
    text += " (the peer refused the handshake: alert \"" + t_peerAlert + "\")";
  t_peerAlert.clear();
  // These OpenSSL texts appear when the peer answers with bytes that are not a TLS record.
  if (text.find("wrong version number") != std::string::npos ||
      text.find("packet length too long") != std::string::npos)
    text += " (the peer does not speak TLS: plain HTTP?)";
  return text;
}

}  // namespace ormel::sslauth
