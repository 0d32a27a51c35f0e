#include "ormel/ssl/sslauth/CurlTls.h"

#include <openssl/ssl.h>

#include <string>

namespace ormel::sslauth {

namespace {

CURLcode ConfigureCtx(CURL* /*easy*/, void* sslCtx, void* parm) {
  const auto* settings = static_cast<const TlsSettings*>(parm);
  return settings->ApplyTo(static_cast<SSL_CTX*>(sslCtx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

Status ApplyToCurl(CURL* easy, const TlsSettings& settings) {
  if (easy == nullptr) return Fail("no curl handle to configure");
  if (settings.Role() != TlsRole::Client) return Fail("server TLS settings cannot configure a curl client");
  const long version =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  struct Opt {
    const char* name;
    CURLcode rc;
  };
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

}  // namespace ormel::sslauth
