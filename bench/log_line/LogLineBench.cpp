// What one log line costs the thread that logs it, for the service programs' logger and for
// modhost's: N lines of the request road's kind, each written through the real outputs (a log
// file in a temporary directory, standard output) by the loggers' writer threads.
//
//   log_line_bench ulog|modhost [lines] [threads] > /dev/null
//
// Prints on standard error the wall-clock time per line on the logging threads. Under
// `valgrind --tool=callgrind --toggle-collect='*LogLines*'` the instructions counted are those
// of the logging threads only (the writer threads never enter LogLines).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modhost/common/Log.h"
#include "ormel/ulog/Logger.h"

namespace {

// The lines of one request on the gateway's socket thread, in kind: fixed texts, a text with a
// few values joined, a text with a serial number.
[[gnu::noinline]] void LogLinesUlog(ormel::ulog::LoggerWrapper& log, int lines) {
  const std::string key = "echo||1.0";
  for (int i = 0; i < lines; ++i) {
    switch (i % 4) {
      case 0:
        log.Info("begin dispatch requestGenCmd:", "pullreq");
        break;
      case 1:
        log.Info("pull a message:", "echo", "1.0", 7918);
        break;
      case 2:
        log.Info("judgeAndWakeupRequestConsumer begin");
        break;
      default:
        log.Info("find moduleReq, url: /echo/bench, serialNo:", 1797316619555058461ULL + i);
        break;
    }
  }
}

// The worker's lines of one request, in kind: the message built by the call site.
[[gnu::noinline]] void LogLinesModhost(int lines) {
  const std::string key = "echo||1.0";
  for (int i = 0; i < lines; ++i) {
    switch (i % 3) {
      case 0:
        modhost::LogInfo("Receiv:" + key, MH_POS);
        break;
      case 1:
        modhost::LogInfo("RequestHandler echo:1.0", MH_POS);
        break;
      default:
        modhost::LogInfo("status:" + std::to_string(i % 7), MH_POS);
        break;
    }
  }
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ulog|modhost [lines] [threads]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  char dirTemplate[] = "/tmp/loglinebench-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);

  std::function<void()> body;
  ormel::ulog::Logger log;
  if (which == "ulog") {
    Write(dir + "/log.json",
          R"({"loggers":[{"name":"bench","file_path":"bench/bench.log","level":"info","max_size":100}]})");
    ::setenv("TMPDIR", dir.c_str(), 1);
    ormel::ulog::factory.Init(dir + "/log.json");
    log = ormel::ulog::factory.GetLogger("bench");
    body = [&] { LogLinesUlog(*log, lines); };
  } else if (which == "modhost") {
    ::mkdir((dir + "/conf").c_str(), 0755);
    Write(dir + "/conf/containerlog.json",
          R"({"DevLogLevel":3,"LogBufferWriteRate":1,"LogBufferNum":100,"MaxFileSize":200,"MaxFileNum":20})");
    ::setenv("MODHOST_HOME", dir.c_str(), 1);
    ::setenv("_APP_LOG_DIR", dir.c_str(), 1);
    modhost::InitLogMgr("Modhost");
    body = [&] { LogLinesModhost(lines); };
  } else {
    std::fprintf(stderr, "unknown logger %s\n", which.c_str());
    return 2;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body);
  for (auto& t : pool) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
  std::fprintf(stderr, "%s: %d threads x %d lines: %.0f ns per line per thread (wall clock)\n", which.c_str(),
               threads, lines, ns / lines);
  if (which == "modhost") modhost::StopLogMgr();
  if (log) log->Flush();
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
