// A heap-call counter for the gateway under measurement (LD_PRELOAD): counts malloc, calloc,
// realloc and aligned allocations (operator new calls malloc) and writes the total to the file
// named by MALLOC_COUNT_FILE every 100 ms. The real functions come from the next library
// (dlsym RTLD_NEXT); until they are found, calloc is served from a small static area (dlsym
// itself allocates).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_ulong calls;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static char early[8192];
static size_t early_used;

static void resolve(void) {
  if (real_malloc) return;
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  real_malloc = dlsym(RTLD_NEXT, "malloc");
}

void* malloc(size_t n) {
  resolve();
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t a, size_t b) {
  if (!real_calloc) {
    // Called by dlsym while resolving: a zeroed block of the static area, never freed.
    size_t n = (a * b + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return NULL;
    void* p = early + early_used;
    early_used += n;
    return p;
  }
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return real_calloc(a, b);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= early && (char*)p < early + sizeof early) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}

void* realloc(void* p, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return real_realloc(p, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return real_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return real_aligned_alloc(align, n);
}

static void* report(void* arg) {
  const char* path = arg;
  for (;;) {
    char line[32];
    const int len = snprintf(line, sizeof line, "%lu\n", atomic_load(&calls));
    // Written aside and renamed: a reader never sees a half-written file.
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, line, (size_t)len);
      close(fd);
      rename(tmp, path);
    }
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (!path || !*path) return;
  static char copy[4096];
  strncpy(copy, path, sizeof copy - 1);
  pthread_t t;
  if (pthread_create(&t, NULL, report, copy) == 0) pthread_detach(t);
}
