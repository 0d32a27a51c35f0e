/*
 * Tells whether a path exists through stat: success gives true, ENOENT gives false, and any other
 * errno becomes a failure naming the path.
 */
#include "ormel/utils/filepathex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ormel::filepathex {

Result<bool> IsPathExisted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return Fail("stat " + path + ": " + std::strerror(err));
}

}  // namespace ormel::filepathex
