// Tokens of the GraphQL language. The lexer reads UTF-8 text, skips blanks, commas, line ends and
// comments, and reports the first fault as a SyntaxError with the byte offset where it lies.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace graphql {

enum class TokenKind : std::uint8_t {
  SOF,
  EndOfFile,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString
};

// "Name", "<EOF>", "\"{\"" ...: how messages name a kind of token.
std::string TokenKindDesc(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::SOF;
  std::uint32_t start = 0;  // byte offsets
  std::uint32_t end = 0;
  std::string_view raw;  // Name, Int and Float text
  std::string value;     // String and BlockString value, escapes resolved
};

// "Name \"x\"", "<EOF>", "String \"abc\"": how messages name a token.
std::string TokenDesc(const Token& t);

// A fault in the text of a document; `offset` is the byte offset where it lies.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(std::size_t offset, const std::string& description)
      : std::runtime_error(description), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source);
  // The current token; starts at SOF.
  const Token& token() const { return token_; }
  // Moves to the next token (never beyond EndOfFile); throws SyntaxError.
  const Token& Advance();

 private:
  void ReadToken(Token& t, std::size_t pos);
  void ReadNumber(Token& t, std::size_t start);
  void ReadString(Token& t, std::size_t start);
  void ReadBlockString(Token& t, std::size_t start);
  std::size_t ReadDigits(std::size_t pos);
  // Decodes the UTF-8 character at pos; returns its code point and sets len; throws on bad UTF-8.
  char32_t DecodeAt(std::size_t pos, std::size_t& len) const;
  std::string DescribeCharAt(std::size_t pos) const;
  std::string SliceUnits(std::size_t pos, std::size_t units) const;
  int CharAt(std::size_t pos) const { return pos < src_.size() ? static_cast<unsigned char>(src_[pos]) : -1; }

  std::string_view src_;
  Token token_;
};

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace graphql
