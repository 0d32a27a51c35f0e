/*
 * Forwards each bounded copy, fill and format call to the safe C library and turns its result into
 * a plain int. The library headers are included only here.
 */
#include "modhost/common/SafeStr.h"

#include <cstdarg>

extern "C" {
#include <safe_lib.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
}

namespace modhost {

// ESNOSPC is exported as an ordinary int, so callers can compare against it without the library
// headers.
const int kSafeErrNoSpace = ESNOSPC;

int SafeStrncpy(char* dest, size_t dmax, const char* src, size_t slen) {
  return static_cast<int>(strncpy_s(dest, dmax, src, slen));
}

int SafeStrcpy(char* dest, size_t dmax, const char* src) {
  return static_cast<int>(strcpy_s(dest, dmax, src));
}

int SafeMemset(void* dest, size_t dmax, int value, size_t n) {
  return static_cast<int>(memset_s(dest, dmax, value, n));
}

int SafeMemcpy(void* dest, size_t dmax, const void* src, size_t n) {
  return static_cast<int>(memcpy_s(dest, dmax, src, n));
}

int SafeSprintf(char* dest, size_t dmax, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The va_list is handed to vsprintf_s, and its result is returned unchanged.
  int rc = vsprintf_s(dest, dmax, fmt, ap);
  va_end(ap);
  return rc;
}

}  // namespace modhost
