/*
 * Implements the syntax tree's helpers: turning a byte offset into a line and column, estimating
 * memory, managing the node arena's blocks, and printing value literals and type references.
 * NodeArena::Make in the header takes space through Allocate, which calls NewBlock when the
 * current block is too small. Release walks the node headers newest first to destroy each node,
 * then frees the blocks. MemoryEstimate adds each node's OwnBytes, reached through its ops table,
 * to the block bytes. Print recurses on node kind and sends strings to PrintString or
 * PrintBlockString, depending on how they were written.
 */
#include "graphql/Ast.h"

#include <cstdio>
#include <utility>

namespace graphql {

SourceLocation LocationIn(std::string_view source, std::size_t offset) {
  // Clamping makes an offset past the end report the location of the end of the text.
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
    // Continuation bytes add nothing. A lead byte of 0xF0 or more starts a four-byte sequence,
    // which is a surrogate pair in UTF-16, so "é" adds 1 and an emoji adds 2.
    if ((b & 0xC0) == 0x80) continue;
    column += b >= 0xF0 ? 2 : 1;
  }
  return {line, column};
}

namespace ast {

std::size_t OwnBytes(const ValueNode& v) {
  // A string capacity of 15 or less counts as zero. Child nodes reached through these lists are
  // counted by their own arena entries, so only the pointer or element slots are counted here.
  return (v.string.capacity() > 15 ? v.string.capacity() : 0) + v.list.capacity() * sizeof(void*) +
         v.fields.capacity() * sizeof(ObjectField);
}
// A type node owns no lists or text.
std::size_t OwnBytes(const TypeNode&) { return 0; }
std::size_t OwnBytes(const Field& f) {
  return f.arguments.capacity() * sizeof(Argument) + f.directives.capacity() * sizeof(Directive);
}
std::size_t OwnBytes(const FragmentSpread& s) { return s.directives.capacity() * sizeof(Directive); }
std::size_t OwnBytes(const InlineFragment& i) { return i.directives.capacity() * sizeof(Directive); }
std::size_t OwnBytes(const SelectionSet& s) { return s.selections.capacity() * sizeof(void*); }
std::size_t OwnBytes(const OperationDefinition& o) {
  return o.variableDefinitions.capacity() * sizeof(VariableDefinition) +
         o.directives.capacity() * sizeof(Directive);
}
std::size_t OwnBytes(const FragmentDefinition& f) { return f.directives.capacity() * sizeof(Directive); }

// The source is left empty, so its destructor's Release finds nothing to destroy or free.
NodeArena::NodeArena(NodeArena&& o) noexcept
    : last_(std::exchange(o.last_, nullptr)),
      block_(std::exchange(o.block_, nullptr)),
      cursor_(std::exchange(o.cursor_, nullptr)),
      free_(std::exchange(o.free_, 0)),
      blockBytes_(std::exchange(o.blockBytes_, 0)) {}

NodeArena& NodeArena::operator=(NodeArena&& o) noexcept {
  if (this != &o) {
    // This arena's own nodes and blocks must go first, or they would leak when its pointers are
    // overwritten.
    Release();
    last_ = std::exchange(o.last_, nullptr);
    block_ = std::exchange(o.block_, nullptr);
    cursor_ = std::exchange(o.cursor_, nullptr);
    free_ = std::exchange(o.free_, 0);
    blockBytes_ = std::exchange(o.blockBytes_, 0);
  }
  return *this;
}

void NodeArena::NewBlock(std::size_t atLeast) {
  // Small blocks first (the allocator keeps blocks of this size at hand, and most documents need a
  // few), then blocks that double, for large documents.
  constexpr std::size_t kSmall = 1024;
  constexpr std::size_t kSmallTotal = 16 * 1024;
  constexpr std::size_t kLargest = 1u << 20;
  // While the blocks total under 16 KiB, each new block is 1 KiB; after that, each new block
  // equals the total so far, capped at 1 MiB. After sixteen 1 KiB blocks the next is 16 KiB, then
  // 32 KiB, then 64 KiB.
  std::size_t size = blockBytes_ < kSmallTotal ? kSmall : std::min(blockBytes_, kLargest);
  // A request larger than the chosen size gets a block just big enough for it plus the block
  // header.
  size = std::max(size, atLeast + sizeof(Block));
  static_assert(alignof(Block) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  auto* block = new (::operator new(size)) Block{block_, size};
  block_ = block;
  blockBytes_ += size;
  // Nodes start right after the header. Both header types are max_align_t-aligned, so the cursor
  // stays aligned. Any space left in the previous block is abandoned.
  cursor_ = reinterpret_cast<std::byte*>(block + 1);
  free_ = size - sizeof(Block);
}

void NodeArena::Release() noexcept {
  for (Header* h = last_; h;) {
    Header* previous = h->previous;
    // The node sits right after its header and is destroyed through its own type's destructor.
    // This loop must finish before the blocks are freed, because the headers live in them.
    h->ops->destroy(h + 1);
    h = previous;
  }
  for (Block* b = block_; b;) {
    Block* previous = b->previous;
    b->~Block();
    ::operator delete(b);
    b = previous;
  }
  last_ = nullptr;
  block_ = nullptr;
  cursor_ = nullptr;
  free_ = 0;
  blockBytes_ = 0;
}

std::size_t NodeArena::MemoryEstimate() const {
  std::size_t n = blockBytes_;
  for (const Header* h = last_; h; h = h->previous) n += h->ops->ownBytes(h + 1);
  return n;
}

std::size_t Document::MemoryEstimate() const {
  return sizeof(Document) + source_->capacity() + definitions.capacity() * sizeof(Definition) +
         nodes_.MemoryEstimate();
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
  // Reached only for a value outside the three enumerators.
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
    // Each """ in the value becomes \""" so it cannot close the block early.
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
  // The leading newline is forced when every line after the first is empty or starts with a space
  // or tab.
  for (std::size_t i = 1; i < lines.size() && forceLeadingNewLine; ++i) {
    if (!lines[i].empty() && !IsBlank(lines[i][0])) forceLeadingNewLine = false;
  }
  const bool trailingTriple = escaped.size() >= 4 && escaped.compare(escaped.size() - 4, 4, "\\\"\"\"") == 0;
  // A value ending in a lone quote would merge with the closing delimiter. For example, say "x"
  // prints as """ followed by a newline, say "x", a newline and """.
  const bool trailingQuote = !value.empty() && value.back() == '"' && !trailingTriple;
  const bool trailingSlash = !value.empty() && value.back() == '\\';
  const bool forceTrailingNewline = trailingQuote || trailingSlash;
  // The reference counts UTF-16 units; for the 70-unit rule the byte length of ASCII text agrees.
  std::size_t units = 0;
  for (unsigned char c : value) {
    // Units are counted as in LocationIn.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  const bool multiple =
      !singleLine || units > 70 || forceTrailingNewline || forceLeadingNewLine || trailingTriple;
  // A one-line value starting with a blank keeps it right after the opening quotes.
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
        // Items are joined with ", ". Nested lists and objects recurse.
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
      // A non-null list of Int prints as [Int]!.
      return "[" + Print(*t.of) + "]";
    case TypeNode::Kind::NonNull:
      return Print(*t.of) + "!";
  }
  return {};
}

}  // namespace ast
}  // namespace graphql
