#pragma once
// One HTTP request pulled from the gateway for a hosted module.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace modhost {

// Levels of inner objects one query name may give (its dots, plus one).
constexpr size_t kMaxQueryDepth = 64;

class RequestPojo {
 public:
  RequestPojo() = default;
  RequestPojo(const RequestPojo&) = default;
  RequestPojo& operator=(const RequestPojo&) = default;
  virtual ~RequestPojo() = default;

  const std::string& getReqUrl() const { return reqUrl_; }
  const std::map<std::string, std::string>& getReqQuery() const { return reqQuery_; }
  const std::string& getReqBody() const { return reqBody_; }
  const std::map<std::string, std::string>& getHeader() const { return header_; }
  const std::string& getMethod() const { return method_; }
  const std::string& getSerialNo() const { return serialNo_; }
  const std::string& getModuleName() const { return moduleName_; }
  const std::string& getVersion() const { return version_; }
  const std::string& getRequestStr() const { return requestStr_; }

  void setReqUrl(const std::string& v) { reqUrl_ = v; }
  void setReqQuery(const std::map<std::string, std::string>& v) { reqQuery_ = v; }
  void setReqBody(const std::string& v) { reqBody_ = v; }
  void setHeader(const std::map<std::string, std::string>& v) { header_ = v; }
  void setMethod(const std::string& v) { method_ = v; }
  void setSerialNo(const std::string& v) { serialNo_ = v; }
  void setModuleName(const std::string& v) { moduleName_ = v; }
  void setVersion(const std::string& v) { version_ = v; }
  void setRequestStr(const std::string& v) { requestStr_ = v; }
  // Moving setters: a message of up to 101 MiB is not copied on its way.
  void setRequestStr(std::string&& v) { requestStr_ = std::move(v); }
  void setReqBody(std::string&& v) { reqBody_ = std::move(v); }
  void setReqQuery(std::map<std::string, std::string>&& v) { reqQuery_ = std::move(v); }
  void setHeader(std::map<std::string, std::string>&& v) { header_ = std::move(v); }

  // The JSON text handed to a C module, one line and a line feed:
  // {"reqUrl":..,"method":..,["reqBody":..,]"moduleName":..,"version":..[,"reqQuery":{..}]}
  // Query names are dotted paths ("a.b" gives {"a":{"b":..}}). 0, or -1
  // (logged, out left empty) when the query cannot be written as JSON: a
  // name that is a dotted prefix of another with a value of its own, or an
  // empty name with a value beside other names. -2 (logged, out left empty)
  // when a name has kMaxQueryDepth or more dots: the tree of a deeper name is
  // never built (its writer recurses per level).
  int toJson(std::string& out) const;
  // The same; "" when the query cannot be written.
  std::string toJson() const;

 private:
  std::string reqUrl_;
  std::map<std::string, std::string> reqQuery_;
  std::string reqBody_;
  std::map<std::string, std::string> header_;
  std::string method_;
  std::string serialNo_;
  std::string moduleName_;
  std::string version_;
  std::string requestStr_;
};

// JSON string escaping of the request text: bytes 0x20-0x21, 0x23-0x2E,
// 0x30-0x5B, 0x5D-0xFF as they are; \b \f \n \r \t; "\/" for "/"; \" and \\;
// other control bytes as \u00XX.
std::string JsonEscape(const std::string& text);
// The size of JsonEscape(text), counted without making it.
size_t JsonEscapedSize(const std::string& text);

}  // namespace modhost
