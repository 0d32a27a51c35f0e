#pragma once
// How a socket layer of the container hands received text to its owner and
// writes a text to a named peer.

#include <cstdint>
#include <string>

namespace modhost {

class IIOHandler {
 public:
  // Text (whole lines) read from descriptor fd; 0 when handled.
  virtual int32_t DoAsyncRead(int fd, const std::string& text) = 0;
  // Sends text to the peer named by id; 0 when sent.
  virtual int32_t DoSyncWrite(const std::string& id, const std::string& text) = 0;
  virtual ~IIOHandler() = default;
};

}  // namespace modhost
