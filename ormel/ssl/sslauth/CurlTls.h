// TLS settings for a libcurl easy handle (client side).
//
//   auto client = ormel::sslauth::ClientTlsConfig();   // keep this pointer alive for the transfer
//   CURL* h = curl_easy_init();
//   if (client) { if (auto st = ormel::sslauth::ApplyToCurl(h, *client); !st) ...; url = "https://..."; }
//
// The handle then uses exactly the client settings: TLS 1.2, the cipher suites, the program's
// certificate and (already decrypted) private key, the trusted authorities of "trust.cer" only,
// and the check of the server's host name (off only when the settings turned it off).
#pragma once

#include <curl/curl.h>

#include "ormel/result/Result.h"
#include "ormel/ssl/sslauth/TlsSettings.h"

namespace ormel::sslauth {

// Sets the TLS options of `easy`. `settings` must be client settings and must outlive every
// transfer of the handle (the handle keeps a pointer to them).
Status ApplyToCurl(CURL* easy, const TlsSettings& settings);

// The text of a failed transfer: libcurl's text for `rc`; for a TLS failure also the detail of
// `errbuf` (the transfer's CURLOPT_ERRORBUFFER: the TLS library's reason, such as "certificate has
// expired", "no alternative certificate subject name matches target host name", "sslv3 alert bad
// certificate"), the certificate check's reason when the detail does not say it already, and the
// fatal alert the peer sent ("certificate expired": it refused the program's own certificate).
// Call it on the thread that ran the transfer, after ApplyToCurl and curl_easy_perform there.
std::string CurlFailureText(CURL* easy, CURLcode rc, const char* errbuf);

}  // namespace ormel::sslauth
