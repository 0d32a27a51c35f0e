/* Test library loaded with LD_PRELOAD into the modhost program under test:
 * holds back a worker's connect to the master's inner socket by
 * HOLD_HANDSHAKE_MS milliseconds, so a test can place modules in a worker
 * before it has shaken hands. With HOLD_HANDSHAKE_SHUT set, a worker's
 * connection to the inner socket is shut for writing once made, so its
 * handshake cannot be sent. The master (its process group's leader) is
 * never held back. The program itself has no such seam. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

typedef int (*ConnectFn)(int, const struct sockaddr*, socklen_t);

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static ConnectFn real = NULL;
  if (real == NULL) {
    real = (ConnectFn)dlsym(RTLD_NEXT, "connect");
  }
  const char* hold = getenv("HOLD_HANDSHAKE_MS");
  if (hold != NULL && addr != NULL && addr->sa_family == AF_UNIX && getpgrp() != getpid()) {
    const struct sockaddr_un* un = (const struct sockaddr_un*)addr;
    const char* prefix = "/tmp/uds-modhost-inner-";
    const long ms = strtol(hold, NULL, 10);
    if (strncmp(un->sun_path, prefix, strlen(prefix)) == 0 && ms > 0 && ms <= 60000) {
      struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
  }
  const int rc = real(fd, addr, len);
  if (rc == 0 && getenv("HOLD_HANDSHAKE_SHUT") != NULL && addr != NULL && addr->sa_family == AF_UNIX &&
      getpgrp() != getpid() &&
      strncmp(((const struct sockaddr_un*)addr)->sun_path, "/tmp/uds-modhost-inner-",
              strlen("/tmp/uds-modhost-inner-")) == 0) {
    shutdown(fd, SHUT_WR);
  }
  return rc;
}
