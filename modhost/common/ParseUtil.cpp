/*
 * Encodes command words as a framed array ("*N", then a "$len" line and the bytes for each word),
 * decodes replies into words, and measures how many buffered bytes form one complete reply. JSON
 * text is checked for nesting depth before boost parses it, and parse errors are rethrown naming
 * their source. Module keys travel as "name||version", optionally with "||pid", and the request
 * builders append word lists from them.
 */
#include "modhost/common/ParseUtil.h"

#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "ormel/ulog/LineQueue.h"

namespace modhost {

std::string ToArrayReply(const WordList& words) {
  // Reservation estimate: 16 bytes for the array header, plus each word and 16 for its "$len" line
  // and line ends.
  size_t total = 16;
  for (const std::string& w : words) {
    total += w.size() + 16;
  }
  std::string out;
  out.reserve(total);
  // For {"get","k"} this yields "*2\r\n$3\r\nget\r\n$1\r\nk\r\n".
  out += "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n";
    out += w;
    out += "\r\n";
  }
  return out;
}

bool IsNullReply(const std::string& text) { return text == "$-1" || text == "*-1"; }

bool IsBulkHeader(const std::string& text) { return !text.empty() && text[0] == '$'; }

bool IsArrayHeader(const std::string& text) { return !text.empty() && text[0] == '*'; }

int64_t ParseInt(const std::string& text) {
  // A null header counts as 0, so a null array yields no words in parseSchema.
  if (IsNullReply(text)) {
    return 0;
  }
  if (text.size() < 2) {
    std::cout << "[ParseInt] b[] < 4" << std::endl;
    return -1;
  }
  // Parses everything after the type byte: "*3" gives 3, and non-digits throw
  // boost::bad_lexical_cast to the caller.
  return boost::lexical_cast<int64_t>(text.substr(1));
}

std::string PairValue(const std::string& header, const std::string& value) {
  return IsNullReply(header) ? std::string() : value;
}

WordList PairValues(const WordList& lines) {
  WordList out;
  // Walks header/value pairs; a trailing header without its value is ignored, and empty values are
  // dropped, so a null or zero-length bulk adds nothing.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    std::string v = PairValue(lines[i], lines[i + 1]);
    if (!v.empty()) {
      out.push_back(std::move(v));
    }
  }
  return out;
}

void parseSchema(const std::string& text, WordList& words) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') {
      clean.push_back(c);
    }
  }
  WordList lines;
  Split(clean, lines, '\n');
  if (lines.empty()) {
    LogInfo("unknow schema,", MH_POS);
    return;
  }
  if (IsBulkHeader(lines[0])) {
    if (lines.size() >= 2) {
      std::string v = PairValue(lines[0], lines[1]);
      if (!v.empty()) {
        words.push_back(std::move(v));
      }
    }
    return;
  }
  if (IsArrayHeader(lines[0])) {
    int64_t count = 0;
    try {
      count = ParseInt(lines[0]);
    } catch (const boost::bad_lexical_cast&) {
      LogInfo("unknow schema," + lines[0], MH_POS);
      return;
    }
    // The header is removed and every remaining line is read as pairs; the count does not limit
    // how many pairs are read.
    if (count > 0) {
      lines.erase(lines.begin());
      WordList values = PairValues(lines);
      words.insert(words.end(), values.begin(), values.end());
    }
    return;
  }
  LogInfo("unknow schema," + lines[0], MH_POS);
}

namespace {

// Reads a header line starting at pos: sets line (without its line end) and
// next (the position after it). false when no line end has arrived yet.
bool HeaderLine(const std::string& text, size_t pos, std::string& line, size_t& next) {
  const size_t lf = text.find('\n', pos);
  if (lf == std::string::npos) {
    return false;
  }
  size_t end = lf;
  if (end > pos && text[end - 1] == '\r') {
    --end;
  }
  line = text.substr(pos, end - pos);
  next = lf + 1;
  return true;
}

// The decimal number after the first byte, or false.
bool HeaderNumber(const std::string& line, int64_t& value) {
  if (line.size() < 2) {
    return false;
  }
  try {
    value = boost::lexical_cast<int64_t>(line.substr(1));
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
  return true;
}

}  // namespace

int64_t FramedReplyLength(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  if (text[0] != '*' && text[0] != '$') {
    // Any other reply is one line.
    const size_t lf = text.find('\n');
    if (lf == std::string::npos) {
      // An unterminated one-line reply means wait (0) until it grows past kMaxReplyBytes, then it
      // is rejected (-1).
      return text.size() > kMaxReplyBytes ? -1 : 0;
    }
    return static_cast<int64_t>(lf + 1);
  }
  size_t pos = 0;
  // A lone bulk reply counts as an array of one element, so the loop below handles both shapes.
  int64_t elements = 1;
  std::string line;
  size_t next = 0;
  if (text[0] == '*') {
    if (!HeaderLine(text, 0, line, next)) {
      return text.size() > 64 ? -1 : 0;
    }
    int64_t count = 0;
    if (!HeaderNumber(line, count) || count < -1 || count > kMaxReplyWords) {
      return -1;
    }
    pos = next;
    // A null array ("*-1") has no elements; its length is just its header line.
    elements = count < 0 ? 0 : count;
  }
  for (int64_t i = 0; i < elements; ++i) {
    if (!HeaderLine(text, pos, line, next)) {
      return text.size() - pos > 64 ? -1 : 0;
    }
    int64_t len = 0;
    if (!IsBulkHeader(line) || !HeaderNumber(line, len) || len < -1 ||
        len > static_cast<int64_t>(kMaxReplyBytes)) {
      return -1;
    }
    pos = next;
    if (len >= 0) {
      // Payload plus its trailing "\r\n": "$3\r\nabc\r\n" needs 5 bytes after the header line.
      const size_t need = static_cast<size_t>(len) + 2;
      if (text.size() - pos < need) {
        // Incomplete: return 0 to wait, unless the announced total could never fit within
        // kMaxReplyBytes plus 64.
        return pos + need > kMaxReplyBytes + 64 ? -1 : 0;
      }
      pos += need;
    }
  }
  // Length of the first complete reply: "*1\r\n$1\r\na\r\n" gives 11, leaving any later bytes for
  // the next call.
  return static_cast<int64_t>(pos);
}

bool JsonNestingWithin(const std::string& text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  // Brackets count only outside strings; a backslash escape keeps \" from ending a string, and
  // stray closers never take depth below zero.
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) {
        return false;
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

void ReadJsonNamed(const std::string& text, boost::property_tree::ptree& tree, const std::string& name) {
  using boost::property_tree::json_parser_error;
  if (!JsonNestingWithin(text, kMaxJsonDepth)) {
    throw json_parser_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", name, 0);
  }
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const json_parser_error& e) {
    // Rethrown so the error carries the file path; ReadJsonText passes an empty name.
    throw json_parser_error(e.message(), name, e.line());
  }
}

}  // namespace

void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree) {
  ReadJsonNamed(text, tree, "");
}

void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw boost::property_tree::json_parser_error("cannot open file", path, 0);
  }
  std::ostringstream text;
  text << in.rdbuf();  // an empty file inserts nothing (and reads as the empty text it is)
  ReadJsonNamed(text.str(), tree, path);
}

pid_t OwnPid() { return ormel::ulog::LineQueue::ProcessId(); }

std::string GetPidStr() { return std::to_string(OwnPid()); }

std::string KeyToString(const ModuleKey& key) { return key.getName() + "||" + key.getVersion(); }

// Example: key ("m","1.0") in process 42 gives "m||1.0||42".
std::string KeyPidString(const ModuleKey& key) {
  return key.getName() + "||" + key.getVersion() + "||" + GetPidStr();
}

ModuleKey StringToKey(const std::string& text) {
  // Splits at the first "||": "m||1.0||42" gives name "m" and version "1.0||42"; text without "||"
  // gives an empty key.
  const size_t sep = text.find("||");
  if (sep == std::string::npos) {
    return ModuleKey();
  }
  return ModuleKey(text.substr(0, sep), text.substr(sep + 2));
}

void BuildPullReq(const ModuleKey& key, WordList& words) {
  words.push_back("pullreq");
  words.push_back(KeyPidString(key));
}

// Words go in a fixed order: command, key with pid, serial number, status, body, header; TakeBody
// acts on this by-value copy.
void BuildResponseReq(ResponsePojo response, WordList& words) {
  words.push_back("responsereq");
  words.push_back(KeyPidString(ModuleKey(response.getModuleName(), response.getVersion())));
  words.push_back(response.getSerialNo());
  words.push_back(std::to_string(response.getStatus()));
  words.push_back(response.TakeBody());
  words.push_back(response.getHeader());
}

}  // namespace modhost
