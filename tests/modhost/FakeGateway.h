#pragma once
// A scripted gateway for the container's tests: listens on the gateway
// socket path, reads the container's bulk-string array requests and answers
// them as the test scripts:
// - "pullappcfg": at once, ["appcfg", <configuration JSON>];
// - "pullappcfgchg": with the next change the test pushes;
// - "pullmodloadreq": with the next module key the test pushes
//   (["pullmodloadrsp", "<name>||<version>"]);
// - "pullreq": with the next request message the test pushes;
// - "responsereq": nothing (recorded; optionally the connection is then
//   never read again).
// Every request is recorded (command word and connection number). Framing
// is written and read here by hand, independently of the container's codec.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modhost::test {

class FakeGateway {
 public:
  struct Request {
    int connection;                  // 1, 2, ... in order of accept
    std::vector<std::string> words;  // the request's words
  };

  // Listens on path (a stale file is replaced).
  explicit FakeGateway(std::string path);
  // Stops: closes the listener and every connection, wakes every wait.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  const std::string& Path() const { return path_; }

  // The JSON answered to "pullappcfg".
  void SetConfig(const std::string& json);
  // One change for a waiting (or the next) "pullappcfgchg"; it also
  // becomes the configuration answered to "pullappcfg".
  void PushConfigChange(const std::string& json);
  // One key text for a waiting (or the next) "pullmodloadreq".
  void PushLoadKey(const std::string& keyText);
  // One "message" for a waiting (or the next) "pullreq":
  // ["message", keyText, serial, httpText].
  void PushMessage(const std::string& keyText, const std::string& serial, const std::string& httpText);
  // false: a connection that sends a "responsereq" is recorded once and
  // then never read again (a gateway that stops reading the answers).
  void SetReadReplies(bool read);
  // Ends every open connection (the container sees its link fail).
  void DropConnections();

  std::vector<Request> Requests() const;
  // The command words received, in order.
  std::vector<std::string> Commands() const;
  size_t CountCommand(const std::string& word) const;
  // Waits until word has been received count times.
  bool WaitForCommand(const std::string& word, size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until a request waits unanswered for word ("pullappcfgchg",
  // "pullmodloadreq").
  bool WaitForWaiter(const std::string& word,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Keys pushed but not yet taken.
  size_t PendingLoadKeys() const;

  // A configuration JSON as the gateway writes it: one application with
  // the given modules, each {"Name","Version","Location","Type","VmArgs"}.
  struct Module {
    std::string name;
    std::string version;
    std::string location;
    std::string type;
    std::string vmArgs;
  };
  static std::string ConfigJson(const std::vector<Module>& modules);
  // The framed text of words ("*<n>\r\n" then "$<len>\r\n<bytes>\r\n").
  static std::string Frame(const std::vector<std::string>& words);

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  // Reads one whole array of bulk strings; false at end of input or on
  // a framing error.
  static bool ReadRequest(int fd, std::string& buffer, std::vector<std::string>& words);
  static bool WriteAll(int fd, const std::string& text);

  std::string path_;
  int listenFd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string config_;
  std::deque<std::string> changes_;
  std::deque<std::string> loadKeys_;
  std::deque<std::vector<std::string>> messages_;
  bool readReplies_ = true;
  std::vector<Request> requests_;
  std::map<std::string, int> waiters_;  // command word -> requests waiting
  std::map<int, int> connections_;      // connection number -> descriptor
  uint64_t dropGeneration_ = 0;
  int nextConnection_ = 1;
  std::thread acceptThread_;
  std::map<int, std::thread> serveThreads_;  // connection number -> its thread, until joined
  std::vector<int> servedConnections_;       // connections whose thread has ended, to be joined
};

}  // namespace modhost::test
