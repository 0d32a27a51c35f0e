/*
 * Writes console log lines to stdout under one process-wide mutex, so lines written from different
 * threads do not interleave. It picks a request logger: the package factory Logger when it is set
 * and returns non-null, otherwise Console, and it announces the choice on Console.
 */
#include "ormel/logproxy/StdLogger.h"

#include <cstdio>
#include <mutex>

namespace ormel::logproxy {

namespace {
std::mutex& OutMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void console::Write(Level, std::string_view text) {
  std::lock_guard lk(OutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const std::shared_ptr<StdLogger> Console = std::make_shared<console>();
LoggerFunc Logger;

std::shared_ptr<StdLogger> DefaultLoggerContext::Logger(const std::vector<std::string>& names) const {
  std::shared_ptr<StdLogger> l;
  if (logproxy::Logger) l = logproxy::Logger(ctx_, names);
  if (!l) l = Console;
  Console->Write(Level::Info, "DefaultLoggerContext: logger " + l->Describe());
  return l;
}

}  // namespace ormel::logproxy
