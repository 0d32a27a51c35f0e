#include "TestClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdint>

namespace testclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Connection::Connection(int port) {
  // The port is narrowed to unsigned short. connect has no error_code here, so a refused
  // connection throws out of the constructor.
  sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

void Connection::Write(const std::string& raw) { asio::write(sock_, asio::buffer(raw)); }

Response Connection::Read() {
  Response r;
  http::response_parser<http::string_body> p;
  // A 1 GiB body limit (1 << 30 bytes) replaces Beast's much smaller default, so large test bodies
  // still parse.
  p.body_limit(1ull << 30);
  boost::system::error_code ec;
  http::read(sock_, rbuf_, p, ec);  // bytes of a later answer stay for the next Read
  // Any read or parse error returns the default Response: ok false, status 0, no headers.
  if (ec) return r;
  auto& m = p.get();
  r.status = static_cast<int>(m.result_int());
  for (auto& f : m) {
    std::string n(f.name_string());
    // Names are lower-cased so lookups ignore case. If a name repeats, its last value overwrites
    // the earlier ones.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[n] = std::string(f.value());
  }
  r.body = m.body();
  r.ok = true;
  return r;
}

Response Connection::Send(const std::string& raw) {
  Write(raw);
  return Read();
}

std::string Connection::ReadUntil(const std::string& marker) {
  std::string out;
  char buf[4096];
  // This reads the socket directly, so bytes that Read left in rbuf_ are not included. An empty
  // marker is found at once and gives "". Bytes read past the marker are returned, not kept for
  // later reads.
  while (out.find(marker) == std::string::npos) {
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

bool Connection::ClosedByPeer() {
  char c;
  boost::system::error_code ec;
  // This blocks until a byte or the end arrives. An arriving byte is consumed and dropped, and the
  // result is false.
  sock_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool Connection::ClosedWithin(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // A limit of 0 (or one that has passed) still looks once at what has come already.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return false;
    const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    // recv returning 0 is an orderly close; a reset counts as closed too.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Connection::ReadToEnd(std::chrono::milliseconds limit) {
  // The clear is needed because a moved-from string's contents are unspecified.
  std::string out = std::move(buf_);
  buf_.clear();
  char buf[4096];
  for (;;) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // The limit applies to each wait, not to the whole call. With a limit of 100 ms and a byte
    // every 50 ms, reading goes on until the peer closes.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void Connection::Close() {
  boost::system::error_code ec;
  // The error_code overload keeps a second or failing close from throwing.
  sock_.close(ec);
}

Response Request(int port, const std::string& method, const std::string& target, const std::string& body,
                 const std::map<std::string, std::string>& headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The key check is case-sensitive, so passing "connection" still adds "Connection: close".
  if (!headers.count("Connection")) raw += "Connection: close\r\n";
  for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // An empty POST or PUT still sends "Content-Length: 0". A GET with body "ab" sends
  // "Content-Length: 2".
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  // The socket closes when c goes out of scope at return.
  Connection c(port);
  return c.Send(raw);
}

}  // namespace testclient
