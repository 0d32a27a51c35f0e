#include "tests/cmodule/CModuleE2E.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "viviriridi/api/AppConfig.h"

extern char** environ;

namespace cmodule::test {

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string SampleModuleDir()
{
    return CMOD_SAMPLE_MODULE_DIR;
}

std::string ConfigJson(const std::string& appName, const std::vector<SampleModule>& modules)
{
    viviriridi::api::AppConfigData c;
    c.Name = appName;
    c.Version = "1";
    c.Description = "C-module tests";
    c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{};
    for (const SampleModule& m : modules) {
        viviriridi::api::AppModuleCfgData d;
        d.Name = m.name;
        d.Version = m.version;
        d.Location = SampleModuleDir();
        d.Type = "C_MODULE";
        d.UrlPatterns = std::vector<std::string>{m.urlPattern};
        c.Modules->push_back(d);
    }
    return viviriridi::api::ToJSON(c);
}

size_t LineCount(const std::string& path)
{
    const std::string text = ReadAll(path);
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

GatewayProcess::GatewayProcess(std::string appName, std::string configJson, std::string dir)
    : appName_(std::move(appName)), dir_(std::move(dir))
{
    std::ofstream(dir_ + "/gateway-config.json") << configJson;
}

GatewayProcess::~GatewayProcess()
{
    Stop(std::chrono::seconds(5));
}

std::string GatewayProcess::Output() const
{
    return ReadAll(outPath_);
}

bool GatewayProcess::Start(std::chrono::milliseconds limit)
{
    outPath_ = dir_ + "/gateway-" + std::to_string(++starts_) + ".out";
    std::string binary = GATEWAY_HARNESS_BINARY;
    std::string config = dir_ + "/gateway-config.json";
    std::string appFlag = "--app";
    std::string configFlag = "--config";
    char* argv[] = {binary.data(), appFlag.data(), appName_.data(), configFlag.data(), config.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = Output();
        const size_t at = out.find("PORT ");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 5)));
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool GatewayProcess::Stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) {
        return true;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;  // ended (or reaped by someone else)
        return true;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_ || (w < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return false;
}

HttpAnswer HttpCall(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                    std::chrono::seconds limit)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    HttpAnswer answer;
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        struct timeval tv {};
        tv.tv_sec = static_cast<time_t>(limit.count());
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        http::request<http::string_body> req(http::string_to_verb(method), target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(false);
        req.body() = body;
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u * 1024 * 1024);
        http::read(socket, buffer, parser);
        answer.status = static_cast<int>(parser.get().result_int());
        answer.body = parser.get().body();
    } catch (const std::exception& e) {
        answer.error = e.what();
    }
    return answer;
}

}  // namespace cmodule::test
