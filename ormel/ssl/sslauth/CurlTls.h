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

}  // namespace ormel::sslauth
