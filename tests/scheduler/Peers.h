// Test peers of the scheduler, each a real HTTP server on 127.0.0.1 (port 0) in the test
// process, built on the framework's web container:
//   TestCa          a certificate authority and a server certificate for 127.0.0.1, made with
//                   the openssl command line at test time
//   FakeDeployAgent HTTPS: GET /rest/plat/deploy-agent/v1/pub-files with a scripted answer; it
//                   can hold requests unanswered (a hanging agent) until released
//   SchemaReceiver  POST /dapo/pubschema: records each multipart upload; scripted status
//   IrForwarder     the internal routing endpoint: forwards any request by path prefix
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ormel/webapp/WebContainer.h"

namespace schedtest {

struct TestCa {
  std::string dir, caFile, certFile, keyFile;
  // Writes ca.cer, server.cer (CN and IP 127.0.0.1) and server.key into `dir`; throws on failure.
  static TestCa Make(const std::string& dir);
};

// Common part: a started web container and a waitable request count.
class Peer {
 public:
  virtual ~Peer();
  int Port() const { return port_; }
  std::size_t Requests();
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15));

 protected:
  void Start(const std::shared_ptr<boost::asio::ssl::context>& tls = nullptr);
  void Counted();
  ormel::webapp::WebContainerPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  int port_ = 0;
};

class FakeDeployAgent final : public Peer {
 public:
  explicit FakeDeployAgent(const TestCa& ca);
  ~FakeDeployAgent() override;
  // The answer to every request from now on.
  void SetAnswer(int status, std::string body);
  // Holds requests unanswered from now on; Release answers the held ones with the current answer.
  void Hold();
  void Release();
  std::vector<std::string> Targets();  // path and query of each request

  // The agent's answer naming publication files below basePath (key → file name).
  static std::string Record(const std::string& basePath, const std::map<std::string, std::string>& files);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct Upload {
  std::string target;  // path and query
  std::string field;   // form field of the file part
  std::string filename;
  std::string content;
};

class SchemaReceiver final : public Peer {
 public:
  SchemaReceiver();
  // The status of the answers from now on, and their text (empty: "publish success" or "publish failed").
  void SetStatus(int status, std::string body = "");
  std::vector<Upload> Uploads();

 private:
  int status_ = 200;
  std::string body_;
  std::vector<Upload> uploads_;
};

class IrForwarder final : public Peer {
 public:
  IrForwarder();
  // Requests whose path begins with `prefix` go to 127.0.0.1:port (the longest prefix wins).
  void Route(const std::string& prefix, int port);

 private:
  std::map<std::string, int> routes_;
};

}  // namespace schedtest
