// A stand-in gateway for the container's end-to-end tests: the gateway's
// own state (gateway/core) and socket server (gateway/handler) on the
// gateway socket of an application, with a configuration read from a file,
// and a plain HTTP front on a loopback port that hands every request to the
// gateway's state and answers with the module's reply.
//
//   cmod_gateway_harness --app <APP_NAME> --config <AppConfigData JSON file>
//
// Prints "PORT <n>" (the HTTP port) once it listens, then serves until
// SIGTERM or SIGINT, after which it removes its socket file and exits 0.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "gateway/core/AsyncRoundTrip.h"
#include "gateway/core/Gateway.h"
#include "gateway/handler/GatewaySocket.h"
#include "viviriridi/api/AppConfig.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = 32u * 1024 * 1024;

asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<gateway::core::Gateway> gw) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(64 * 1024);  // the gateway's front takes a header of up to 64 KiB
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    const auto& req = parser.get();
    auto [rtEc, answer] = co_await gateway::core::AsyncRoundTrip(*gw, gateway::core::FromBeast(req),
                                                                 asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (rtEc) {
      res.result(http::status::service_unavailable);
    } else {
      res.result(static_cast<unsigned>(answer.ErrCode));
      res.body() = std::move(answer.RetData);
      for (const auto [name, value] : answer.Header) res.insert(name, value);
    }
    res.prepare_payload();
    auto [wEc, w] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (wEc || !res.keep_alive()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<gateway::core::Gateway> gw) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), gw), asio::detached);
  }
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app;
  std::string configPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--app") {
      app = argv[i + 1];
    } else if (flag == "--config") {
      configPath = argv[i + 1];
    }
  }
  if (app.empty() || configPath.empty()) {
    std::cerr << "usage: cmod_gateway_harness --app <APP_NAME> --config <file>" << std::endl;
    return 2;
  }
  std::ifstream in(configPath);
  std::stringstream text;
  text << in.rdbuf();
  auto config = viviriridi::api::ParseAppConfigData(text.str());
  if (!in || !config) {
    std::cerr << "cannot read the configuration " << configPath << std::endl;
    return 2;
  }

  asio::io_context io(1);
  auto gw = std::make_shared<gateway::core::Gateway>();
  gw->ApplyAppConfig(*config);

  const std::string socketPath = "/tmp/udsgateway-" + Lower(app);
  gateway::handler::GatewaySocket sock(io.get_executor(), gw, socketPath);
  (void)sock.RemoveSocketFile();  // a file left behind would make the listen fail
  if (auto st = sock.Start(); !st) {
    std::cerr << "listen on " << socketPath << ": " << st.error().Text() << std::endl;
    return 1;
  }

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, Accept(acceptor, gw), asio::detached);

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    sock.Stop();
    (void)sock.RemoveSocketFile();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });

  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  io.run();
  return 0;
}
