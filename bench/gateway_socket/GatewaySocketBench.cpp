// Benchmark of the gateway's request road over its socket:
//   1. throughput: requests queued in-process → "pullreq" → "message" → "responsereq" → answer,
//      with K fake workers (each a pull connection and a reply connection) answering at once;
//   2. waiting: W requests queued with nobody pulling: resident memory per waiting request and
//      the thread count (which must not grow with W), then the time K workers need to drain them.
//
//   gateway_socket_bench [--workers K] [--requests N] [--waiting W] [--io-threads T]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "gateway/handler/GatewaySocket.h"
#include "tests/gwharness/FakePeer.h"

using namespace gateway;
using Clock = std::chrono::steady_clock;

namespace {

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}
long RssKiB() { return StatusField("VmRSS"); }
long Threads() { return StatusField("Threads"); }

// Counts answers and wakes the waiter when a target is reached.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  long done = 0;
  long target = 0;
  void Add() {
    std::lock_guard lk(m);
    if (++done == target) cv.notify_all();
  }
  bool WaitFor(long n, std::chrono::seconds t) {
    std::unique_lock lk(m);
    target = n;
    return cv.wait_for(lk, t, [&] { return done >= n; });
  }
};

core::HttpRequest Request(long i) {
  core::HttpRequest r;
  r.method = "GET";
  r.target = "/m/item/" + std::to_string(i) + "?q=1";
  r.headers = {{"Host", "bench"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
  return r;
}

// A fake worker: pulls one request at a time and answers it on its reply connection.
void Worker(const std::string& path, std::atomic<bool>& stop, std::atomic<long>& served) {
  gwharness::FakePeer pull(path), reply(path);
  const std::string key = "m||1.0||" + std::to_string(::getpid());
  bool outstanding = false;
  while (!stop.load()) {
    if (!outstanding) pull.Send({"pullreq", key});
    outstanding = true;
    auto msg = pull.Read(std::chrono::milliseconds(200));
    if (!msg) {
      if (pull.LastError() == "time-out") continue;
      return;
    }
    outstanding = false;
    reply.Send({"responsereq", key, (*msg)[2], "200", "ok", "X-Bench%1"});
    ++served;
  }
}

struct Workers {
  std::atomic<bool> stop{false};
  std::atomic<long> served{0};
  std::vector<std::thread> threads;
  void Start(int k, const std::string& path) {
    for (int i = 0; i < k; ++i) threads.emplace_back([&, path] { Worker(path, stop, served); });
  }
  void Stop() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
    stop = false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int workers = 8, ioThreads = 2;
  long requests = 200000, waiting = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--workers")
      workers = std::atoi(argv[i + 1]);
    else if (a == "--requests")
      requests = std::atol(argv[i + 1]);
    else if (a == "--waiting")
      waiting = std::atol(argv[i + 1]);
    else if (a == "--io-threads")
      ioThreads = std::atoi(argv[i + 1]);
  }
  std::fclose(stdout);  // the socket server prints a line per connection: keep the report on stderr

  gwharness::TempDir dir;
  auto gw = std::make_shared<core::Gateway>();
  viviriridi::api::AppConfigData cfg;
  cfg.Name = "bench";
  viviriridi::api::AppModuleCfgData m;
  m.Name = "m";
  m.Version = "1.0";
  m.UrlPatterns = std::vector<std::string>{"/m"};
  cfg.Modules = std::vector<viviriridi::api::AppModuleCfgData>{m};
  gw->ApplyAppConfig(cfg);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  handler::GatewaySocket sock(io.get_executor(), gw, dir.File("gw.sock"));
  if (!sock.Start()) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::vector<std::thread> io_threads;
  for (int i = 0; i < ioThreads; ++i) io_threads.emplace_back([&] { io.run(); });

  // ---- 1. throughput ----
  {
    Workers w;
    w.Start(workers, sock.Path());
    Counter answered;
    std::atomic<long> submitted{0};
    const long inFlight = 4L * workers;
    std::function<void()> submitOne = [&] {
      const long i = submitted.fetch_add(1);
      if (i >= requests) return;
      gw->SubmitRequest(Request(i), [&](core::RetRspResult) {
        answered.Add();
        submitOne();
      });
    };
    const auto t0 = Clock::now();
    for (long i = 0; i < inFlight; ++i) submitOne();
    if (!answered.WaitFor(requests, std::chrono::seconds(600)))
      std::fprintf(stderr, "throughput run timed out\n");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    w.Stop();
    std::fprintf(stderr, "throughput: %d workers, %ld requests in %.2f s: %.0f requests/s\n", workers,
                 requests, secs, requests / secs);
  }

  // ---- 2. many waiting requests ----
  {
    const long threadsBefore = Threads();
    const long rssBefore = RssKiB();
    Counter answered;
    for (long i = 0; i < waiting; ++i)
      gw->SubmitRequest(Request(i), [&](core::RetRspResult) { answered.Add(); });
    const long rssAfter = RssKiB();
    const long threadsWaiting = Threads();
    const auto stats = gw->GetStats();
    std::fprintf(
        stderr,
        "waiting: %ld requests queued; threads %ld before, %ld while waiting; resident %ld KiB before, "
        "%ld KiB after: %.0f bytes per waiting request\n",
        static_cast<long>(stats.queued), threadsBefore, threadsWaiting, rssBefore, rssAfter,
        (rssAfter - rssBefore) * 1024.0 / static_cast<double>(waiting));
    Workers w;
    const auto t0 = Clock::now();
    w.Start(workers, sock.Path());
    if (!answered.WaitFor(waiting, std::chrono::seconds(600))) std::fprintf(stderr, "drain timed out\n");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    w.Stop();
    std::fprintf(stderr, "drain: %ld waiting requests answered by %d workers in %.3f s\n", waiting, workers,
                 secs);
  }

  sock.Stop();
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  return 0;
}
