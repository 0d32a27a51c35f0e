#include "graphql/Ast.h"

#include <cstdio>

namespace graphql {

SourceLocation LocationIn(std::string_view source, std::size_t offset) {
  offset = std::min(offset, source.size());
  int line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if (c == '\r') {
      if (i + 1 < source.size() && source[i + 1] == '\n') {
        if (i + 1 >= offset) break;  // the offset points inside "\r\n": still on this line
        ++i;
      }
      ++line;
      lineStart = i + 1;
    }
  }
  // Columns count UTF-16 code units: one per character, two for characters beyond U+FFFF.
  int column = 1;
  for (std::size_t i = lineStart; i < offset; ++i) {
    const auto b = static_cast<unsigned char>(source[i]);
    if ((b & 0xC0) == 0x80) continue;
    column += b >= 0xF0 ? 2 : 1;
  }
  return {line, column};
}

namespace ast {

std::size_t Document::MemoryEstimate() const {
  std::size_t n = sizeof(Document) + source_->capacity() + definitions.capacity() * sizeof(Definition);
  for (const auto& v : values_)
    n += sizeof v + (v.string.capacity() > 15 ? v.string.capacity() : 0) + v.list.capacity() * sizeof(void*) +
         v.fields.capacity() * sizeof(ObjectField);
  n += types_.size() * sizeof(TypeNode);
  for (const auto& f : fields_)
    n += sizeof f + f.arguments.capacity() * sizeof(Argument) + f.directives.capacity() * sizeof(Directive);
  for (const auto& s : spreads_) n += sizeof s + s.directives.capacity() * sizeof(Directive);
  for (const auto& i : inlines_) n += sizeof i + i.directives.capacity() * sizeof(Directive);
  for (const auto& s : sets_) n += sizeof s + s.selections.capacity() * sizeof(void*);
  for (const auto& o : operations_)
    n += sizeof o + o.variableDefinitions.capacity() * sizeof(VariableDefinition) +
         o.directives.capacity() * sizeof(Directive);
  for (const auto& f : fragments_) n += sizeof f + f.directives.capacity() * sizeof(Directive);
  return n;
}

const char* OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query:
      return "query";
    case OperationType::Mutation:
      return "mutation";
    case OperationType::Subscription:
      return "subscription";
  }
  return "query";
}

namespace {

void PrintString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned escape = 0x100;
    if (c < 0x20 || c == 0x7F) escape = c;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        escape = d;
        ++i;
      }
    }
    if (escape != 0x100) {
      switch (escape) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", escape);
          out += buf;
        }
      }
      continue;
    }
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void PrintBlockString(std::string& out, const std::string& value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped.push_back(value[i]);
    }
  }
  std::vector<std::string_view> lines;
  {
    std::string_view rest = escaped;
    std::size_t start = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\n' || rest[i] == '\r') {
        lines.push_back(rest.substr(start, i - start));
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    lines.push_back(rest.substr(start));
  }
  const bool singleLine = lines.size() == 1;
  bool forceLeadingNewLine = lines.size() > 1;
  for (std::size_t i = 1; i < lines.size() && forceLeadingNewLine; ++i) {
    if (!lines[i].empty() && !IsBlank(lines[i][0])) forceLeadingNewLine = false;
  }
  const bool trailingTriple = escaped.size() >= 4 && escaped.compare(escaped.size() - 4, 4, "\\\"\"\"") == 0;
  const bool trailingQuote = !value.empty() && value.back() == '"' && !trailingTriple;
  const bool trailingSlash = !value.empty() && value.back() == '\\';
  const bool forceTrailingNewline = trailingQuote || trailingSlash;
  // The reference counts UTF-16 units; for the 70-unit rule the byte length of ASCII text agrees.
  std::size_t units = 0;
  for (unsigned char c : value) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  const bool multiple =
      !singleLine || units > 70 || forceTrailingNewline || forceLeadingNewLine || trailingTriple;
  const bool skipLeadingNewLine = singleLine && !value.empty() && IsBlank(value[0]);
  out += "\"\"\"";
  if ((multiple && !skipLeadingNewLine) || forceLeadingNewLine) out.push_back('\n');
  out += escaped;
  if (multiple || forceTrailingNewline) out.push_back('\n');
  out += "\"\"\"";
}

void PrintInto(std::string& out, const ValueNode& v) {
  using K = ValueNode::Kind;
  switch (v.kind) {
    case K::Variable:
      out.push_back('$');
      out += v.raw;
      return;
    case K::Int:
    case K::Float:
    case K::Enum:
      out += v.raw;
      return;
    case K::String:
      if (v.block)
        PrintBlockString(out, v.string);
      else
        PrintString(out, v.string);
      return;
    case K::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case K::Null:
      out += "null";
      return;
    case K::List:
      out.push_back('[');
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        PrintInto(out, *v.list[i]);
      }
      out.push_back(']');
      return;
    case K::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out += ", ";
        out += v.fields[i].name.value;
        out += ": ";
        PrintInto(out, *v.fields[i].value);
      }
      out.push_back('}');
      return;
  }
}

}  // namespace

std::string Print(const ValueNode& v) {
  std::string out;
  PrintInto(out, v);
  return out;
}

std::string Print(const TypeNode& t) {
  switch (t.kind) {
    case TypeNode::Kind::Named:
      return std::string(t.name.value);
    case TypeNode::Kind::List:
      return "[" + Print(*t.of) + "]";
    case TypeNode::Kind::NonNull:
      return Print(*t.of) + "!";
  }
  return {};
}

}  // namespace ast
}  // namespace graphql
