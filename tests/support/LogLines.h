// Checks of the programs' log files for end-to-end tests: texts with control characters as a
// request carries them (percent-encoded) and as a log line must show them (escaped), and the
// check that every line of a log file is one log line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A text with control characters: percent-encoded (usable as a path segment or a query value)
// and as the logger writes it once decoded.
struct ControlText {
  std::string encoded, logged;
};

// CR, LF, CRLF followed by a whole forged line, ESC, NUL, DEL, and a UTF-8 text kept as it is.
inline const std::vector<ControlText>& ControlTexts() {
  static const std::vector<ControlText> texts = {
      {"cr%0dFAKE", "cr\\rFAKE"},
      {"lf%0aFAKE", "lf\\nFAKE"},
      {"sh%0d%0a2026-01-01%2000:00:00.000%09ERROR%09FAKE%20LINE",
       "sh\\r\\n2026-01-01 00:00:00.000\\tERROR\\tFAKE LINE"},
      {"esc%1b%5b31m", "esc\\x1b[31m"},
      {"nul%00x", "nul\\x00x"},
      {"del%7f", "del\\x7f"},
      {"caf%C3%A9%E6%97%A5", "caf\xC3\xA9\xE6\x97\xA5"},
  };
  return texts;
}

// The content of the first file named `name` below `dir` ("" when there is none).
inline std::string ReadFileBelow(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename() != name) continue;
    std::ifstream file(e.path());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  return {};
}

// Expects every line of a log file's text to be one log line: time, level, caller and a message
// without tab or CR, separated by tabs. Returns the number of lines.
inline std::size_t ExpectOnlyLogLines(const std::string& text) {
  static const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t[A-Z]+\t[^\t]+\t[^\t\r]*)");
  std::istringstream in(text);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << "line " << lines << ": " << line;
  }
  return lines;
}

}  // namespace testsupport
