/*
 * Checks a library in a child copy of the service, so a crash or hang in its plug-ins cannot take
 * the service down. CheckInChild spawns /proc/self/exe with kCheckLibraryArg, the library dir and
 * the version dir. It sends the optional database type and connection string to the child's stdin,
 * then reads the result from descriptor 3 under a deadline. LibraryCheckMain is the child side: it
 * runs CheckLibrary, then DBMigrate when a database arrived, and writes one mark byte followed by
 * text before leaving through _Exit. CheckResolverTypes installs Probe as every resolver of the
 * plug-in, calls each query field once and checks the registries the probe saw.
 */
#include "fenn/service/LibraryCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

#include "fenn/dbmigration/DBMigration.h"
#include "fenn/resolve/graphqlresolve.h"
#include "fenn/service/Plugin.h"
#include "fenn/service/PluginAbi.h"
#include "fenn/service/SchemaStore.h"
#include "fenn/service/Unpack.h"

// Passed to posix_spawn so the child inherits the service's environment as it is.
extern char** environ;

namespace fennservice {

namespace {

// The child writes its outcome on this descriptor; the child closes every descriptor above it.
constexpr int kResultFd = 3;
// What the child writes before its text: the kind of the outcome.
constexpr char kPassedMark = 'P', kRefusedMark = 'R', kMigrationMark = 'M';
// A child's text is read up to this many bytes (a plug-in's error text may be long).
constexpr std::size_t kMaxResultBytes = 64 << 10;

// Owns one descriptor; Close resets fd to -1, so an early Close followed by the destructor never
// closes twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Loops over short writes and retries on EINTR; returns false on an error or a zero-byte write.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

CheckOutcome Outcome(CheckOutcome::Kind kind, std::string text) {
  return CheckOutcome{kind, std::move(text)};
}

// The registries the plug-in handed the probe (the checking child calls it from one thread).
std::vector<const fennplugin::Registry*> gProbed;

// Collects each distinct registry once, then fails the field so no real resolution runs during the
// check.
graphql::ResolveResult Probe(const graphql::ResolveParams&, const fennplugin::Registry& reg) {
  if (std::find(gProbed.begin(), gProbed.end(), &reg) == gProbed.end()) gProbed.push_back(&reg);
  return tl::unexpected(graphql::FieldError("the library is being checked"));
}

}  // namespace

// Returns the error of the first setter the plug-in lacks; only once all five are set do any
// resolvers run.
ormel::Status CheckResolverTypes(const Plugin& schemaPlugin, const graphql::Schema& schema) {
  const graphql::ObjectType* query = schema.QueryType();
  if (query == nullptr) return ormel::Ok();
  for (const char* name : {"SetQueryTableFunc", "SetQueryExtendTableFunc", "SetCreateObjectFunc",
                           "SetUpdateObjectFunc", "SetDeleteObjectFunc"}) {
    auto set = schemaPlugin.Function<fennplugin::SetResolverFn>(name);
    if (!set) return tl::unexpected(set.error());
    (*set)(&Probe);
  }
  // Drops registries left from an earlier call, so only this schema's probes are checked.
  gProbed.clear();
  const graphql::Value none, args = graphql::Value::Object(), context = graphql::Value::Object();
  for (const auto& field : query->fields()) {
    // Skips fields without a resolver and introspection fields, whose names start with "__".
    if (!field.resolve || field.name.rfind("__", 0) == 0) continue;
    graphql::ResolveInfo info;
    info.fieldName = field.name;
    info.returnType = field.type;
    info.parentType = query;
    info.schema = &schema;
    (void)field.resolve(graphql::ResolveParams{none, args, context, info});
  }
  // Each registry is checked only after every field ran; the first failing status is returned.
  for (const fennplugin::Registry* reg : gProbed)
    if (auto st = graphqlresolve::CheckInfoTypes(*reg); !st) return st;
  return ormel::Ok();
}

CheckOutcome CheckInChild(const LibraryCheck& check) {
  using Kind = CheckOutcome::Kind;
  int in[2], out[2];
  // The pipe `in` feeds the child's stdin and `out` carries its result from descriptor 3.
  // O_CLOEXEC keeps every other end out of the child.
  if (::pipe2(in, O_CLOEXEC) != 0) return Outcome(Kind::kMigrationFailed, Errno("cannot check the library"));
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Outcome(Kind::kMigrationFailed, Errno("cannot check the library"));
  Fd outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the fixed descriptors clears their close-on-exec flag; every other pipe end closes.
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, kResultFd);
  std::string self = "/proc/self/exe";
  std::string arg = kCheckLibraryArg;
  std::string dir = check.dir, versionDir = check.versionDir;
  std::string name = "fennservice";
  char* argv[] = {name.data(), arg.data(), dir.data(), versionDir.data(), nullptr};
  // The child starts with no signal blocked, whatever the calling thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends. Without this, reading outRead would never see
  // end-of-file after the child exits.
  inRead.Close();
  outWrite.Close();
  if (rc != 0) {
    errno = rc;
    return Outcome(Kind::kMigrationFailed, Errno("cannot start the check of the library"));
  }
  // The database goes through a pipe, never the command line (it may carry a password).
  if (check.migrate) {
    // A child that ended early closes the pipe: the write fails (the service ignores SIGPIPE).
    (void)WriteAll(inWrite.fd, check.migrate->type + "\n" + check.migrate->connString);
  }
  // Closing ends the child's stdin, which it reads to end-of-file even when no database was sent.
  inWrite.Close();

  std::string result;
  bool timedOut = false;
  const auto end = std::chrono::steady_clock::now() + check.deadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{outRead.fd, POLLIN, 0};
    // Waits at most one second per poll so the time left is recomputed each round; with 2500 ms
    // left it waits 1000, then 1000, then 500.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(outRead.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child closed its end: it ended
    // Past 64 KiB the child's output is still drained but discarded, so the child never blocks on
    // a full pipe. One chunk can push the kept text up to 4095 bytes over the limit.
    if (result.size() < kMaxResultBytes) result.append(buf, static_cast<std::size_t>(got));
  }
  // Only a timed-out child is killed, but waitpid reaps the child in every case.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut)
    return Outcome(Kind::kMigrationFailed, "the check of the library did not end within " +
                                               std::to_string(check.deadline.count()) +
                                               " ms (fennservice.librarycheckms)");
  // A child killed by a signal, such as a crashing plug-in, counts as a refused library rather
  // than a failed check.
  if (WIFSIGNALED(status))
    return Outcome(Kind::kRefused, std::string("the check of the library ended on signal ") +
                                       std::to_string(WTERMSIG(status)) + " (" +
                                       ::strsignal(WTERMSIG(status)) + ")");
  // A child that exited with status 1 after its result write failed, or that wrote nothing, is
  // reported with its exit code, or -1 when it did not exit normally.
  if (result.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Outcome(Kind::kMigrationFailed, "the check of the library ended without a result (status " +
                                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                               ")");
  // The first byte selects the kind; any mark other than P or R is treated as a migration failure.
  const char mark = result[0];
  std::string text = result.substr(1);
  if (mark == kPassedMark) return Outcome(Kind::kPassed, {});
  if (mark == kRefusedMark) return Outcome(Kind::kRefused, std::move(text));
  return Outcome(Kind::kMigrationFailed, std::move(text));
}

int LibraryCheckMain(int argc, char** argv) {
  // Nothing of the service's other descriptors is this process's business.
  ::close_range(kResultFd + 1, ~0U, 0);
  if (argc != 4) {
    std::fprintf(stderr, "usage: fennservice %s <library dir> <version dir>\n", kCheckLibraryArg);
    return 2;
  }
  // Blocks until the parent closes the pipe; empty input means no migration.
  std::string db((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // The plug-ins stay loaded with their objects: the process ends without destroying anything.
  auto finish = [](char mark, const std::string& text) -> int {
    const bool written = WriteAll(kResultFd, std::string(1, mark) + text);
    std::fflush(stdout);
    std::fflush(stderr);
    // The exit code is 0 only when the whole outcome reached the parent; stdio is flushed by hand
    // because _Exit skips it.
    std::_Exit(written ? 0 : 1);
  };
  const std::string dir = argv[2];
  if (auto st = CheckLibrary(dir, argv[3]); !st) return finish(kRefusedMark, st.error().Text());
  if (!db.empty()) {
    // The type is the text before the first newline and the connection string is everything after
    // it; input without a newline gives an empty connection string.
    const std::size_t nl = db.find('\n');
    const std::string type = db.substr(0, nl);
    const std::string conn = nl == std::string::npos ? std::string() : db.substr(nl + 1);
    if (auto st = dbmigration::DBMigrate(dir + "/" + kMigrationPlugin, conn, type); !st)
      return finish(kMigrationMark, ormel::Error(st.error()).Text());
  }
  return finish(kPassedMark, {});
}

}  // namespace fennservice
