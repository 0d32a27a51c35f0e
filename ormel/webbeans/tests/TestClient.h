// A blocking HTTP/1.1 client on loopback for the container's tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace testclient {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a whole answer was read
};

class Connection {
 public:
  explicit Connection(int port);
  // Sends raw request text and reads one answer.
  Response Send(const std::string& raw);
  void Write(const std::string& raw);
  // Raw bytes until `marker` was read (or the connection ended).
  std::string ReadUntil(const std::string& marker);
  Response Read();
  // True when the server closed the connection (reads EOF within the wait).
  bool ClosedByPeer();
  // True when the server closes the connection within `limit` (bytes it sends meanwhile are
  // kept for ReadToEnd); false when it is still open then.
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Raw bytes until the server closes the connection or `limit` passes without a byte.
  std::string ReadToEnd(std::chrono::milliseconds limit);
  void Close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
  std::string buf_;
  boost::beast::flat_buffer rbuf_;  // read ahead by Read
};

// One request on a new connection: "GET /x" style method and target, optional body.
Response Request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {});

}  // namespace testclient
