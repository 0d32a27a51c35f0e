/*
 * Supports the C-module end-to-end tests. It writes the gateway's configuration of sample modules
 * as JSON and runs the gateway harness as a child process whose output goes to a file. It learns
 * the listening port from that output and sends single HTTP requests over loopback. GatewayProcess
 * can be stopped and started again, and each start reads its port from a fresh output file.
 */
#include "tests/cmodule/CModuleE2E.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "viviriridi/api/AppConfig.h"

namespace cmodule::test {

namespace {

// A missing or unreadable file reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string SampleModuleDir() { return CMOD_SAMPLE_MODULE_DIR; }

std::string ConfigJson(const std::string& appName, const std::vector<SampleModule>& modules) {
  viviriridi::api::AppConfigData c;
  c.Name = appName;
  c.Version = "1";
  c.Description = "C-module tests";
  // Engaged before the loop, so the pushes through -> have a list to reach, and an empty modules
  // list gives an empty list.
  c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{};
  for (const SampleModule& m : modules) {
    viviriridi::api::AppModuleCfgData d;
    d.Name = m.name;
    d.Version = m.version;
    d.Location = SampleModuleDir();
    d.Type = "C_MODULE";
    d.VmArgs = m.vmArgs;
    d.UrlPatterns = std::vector<std::string>{m.urlPattern};
    c.Modules->push_back(d);
  }
  return viviriridi::api::ToJSON(c);
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
size_t LineCount(const std::string& path) {
  const std::string text = ReadAll(path);
  size_t n = 0;
  for (char c : text) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

GatewayProcess::GatewayProcess(std::string appName, std::string configJson, std::string dir)
    : appName_(std::move(appName)), dir_(std::move(dir)) {
  // The temporary stream is flushed and closed at the end of this statement, before any Start
  // reads the file.
  std::ofstream(dir_ + "/gateway-config.json") << configJson;
}

GatewayProcess::~GatewayProcess() { Stop(std::chrono::seconds(5)); }

std::string GatewayProcess::Output() const { return ReadAll(outPath_); }

bool GatewayProcess::Start(std::chrono::milliseconds limit) {
  // Each start gets a new output file (gateway-1.out, then gateway-2.out), so after a restart the
  // search for "PORT " cannot match the previous run's line.
  outPath_ = dir_ + "/gateway-" + std::to_string(++starts_) + ".out";
  testsupport::ProcessSpec spec;
  spec.binary = GATEWAY_HARNESS_BINARY;
  spec.args = {"--app", appName_, "--config", dir_ + "/gateway-config.json"};
  spec.output = outPath_;
  if (!proc_.Start(spec)) {
    return false;
  }
  pid_ = proc_.Pid();
  // The program binds port 0 and reports the port it got: "PORT <n>".
  return testsupport::WaitUntil(
             [&] {
               const std::string out = Output();
               const size_t at = out.find("PORT ");
               // Waits for the newline after the number, so a partly written "PORT 80" is not read
               // as port 8.
               if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                 port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 5)));
                 return true;
               }
               // If the process has ended, the wait stops early, and the Running check below makes
               // Start give false.
               return !proc_.Running();
             },
             limit) &&
         port_ != 0 && proc_.Running();
}

bool GatewayProcess::Stop(std::chrono::milliseconds limit) {
  const bool ended = proc_.Stop(limit);
  pid_ = -1;
  return ended;
}

HttpAnswer HttpCall(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body, std::chrono::seconds limit) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  HttpAnswer answer;
  // Asynchronous steps under one expiry: the limit holds for the whole call (a blocking read
  // would wait past a socket receive time-out).
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  req.body() = body;
  req.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer above 64 MiB ends the read with an error instead of a body.
  parser.body_limit(64u * 1024 * 1024);
  boost::system::error_code result;
  // The expiry covers connect, write and read together; when it passes, the pending operation
  // fails with beast's timeout error.
  stream.expires_after(limit);
  stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
        if (ec) {
          result = ec;
          return;
        }
        // Each step starts from the previous one's handler, so the first error ends the chain and
        // stays in result.
        http::async_write(stream, req, [&](boost::system::error_code wec, std::size_t) {
          if (wec) {
            result = wec;
            return;
          }
          http::async_read(stream, buffer, parser,
                           [&](boost::system::error_code rec, std::size_t) { result = rec; });
        });
      });
  // Returns once the chain has finished, whether by success, by an error or by the expiry.
  io.run();
  if (result) {
    answer.error = result.message();
    answer.timedOut = result == boost::beast::error::timeout;
    return answer;
  }
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = parser.get().body();
  return answer;
}

}  // namespace cmodule::test
