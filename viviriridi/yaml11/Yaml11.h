// A YAML document read into typed values, with the scalar typing of YAML 1.1:
//
//   plain ~, null, Null, NULL or nothing            → Null
//   plain y, yes, on, true / n, no, off, false      → Bool (each also Capitalised and UPPER)
//   plain 12, -3, 0x1F, 017, 0b101, 1_000, 1:20 (base 60)  → Int (beyond 64 bits: Float)
//   plain 1.0, 1., .5, -2.5E-2, 1.5e+3, 1:20.5, .inf, .nan → Float
//   any other plain scalar: 08, 0o17, 0X1F, 1e3, 1.0.0, dates → Str
//   every quoted scalar                              → Str
//   explicit tags (!!str, !!int, ...) win over the form
//
// Mappings keep their entries in document order; a key that repeats (same type and value) in
// one mapping fails the load. Aliases are copied where they stand, counted against the node
// limit, so a small text cannot expand into a huge document. Only the first document counts.
//
// Used by the readers of the publication format (the scheduler's, and any other program that
// reads the same files): the typing decides what is a text and what is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"

namespace yaml11 {

enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  // Scalars: the text as written (without quotes); empty for containers.
  std::string text;
  std::vector<Value> seq;
  std::vector<std::pair<Value, Value>> map;

  // Declared here, defaulted below the class. Defaulted in the class (or left implicit),
  // defining them needs std::pair<Value, Value> complete, and instantiating that pair asks in
  // its default constructor's explicit() whether Value is default constructible: a cycle that
  // clang with libstdc++ reports as an incomplete std::pair<Value, Value>.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsStr() const { return kind == Kind::Str; }
  bool IsMap() const { return kind == Kind::Map; }
  bool IsSeq() const { return kind == Kind::Seq; }
  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind != Kind::Seq && kind != Kind::Map; }
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Equality of two values as mapping keys: same kind and same value (floats by value, NaN equal
// to NaN; containers element by element).
bool SameKey(const Value& a, const Value& b);

struct Limits {
  std::size_t maxNodes = 1u << 20;  // every node, aliases expanded
  std::size_t maxDepth = 100;       // nesting of sequences and mappings
};

// Reads the first document of the text. Errors: the parser's message with its line and column,
// "duplicate mapping key <key> at line L", "document has more than N nodes", "document nested
// deeper than N levels", "alias to an unknown or unfinished anchor at line L".
ormel::Result<Value> Load(std::string_view text, const Limits& limits = {});

// The kind of a plain (unquoted, untagged) scalar.
Kind ResolvePlain(std::string_view text);

// The shortest text of a scalar: a Str as written; Int in decimal; Float in the shortest form
// that reads back to the same number, without exponent ("1.1", "2", "1000", "+Inf", "NaN");
// Bool "true"/"false"; Null "". Containers give "".
std::string ScalarText(const Value& v);

}  // namespace yaml11
