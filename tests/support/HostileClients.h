// Clients that hold a service program's web server without finishing anything, for the programs'
// end-to-end tests: connections that announce bodies and send nothing, connections whose next
// request's header never ends, and requests with very long paths.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/gateway/HttpClient.h"

namespace hostile {

using Connections = std::vector<std::unique_ptr<gwtest::HttpConnection>>;

// `count` connections that each have `first` answered, then announce a POST body of `each` bytes
// to `target` and send none of it.
inline Connections AnnounceBodies(int port, const std::string& first, const std::string& target, int count,
                                  std::size_t each) {
  Connections out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_unique<gwtest::HttpConnection>(port));
    const auto r = out.back()->Send(first);
    if (!r.ok) throw std::runtime_error("first request not answered: " + r.error);
    out.back()->Write("POST " + target +
                      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(each) + "\r\n\r\n");
  }
  return out;
}

// `count` connections that each have `first` answered, then send part of a next header.
inline Connections UnfinishedNextHeaders(int port, const std::string& first, int count) {
  Connections out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_unique<gwtest::HttpConnection>(port));
    const auto r = out.back()->Send(first);
    if (!r.ok) throw std::runtime_error("first request not answered: " + r.error);
    out.back()->Write("GET / HTTP/1.1\r\nHost:");
  }
  return out;
}

// A GET of `prefix` followed by `bytes` path characters, on a connection of its own.
inline gwtest::HttpResponse LongPath(int port, const std::string& prefix, std::size_t bytes) {
  return gwtest::HttpSend(
      port, "GET " + prefix + std::string(bytes, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

}  // namespace hostile
