#pragma once
// Runs a test body in a forked child of the (threaded) test process, as a
// worker runs: a second thread of the parent is running while it forks; the
// child starts its own log ("sub_Modhost"), runs the body, closes the log
// and reports "key=value" lines through a pipe.

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "modhost/common/Log.h"

namespace modhost::test {

using ChildReport = std::map<std::string, std::string>;

// The child's report, and its wait status in status.
inline ChildReport RunInForkedChild(const std::function<ChildReport()>& body, int& status) {
  std::mutex m;
  std::condition_variable cv;
  bool forked = false;
  std::thread busy([&] {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return forked; });
  });
  int fds[2];
  if (pipe(fds) != 0) {
    status = -1;
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ReInitLogMgr("sub_Modhost");
    std::string text;
    for (const auto& [k, v] : body()) {
      text += k + "=" + v + "\n";
    }
    StopLogMgr();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  {
    std::lock_guard<std::mutex> g(m);
    forked = true;
  }
  cv.notify_all();
  busy.join();
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, &status, 0);
  ChildReport report;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    report[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return report;
}

}  // namespace modhost::test
