#pragma once
// Reader of key=value property files ("#" starts a comment).

#include <map>
#include <string>

namespace modhost {

// Empties table, then reads every setting line of path into it (a later line
// for a key wins). 1 when the file was read, 0 when it cannot be opened.
int ReadConfig(const std::string& path, std::map<std::string, std::string>& table);
// True when line holds a setting: the text before a "#" holds "=", the
// trimmed text before the first "=" is the key (not empty), the trimmed
// rest the value.
bool ParseLine(const std::string& line, std::string& key, std::string& value);

}  // namespace modhost
