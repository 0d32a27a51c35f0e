/*
 * Sample C modules for the container's tests. One source; each variant is
 * chosen by a compile definition and built as lib<name>.so:
 *
 *   SAMPLE_ECHO      echo      answers what it received (see below)
 *   SAMPLE_SLOW      slow      sleeps, records its peak concurrency
 *   SAMPLE_INITFAIL  initfail  initializeDll returns -1
 *   SAMPLE_INITNEG   initneg   initializeDll returns -2 (still a success)
 *   SAMPLE_NOENTRY   noentry   no taskEntry
 *   SAMPLE_NOINIT    noinit    no initializeDll
 *   SAMPLE_BIG       big       answers 200 KiB (204800 bytes)
 *   SAMPLE_NULLRET   nullret   taskEntry returns NULL
 *   SAMPLE_CRASHINIT crashinit initializeDll ends its process with SIGSEGV
 *
 * Every initializeDll call appends its argument and a newline to
 * "$CMOD_SAMPLE_DIR/<name>.init" (when CMOD_SAMPLE_DIR is set), so a test can
 * count load attempts.
 *
 * echo's answer:
 *   "init=<initializeDll argument>\nurl=<url>\nmethod=<method>\njson=<json>\nbody=<body>"
 * where <json> is the JSON text without its final line feed and <body> the
 * request body decoded from the JSON's "reqBody" (empty without one).
 *
 * slow: sleeps CMOD_SLOW_MS milliseconds (default 300). With CMOD_SLOW_GATE=n
 * a call first waits (up to 5 s) until n calls run at once or have run at
 * once, so a test sees the full parallelism. After each call the highest
 * number of calls that ran at once is written to "$CMOD_SAMPLE_DIR/slow.peak".
 * Answer: "slow peak=<n>".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(SAMPLE_ECHO)
#define SAMPLE_NAME "echo"
#elif defined(SAMPLE_SLOW)
#define SAMPLE_NAME "slow"
#elif defined(SAMPLE_INITFAIL)
#define SAMPLE_NAME "initfail"
#elif defined(SAMPLE_INITNEG)
#define SAMPLE_NAME "initneg"
#elif defined(SAMPLE_NOENTRY)
#define SAMPLE_NAME "noentry"
#elif defined(SAMPLE_NOINIT)
#define SAMPLE_NAME "noinit"
#elif defined(SAMPLE_BIG)
#define SAMPLE_NAME "big"
#elif defined(SAMPLE_NULLRET)
#define SAMPLE_NAME "nullret"
#elif defined(SAMPLE_CRASHINIT)
#define SAMPLE_NAME "crashinit"
#else
#error "choose a sample variant"
#endif

#define EXPORT __attribute__((visibility("default")))

/* The argument of the latest initializeDll ("name@version"). */
static char g_init[512];

/* Each thread's answer buffer: valid until that thread's next call, freed
 * when the thread ends. */
static _Thread_local char* t_answer;
static _Thread_local size_t t_answerCap;
static pthread_key_t g_answerKey;
static pthread_once_t g_answerOnce = PTHREAD_ONCE_INIT;

static void make_answer_key(void) { pthread_key_create(&g_answerKey, free); }

static __attribute__((unused)) char* answer_reserve(size_t n) {
  if (n + 1 > t_answerCap) {
    char* p = realloc(t_answer, n + 1);
    if (p == NULL) {
      return NULL;
    }
    t_answer = p;
    t_answerCap = n + 1;
    pthread_once(&g_answerOnce, make_answer_key);
    pthread_setspecific(g_answerKey, t_answer);
  }
  return t_answer;
}

static void append_file(const char* file, const char* text) {
  const char* dir = getenv("CMOD_SAMPLE_DIR");
  if (dir == NULL || *dir == '\0') {
    return;
  }
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", dir, file);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text += n;
    len -= (size_t)n;
  }
  close(fd);
}

static __attribute__((unused)) void record_init(const char* arg) {
  snprintf(g_init, sizeof g_init, "%s", arg != NULL ? arg : "");
  char line[600];
  snprintf(line, sizeof line, "%s\n", g_init);
  append_file(SAMPLE_NAME ".init", line);
}

#if !defined(SAMPLE_NOINIT)
EXPORT int initializeDll(const char* nameAtVersion) {
  record_init(nameAtVersion);
#if defined(SAMPLE_CRASHINIT)
  raise(SIGSEGV); /* as a null dereference would, without relying on the compiler keeping one */
  return 0;
#elif defined(SAMPLE_INITFAIL)
  return -1;
#elif defined(SAMPLE_INITNEG)
  return -2;
#else
  return 0;
#endif
}
#endif

#if defined(SAMPLE_ECHO)
/* The decoded value of the string member "reqBody" of json; "" when absent.
 * The container writes control bytes as \uXXXX below 0x100 and every other
 * byte as it is, so \u escapes are read back as single bytes. */
static char* decode_body(const char* json, size_t* outLen) {
  *outLen = 0;
  const char* key = strstr(json, "\"reqBody\":\"");
  char* out = malloc(strlen(json) + 1);
  if (out == NULL || key == NULL) {
    if (out != NULL) {
      out[0] = '\0';
    }
    return out;
  }
  const char* p = key + strlen("\"reqBody\":\"");
  size_t n = 0;
  while (*p != '\0' && *p != '"') {
    if (*p != '\\') {
      out[n++] = *p++;
      continue;
    }
    ++p;
    switch (*p) {
      case 'b':
        out[n++] = '\b';
        break;
      case 'f':
        out[n++] = '\f';
        break;
      case 'n':
        out[n++] = '\n';
        break;
      case 'r':
        out[n++] = '\r';
        break;
      case 't':
        out[n++] = '\t';
        break;
      case 'u': {
        char hex[5] = {0};
        if (strlen(p + 1) < 4) {
          goto done;
        }
        memcpy(hex, p + 1, 4);
        out[n++] = (char)strtol(hex, NULL, 16);
        p += 4;
        break;
      }
      case '\0':
        goto done;
      default:
        out[n++] = *p;
        break; /* \" \\ \/ */
    }
    ++p;
  }
done:
  out[n] = '\0';
  *outLen = n;
  return out;
}

EXPORT const char* taskEntry(const char* url, const char* method, const char* json) {
  size_t bodyLen = 0;
  char* body = decode_body(json, &bodyLen);
  size_t jsonLen = strlen(json);
  if (jsonLen > 0 && json[jsonLen - 1] == '\n') {
    --jsonLen;
  }
  const size_t head = strlen(g_init) + strlen(url) + strlen(method) + jsonLen + 64;
  char* out = answer_reserve(head + bodyLen);
  if (out == NULL || body == NULL) {
    free(body);
    return "out of memory";
  }
  int len = snprintf(out, head, "init=%s\nurl=%s\nmethod=%s\njson=%.*s\nbody=", g_init, url, method,
                     (int)jsonLen, json);
  memcpy(out + len, body, bodyLen);
  out[(size_t)len + bodyLen] = '\0';
  free(body);
  return out;
}
#endif

#if defined(SAMPLE_SLOW)
static int g_current;
static int g_peak;

static long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : fallback;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

EXPORT const char* taskEntry(const char* url, const char* method, const char* json) {
  (void)url;
  (void)method;
  (void)json;
  int now = __atomic_add_fetch(&g_current, 1, __ATOMIC_SEQ_CST);
  int peak = __atomic_load_n(&g_peak, __ATOMIC_SEQ_CST);
  while (now > peak &&
         !__atomic_compare_exchange_n(&g_peak, &peak, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  const long gate = env_long("CMOD_SLOW_GATE", 0);
  for (long waited = 0; gate > 0 && waited < 5000 && __atomic_load_n(&g_peak, __ATOMIC_SEQ_CST) < gate;
       waited += 5) {
    sleep_ms(5);
  }
  sleep_ms(env_long("CMOD_SLOW_MS", 300));
  const int finalPeak = __atomic_load_n(&g_peak, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g_current, 1, __ATOMIC_SEQ_CST);

  const char* dir = getenv("CMOD_SAMPLE_DIR");
  if (dir != NULL && *dir != '\0') {
    char path[1024];
    char tmp[1100];
    char text[32];
    snprintf(path, sizeof path, "%s/slow.peak", dir);
    snprintf(tmp, sizeof tmp, "%s.%ld", path, (long)gettid());
    snprintf(text, sizeof text, "%d\n", finalPeak);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, text, strlen(text));
      (void)ignored;
      close(fd);
      rename(tmp, path);
    }
  }
  char* out = answer_reserve(64);
  if (out == NULL) {
    return "out of memory";
  }
  snprintf(out, 64, "slow peak=%d", finalPeak);
  return out;
}
#endif

#if defined(SAMPLE_INITFAIL) || defined(SAMPLE_INITNEG) || defined(SAMPLE_NOINIT) || defined(SAMPLE_CRASHINIT)
EXPORT const char* taskEntry(const char* url, const char* method, const char* json) {
  (void)json;
  char* out = answer_reserve(strlen(url) + strlen(method) + 64);
  if (out == NULL) {
    return "out of memory";
  }
  sprintf(out, "%s served %s %s", SAMPLE_NAME, method, url);
  return out;
}
#endif

#if defined(SAMPLE_BIG)
#define BIG_SIZE 204800
EXPORT const char* taskEntry(const char* url, const char* method, const char* json) {
  (void)url;
  (void)method;
  (void)json;
  char* out = answer_reserve(BIG_SIZE);
  if (out == NULL) {
    return "out of memory";
  }
  for (size_t i = 0; i < BIG_SIZE; ++i) {
    out[i] = (char)('a' + (i % 26));
  }
  out[BIG_SIZE] = '\0';
  return out;
}
#endif

#if defined(SAMPLE_NULLRET)
EXPORT const char* taskEntry(const char* url, const char* method, const char* json) {
  (void)url;
  (void)method;
  (void)json;
  return NULL;
}
#endif
