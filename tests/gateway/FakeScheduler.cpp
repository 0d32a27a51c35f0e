/*
 * Serves the fake scheduler's HTTP endpoints on a loopback port. One accept thread hands each
 * connection's descriptor to a serving thread of its own, which reads requests with Beast and
 * answers them through Handle unless their path is silenced. Every scripted answer, counter and
 * recorded request lives under mu_, and each change notifies cv_, so held long-polls and the
 * test's Wait calls all wake on it. The destructor sets stopping_ first and then shuts down the
 * acceptor and every connection, so blocked accepts, reads and held polls return before the
 * threads are joined.
 */
#include "tests/gateway/FakeScheduler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace gwtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// connMu guards only the descriptors and serving threads, apart from mu_. fds keeps every accepted
// descriptor so the destructor can shut down and close them.
struct FakeScheduler::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex connMu;
  std::vector<int> fds;
  std::vector<std::thread> connThreads;
};

FakeScheduler::FakeScheduler(std::chrono::milliseconds hold) : impl_(std::make_unique<Impl>()), hold_(hold) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl_->io);
      impl_->acceptor.accept(s, ec);
      // An accept error, including the one caused by the destructor's shutdown, ends the thread.
      // The stopping_ check drops a connection accepted during the stop.
      if (ec) return;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      // The descriptor leaves the socket, so closing it is left to the destructor alone.
      const int fd = s.release();
      std::lock_guard lk(impl_->connMu);
      impl_->fds.push_back(fd);
      impl_->connThreads.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeScheduler::~FakeScheduler() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->connMu);
    // Shutdown, not close, wakes the serving threads' reads and recv while the descriptors stay
    // valid. They are closed only after every thread is joined, so no thread touches a reused
    // number.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->connThreads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
}

void FakeScheduler::Serve(int fd) {
  asio::io_context io;
  tcp::socket s(io, tcp::v4(), fd);
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) break;
    // A held request ends the connection without any response.
    if (HoldIfSilenced(fd, std::string(req.target()))) break;
    SchedulerAnswer a = Handle(std::string(req.target()));
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type,
            a.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(s, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  s.release();  // closed by the destructor
}

bool FakeScheduler::HoldIfSilenced(int fd, const std::string& target) {
  {
    std::lock_guard lk(mu_);
    // The silenced set is matched by path without the query: "/p?appName=a" is looked up as "/p".
    if (!silenced_.contains(target.substr(0, target.find('?')))) return false;
    ++silentRequests_;
    cv_.notify_all();
  }
  // Never answered: wait for the end of the connection (the client closing it, or the
  // destructor shutting it down).
  char c;
  // recv returns 0 when the client closes, or fails after the destructor's shutdown.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  std::lock_guard lk(mu_);
  // Only an end caused by the client counts as abandoned.
  if (!stopping_) ++silentAbandoned_;
  cv_.notify_all();
  return true;
}

SchedulerAnswer FakeScheduler::Handle(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  std::unique_lock lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (path == kConfigPath) {
    configRequests_.push_back({target, now});
    cv_.notify_all();
    // The index is capped at the last answer: with 3 answers, requests 1 to 3 get answers 0 to 2,
    // and every later one gets answer 2. configAnswers_ is never empty here, because of its
    // default and SetConfigAnswers.
    const std::size_t i = std::min(configServed_++, configAnswers_.size() - 1);
    return configAnswers_[i];
  }
  if (path == kUpgradePath) {
    pollRequests_.push_back({target, now});
    cv_.notify_all();
    if (!scripted_.empty()) {
      SchedulerAnswer a = scripted_.front();
      scripted_.pop_front();
      return a;
    }
    ++waiting_;
    cv_.notify_all();
    // The hold is measured from the request's arrival, and mu_ is released while waiting.
    cv_.wait_until(lk, now + hold_, [&] { return hasUpgrade_ || stopping_; });
    --waiting_;
    cv_.notify_all();
    // A stored upgrade is handed out once and its slot cleared. On a time-out or a stop the poll
    // gets 200 with an empty body.
    if (hasUpgrade_ && !stopping_) {
      hasUpgrade_ = false;
      ++taken_;
      cv_.notify_all();
      return {200, std::move(upgrade_)};
    }
    return {200, ""};
  }
  return {404, "404 page not found"};
}

void FakeScheduler::SetConfigAnswers(std::vector<SchedulerAnswer> answers) {
  std::lock_guard lk(mu_);
  // An empty list becomes one empty configuration list, so Handle's index stays valid.
  if (answers.empty()) answers.push_back({200, R"({"AppConfig":[]})"});
  configAnswers_ = std::move(answers);
  configServed_ = 0;
}

void FakeScheduler::StoreUpgrade(std::string body) {
  std::lock_guard lk(mu_);
  upgrade_ = std::move(body);
  // This overwrites any upgrade no poll has taken yet, and wakes a waiting poll.
  hasUpgrade_ = true;
  cv_.notify_all();
}

void FakeScheduler::ScriptPoll(SchedulerAnswer answer) {
  std::lock_guard lk(mu_);
  scripted_.push_back(std::move(answer));
}

void FakeScheduler::Silence(const std::string& path, bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    silenced_.insert(path);
  } else {
    silenced_.erase(path);
  }
}

std::size_t FakeScheduler::SilentRequests() {
  std::lock_guard lk(mu_);
  return silentRequests_;
}

bool FakeScheduler::WaitSilentRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return silentRequests_ >= n; });
}

bool FakeScheduler::WaitSilentAbandoned(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return silentAbandoned_ >= n; });
}

std::vector<SchedulerRequest> FakeScheduler::ConfigRequests() {
  std::lock_guard lk(mu_);
  return configRequests_;
}
std::vector<SchedulerRequest> FakeScheduler::PollRequests() {
  std::lock_guard lk(mu_);
  return pollRequests_;
}
std::size_t FakeScheduler::WaitingPolls() {
  std::lock_guard lk(mu_);
  return waiting_;
}
std::size_t FakeScheduler::UpgradesTaken() {
  std::lock_guard lk(mu_);
  return taken_;
}

bool FakeScheduler::WaitConfigRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return configRequests_.size() >= n; });
}
bool FakeScheduler::WaitPollRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pollRequests_.size() >= n; });
}
bool FakeScheduler::WaitWaitingPolls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return waiting_ >= n; });
}
bool FakeScheduler::WaitUpgradesTaken(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return taken_ >= n; });
}

}  // namespace gwtest
