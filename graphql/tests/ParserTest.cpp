// The parser: the tree it builds, where its nodes are, and the bounds on documents from outside.
#include <gtest/gtest.h>

#include "graphql/Parser.h"

namespace graphql {
namespace {

// Parses with the default options and hands back the document itself; when parsing fails, the
// parser's message is printed beside the failed expectation.
ast::Document MustParse(std::string text) {
  auto doc = Parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return std::move(*doc);
}

// Returns the parser's error so callers can compare its message and locations; an unexpected
// success gives a default-constructed GraphQLError after the failed expectation.
GraphQLError MustFail(std::string text, const ParseOptions& options = {}) {
  auto doc = Parse(std::move(text), options);
  EXPECT_FALSE(doc.has_value());
  return doc ? GraphQLError{} : doc.error();
}

TEST(Parser, BuildsOperationWithVariablesAliasesArgumentsAndDirectives) {
  auto doc = MustParse(
      "query Q($id: Int64! = 5, $f: [String!]) @dir {\n"
      "  a: user(id: $id, filter: {name: \"x\", tags: [\"a\", null]}) @include(if: true) { id ...F }\n"
      "}\n"
      "fragment F on User { ... on User { name } }");
  ASSERT_EQ(doc.definitions.size(), 2u);
  // The definitions are a variant of const node pointers, so std::get fails with
  // bad_variant_access if the first definition were not the operation.
  const auto* op = std::get<const ast::OperationDefinition*>(doc.definitions[0]);
  EXPECT_EQ(op->operation, ast::OperationType::Query);
  EXPECT_EQ(op->name->value, "Q");
  ASSERT_EQ(op->variableDefinitions.size(), 2u);
  EXPECT_EQ(op->variableDefinitions[0].VariableName(), "id");
  // Print renders the type node back as source text, so "Int64!" shows that the non-null wrapper
  // around the named type was kept.
  EXPECT_EQ(ast::Print(*op->variableDefinitions[0].type), "Int64!");
  EXPECT_EQ(ast::Print(*op->variableDefinitions[0].defaultValue), "5");
  EXPECT_EQ(ast::Print(*op->variableDefinitions[1].type), "[String!]");
  EXPECT_EQ(op->directives.size(), 1u);
  // An unchecked downcast: the first selection of the operation is the aliased field in this text.
  const auto* field = static_cast<const ast::Field*>(op->selectionSet->selections[0]);
  EXPECT_EQ(field->alias->value, "a");
  EXPECT_EQ(field->name.value, "user");
  // The response name is the alias when one is given, and the field's name otherwise.
  EXPECT_EQ(field->ResponseName(), "a");
  ASSERT_EQ(field->arguments.size(), 2u);
  // Print separates object members and list items with ", ", whatever spacing the source used.
  EXPECT_EQ(ast::Print(*field->arguments[1].value), "{name: \"x\", tags: [\"a\", null]}");
  EXPECT_EQ(field->directives[0].name.value, "include");
  ASSERT_EQ(field->selectionSet->selections.size(), 2u);
  EXPECT_EQ(field->selectionSet->selections[1]->kind, ast::Selection::Kind::FragmentSpread);
  const auto* frag = std::get<const ast::FragmentDefinition*>(doc.definitions[1]);
  EXPECT_EQ(frag->typeCondition->name.value, "User");
  EXPECT_EQ(frag->selectionSet->selections[0]->kind, ast::Selection::Kind::InlineFragment);
}

TEST(Parser, ColumnsCountUtf16Units) {
  // The emoji takes two UTF-16 units, "é" one; "§" after them is at column 2+2+... of its line.
  auto err = MustFail("{ echo(text: \"\xF0\x9F\x98\x80\xC3\xA9\") \xC2\xA7 }");
  EXPECT_EQ(err.message, "Syntax Error: Unexpected character: U+00A7.");
  ASSERT_EQ(err.locations.size(), 1u);
  // Counting one-based UTF-16 units: the 14 characters up to the opening quote, 2 for the emoji, 1
  // for "é", then the quote, the parenthesis and the space, which puts "§" at 21.
  EXPECT_EQ(err.locations[0], (SourceLocation{1, 21}));
  auto doc = MustParse("{\n  a\r\n  b\r  c\n}");
  const auto* op = std::get<const ast::OperationDefinition*>(doc.definitions[0]);
  const auto& sels = op->selectionSet->selections;
  ASSERT_EQ(sels.size(), 3u);
  EXPECT_EQ(doc.LocationOf(*sels[0]), (SourceLocation{2, 3}));
  EXPECT_EQ(doc.LocationOf(*sels[1]), (SourceLocation{3, 3}));
  EXPECT_EQ(doc.LocationOf(*sels[2]), (SourceLocation{4, 3}));
}

// In the second case the braced escape and the surrogate pair decode to the same code point. Block
// strings drop the common indentation (four spaces here) and the blank first and last lines. An
// escaped triple quote stays in the value, and a block of only whitespace is empty.
TEST(Parser, ReadsStringEscapesAndBlockStrings) {
  struct Case {
    std::string literal;
    std::string value;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u{1F600}\uD83D\uDE00")", "\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"\"\"\"\n    first\n      second\n\n    third\n  \"\"\"", "first\n  second\n\nthird"},
      {"\"\"\"a \\\"\"\" b\"\"\"", "a \"\"\" b"},
      {"\"\"\"  \n\n\"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto doc = MustParse("{ f(a: " + c.literal + ") }");
    const auto* op = std::get<const ast::OperationDefinition*>(doc.definitions[0]);
    const auto* f = static_cast<const ast::Field*>(op->selectionSet->selections[0]);
    // The `string` member holds the decoded value, not the source text of the literal.
    EXPECT_EQ(f->arguments[0].value->string, c.value) << c.literal;
  }
}

// The 23-digit literal is far past the int64 range of 19 digits, yet it stays an Int node with its
// text in `raw`; the exponent makes 1.5e-3 a Float.
TEST(Parser, KeepsIntegerTextBeyond64Bits) {
  auto doc = MustParse("{ f(a: -99999999999999999999999, b: 1.5e-3) }");
  const auto* op = std::get<const ast::OperationDefinition*>(doc.definitions[0]);
  const auto* f = static_cast<const ast::Field*>(op->selectionSet->selections[0]);
  EXPECT_EQ(f->arguments[0].value->kind, ast::ValueNode::Kind::Int);
  EXPECT_EQ(f->arguments[0].value->raw, "-99999999999999999999999");
  EXPECT_EQ(f->arguments[1].value->kind, ast::ValueNode::Kind::Float);
}

// The cases cover a stray byte between tokens, a sequence cut short inside a string, an encoded
// surrogate inside a comment and an overlong form inside a block string.
TEST(Parser, RefusesBadUtf8WhereverItStands) {
  for (std::string text :
       {std::string("{ a \xFF }"), std::string("{ a(b: \"x\xC3\") }"), std::string("# \xED\xA0\x80\n{ a }"),
        std::string("{ a(b: \"\"\"\xC0\xAF\"\"\") }")}) {
    auto err = MustFail(text);
    // rfind with position 0 only checks for the prefix, because the byte named after "0x" differs
    // from case to case.
    EXPECT_EQ(err.message.rfind("Syntax Error: Invalid UTF-8 byte 0x", 0), 0u) << err.message;
    ASSERT_EQ(err.locations.size(), 1u);
  }
}

TEST(Parser, BoundsSizeTokensAndNesting) {
  ParseOptions small;
  small.maxBytes = 10;
  // "{ hello world }" is 15 bytes, 5 past the limit, so the size check refuses it before any token
  // is read.
  EXPECT_EQ(MustFail("{ hello world }", small).message,
            "Document is too large: 15 bytes, the limit is 10 bytes.");

  ParseOptions fewTokens;
  fewTokens.maxTokens = 5;
  // The tokens are "{", a, b, c, d, then e as the sixth; the error points at e, column 11, the
  // first token past the limit.
  auto err = MustFail("{ a b c d e f }", fewTokens);
  EXPECT_EQ(err.message, "Syntax Error: Document contains more than 5 tokens. Parsing aborted.");
  EXPECT_EQ(err.locations[0], (SourceLocation{1, 11}));

  // Nesting far beyond the limit gives the limit's error, not a stack overflow.
  const int deep = 200000;
  ParseOptions huge;
  // A limit of 10 MiB for both bytes and tokens keeps the 200000-level texts clear of those
  // bounds, so only nesting can stop them.
  huge.maxBytes = 10u << 20;
  huge.maxTokens = 10u << 20;
  // The three shapes are selection sets, list values and object values inside an argument. The
  // texts are never closed, so the nesting error must come before the end of input is reached.
  for (const auto& [open, close, prefix] :
       {std::tuple{"{ a ", "}", ""}, std::tuple{"[", "]", "{ f(a: "}, std::tuple{"{a: ", "}", "{ f(a: "}}) {
    std::string text = prefix;
    for (int i = 0; i < deep; ++i) text += open;
    auto e = MustFail(text, huge);
    EXPECT_EQ(e.message, "Syntax Error: Document nesting exceeds the limit of 64 levels.") << prefix << open;
  }
  // List wrappers in a variable's type count toward the same nesting limit.
  std::string types = "query Q($a: ";
  for (int i = 0; i < deep; ++i) types += "[";
  EXPECT_EQ(MustFail(types, huge).message, "Syntax Error: Document nesting exceeds the limit of 64 levels.");

  // 64 levels are fine.
  std::string ok;
  for (int i = 0; i < 64; ++i) ok += "{ a ";
  for (int i = 0; i < 64; ++i) ok += "}";
  // With the default options, exactly 64 nested selection sets parse.
  EXPECT_TRUE(Parse(ok).has_value());
}

// Nodes of every kind, from a few to far more than the first blocks of node storage hold, stay
// intact and in place when the document moves, and the memory estimate grows with them.
TEST(Parser, LargeDocumentsKeepEveryNodeThroughMoves) {
  ParseOptions roomy;
  // A limit of 1u << 20 tokens leaves ample room for 1200 field lines of about thirty tokens each.
  roomy.maxTokens = 1u << 20;
  std::size_t lastEstimate = 0;
  for (int n : {1, 50, 1200}) {
    std::string text = "query Q($v: [Int!]) {\n";
    for (int i = 0; i < n; ++i) {
      text += "  f" + std::to_string(i) + ": field(a: " + std::to_string(i) + ", b: [\"s" +
              std::to_string(i) + "\", {k: $v}]) @skip(if: false) { x ...F ... on T { y } }\n";
    }
    text += "}\nfragment F on T { z }\n";
    auto parsed = Parse(text, roomy);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // A move construction followed by a move assignment; every node read below must still be
    // reachable through the document's pointers afterwards.
    ast::Document moved(std::move(*parsed));
    ast::Document doc = std::move(moved);
    ASSERT_EQ(doc.definitions.size(), 2u);
    const auto* op = std::get<const ast::OperationDefinition*>(doc.definitions[0]);
    ASSERT_EQ(op->selectionSet->selections.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto* f = static_cast<const ast::Field*>(op->selectionSet->selections[i]);
      ASSERT_EQ(f->ResponseName(), "f" + std::to_string(i));
      ASSERT_EQ(f->arguments.size(), 2u);
      ASSERT_EQ(f->arguments[0].value->raw, std::to_string(i));
      ASSERT_EQ(ast::Print(*f->arguments[1].value), "[\"s" + std::to_string(i) + "\", {k: $v}]");
      ASSERT_EQ(f->directives.size(), 1u);
      ASSERT_EQ(f->selectionSet->selections.size(), 3u);
      const auto* inl = static_cast<const ast::InlineFragment*>(f->selectionSet->selections[2]);
      ASSERT_EQ(inl->typeCondition->name.value, "T");
      ASSERT_EQ(doc.LocationOf(*f), (SourceLocation{i + 2, 3}));
    }
    const std::size_t estimate = doc.MemoryEstimate();
    // Each line holds at least three ast::Field nodes (the aliased field, x and y), so the
    // estimate must exceed the text plus three Fields per line.
    EXPECT_GT(estimate, text.size() + static_cast<std::size_t>(n) * 3 * sizeof(ast::Field)) << n;
    // The estimate must rise strictly across 1, 50 and 1200 fields.
    EXPECT_GT(estimate, lastEstimate);
    lastEstimate = estimate;
  }
}

}  // namespace
}  // namespace graphql
