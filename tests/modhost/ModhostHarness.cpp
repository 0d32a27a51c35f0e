#include "tests/modhost/ModhostHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace modhost::test {

std::string ModhostBinary()
{
#ifdef MODHOST_BINARY
    return MODHOST_BINARY;
#else
    const char* dir = std::getenv("PLATFORM_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/modhost/modhost";
#endif
}

std::string CommandLine(const std::string& word, const FakeGateway::Module& m)
{
    return word + "#" + m.name + "|" + m.version + "|" + m.location + "|" + m.type + "|" + m.vmArgs;
}

void ReapAllChildren()
{
    // Orphaned workers are re-parented to us (subreaper): end them all.
    for (int round = 0; round < 500; ++round) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            continue;
        }
        if (pid < 0 && errno == ECHILD) {
            return;
        }
        // Live children remain: find and kill them.
        if (DIR* d = opendir("/proc")) {
            const pid_t self = getpid();
            while (struct dirent* e = readdir(d)) {
                const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
                if (p <= 0) {
                    continue;
                }
                const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
                const size_t close = stat.rfind(')');
                if (close == std::string::npos) {
                    continue;
                }
                // pid (comm) state ppid ...
                const std::string rest = stat.substr(close + 2);
                const size_t sp = rest.find(' ');
                const pid_t ppid = static_cast<pid_t>(std::atol(rest.c_str() + sp + 1));
                if (ppid == self) {
                    kill(p, SIGKILL);
                }
            }
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool NoChildrenLeft()
{
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

ModhostRun::ModhostRun(Options options)
    : options_(std::move(options)),
      appName_(options_.appName.empty() ? UniqueAppName("mh") : options_.appName),
      home_(options_.containerJson),
      masterLog_(home_.logDir(), "Modhost_"),
      workerLog_(home_.logDir(), "sub_Modhost_")
{
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (options_.startGateway) {
        gateway_ = std::make_unique<FakeGateway>(GatewaySocketPath());
    }
}

ModhostRun::~ModhostRun()
{
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    gateway_.reset();
    ReapAllChildren();
    unlink(InnerSocketPath().c_str());
}

std::string ModhostRun::InnerSocketPath() const
{
    return "/tmp/uds-modhost-inner-" + appName_;
}

std::string ModhostRun::GatewaySocketPath() const
{
    return "/tmp/udsgateway-" + appName_;
}

std::string ModhostRun::Stdout() const
{
    return ReadFile(home_.dir() / "stdout.txt");
}

bool ModhostRun::Start()
{
    std::vector<std::string> env = {
        "APP_NAME=" + appName_,
        "MODHOST_HOME=" + home_.home(),
        "_APP_LOG_DIR=" + home_.logDir(),
        "PATH=/usr/bin:/bin",
    };
    for (const auto& [k, v] : options_.extraEnv) {
        env.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string binary = ModhostBinary();
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = home_.dir() / "stdout.txt";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, home_.dir().path().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<int> ModhostRun::WaitExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ModhostRun::Running()
{
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ModhostRun::Signal(int signo) const
{
    kill(pid_, signo);
}

std::optional<pid_t> ModhostRun::WaitWorker(size_t n, std::chrono::milliseconds limit) const
{
    const auto lines = masterLog_.WaitFor("start a new subprocess name:vand worker  pid:", n, limit);
    if (!lines) {
        return std::nullopt;
    }
    const std::string& msg = (*lines)[n - 1].message;
    return static_cast<pid_t>(std::atol(msg.c_str() + msg.rfind(':') + 1));
}

bool ModhostRun::WaitHandshake(pid_t pid, std::chrono::milliseconds limit) const
{
    return masterLog_.WaitFor("new iterm:" + std::to_string(pid) + "->", 1, limit).has_value();
}

std::optional<std::vector<LogLine>> ModhostRun::WaitWrite(const std::string& line, size_t count,
                                                          std::chrono::milliseconds limit) const
{
    return masterLog_.WaitFor("write msg:" + line + "\\n,", count, limit);
}

bool ModhostRun::WaitWorkerExec(pid_t pid, const std::string& word, const std::string& module, size_t count,
                                std::chrono::milliseconds limit) const
{
    const std::string piece = "exec cmd:" + word + ", Module: " + module;
    return workerLog_
        .WaitUntil(
            [&](const std::vector<LogLine>& lines) {
                size_t n = 0;
                for (const LogLine& l : lines) {
                    n += l.pid == pid && l.message == piece ? 1 : 0;
                }
                return n >= count;
            },
            limit)
        .has_value();
}

}  // namespace modhost::test
