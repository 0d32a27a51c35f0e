/*
 * Reads key=value property files into a map, line by line. Each line is cut at its first '#',
 * split at its first '=', and its key and value are trimmed of whitespace. Lines without '=' or
 * with an empty key are ignored.
 */
#include "modhost/common/PropertyFileParser.h"

#include <fstream>

#include "modhost/common/Log.h"

namespace modhost {

namespace {

std::string Trim(const std::string& s) {
  static const char* kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) {
    return std::string();
  }
  const size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

bool ParseLine(const std::string& line, std::string& key, std::string& value) {
  if (line.empty()) {
    return false;
  }
  // Everything from the first '#' is dropped, even inside a value: "a = b#c" gives key "a" and
  // value "b".
  const std::string cut = line.substr(0, line.find('#'));
  const size_t eq = cut.find('=');
  if (eq == std::string::npos) {
    return false;
  }
  std::string k = Trim(cut.substr(0, eq));
  if (k.empty()) {
    return false;
  }
  key = std::move(k);
  value = Trim(cut.substr(eq + 1));
  return true;
}

int ReadConfig(const std::string& path, std::map<std::string, std::string>& table) {
  // The table is cleared first, so a file that cannot be opened leaves it empty.
  table.clear();
  std::ifstream in(path);
  if (!in.is_open()) {
    LogInfo("Open File failed, please check input file", MH_POS);
    return 0;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string key;
    std::string value;
    if (ParseLine(line, key, value)) {
      table[key] = value;
    }
  }
  return 1;
}

}  // namespace modhost
