/* The database's own work for one request of the paged query with the result cache defeated:
 * the statements fennservice runs for it, straight on SQLite with no layer above, each prepared
 * once and reused as the connection's statement cache does:
 *   "SELECT 1"                          (the pool's check of the connection it hands out)
 *   the page of 20 departments, the filter bound bound as text and different for every request,
 *   every column of every row read by its type.
 * Prints the CPU time (user + system) and the wall time per request.
 *
 *   db_floor <database file> <requests>
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static const char* const kPage =
    "select * from `dept`  where 1=1  and (`id` < ?)  order by `id` asc limit 20";

static double CpuSeconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double WallSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static int Fail(sqlite3* db, const char* what) {
  fprintf(stderr, "db_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "cannot open");
  return 1;
}

/* Steps one statement to its end, reading every column; returns the rows or -1. */
static long StepAll(sqlite3_stmt* st, long long* sink) {
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          *sink += sqlite3_column_int64(st, i);
          break;
        case SQLITE_FLOAT:
          *sink += (long long)sqlite3_column_double(st, i);
          break;
        case SQLITE_TEXT:
          *sink += sqlite3_column_bytes(st, i) + sqlite3_column_text(st, i)[0];
          break;
        default:
          break;
      }
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE ? rows : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: db_floor <database file> <requests>\n");
    return 2;
  }
  const long requests = atol(argv[2]);
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK)
    return Fail(db, "open");
  sqlite3_stmt* check = NULL;
  sqlite3_stmt* page = NULL;
  if (sqlite3_prepare_v2(db, "SELECT 1", -1, &check, NULL) != SQLITE_OK) return Fail(db, "prepare the check");
  if (sqlite3_prepare_v2(db, kPage, -1, &page, NULL) != SQLITE_OK) return Fail(db, "prepare the page");
  long long sink = 0;
  char bound[32];
  double cpu0 = 0, wall0 = 0;
  const long warm = requests / 10 + 1;
  for (long k = -warm; k < requests; ++k) {
    if (k == 0) {
      cpu0 = CpuSeconds();
      wall0 = WallSeconds();
    }
    if (StepAll(check, &sink) != 1) return Fail(db, "the check");
    snprintf(bound, sizeof bound, "%ld", 1000000000L + (k + warm) * 16);
    sqlite3_bind_text(page, 1, bound, -1, SQLITE_TRANSIENT);
    if (StepAll(page, &sink) != 20) return Fail(db, "the page did not answer 20 rows");
  }
  const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
  printf("requests %ld cpu_us %.2f wall_us %.2f (checksum %lld)\n", requests, cpu * 1e6 / requests,
         wall * 1e6 / requests, sink);
  sqlite3_finalize(check);
  sqlite3_finalize(page);
  sqlite3_close(db);
  return 0;
}
