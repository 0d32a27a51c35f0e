#include "modhost/common/RequestPojo.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "modhost/common/Log.h"

namespace modhost {

namespace {

// A byte written as it is.
bool PlainJsonByte(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D;
}

// The letter of the byte's two-byte escape ("\b", ..., "\/", "\"", "\\"); 0 when it has none
// (written "\u00XX").
char ShortJsonEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '/':
    case '"':
    case '\\':
      return static_cast<char>(c);
    default:
      return 0;
  }
}

// Appends the escaped text to out, in place (no temporary of the escaped size).
void AppendJsonEscaped(std::string& out, const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (PlainJsonByte(c)) {
      out.push_back(ch);
    } else if (const char letter = ShortJsonEscape(c); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(JsonEscapedSize(text));
  AppendJsonEscaped(out, text);
  return out;
}

size_t JsonEscapedSize(const std::string& text) {
  size_t size = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += PlainJsonByte(c) ? 1 : ShortJsonEscape(c) != 0 ? 2 : 6;
  }
  return size;
}

namespace {

// A tree of query members built the way a property tree puts dotted paths:
// each path part names the first child of that name, created at the end when
// missing.
struct QueryNode {
  std::string name;
  std::string value;
  std::vector<std::unique_ptr<QueryNode>> children;

  QueryNode* Child(const std::string& part) {
    for (auto& c : children) {
      if (c->name == part) {
        return c.get();
      }
    }
    children.push_back(std::make_unique<QueryNode>());
    children.back()->name = part;
    return children.back().get();
  }

  // A member cannot hold both a value and inner members.
  bool Representable() const {
    if (!value.empty() && !children.empty()) {
      return false;
    }
    for (const auto& c : children) {
      if (!c->Representable()) {
        return false;
      }
    }
    return true;
  }

  void WriteValue(std::string& out) const {
    if (children.empty()) {
      out += "\"" + JsonEscape(value) + "\"";
      return;
    }
    // Members whose names are all empty (from empty path parts such as
    // "a..") are written as an array, as the property tree does.
    bool allUnnamed = true;
    for (const auto& c : children) {
      allUnnamed = allUnnamed && c->name.empty();
    }
    out.push_back(allUnnamed ? '[' : '{');
    for (size_t i = 0; i < children.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      if (!allUnnamed) {
        out += "\"" + JsonEscape(children[i]->name) + "\":";
      }
      children[i]->WriteValue(out);
    }
    out.push_back(allUnnamed ? ']' : '}');
  }
};

void Member(std::string& out, const char* name, const std::string& value, bool first = false) {
  if (!first) {
    out.push_back(',');
  }
  out += "\"";
  out += name;
  out += "\":\"";
  AppendJsonEscaped(out, value);
  out.push_back('"');
}

}  // namespace

int RequestPojo::toJson(std::string& out) const {
  out.clear();
  // Each dot of a name is one level of the tree, which the writer walks by recursion: a
  // name with more levels than kMaxQueryDepth is refused before any tree is built.
  for (const auto& entry : reqQuery_) {
    const std::string& name = entry.first;
    if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) >= kMaxQueryDepth) {
      LogError(static_cast<uint32_t>(-2),
               "request query name nested deeper than " + std::to_string(kMaxQueryDepth) +
                   " levels, module:" + moduleName_ + ", serialNo:" + serialNo_ +
                   ", name bytes:" + std::to_string(name.size()),
               MH_POS);
      return -2;
    }
  }
  QueryNode query;
  for (const auto& [name, value] : reqQuery_) {
    QueryNode* node = &query;
    size_t start = 0;
    for (;;) {
      const size_t dot = name.find('.', start);
      if (name.empty()) {
        break;  // the empty name gives the query object itself a value
      }
      node = node->Child(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) {
        break;
      }
      start = dot + 1;
    }
    node->value = value;
  }
  // The query object is a member of the request object: it may hold a
  // value only when it has no members (then it is left out).
  if (!query.Representable()) {
    LogError(static_cast<uint32_t>(-1),
             "request query cannot be written as JSON, module:" + moduleName_ + ", serialNo:" + serialNo_,
             MH_POS);
    return -1;
  }
  // One allocation of the whole text: the body (up to 101 MiB, six times that escaped) is
  // written into it in place, never held twice.
  std::string json;
  json.reserve(JsonEscapedSize(reqUrl_) + JsonEscapedSize(method_) + JsonEscapedSize(reqBody_) +
               JsonEscapedSize(moduleName_) + JsonEscapedSize(version_) + 96);
  json = "{";
  Member(json, "reqUrl", reqUrl_, true);
  Member(json, "method", method_);
  if (!reqBody_.empty()) {
    Member(json, "reqBody", reqBody_);
  }
  Member(json, "moduleName", moduleName_);
  Member(json, "version", version_);
  if (!query.children.empty()) {
    json += ",\"reqQuery\":";
    query.WriteValue(json);
  }
  json += "}\n";
  out = std::move(json);
  return 0;
}

std::string RequestPojo::toJson() const {
  std::string out;
  toJson(out);
  return out;
}

}  // namespace modhost
