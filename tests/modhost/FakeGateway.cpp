/*
 * Runs a scripted Unix-socket server for tests. The constructor binds and listens, then starts an
 * accept thread that gives each connection its own serve thread. Each serve thread parses
 * bulk-string array requests, records them, and answers from data the test pushes. One mutex and
 * one condition variable are shared by the serve threads, the Push and Set methods, and the test's
 * WaitFor methods. The destructor and DropConnections end blocked waits: they set a flag or bump a
 * generation, shut the sockets, and notify.
 */
#include "tests/modhost/FakeGateway.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace modhost::test {

FakeGateway::FakeGateway(std::string path) : path_(std::move(path)), config_(ConfigJson({})) {
  // Removing a leftover socket file first keeps bind from failing because the path already exists.
  unlink(path_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The memcpy below also copies the terminating NUL, so the path must be shorter than sun_path.
  // On any failure listenFd_ stays -1, Listening() reports false and no thread is started.
  if (listenFd_ < 0 || path_.size() >= sizeof addr.sun_path) {
    if (listenFd_ >= 0) {
      close(listenFd_);
    }
    listenFd_ = -1;
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(listenFd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // The thread starts only after listenFd_ holds its final value, because AcceptLoop reads it
  // without the mutex.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Shutting each connection makes a recv blocked in ReadRequest return 0, and stopping_ plus
    // notify_all ends serve threads blocked in cv_.wait.
    stopping_ = true;
    for (auto& [n, fd] : connections_) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  if (listenFd_ >= 0) {
    shutdown(listenFd_, SHUT_RDWR);
  }
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  // The accept thread has been joined, so no serve thread can be added now. The map is swapped out
  // under the lock and joined without it, because each serve thread takes mutex_ before it
  // returns.
  std::map<int, std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mutex_);
    threads.swap(serveThreads_);
  }
  for (auto& [n, t] : threads) {
    t.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
  }
  unlink(path_.c_str());
}

void FakeGateway::AcceptLoop() {
  for (;;) {
    struct pollfd pfd {
      listenFd_, POLLIN, 0
    };
    // The 100 ms timeout means a stop is noticed within about that long even when no peer
    // connects.
    const int ready = poll(&pfd, 1, 100);
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stopping_) {
        return;
      }
    }
    if (ready <= 0) {
      continue;
    }
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Threads of ended connections are joined here: a peer that reconnects again and again
    // never piles up threads.
    std::vector<std::thread> ended;
    std::unique_lock<std::mutex> g(mutex_);
    // These threads are past their last locked step in Serve, so joining them here only waits for
    // them to return.
    for (const int n : servedConnections_) {
      auto it = serveThreads_.find(n);
      if (it != serveThreads_.end()) {
        ended.push_back(std::move(it->second));
        serveThreads_.erase(it);
      }
    }
    servedConnections_.clear();
    // The destructor may set stopping_ between the check above and accept4. The new descriptor is
    // closed because no serve thread will own it.
    if (stopping_) {
      close(fd);
      g.unlock();
      for (std::thread& t : ended) {
        t.join();
      }
      return;
    }
    // Connection numbers start at 1 and rise by one per accepted connection, matching
    // Request::connection.
    const int connection = nextConnection_++;
    connections_[connection] = fd;
    serveThreads_.emplace(connection, std::thread([this, fd, connection] { Serve(fd, connection); }));
    g.unlock();
    for (std::thread& t : ended) {
      t.join();
    }
  }
}

void FakeGateway::Serve(int fd, int connection) {
  std::string buffer;
  std::vector<std::string> words;
  // buffer lives across requests, so bytes of a following request that arrived in the same recv
  // are kept.
  while (ReadRequest(fd, buffer, words)) {
    std::string reply;
    {
      std::unique_lock<std::mutex> g(mutex_);
      // Each request is recorded before any wait, so WaitForCommand counts pulls that are still
      // blocked.
      requests_.push_back(Request{connection, words});
      cv_.notify_all();
      const std::string word = words.empty() ? std::string() : words[0];
      // DropConnections increments dropGeneration_, so comparing against this captured value ends
      // only the waits that began before a drop.
      const uint64_t generation = dropGeneration_;
      auto ended = [&] { return stopping_ || dropGeneration_ != generation; };
      if (word == "pullappcfg") {
        reply = Frame({"appcfg", config_});
      } else if (word == "pullappcfgchg" || word == "pullmodloadreq") {
        std::deque<std::string>& queue = word == "pullappcfgchg" ? changes_ : loadKeys_;
        // The waiter count and notify let WaitForWaiter see that this pull is now blocked for
        // data.
        ++waiters_[word];
        cv_.notify_all();
        cv_.wait(g, [&] { return ended() || !queue.empty(); });
        --waiters_[word];
        if (ended()) {
          // Leaving the loop without a reply closes the connection at the end of Serve, so the
          // peer sees its link fail.
          break;
        }
        const std::string value = queue.front();
        queue.pop_front();
        reply = Frame({word == "pullappcfgchg" ? "appcfg" : "pullmodloadrsp", value});
      } else if (word == "pullreq") {
        ++waiters_[word];
        cv_.notify_all();
        cv_.wait(g, [&] { return ended() || !messages_.empty(); });
        --waiters_[word];
        if (ended()) {
          break;
        }
        reply = Frame(messages_.front());
        messages_.pop_front();
      } else if (word == "responsereq" && !readReplies_) {
        // With readReplies_ false the connection is never read again until a stop or drop, so the
        // peer's later writes back up in the socket. With it true, responsereq falls to the branch
        // below and gets no reply.
        cv_.wait(g, [&] { return ended(); });
        break;
      } else {
        continue;  // unknown command: no reply, as the gateway does
      }
    }
    // The write happens outside the mutex, so a peer that reads slowly does not stall other
    // connections or the test.
    if (!WriteAll(fd, reply)) {
      break;
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  connections_.erase(connection);
  // The accept loop joins this thread on its next accept, or the destructor joins it.
  servedConnections_.push_back(connection);
  close(fd);
}

// Example: "*2\r\n$4\r\npull\r\n$1\r\nx\r\n" gives words {"pull","x"}. Any malformed header, bad
// count or end of input returns false, which ends Serve.
bool FakeGateway::ReadRequest(int fd, std::string& buffer, std::vector<std::string>& words) {
  words.clear();
  auto fill = [&]() -> bool {
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  auto line = [&](std::string& out) -> bool {
    for (;;) {
      const size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      // A header line longer than 1024 bytes with no CRLF counts as a framing error instead of
      // growing the buffer without bound.
      if (buffer.size() > 1024 || !fill()) {
        return false;
      }
    }
  };
  std::string header;
  if (!line(header) || header.size() < 2 || header[0] != '*') {
    return false;
  }
  const long count = std::strtol(header.c_str() + 1, nullptr, 10);
  // Requests are limited to 64 words and each word to 16 MiB (1 << 24 bytes).
  if (count < 0 || count > 64) {
    return false;
  }
  for (long i = 0; i < count; ++i) {
    std::string bulk;
    if (!line(bulk) || bulk.size() < 2 || bulk[0] != '$') {
      return false;
    }
    const long len = std::strtol(bulk.c_str() + 1, nullptr, 10);
    if (len < 0 || len > (1 << 24)) {
      return false;
    }
    // The two bytes after each word are dropped as its CRLF without being checked.
    while (buffer.size() < static_cast<size_t>(len) + 2) {
      if (!fill()) {
        return false;
      }
    }
    words.push_back(buffer.substr(0, static_cast<size_t>(len)));
    buffer.erase(0, static_cast<size_t>(len) + 2);
  }
  return true;
}

bool FakeGateway::WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void FakeGateway::SetConfig(const std::string& json) {
  std::lock_guard<std::mutex> g(mutex_);
  config_ = json;
}

void FakeGateway::PushConfigChange(const std::string& json) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The change also replaces config_, so a later pullappcfg answers with the newest
    // configuration.
    config_ = json;
    changes_.push_back(json);
  }
  cv_.notify_all();
}

void FakeGateway::PushLoadKey(const std::string& keyText) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    loadKeys_.push_back(keyText);
  }
  cv_.notify_all();
}

void FakeGateway::PushMessage(const std::string& keyText, const std::string& serial,
                              const std::string& httpText) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    messages_.push_back({"message", keyText, serial, httpText});
  }
  cv_.notify_all();
}

void FakeGateway::SetReadReplies(bool read) {
  std::lock_guard<std::mutex> g(mutex_);
  readReplies_ = read;
}

void FakeGateway::DropConnections() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // A generation number rather than a flag is used so that connections opened after the drop are
    // not ended by it.
    ++dropGeneration_;
    for (auto& [n, fd] : connections_) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
}

std::vector<FakeGateway::Request> FakeGateway::Requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

std::vector<std::string> FakeGateway::Commands() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  for (const Request& r : requests_) {
    out.push_back(r.words.empty() ? std::string() : r.words[0]);
  }
  return out;
}

size_t FakeGateway::CountCommand(const std::string& word) const {
  size_t n = 0;
  // Counting goes through Commands(), which copies the words under the lock; the loop then runs on
  // that copy.
  for (const std::string& w : Commands()) {
    n += w == word ? 1 : 0;
  }
  return n;
}

bool FakeGateway::WaitForCommand(const std::string& word, size_t count,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(mutex_);
  // wait_for with a predicate returns the predicate's value when the limit expires, so false means
  // fewer than count requests arrived.
  return cv_.wait_for(g, limit, [&] {
    size_t n = 0;
    for (const Request& r : requests_) {
      n += !r.words.empty() && r.words[0] == word ? 1 : 0;
    }
    return n >= count;
  });
}

bool FakeGateway::WaitForWaiter(const std::string& word, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(mutex_);
  return cv_.wait_for(g, limit, [&] {
    auto it = waiters_.find(word);
    return it != waiters_.end() && it->second > 0;
  });
}

size_t FakeGateway::PendingLoadKeys() const {
  std::lock_guard<std::mutex> g(mutex_);
  return loadKeys_.size();
}

std::string FakeGateway::ConfigJson(const std::vector<Module>& modules) {
  // Only quote, backslash, newline and carriage return are escaped; every other byte is copied
  // unchanged.
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out.push_back(c);
      }
    }
    return out + "\"";
  };
  // For an empty module list the result ends in "Modules":[]}.
  std::string json = R"({"Name":"app","Version":"1.0","Description":"","Modules":[)";
  for (size_t i = 0; i < modules.size(); ++i) {
    const Module& m = modules[i];
    if (i > 0) {
      json += ",";
    }
    json += "{\"Name\":" + quote(m.name) + ",\"Version\":" + quote(m.version) +
            ",\"Location\":" + quote(m.location) + ",\"Type\":" + quote(m.type) +
            ",\"VmArgs\":" + quote(m.vmArgs) + ",\"UrlPatterns\":[\"/" + m.name + "\"],\"Dependencies\":{}}";
  }
  return json + "]}";
}

std::string FakeGateway::Frame(const std::vector<std::string>& words) {
  // Example: Frame({"appcfg","{}"}) gives "*2\r\n$6\r\nappcfg\r\n$2\r\n{}\r\n".
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

}  // namespace modhost::test
