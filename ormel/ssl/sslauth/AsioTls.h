// TLS settings for Asio/Beast: an ssl::context configured for the server or the client side.
//
//   auto server = ormel::sslauth::ServerTlsConfig();          // null: no TLS listener
//   auto ctx = ormel::sslauth::MakeSslContext(*server);         // Result<boost::asio::ssl::context>
//   ... boost::asio::ssl::stream<tcp::socket> s(std::move(sock), *ctx); s.async_handshake(server, ...)
//
//   auto client = ormel::sslauth::ClientTlsConfig();
//   auto cctx = ormel::sslauth::MakeSslContext(*client);
//   boost::asio::ssl::stream<tcp::socket> s(io, *cctx);
//   client->PrepareClient(s.native_handle(), host);            // before the handshake
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "ormel/result/Result.h"
#include "ormel/ssl/sslauth/TlsSettings.h"

namespace ormel::sslauth {

// A new context (tls_server or tls_client by the settings' role) configured by ApplyTo.
Result<boost::asio::ssl::context> MakeSslContext(const TlsSettings& settings);

}  // namespace ormel::sslauth
