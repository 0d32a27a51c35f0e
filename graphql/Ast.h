// Syntax tree of an executable GraphQL document (operations and fragments).
// Nodes live in their Document and point at each other with plain pointers; names are views into
// the Document's own copy of the source text. Every node keeps the byte offset where it starts,
// from which Document::LocationOf gives the line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace graphql {

// A place in a document: line and column count from 1, columns in UTF-16 code units as every
// GraphQL client counts them.
struct SourceLocation {
  int line = 1;
  int column = 1;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// The line and column of the byte offset `offset` of `source`.
SourceLocation LocationIn(std::string_view source, std::size_t offset);

namespace ast {

struct Node {
  std::uint32_t start = 0;  // byte offset in the source
};

struct Name : Node {
  std::string_view value;
};

struct ObjectField;

struct ValueNode : Node {
  enum class Kind : std::uint8_t { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  bool boolean = false;  // Boolean
  bool block = false;    // String written as a block string
  std::string_view raw;  // Int and Float text, Enum name, Variable name (without "$")
  std::string string;    // String value, escapes resolved
  std::vector<const ValueNode*> list;
  std::vector<ObjectField> fields;
};

struct ObjectField : Node {
  Name name;
  const ValueNode* value = nullptr;
};

struct TypeNode : Node {
  enum class Kind : std::uint8_t { Named, List, NonNull };
  Kind kind = Kind::Named;
  Name name;                     // Named
  const TypeNode* of = nullptr;  // List, NonNull
};

struct Argument : Node {
  Name name;
  const ValueNode* value = nullptr;
};

struct Directive : Node {
  Name name;
  std::vector<Argument> arguments;
};

struct SelectionSet;

struct Selection : Node {
  enum class Kind : std::uint8_t { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
};

struct Field : Selection {
  std::optional<Name> alias;
  Name name;
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  const SelectionSet* selectionSet = nullptr;
  std::string_view ResponseName() const { return alias ? alias->value : name.value; }
};

struct FragmentSpread : Selection {
  Name name;
  std::vector<Directive> directives;
};

struct InlineFragment : Selection {
  const TypeNode* typeCondition = nullptr;  // a named type, or none
  std::vector<Directive> directives;
  const SelectionSet* selectionSet = nullptr;
};

struct SelectionSet : Node {
  std::vector<const Selection*> selections;
};

struct VariableDefinition : Node {
  const ValueNode* variable = nullptr;  // kind Variable
  const TypeNode* type = nullptr;
  const ValueNode* defaultValue = nullptr;
  std::vector<Directive> directives;
  std::string_view VariableName() const { return variable->raw; }
};

enum class OperationType : std::uint8_t { Query, Mutation, Subscription };
const char* OperationTypeName(OperationType t);

struct OperationDefinition : Node {
  OperationType operation = OperationType::Query;
  std::optional<Name> name;
  std::vector<VariableDefinition> variableDefinitions;
  std::vector<Directive> directives;
  const SelectionSet* selectionSet = nullptr;
};

struct FragmentDefinition : Node {
  Name name;
  const TypeNode* typeCondition = nullptr;
  std::vector<Directive> directives;
  const SelectionSet* selectionSet = nullptr;
};

using Definition = std::variant<const OperationDefinition*, const FragmentDefinition*>;

// What a node's own lists and texts allocated, for memory estimates.
std::size_t OwnBytes(const ValueNode& v);
std::size_t OwnBytes(const TypeNode& t);
std::size_t OwnBytes(const Field& f);
std::size_t OwnBytes(const FragmentSpread& s);
std::size_t OwnBytes(const InlineFragment& i);
std::size_t OwnBytes(const SelectionSet& s);
std::size_t OwnBytes(const OperationDefinition& o);
std::size_t OwnBytes(const FragmentDefinition& f);

// Storage for the nodes of one document: a few blocks filled in order (no allocation per node),
// nodes never move, and each one is destroyed with the arena, the latest first.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(NodeArena&& o) noexcept;
  NodeArena& operator=(NodeArena&& o) noexcept;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() { Release(); }

  template <class T>
  T& Make() {
    static_assert(alignof(T) <= alignof(Header));
    void* at = Allocate(sizeof(Header) + RoundUp(sizeof(T)));
    auto* header = new (at) Header{last_, &kOps<T>};
    T* node = new (header + 1) T();
    last_ = header;
    return *node;
  }

  // About how many bytes the nodes hold: the blocks, and what the nodes' own lists and texts
  // allocated.
  std::size_t MemoryEstimate() const;

 private:
  struct NodeOps {
    void (*destroy)(void*);
    std::size_t (*ownBytes)(const void*);
  };
  struct alignas(std::max_align_t) Header {
    Header* previous;
    const NodeOps* ops;
  };
  struct alignas(std::max_align_t) Block {
    Block* previous;
    std::size_t size;
  };
  template <class T>
  static constexpr NodeOps kOps{[](void* p) { static_cast<T*>(p)->~T(); },
                                [](const void* p) { return OwnBytes(*static_cast<const T*>(p)); }};

  static constexpr std::size_t RoundUp(std::size_t n) {
    return (n + alignof(Header) - 1) / alignof(Header) * alignof(Header);
  }
  void* Allocate(std::size_t bytes) {
    if (free_ < bytes) NewBlock(bytes);
    void* at = cursor_;
    cursor_ += bytes;
    free_ -= bytes;
    return at;
  }
  void NewBlock(std::size_t atLeast);
  void Release() noexcept;

  Header* last_ = nullptr;  // the latest node
  Block* block_ = nullptr;  // the latest block
  std::byte* cursor_ = nullptr;
  std::size_t free_ = 0;
  std::size_t blockBytes_ = 0;  // all blocks
};

// A parsed document: owns its source text and every node.
class Document {
 public:
  explicit Document(std::string source) : source_(std::make_unique<const std::string>(std::move(source))) {}
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::string& Source() const { return *source_; }
  // About how many bytes the document holds (text, nodes and their lists), for caches that bound
  // their memory.
  std::size_t MemoryEstimate() const;
  SourceLocation LocationOf(const Node& n) const { return LocationIn(*source_, n.start); }

  std::vector<Definition> definitions;

  // Node storage, filled by the parser.
  template <class T>
  T& Make() {
    return nodes_.Make<T>();
  }

 private:
  std::unique_ptr<const std::string> source_;
  NodeArena nodes_;
};

// The text form of a value literal or a type reference, as messages quote them.
std::string Print(const ValueNode& v);
std::string Print(const TypeNode& t);

}  // namespace ast
}  // namespace graphql
