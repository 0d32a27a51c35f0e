#pragma once
// Sleeping, file, directory and string utilities of the container.

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace modhost {

// Sleeps ms milliseconds; a signal does not cut the sleep short. 0 or a
// negative count returns at once.
void SleepMs(int64_t ms);
// SleepMs(seconds * 1000); an overflowing count stops the program (trap).
void SleepSec(int64_t seconds);

// Copies source's bytes into destination (created or emptied). Reports nothing.
void CopyFile(const std::string& source, const std::string& destination);
// Creates path and its missing parents with mode. 0, or -1 with errno set
// (EINVAL for a null path). An existing directory is no error.
int MkdirRecursive(const char* path, mode_t mode);
// Appends the pieces of text between delimiters to pieces: empty pieces are
// kept, except that a final delimiter gives no empty last piece; with the
// blank as delimiter empty pieces are dropped.
void Split(const std::string& text, std::vector<std::string>& pieces, char delimiter);
void Split(const std::string& text, std::list<std::string>& pieces, char delimiter);
// Names of the entries of directory (not "." or "..") that begin with
// pattern, or end with it when suffix is true; every entry for an empty
// pattern. Logs "Can't open <dir>" and gives nothing when unreadable.
std::vector<std::string> GetFiles(const std::string& directory, const std::string& pattern, bool suffix);
// Replaces every occurrence of search (not empty) by replacement, scanning on
// behind each inserted replacement.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
// Removes a directory tree (symbolic links are removed as links), logging
// what cannot be removed.
void RemoveDir(const char* path);
// Where the symbolic link at path points; "" when path is no link or cannot be read.
std::string LinkTarget(const std::string& path);

}  // namespace modhost
