/*
 * Recursive-descent parser that turns the lexer's tokens into AST nodes made through
 * Document::Make, stored in the document's definitions. Parse and ParseValueLiteral first reject
 * oversized sources, move the text into a Document, and run a temporary Parser whose lexer reads
 * doc.Source(). Any SyntaxError thrown during the descent is caught once at the top and converted
 * into a GraphQLError with a location. Every token read through Advance counts against maxTokens,
 * DepthGuard bounds nesting, and shared scratch stacks gather list items so each node's vector is
 * filled in one step.
 */
#include "graphql/Parser.h"

#include "graphql/Lexer.h"

namespace graphql {

namespace {

class Parser {
 public:
  Parser(ast::Document& doc, const ParseOptions& options)
      : doc_(doc), lexer_(doc.Source()), options_(options) {}

  // At least one definition is required; an empty document reaches ParseDefinition on EndOfFile
  // and fails as Unexpected <EOF>.
  void ParseDocument() {
    Expect(TokenKind::SOF);
    do {
      doc_.definitions.push_back(ParseDefinition());
    } while (!Skip(TokenKind::EndOfFile));
  }

  // Reads one constant value, so variables are rejected, and requires the document to end right
  // after it.
  const ast::ValueNode* ParseLoneValue() {
    Expect(TokenKind::SOF);
    const ast::ValueNode* v = ParseValue(true);
    if (!Peek(TokenKind::EndOfFile)) Unexpected(Tok());
    return v;
  }

 private:
  // Counts one nesting level for its scope and throws at offset `at` once depth exceeds maxDepth.
  // The destructor restores the count, also while an exception unwinds.
  struct DepthGuard {
    DepthGuard(Parser& p, std::uint32_t at) : p(p) {
      if (++p.depth_ > p.options_.maxDepth) {
        throw SyntaxError(
            at, "Document nesting exceeds the limit of " + std::to_string(p.options_.maxDepth) + " levels.");
      }
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  const Token& Tok() const { return lexer_.token(); }
  bool Peek(TokenKind k) const { return Tok().kind == k; }

  // Every token after SOF counts except EndOfFile. With maxTokens 3, "{ a }" passes, but "{ a b }"
  // throws at its fourth token, the closing brace.
  void Advance() {
    const Token& t = lexer_.Advance();
    if (t.kind != TokenKind::EndOfFile && ++tokens_ > options_.maxTokens) {
      throw SyntaxError(t.start, "Document contains more than " + std::to_string(options_.maxTokens) +
                                     " tokens. Parsing aborted.");
    }
  }

  [[noreturn]] void Unexpected(const Token& t) {
    throw SyntaxError(t.start, "Unexpected " + TokenDesc(t) + ".");
  }

  // Consumes a token of kind k and returns its start offset, which callers store as the node's
  // position.
  std::uint32_t Expect(TokenKind k) {
    if (Tok().kind != k) {
      throw SyntaxError(Tok().start, "Expected " + TokenKindDesc(k) + ", found " + TokenDesc(Tok()) + ".");
    }
    const std::uint32_t start = Tok().start;
    Advance();
    return start;
  }

  bool Skip(TokenKind k) {
    if (Tok().kind != k) return false;
    Advance();
    return true;
  }

  void ExpectKeyword(std::string_view word) {
    if (Tok().kind != TokenKind::Name || Tok().raw != word) {
      throw SyntaxError(Tok().start,
                        "Expected \"" + std::string(word) + "\", found " + TokenDesc(Tok()) + ".");
    }
    Advance();
  }

  bool SkipKeyword(std::string_view word) {
    if (Tok().kind != TokenKind::Name || Tok().raw != word) return false;
    Advance();
    return true;
  }

  // A non-Name token goes through Expect only to raise its "Expected Name" message.
  ast::Name ParseName() {
    if (Tok().kind != TokenKind::Name) Expect(TokenKind::Name);
    ast::Name n;
    n.start = Tok().start;
    n.value = Tok().raw;
    Advance();
    return n;
  }

  // After a description string, the keyword is found by advancing a copy of the lexer, so the real
  // position and the token count stay untouched. A description followed by a word outside the
  // listed keywords is reported at the description. Only query, mutation, subscription and
  // fragment are parsed here; any other token goes to Unexpected.
  ast::Definition ParseDefinition() {
    if (Peek(TokenKind::BraceL)) return ParseOperation();
    const bool hasDescription = Peek(TokenKind::String) || Peek(TokenKind::BlockString);
    Token keyword;
    if (hasDescription) {
      Lexer ahead = lexer_;
      keyword = ahead.Advance();
    } else {
      keyword = Tok();
    }
    if (keyword.kind == TokenKind::Name) {
      const std::string_view w = keyword.raw;
      const bool typeSystem = w == "schema" || w == "scalar" || w == "type" || w == "interface" ||
                              w == "union" || w == "enum" || w == "input" || w == "directive" ||
                              w == "extend";
      if (!typeSystem && hasDescription) {
        throw SyntaxError(Tok().start,
                          "Unexpected description, descriptions are supported only on type definitions.");
      }
      if (w == "query" || w == "mutation" || w == "subscription") return ParseOperation();
      if (w == "fragment") return ParseFragmentDefinition();
    }
    Unexpected(keyword);
  }

  const ast::OperationDefinition* ParseOperation() {
    auto& op = doc_.Make<ast::OperationDefinition>();
    op.start = Tok().start;
    // The shorthand "{ ... }" is an anonymous query without variables or directives.
    if (Peek(TokenKind::BraceL)) {
      op.operation = ast::OperationType::Query;
      op.selectionSet = ParseSelectionSet();
      return &op;
    }
    const Token& t = Tok();
    if (t.kind != TokenKind::Name) Expect(TokenKind::Name);
    if (t.raw == "query")
      op.operation = ast::OperationType::Query;
    else if (t.raw == "mutation")
      op.operation = ast::OperationType::Mutation;
    else if (t.raw == "subscription")
      op.operation = ast::OperationType::Subscription;
    else
      Unexpected(t);
    Advance();
    if (Peek(TokenKind::Name)) op.name = ParseName();
    // The do-while needs a definition after "(", so "()" fails at Expect(Dollar).
    if (Skip(TokenKind::ParenL)) {
      do {
        op.variableDefinitions.push_back(ParseVariableDefinition());
      } while (!Skip(TokenKind::ParenR));
    }
    ParseDirectives(op.directives, false);
    op.selectionSet = ParseSelectionSet();
    return &op;
  }

  ast::VariableDefinition ParseVariableDefinition() {
    ast::VariableDefinition def;
    def.start = Tok().start;
    def.variable = ParseVariable();
    Expect(TokenKind::Colon);
    def.type = ParseTypeReference();
    // Default values and the directives of variable definitions must be constant.
    if (Skip(TokenKind::Equals)) def.defaultValue = ParseValue(true);
    ParseDirectives(def.directives, true);
    return def;
  }

  const ast::ValueNode* ParseVariable() {
    auto& v = doc_.Make<ast::ValueNode>();
    v.start = Expect(TokenKind::Dollar);
    v.kind = ast::ValueNode::Kind::Variable;
    v.raw = ParseName().value;
    return &v;
  }

  // Builds nodes inside out: "[String!]!" yields NonNull(List(NonNull(Named String))), each node
  // starting at the reference's first token. Only list brackets count toward depth, and the guard
  // ends before the trailing bang is read.
  const ast::TypeNode* ParseTypeReference() {
    const std::uint32_t start = Tok().start;
    const ast::TypeNode* type = nullptr;
    if (Skip(TokenKind::BracketL)) {
      DepthGuard guard(*this, start);
      auto& list = doc_.Make<ast::TypeNode>();
      list.start = start;
      list.kind = ast::TypeNode::Kind::List;
      list.of = ParseTypeReference();
      Expect(TokenKind::BracketR);
      type = &list;
    } else {
      type = ParseNamedType();
    }
    if (Skip(TokenKind::Bang)) {
      auto& nn = doc_.Make<ast::TypeNode>();
      nn.start = start;
      nn.kind = ast::TypeNode::Kind::NonNull;
      nn.of = type;
      return &nn;
    }
    return type;
  }

  const ast::TypeNode* ParseNamedType() {
    auto& t = doc_.Make<ast::TypeNode>();
    t.start = Tok().start;
    t.kind = ast::TypeNode::Kind::Named;
    t.name = ParseName();
    return &t;
  }

  const ast::SelectionSet* ParseSelectionSet() {
    auto& set = doc_.Make<ast::SelectionSet>();
    set.start = Tok().start;
    // The guard is taken before the brace is consumed, so a depth error points at the brace.
    DepthGuard guard(*this, set.start);
    Expect(TokenKind::BraceL);
    // Nested sets push onto the same selections_ stack above base and remove their own items
    // before returning. This keeps this set's items contiguous from base. The do-while rejects an
    // empty "{}".
    const std::size_t base = selections_.size();
    do {
      selections_.push_back(ParseSelection());
    } while (!Skip(TokenKind::BraceR));
    MoveTail(selections_, base, set.selections);
    return &set;
  }

  const ast::Selection* ParseSelection() {
    if (Peek(TokenKind::Spread)) return ParseFragment();
    auto& f = doc_.Make<ast::Field>();
    f.kind = ast::Selection::Kind::Field;
    f.start = Tok().start;
    ast::Name nameOrAlias = ParseName();
    // In "smallPic: profilePic", smallPic becomes the alias and profilePic the name.
    if (Skip(TokenKind::Colon)) {
      f.alias = nameOrAlias;
      f.name = ParseName();
    } else {
      f.name = nameOrAlias;
    }
    ParseArguments(f.arguments, false);
    ParseDirectives(f.directives, false);
    if (Peek(TokenKind::BraceL)) f.selectionSet = ParseSelectionSet();
    return &f;
  }

  const ast::Selection* ParseFragment() {
    const std::uint32_t start = Expect(TokenKind::Spread);
    // "on" right after the dots is always taken as a type condition. "... Name" is a spread, while
    // "... on T {...}", "... @d {...}" and "... {...}" are inline fragments.
    const bool hasTypeCondition = SkipKeyword("on");
    if (!hasTypeCondition && Peek(TokenKind::Name)) {
      auto& s = doc_.Make<ast::FragmentSpread>();
      s.kind = ast::Selection::Kind::FragmentSpread;
      s.start = start;
      s.name = ParseFragmentName();
      ParseDirectives(s.directives, false);
      return &s;
    }
    auto& f = doc_.Make<ast::InlineFragment>();
    f.kind = ast::Selection::Kind::InlineFragment;
    f.start = start;
    if (hasTypeCondition) f.typeCondition = ParseNamedType();
    ParseDirectives(f.directives, false);
    f.selectionSet = ParseSelectionSet();
    return &f;
  }

  ast::Name ParseFragmentName() {
    // A fragment named "on" is rejected here.
    if (Tok().kind == TokenKind::Name && Tok().raw == "on") Unexpected(Tok());
    return ParseName();
  }

  const ast::FragmentDefinition* ParseFragmentDefinition() {
    auto& f = doc_.Make<ast::FragmentDefinition>();
    f.start = Tok().start;
    ExpectKeyword("fragment");
    f.name = ParseFragmentName();
    ExpectKeyword("on");
    f.typeCondition = ParseNamedType();
    ParseDirectives(f.directives, false);
    f.selectionSet = ParseSelectionSet();
    return &f;
  }

  void ParseArguments(std::vector<ast::Argument>& out, bool isConst) {
    if (!Skip(TokenKind::ParenL)) return;
    const std::size_t base = arguments_.size();
    // Empty parentheses are rejected, because one argument is read before the closing check.
    do {
      ast::Argument a;
      a.start = Tok().start;
      a.name = ParseName();
      Expect(TokenKind::Colon);
      a.value = ParseValue(isConst);
      arguments_.push_back(a);
    } while (!Skip(TokenKind::ParenR));
    MoveTail(arguments_, base, out);
  }

  void ParseDirectives(std::vector<ast::Directive>& out, bool isConst) {
    while (Peek(TokenKind::At)) {
      ast::Directive d;
      d.start = Expect(TokenKind::At);
      d.name = ParseName();
      ParseArguments(d.arguments, isConst);
      out.push_back(std::move(d));
    }
  }

  const ast::ValueNode* ParseValue(bool isConst) {
    // t refers to the lexer's current token, which Advance overwrites. So each case copies what it
    // needs from t into the node before advancing.
    const Token& t = Tok();
    using K = ast::ValueNode::Kind;
    switch (t.kind) {
      case TokenKind::BracketL: {
        auto& v = doc_.Make<ast::ValueNode>();
        v.start = t.start;
        v.kind = K::List;
        DepthGuard guard(*this, v.start);
        Advance();
        const std::size_t base = items_.size();
        while (!Skip(TokenKind::BracketR)) items_.push_back(ParseValue(isConst));
        MoveTail(items_, base, v.list);
        return &v;
      }
      case TokenKind::BraceL: {
        auto& v = doc_.Make<ast::ValueNode>();
        v.start = t.start;
        v.kind = K::Object;
        DepthGuard guard(*this, v.start);
        Advance();
        const std::size_t base = objectFields_.size();
        while (!Skip(TokenKind::BraceR)) {
          ast::ObjectField f;
          f.start = Tok().start;
          f.name = ParseName();
          Expect(TokenKind::Colon);
          f.value = ParseValue(isConst);
          objectFields_.push_back(f);
        }
        MoveTail(objectFields_, base, v.fields);
        return &v;
      }
      case TokenKind::Int:
      case TokenKind::Float: {
        auto& v = doc_.Make<ast::ValueNode>();
        v.start = t.start;
        v.kind = t.kind == TokenKind::Int ? K::Int : K::Float;
        v.raw = t.raw;
        Advance();
        return &v;
      }
      case TokenKind::String:
      case TokenKind::BlockString: {
        auto& v = doc_.Make<ast::ValueNode>();
        v.start = t.start;
        v.kind = K::String;
        v.block = t.kind == TokenKind::BlockString;
        v.string = t.value;
        Advance();
        return &v;
      }
      case TokenKind::Name: {
        auto& v = doc_.Make<ast::ValueNode>();
        v.start = t.start;
        // true, false and null become Boolean and Null; any other name is an enum value kept as
        // raw text.
        if (t.raw == "true" || t.raw == "false") {
          v.kind = K::Boolean;
          v.boolean = t.raw == "true";
        } else if (t.raw == "null") {
          v.kind = K::Null;
        } else {
          v.kind = K::Enum;
          v.raw = t.raw;
        }
        Advance();
        return &v;
      }
      case TokenKind::Dollar:
        // In a constant context the dollar is consumed to look at the next token. "$x" gets a
        // message naming the variable, at the dollar's offset. Anything else is reported as the
        // dollar token, which was copied because Advance replaced it.
        if (isConst) {
          const std::uint32_t start = t.start;
          const Token dollar = t;
          Advance();
          if (Tok().kind == TokenKind::Name) {
            throw SyntaxError(start,
                              "Unexpected variable \"$" + std::string(Tok().raw) + "\" in constant value.");
          }
          Unexpected(dollar);
        }
        return ParseVariable();
      default:
        Unexpected(t);
    }
  }

  // Moves the items a list gathered on a stack (from `base` on) into the node's list, sized once.
  template <class T>
  static void MoveTail(std::vector<T>& stack, std::size_t base, std::vector<T>& out) {
    // Copies the tail into out and shrinks the stack back to base, leaving the items of enclosing
    // lists in place.
    out.assign(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    stack.resize(base);
  }

  ast::Document& doc_;
  Lexer lexer_;
  // Items of the lists being read (nested lists stack up), so that each node's list is allocated
  // once at its final size.
  std::vector<const ast::Selection*> selections_;
  std::vector<ast::Argument> arguments_;
  std::vector<const ast::ValueNode*> items_;
  std::vector<ast::ObjectField> objectFields_;
  const ParseOptions& options_;
  std::size_t tokens_ = 0;
  int depth_ = 0;
};

}  // namespace

namespace {

// maxBytes is checked first. The UINT32_MAX bound is still needed because token and node offsets
// are stored as 32-bit values.
std::optional<GraphQLError> TooLarge(const std::string& source, const ParseOptions& options) {
  if (source.size() > options.maxBytes) {
    GraphQLError e;
    e.message = "Document is too large: " + std::to_string(source.size()) + " bytes, the limit is " +
                std::to_string(options.maxBytes) + " bytes.";
    return e;
  }
  if (source.size() > UINT32_MAX) return GraphQLError{"Document is too large.", {}, {}, {}};
  return std::nullopt;
}

// The error's byte offset is converted to a location within the source through LocationIn.
GraphQLError SyntaxErrorIn(const ast::Document& doc, const SyntaxError& err) {
  GraphQLError e;
  e.message = std::string("Syntax Error: ") + err.what();
  e.locations.push_back(LocationIn(doc.Source(), err.offset()));
  return e;
}

}  // namespace

tl::expected<ValueLiteral, GraphQLError> ParseValueLiteral(std::string text, const ParseOptions& options) {
  if (auto e = TooLarge(text, options)) return tl::unexpected(std::move(*e));
  // The text is moved into the result's document before parsing, so the nodes are built in the
  // document that is returned.
  ValueLiteral out{ast::Document(std::move(text)), nullptr};
  try {
    out.value = Parser(out.document, options).ParseLoneValue();
  } catch (const SyntaxError& err) {
    return tl::unexpected(SyntaxErrorIn(out.document, err));
  }
  return out;
}

tl::expected<ast::Document, GraphQLError> Parse(std::string source, const ParseOptions& options) {
  if (auto e = TooLarge(source, options)) return tl::unexpected(std::move(*e));
  ast::Document doc(std::move(source));
  try {
    // Nodes made by the temporary Parser stay in doc, which is returned on success.
    Parser(doc, options).ParseDocument();
  } catch (const SyntaxError& err) {
    return tl::unexpected(SyntaxErrorIn(doc, err));
  }
  return doc;
}

}  // namespace graphql
