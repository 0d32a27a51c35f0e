#pragma once
// A module's answer to one request.

#include <cstdint>
#include <string>
#include <utility>

namespace modhost {

class ResponsePojo {
 public:
  ResponsePojo() = default;
  // header: entries "name%value" joined by "|"; empty for none.
  // The body is taken over (an answer of up to 10 MiB handed in as a temporary is not copied).
  ResponsePojo(const std::string& moduleName, const std::string& version, const std::string& serialNo,
               uint32_t status, std::string body, const std::string& header);
  ResponsePojo(const ResponsePojo&) = default;
  ResponsePojo& operator=(const ResponsePojo&) = default;
  virtual ~ResponsePojo() = default;

  const std::string& getModuleName() const { return moduleName_; }
  const std::string& getVersion() const { return version_; }
  const std::string& getSerialNo() const { return serialNo_; }
  uint32_t getStatus() const { return status_; }
  const std::string& getBody() const { return body_; }
  const std::string& getHeader() const { return header_; }
  // Gives the body away (empty afterwards).
  std::string TakeBody() { return std::move(body_); }

 private:
  std::string moduleName_;
  std::string version_;
  std::string serialNo_;
  uint32_t status_ = 0;
  std::string body_;
  std::string header_;
};

}  // namespace modhost
