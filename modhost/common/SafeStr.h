#pragma once
// The bounded C string and memory calls, wrapped in one place. Each returns
// the library's own code: 0 (EOK) on success, else one of its ES* codes
// (for example kSafeErrNoSpace when the destination is too small); callers
// check the result.

#include <cstddef>

namespace modhost {

extern const int kSafeErrNoSpace;  // destination too small (ESNOSPC)

int SafeStrncpy(char* dest, size_t dmax, const char* src, size_t slen);
int SafeStrcpy(char* dest, size_t dmax, const char* src);
int SafeMemset(void* dest, size_t dmax, int value, size_t n);
int SafeMemcpy(void* dest, size_t dmax, const void* src, size_t n);
// Returns the number of characters written, or a negative value on failure.
int SafeSprintf(char* dest, size_t dmax, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace modhost
