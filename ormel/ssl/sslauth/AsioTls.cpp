/*
 * Builds an Asio SSL context whose method follows the settings' role, then lets the settings
 * configure its native SSL_CTX; an exception during construction becomes a failed result.
 */
#include "ormel/ssl/sslauth/AsioTls.h"

#include <exception>

namespace ormel::sslauth {

Result<boost::asio::ssl::context> MakeSslContext(const TlsSettings& settings) {
  try {
    boost::asio::ssl::context ctx(settings.Role() == TlsRole::Server ? boost::asio::ssl::context::tls_server
                                                                     : boost::asio::ssl::context::tls_client);
    if (auto st = settings.ApplyTo(ctx.native_handle()); !st) return Fail(st.error());
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string("create TLS context failed: ") + e.what());
  }
}

}  // namespace ormel::sslauth
