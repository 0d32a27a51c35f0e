/*
 * Holds the schema's type model and the built-in GraphQL scalars. Every type made through the
 * Schema lives in owned_, and List and NonNull wrappers are interned, so types are compared by
 * pointer. Fields sit in vectors with a name-to-position index, and FieldBuilder edits them by
 * position. Each scalar carries serialize, parseValue and parseLiteral functions; the built-ins
 * mimic JavaScript-style number reading on output and are strict on input. Finalize must run after
 * all types and roots are set: it parses default texts, walks every type reachable from the roots,
 * checks names and kinds, and fills typeMap_ and typeNames_, which FindType and hints read.
 */
#include "graphql/Schema.h"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <unordered_set>

#include "graphql/Coercion.h"
#include "graphql/DocumentCache.h"
#include "graphql/Parser.h"

namespace graphql {

// ---- Types -------------------------------------------------------------------------------------

bool Type::IsInputType() const {
  // Named() strips List and NonNull first, so [Int!]! counts as input because its named type Int
  // is a Scalar; only the Scalar and InputObject kinds qualify.
  const auto k = Named()->kind();
  return k == TypeKind::Scalar || k == TypeKind::InputObject;
}

// Scalars and objects count as output here; an input object's named kind fails, which Finalize
// uses to reject it as a field type.
bool Type::IsOutputType() const {
  const auto k = Named()->kind();
  return k == TypeKind::Scalar || k == TypeKind::Object;
}

// Follows of_ links to the innermost type; the cast relies on every type with a null of_ being a
// NamedType.
const NamedType* Type::Named() const {
  const Type* t = this;
  while (t->of_) t = t->of_;
  return static_cast<const NamedType*>(t);
}

// Builds the spelling from the outside in: NonNull(List(NonNull(Int))) gives "[" + "Int!" + "]" +
// "!" = "[Int!]!".
std::string Type::ToString() const {
  switch (kind_) {
    case TypeKind::List:
      return "[" + of_->ToString() + "]";
    case TypeKind::NonNull:
      return of_->ToString() + "!";
    default:
      return static_cast<const NamedType*>(this)->name();
  }
}

// Linear scan in declaration order, so the first of repeated names wins; Finalize rejects repeats
// anyway.
const InputValue* FieldDefinition::FindArg(std::string_view n) const {
  for (const auto& a : args) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

// The position stored is the size before push_back, i.e. the new field's slot; try_emplace keeps
// the first position on a repeated name, so FindField returns the first definition while Finalize
// reports the repeat.
ObjectType& ObjectType::AddField(FieldDefinition field) {
  index_.try_emplace(field.name, fields_.size());
  fields_.push_back(std::move(field));
  return *this;
}

ObjectType& ObjectType::AddField(std::string name, const Type* type, std::string description,
                                 std::vector<InputValue> args, Resolver resolve) {
  return AddField(
      FieldDefinition{std::move(name), type, std::move(description), std::move(args), std::move(resolve)});
}

// The builder keeps the type and an index, not a reference, because later AddField calls may grow
// fields_ and move its elements; the index stays valid.
FieldBuilder ObjectType::Field(std::string name, const Type* type) {
  AddField(FieldDefinition{std::move(name), type, {}, {}, {}, {}});
  return FieldBuilder(this, fields_.size() - 1);
}

// Looks the field up again on every call and casts away the const of fields(); valid only while
// the builder's ObjectType is alive.
FieldDefinition& FieldBuilder::Def() { return const_cast<FieldDefinition&>(type_->fields()[index_]); }

FieldBuilder& FieldBuilder::Description(std::string text) {
  Def().description = std::move(text);
  return *this;
}

// Arguments are appended in call order. The fourth member is left nullopt, the same slot that
// InputObjectType::AddField(name, type, description, defaultValue) fills with a Value; the
// option's default goes into a later member.
FieldBuilder& FieldBuilder::Arg(std::string name, const Type* type, InputOptions options) {
  Def().args.push_back(InputValue{std::move(name), type, std::move(options.description), std::nullopt,
                                  std::move(options.deprecated), std::move(options.defaultValue)});
  return *this;
}

FieldBuilder& FieldBuilder::Resolve(Resolver resolve) {
  Def().resolve = std::move(resolve);
  return *this;
}

FieldBuilder& FieldBuilder::Deprecated(std::string reason) {
  Def().deprecationReason = std::move(reason);
  return *this;
}

// Hash lookup through index_; the returned pointer points into fields_ and is invalidated if
// fields_ grows later.
const FieldDefinition* ObjectType::FindField(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &fields_[it->second];
}

// Same indexing as ObjectType::AddField: the first of repeated names stays in index_.
InputObjectType& InputObjectType::AddField(InputValue field) {
  index_.try_emplace(field.name, fields_.size());
  fields_.push_back(std::move(field));
  return *this;
}

InputObjectType& InputObjectType::AddField(std::string name, const Type* type, std::string description,
                                           std::optional<Value> defaultValue) {
  return AddField(InputValue{std::move(name), type, std::move(description), std::move(defaultValue)});
}

// Returns the type itself for chaining rather than a builder, since input fields take no arguments
// or resolver.
InputObjectType& InputObjectType::Field(std::string name, const Type* type, InputOptions options) {
  return AddField(InputValue{std::move(name), type, std::move(options.description), std::nullopt,
                             std::move(options.deprecated), std::move(options.defaultValue)});
}

const InputValue* InputObjectType::FindField(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &fields_[it->second];
}

// Walks prev links from the leaf up to the root, then reverses; a negative index marks a key
// entry. Example: key "users" then index 2 gives ["users", 2].
std::vector<PathKey> ResponsePath::ToVector() const {
  std::vector<PathKey> out;
  for (const ResponsePath* p = this; p; p = p->prev) {
    if (p->index >= 0)
      out.emplace_back(p->index);
    else
      out.emplace_back(std::string(p->key));
  }
  return {out.rbegin(), out.rend()};
}

// Null both when no fragment table is attached and when the name is unknown.
const ast::FragmentDefinition* ResolveInfo::Fragment(std::string_view name) const {
  if (!fragments) return nullptr;
  auto it = fragments->find(name);
  return it == fragments->end() ? nullptr : it->second;
}

// For an object source, returns the member named like the field; for a host object, asks
// FindField. A missing member, a null host pointer or any other source kind gives a null Value.
ResolveResult DefaultResolve(const ResolveParams& params) {
  const Value& source = params.source;
  if (source.IsObject()) {
    const Value* v = source.Find(params.info.fieldName);
    return v ? *v : Value();
  }
  if (source.IsHost() && source.AsHost()) {
    Value scratch;
    // FindField either points at storage it keeps or writes the value into scratch and points
    // there; the two cases are told apart by address below.
    const Value* v = source.AsHost()->FindField(params.info.fieldName, scratch);
    if (!v) return Value();
    if (v == &scratch) return scratch;  // moved: a local
    return *v;
  }
  return Value();
}

// ---- Scalars -----------------------------------------------------------------------------------

ScalarResult<Value> ScalarType::Serialize(const Value& v) const {
  // With no serialize function the value passes through unchanged; ParseValue below does the same
  // for parseValue.
  return fns_.serialize ? fns_.serialize(v) : ScalarResult<Value>(v);
}

ScalarResult<Value> ScalarType::ParseValue(const Value& v) const {
  return fns_.parseValue ? fns_.parseValue(v) : ScalarResult<Value>(v);
}

namespace {

// The plain value of a literal, variables replaced by their values.
Value UntypedLiteral(const ast::ValueNode& node, const Value* variables) {
  using K = ast::ValueNode::Kind;
  // Converts recursively with no type checks: Int and Float both go through NumberValue on the raw
  // text, an enum becomes its name as a string, lists keep item order and objects keep members in
  // written order, duplicates included.
  switch (node.kind) {
    case K::Int:
    case K::Float:
      return NumberValue(node.raw);
    case K::String:
      return Value(node.string);
    case K::Enum:
      return Value(node.raw);
    case K::Boolean:
      return Value(node.boolean);
    case K::Null:
      return Value();
    case K::Variable: {
      // A null variables pointer or an unknown name yields null, the same as a written null.
      const Value* v = variables ? variables->Find(node.raw) : nullptr;
      return v ? *v : Value();
    }
    case K::List: {
      ListItems items;
      items.reserve(node.list.size());
      for (const auto* item : node.list) items.push_back(UntypedLiteral(*item, variables));
      return Value(std::move(items));
    }
    case K::Object: {
      ObjectMembers members;
      for (const auto& f : node.fields)
        members.emplace_back(std::string(f.name.value), UntypedLiteral(*f.value, variables));
      return Value(std::move(members));
    }
  }
  return Value();
}

}  // namespace

// Maps an AST kind to the Literal kind handed to custom scalars; a variable has no kind of its
// own, so it is chosen from the type of its runtime value.
static Literal::Kind LiteralKind(const ast::ValueNode& node, const Value* variables) {
  using K = ast::ValueNode::Kind;
  switch (node.kind) {
    case K::Int:
      return Literal::Kind::Int;
    case K::Float:
      return Literal::Kind::Float;
    case K::String:
      return Literal::Kind::String;
    case K::Boolean:
      return Literal::Kind::Boolean;
    case K::Null:
      return Literal::Kind::Null;
    case K::Enum:
      return Literal::Kind::Enum;
    case K::List:
      return Literal::Kind::List;
    case K::Object:
      return Literal::Kind::Object;
    case K::Variable: {
      // Coercion hands a variable's value to ParseValue; here only for completeness.
      const Value v = UntypedLiteral(node, variables);
      if (v.IsInt()) return Literal::Kind::Int;
      // Host values are reported as Float, alongside real floats.
      if (v.IsFloat() || v.IsHost()) return Literal::Kind::Float;
      if (v.IsString()) return Literal::Kind::String;
      if (v.IsBool()) return Literal::Kind::Boolean;
      if (v.IsList()) return Literal::Kind::List;
      if (v.IsObject()) return Literal::Kind::Object;
      return Literal::Kind::Null;
    }
  }
  return Literal::Kind::Null;
}

// A custom parseLiteral wins; otherwise the literal is flattened and sent through ParseValue, so a
// scalar with only parseValue treats literals and variable values alike.
ScalarResult<Value> ScalarType::ParseLiteral(const ast::ValueNode& node, const Value* variables) const {
  if (fns_.parseLiteral) return fns_.parseLiteral(node, variables);
  return ParseValue(UntypedLiteral(node, variables));
}

namespace {

// The 32-bit signed Int bounds held as doubles, because the checks below compare doubles read from
// text or floats.
constexpr double kMaxInt = 2147483647.0;
constexpr double kMinInt = -2147483648.0;

// Only ASCII whitespace is trimmed; any other character is left for the number grammar to refuse.
bool IsJsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The number a JavaScript engine reads from a text with Number(text); NaN when it reads none.
double JsNumber(std::string_view s) {
  while (!s.empty() && IsJsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsSpace(s.back())) s.remove_suffix(1);
  // Text that is empty after trimming reads as 0, not NaN.
  if (s.empty()) return 0;
  if (s == "Infinity" || s == "+Infinity") return INFINITY;
  if (s == "-Infinity") return -INFINITY;
  // 0x, 0o and 0b prefixes parse digits in that base with no sign and no fraction: "0x1F" gives
  // 31, "0b102" gives NaN. A bare "0x" has only two characters and falls through to the decimal
  // path, where the leftover "x" gives NaN.
  if (s.size() > 2 && s[0] == '0') {
    int base = 0;
    if (s[1] == 'x' || s[1] == 'X') base = 16;
    if (s[1] == 'o' || s[1] == 'O') base = 8;
    if (s[1] == 'b' || s[1] == 'B') base = 2;
    if (base) {
      double v = 0;
      for (char c : s.substr(2)) {
        int d = -1;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        if (d < 0 || d >= base) return NAN;
        v = v * base + d;
      }
      return v;
    }
  }
  // Checks the decimal shape by hand: optional sign, digits, optional fraction, at least one digit
  // in all (".5" passes, "." fails), then an exponent that needs digits ("1e" fails). strtod only
  // sees text that already passed, so its own forms such as "nan", "inf" or hex floats never get
  // through.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return NAN;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return NAN;
  }
  if (i != s.size()) return NAN;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// NaN and the infinities fail the isfinite test; otherwise any value without a fraction passes,
// whatever its size.
bool IsIntegral(double d) { return std::isfinite(d) && std::floor(d) == d; }

tl::unexpected<FieldError> Fail(std::string m) { return tl::unexpected(FieldError(std::move(m))); }

// Serialising: a number from a boolean, a number, or a text that reads as one.
ScalarResult<Value> SerializeInt(const Value& v) {
  // Booleans give 1 or 0; an int64 outside 32 bits fails; a float or a non-empty string must read
  // as a whole number in range: "42" gives 42, "4.5" the non-integer error, "3e9" the 32-bit
  // error. An empty string, null or a list counts as non-numeric and gets the non-integer error.
  if (v.IsBool()) return Value(v.AsBool() ? 1 : 0);
  if (v.IsInt()) {
    const auto i = v.AsInt();
    if (i > 2147483647 || i < -2147483648LL)
      return Fail("Int cannot represent non 32-bit signed integer value: " + Inspect(v));
    return v;
  }
  double num = NAN;
  bool numeric = false;
  if (v.IsFloat()) num = v.AsFloat(), numeric = true;
  if (v.IsString() && !v.AsString().empty()) num = JsNumber(v.AsString()), numeric = true;
  if (!numeric || !IsIntegral(num)) return Fail("Int cannot represent non-integer value: " + Inspect(v));
  if (num > kMaxInt || num < kMinInt)
    return Fail("Int cannot represent non 32-bit signed integer value: " + Inspect(v));
  return Value(static_cast<std::int64_t>(num));
}

// Booleans and ints come back as Int values rather than doubles; strings are read as JavaScript
// numbers, and NaN, infinities, "" and non-numeric kinds fail.
ScalarResult<Value> SerializeFloat(const Value& v) {
  if (v.IsBool()) return Value(v.AsBool() ? 1 : 0);
  if (v.IsInt()) return v;
  double num = NAN;
  bool numeric = false;
  if (v.IsFloat()) num = v.AsFloat(), numeric = true;
  if (v.IsString() && !v.AsString().empty()) num = JsNumber(v.AsString()), numeric = true;
  if (!numeric || !std::isfinite(num)) return Fail("Float cannot represent non numeric value: " + Inspect(v));
  return Value(num);
}

// Ints go through to_string and finite floats through FormatNumber; null, lists, objects and NaN
// or infinite floats fail.
ScalarResult<Value> SerializeString(const Value& v) {
  if (v.IsString()) return v;
  if (v.IsBool()) return Value(v.AsBool() ? "true" : "false");
  if (v.IsInt()) return Value(std::to_string(v.AsInt()));
  if (v.IsFloat() && std::isfinite(v.AsFloat())) return Value(FormatNumber(v.AsFloat()));
  return Fail("String cannot represent value: " + Inspect(v));
}

// Any nonzero finite number is true; strings are refused, unlike in SerializeInt.
ScalarResult<Value> SerializeBoolean(const Value& v) {
  if (v.IsBool()) return v;
  if (v.IsInt()) return Value(v.AsInt() != 0);
  if (v.IsFloat() && std::isfinite(v.AsFloat())) return Value(v.AsFloat() != 0);
  return Fail("Boolean cannot represent a non boolean value: " + Inspect(v));
}

// Only whole floats become IDs: 5.0 is formatted, 1.5 fails; booleans fail too.
ScalarResult<Value> SerializeId(const Value& v) {
  if (v.IsString()) return v;
  if (v.IsInt()) return Value(std::to_string(v.AsInt()));
  if (v.IsFloat() && IsIntegral(v.AsFloat())) return Value(FormatNumber(v.AsFloat()));
  return Fail("ID cannot represent value: " + Inspect(v));
}

ScalarResult<Value> ParseIntValue(const Value& v) {
  // A NumberText host value is always refused here; IsInteger only picks which message is given.
  if (const auto* n = v.HostAs<NumberText>()) {
    if (n->IsInteger()) return Fail("Int cannot represent non 32-bit signed integer value: " + n->text());
    return Fail("Int cannot represent non-integer value: " + n->text());
  }
  double num = 0;
  // Unlike serializing, input is strict: 5.0 is taken as 5, 5.5 is refused, and strings and
  // booleans are refused.
  if (v.IsInt())
    num = static_cast<double>(v.AsInt());
  else if (v.IsFloat() && IsIntegral(v.AsFloat()))
    num = v.AsFloat();
  else
    return Fail("Int cannot represent non-integer value: " + Inspect(v));
  if (num > kMaxInt || num < kMinInt)
    return Fail("Int cannot represent non 32-bit signed integer value: " + Inspect(v));
  return Value(static_cast<std::int64_t>(num));
}

// Ints become doubles, so Float input accepts 3 as 3.0; strings are refused.
ScalarResult<Value> ParseFloatValue(const Value& v) {
  if (v.IsInt()) return Value(static_cast<double>(v.AsInt()));
  // An integer beyond 64 bits is a Float when the double range holds it.
  if (const auto* n = v.HostAs<NumberText>(); n && std::isfinite(n->ToDouble())) return Value(n->ToDouble());
  if (v.IsFloat() && std::isfinite(v.AsFloat())) return v;
  return Fail("Float cannot represent non numeric value: " + Inspect(v));
}

ScalarResult<Value> ParseStringValue(const Value& v) {
  if (v.IsString()) return v;
  return Fail("String cannot represent a non string value: " + Inspect(v));
}

ScalarResult<Value> ParseBooleanValue(const Value& v) {
  if (v.IsBool()) return v;
  return Fail("Boolean cannot represent a non boolean value: " + Inspect(v));
}

// Strings pass as they are; an integer NumberText keeps its exact text, so no digits are lost
// through a double; ints and whole floats become decimal text.
ScalarResult<Value> ParseIdValue(const Value& v) {
  if (v.IsString()) return v;
  if (const auto* n = v.HostAs<NumberText>(); n && n->IsInteger()) return Value(n->text());
  if (v.IsInt()) return Value(std::to_string(v.AsInt()));
  if (v.IsFloat() && IsIntegral(v.AsFloat())) return Value(FormatNumber(v.AsFloat()));
  return Fail("ID cannot represent value: " + Inspect(v));
}

using K = ast::ValueNode::Kind;

// Only an Int literal is accepted, so 1.0 is refused even though whole. Reading through strtod and
// comparing as doubles makes a long literal such as 99999999999 hit the range error instead of
// overflowing an integer.
ScalarResult<Value> ParseIntLiteral(const ast::ValueNode& n, const Value*) {
  if (n.kind != K::Int) return Fail("Int cannot represent non-integer value: " + ast::Print(n));
  const double num = std::strtod(std::string(n.raw).c_str(), nullptr);
  if (num > kMaxInt || num < kMinInt)
    return Fail("Int cannot represent non 32-bit signed integer value: " + std::string(n.raw));
  return Value(static_cast<std::int64_t>(num));
}

// Int literals are accepted as Float: 3 gives 3.0.
ScalarResult<Value> ParseFloatLiteral(const ast::ValueNode& n, const Value*) {
  if (n.kind != K::Int && n.kind != K::Float)
    return Fail("Float cannot represent non numeric value: " + ast::Print(n));
  // A literal beyond the double range (1e400) is refused, not read as infinity.
  const double d = std::strtod(std::string(n.raw).c_str(), nullptr);
  if (!std::isfinite(d)) return Fail("Float cannot represent non numeric value: " + std::string(n.raw));
  return Value(d);
}

ScalarResult<Value> ParseStringLiteral(const ast::ValueNode& n, const Value*) {
  if (n.kind != K::String) return Fail("String cannot represent a non string value: " + ast::Print(n));
  return Value(n.string);
}

ScalarResult<Value> ParseBooleanLiteral(const ast::ValueNode& n, const Value*) {
  if (n.kind != K::Boolean) return Fail("Boolean cannot represent a non boolean value: " + ast::Print(n));
  return Value(n.boolean);
}

// An Int literal keeps its raw text, so 4 becomes "4"; floats, booleans, enums and others fail.
ScalarResult<Value> ParseIdLiteral(const ast::ValueNode& n, const Value*) {
  if (n.kind == K::String) return Value(n.string);
  if (n.kind == K::Int) return Value(n.raw);
  return Fail("ID cannot represent a non-string and non-integer value: " + ast::Print(n));
}

// The GraphQL name rule: "_a1" passes, "1a" and "" fail. The loop re-tests the first character,
// which start() already accepted.
bool IsValidName(const std::string& name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(name[0])) return false;
  for (char c : name) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

// ---- Schema ------------------------------------------------------------------------------------

template <class T, class... A>
T* Schema::Own(A&&... args) {
  // owned_ keeps the unique_ptr, so the raw pointer returned lives as long as the schema; Finalize
  // uses owned_ to refuse types that did not come from this schema.
  auto p = std::make_unique<T>(std::forward<A>(args)...);
  T* raw = p.get();
  owned_.push_back(std::move(p));
  return raw;
}

// The constructor registers the five built-in scalars, the __typename field and five directives,
// then the introspection types; Finalize later adds introspection types to the listing.
Schema::Schema() : documents_(std::make_unique<DocumentCache>(*this)) {
  int_ =
      Own<ScalarType>("Int",
                      "The `Int` scalar type represents non-fractional signed whole numeric values. Int can "
                      "represent values between -(2^31) and 2^31 - 1.",
                      ScalarFunctions{SerializeInt, ParseIntValue, ParseIntLiteral});
  float_ = Own<ScalarType>("Float",
                           "The `Float` scalar type represents signed double-precision fractional values as "
                           "specified by [IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point).",
                           ScalarFunctions{SerializeFloat, ParseFloatValue, ParseFloatLiteral});
  string_ =
      Own<ScalarType>("String",
                      "The `String` scalar type represents textual data, represented as UTF-8 character "
                      "sequences. The String type is most often used by GraphQL to represent free-form "
                      "human-readable text.",
                      ScalarFunctions{SerializeString, ParseStringValue, ParseStringLiteral});
  boolean_ = Own<ScalarType>("Boolean", "The `Boolean` scalar type represents `true` or `false`.",
                             ScalarFunctions{SerializeBoolean, ParseBooleanValue, ParseBooleanLiteral});
  id_ = Own<ScalarType>(
      "ID",
      "The `ID` scalar type represents a unique identifier, often used to refetch an object or as "
      "key for a cache. The ID type appears in a JSON response as a String; however, it is not "
      "intended to be human-readable. When expected as an input type, any string (such as `\"4\"`) "
      "or integer (such as `4`) input value will be accepted as an ID.",
      ScalarFunctions{SerializeId, ParseIdValue, ParseIdLiteral});
  // NonNull interns its result, so include and skip share one Boolean! wrapper.
  const Type* nonNullBoolean = NonNull(boolean_);
  // __typename belongs to no type's field list; FieldOf answers it for every parent.
  typenameField_.name = "__typename";
  typenameField_.type = NonNull(string_);
  typenameField_.description = "The name of the current Object type at runtime.";
  const std::vector<std::string> onSelections{"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"};
  directives_.push_back(
      {"include",
       onSelections,
       {InputValue{"if", nonNullBoolean, "Included when true.", {}}},
       false,
       "Directs the executor to include this field or fragment only when the `if` argument is true."});
  directives_.push_back(
      {"skip",
       onSelections,
       {InputValue{"if", nonNullBoolean, "Skipped when true.", {}}},
       false,
       "Directs the executor to skip this field or fragment when the `if` argument is true."});
  // The reason default is given as a Value directly; Finalize's default reading covers object
  // arguments and input fields only, not directive arguments.
  directives_.push_back(
      {"deprecated",
       {"FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INPUT_FIELD_DEFINITION", "ENUM_VALUE"},
       {InputValue{"reason", string_,
                   "Explains why this element was deprecated, usually also including a suggestion for "
                   "how to access supported similar data. Formatted using the Markdown syntax, as "
                   "specified by [CommonMark](https://commonmark.org/).",
                   Value("No longer supported")}},
       false,
       "Marks an element of a GraphQL schema as no longer supported."});
  directives_.push_back(
      {"specifiedBy",
       {"SCALAR"},
       {InputValue{"url", NonNull(string_), "The URL that specifies the behavior of this scalar.", {}}},
       false,
       "Exposes a URL that specifies the behavior of this scalar."});
  directives_.push_back({"oneOf",
                         {"INPUT_OBJECT"},
                         {},
                         false,
                         "Indicates exactly one field must be supplied and this field must not be `null`."});
  AddIntrospectionTypes();
}

// __typename answers on any object, __schema and __type only on the query root; any other "__"
// name falls through to the parent's own fields, where Finalize forbids such names.
const FieldDefinition* Schema::FieldOf(const ObjectType* parent, std::string_view name) const {
  if (name.starts_with("__")) {
    if (name == "__typename") return &typenameField_;
    if (parent == query_ && name == "__schema") return &schemaField_;
    if (parent == query_ && name == "__type") return &typeField_;
  }
  return parent->FindField(name);
}

Schema::~Schema() = default;

// New types are not checked here; a bad name or empty field list shows up only in Finalize, and
// only if the type is reachable.
ObjectType* Schema::AddObjectType(std::string name, std::string description) {
  return Own<ObjectType>(std::move(name), std::move(description));
}

InputObjectType* Schema::AddInputObjectType(std::string name, std::string description) {
  return Own<InputObjectType>(std::move(name), std::move(description));
}

ScalarType* Schema::AddScalarType(std::string name, std::string description, ScalarFunctions fns) {
  return Own<ScalarType>(std::move(name), std::move(description), std::move(fns));
}

// Each lambda holds its own copy of the shared_ptr, so the CustomScalar lives as long as the
// ScalarFunctions. parseLiteral receives the literal's kind, its plain value with variables
// replaced, and its printed text.
ScalarType* Schema::AddScalarType(std::string name, std::string description,
                                  std::shared_ptr<const CustomScalar> scalar) {
  ScalarFunctions fns{[scalar](const Value& v) { return scalar->Serialize(v); },
                      [scalar](const Value& v) { return scalar->ParseValue(v); },
                      [scalar](const ast::ValueNode& node, const Value* variables) {
                        return scalar->ParseLiteral(Literal{
                            LiteralKind(node, variables), UntypedLiteral(node, variables), ast::Print(node)});
                      }};
  return AddScalarType(std::move(name), std::move(description), std::move(fns));
}

// wrappers_ is keyed by (0 for list, 1 for non-null, inner type), so List(Int) called twice
// returns the same pointer; going through Own also places the wrapper in owned_, which Finalize
// requires.
const Type* Schema::List(const Type* of) {
  auto& slot = wrappers_[{0, of}];
  if (!slot) slot = Own<ListType>(of);
  return slot;
}

const Type* Schema::NonNull(const Type* of) {
  auto& slot = wrappers_[{1, of}];
  if (!slot) slot = Own<NonNullType>(of);
  return slot;
}

// There is no subscription root, so the result is nullptr, as for a schema without a mutation
// type.
const ObjectType* Schema::RootType(ast::OperationType op) const {
  switch (op) {
    case ast::OperationType::Query:
      return query_;
    case ast::OperationType::Mutation:
      return mutation_;
    case ast::OperationType::Subscription:
      return nullptr;
  }
  return nullptr;
}

// Reads typeMap_, which Finalize fills.
const NamedType* Schema::FindType(std::string_view name) const {
  auto it = typeMap_.find(name);
  return it == typeMap_.end() ? nullptr : it->second;
}

// Linear scan over the directive list, in registration order.
const DirectiveDefinition* Schema::FindDirective(std::string_view name) const {
  for (const auto& d : directives_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Returns early once it has succeeded. On failure finalized_ stays false and it can run again;
// defaults already parsed keep their values and are skipped on the next run. Order: default texts,
// reachability and name checks, nested non-null wrappers, then the introspection listing.
tl::expected<void, std::string> Schema::Finalize() {
  if (finalized_) return {};
  auto fail = [](std::string m) { return tl::unexpected(std::move(m)); };
  if (!query_) return fail("Query root type must be provided.");
  // Default values written as text: parsed, checked against their type, kept as values.
  auto readDefault = [](InputValue& v, const std::string& where) -> tl::expected<void, std::string> {
    if (!v.defaultText || !v.type || v.defaultValue) return {};
    auto literal = ParseValueLiteral(*v.defaultText);
    if (!literal)
      return tl::unexpected("The default value of " + where +
                            " is not GraphQL value text: " + literal.error().message);
    auto value = ValueFromAst(literal->value, v.type, nullptr);
    if (!value) {
      return tl::unexpected("The default value " + *v.defaultText + " of " + where + " is not a valid " +
                            v.type->ToString() + ".");
    }
    v.defaultValue = std::move(*value);
    v.defaultText = ast::Print(*literal->value);  // as introspection shows it
    return {};
  };
  // Walks every owned type, reachable from the roots or not.
  for (auto& t : owned_) {
    if (auto* obj = dynamic_cast<ObjectType*>(t.get())) {
      for (auto& f : obj->fields_) {
        for (auto& a : f.args) {
          if (auto ok = readDefault(a, obj->name() + "." + f.name + "(" + a.name + ":)"); !ok) return ok;
        }
      }
    } else if (auto* in = dynamic_cast<InputObjectType*>(t.get())) {
      for (auto& f : in->fields_) {
        if (auto ok = readDefault(f, in->name() + "." + f.name); !ok) return ok;
      }
    }
  }
  // Pointers made by this schema; a type from another Schema object is refused by the membership
  // tests below.
  std::set<const Type*> owned;
  for (const auto& t : owned_) owned.insert(t.get());

  // Every type reachable from the roots, breadth first.
  std::unordered_map<std::string, const NamedType*, detail::StringHash, std::equal_to<>> map;
  std::vector<std::string> order;
  // The walk starts from the roots plus String and Boolean, which __typename and the include and
  // skip directives use, so they get listed even if no field refers to them; Int, Float and ID
  // appear only if reached.
  std::deque<const Type*> queue{query_};
  if (mutation_) queue.push_back(mutation_);
  queue.push_back(string_);
  queue.push_back(boolean_);
  while (!queue.empty()) {
    const Type* t = queue.front();
    queue.pop_front();
    // A null entry comes from a field, argument or input field without a type, since the roots are
    // checked or skipped before being queued.
    if (!t) return fail("A field, argument or input field has no type.");
    if (!owned.count(t)) return fail("Type " + t->ToString() + " was not made by this schema.");
    // Wrappers are not named: only their inner type is queued, and wrappers never enter the map.
    if (t->OfType()) {
      queue.push_back(t->OfType());
      continue;
    }
    const auto* named = static_cast<const NamedType*>(t);
    // The same pointer reached again is skipped; a different type with an already used name is an
    // error.
    auto [it, inserted] = map.try_emplace(named->name(), named);
    if (!inserted) {
      if (it->second != named) {
        return fail("Schema must contain uniquely named types but contains multiple types named \"" +
                    named->name() + "\".");
      }
      continue;
    }
    // First-seen breadth-first order; it becomes typeNames_.
    order.push_back(named->name());
    if (!IsValidName(named->name()))
      return fail("Names must match /^[_a-zA-Z][_a-zA-Z0-9]*$/ but \"" + named->name() + "\" does not.");
    if (named->name().starts_with("__")) {
      return fail("Name \"" + named->name() +
                  "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
    }
    // An object's argument types are queued before its field type, so they are validated in that
    // order.
    if (const auto* obj = dynamic_cast<const ObjectType*>(named)) {
      if (obj->fields_.empty()) return fail("Type " + obj->name() + " must define one or more fields.");
      std::set<std::string> seen;
      for (const auto& f : obj->fields_) {
        const std::string where = obj->name() + "." + f.name;
        if (!IsValidName(f.name) || f.name.starts_with("__"))
          return fail("Field " + where + " has an invalid name.");
        if (!seen.insert(f.name).second) return fail("Field " + where + " is defined more than once.");
        if (!f.type) return fail("Field " + where + " has no type.");
        if (!owned.count(f.type)) return fail("The type of " + where + " was not made by this schema.");
        if (!f.type->IsOutputType())
          return fail("The type of " + where + " must be Output Type but got: " + f.type->ToString() + ".");
        std::set<std::string> argNames;
        for (const auto& a : f.args) {
          const std::string argWhere = where + "(" + a.name + ":)";
          if (!IsValidName(a.name) || a.name.starts_with("__"))
            return fail("Argument " + argWhere + " has an invalid name.");
          if (!argNames.insert(a.name).second)
            return fail("Argument " + argWhere + " is defined more than once.");
          if (!a.type || !owned.count(a.type))
            return fail("The type of " + argWhere + " was not made by this schema.");
          if (!a.type->IsInputType())
            return fail("The type of " + argWhere + " must be Input Type but got: " + a.type->ToString() +
                        ".");
          queue.push_back(a.type);
        }
        queue.push_back(f.type);
      }
    } else if (const auto* in = dynamic_cast<const InputObjectType*>(named)) {
      if (in->fields_.empty())
        return fail("Input Object type " + in->name() + " must define one or more fields.");
      std::set<std::string> seen;
      for (const auto& f : in->fields_) {
        const std::string where = in->name() + "." + f.name;
        if (!IsValidName(f.name) || f.name.starts_with("__"))
          return fail("Field " + where + " has an invalid name.");
        if (!seen.insert(f.name).second) return fail("Field " + where + " is defined more than once.");
        if (!f.type || !owned.count(f.type))
          return fail("The type of " + where + " was not made by this schema.");
        if (!f.type->IsInputType())
          return fail("The type of " + where + " must be Input Type but got: " + f.type->ToString() + ".");
        queue.push_back(f.type);
      }
    }
  }
  // Checks every owned wrapper, reachable or not, so NonNull(NonNull(Int)) fails even if nothing
  // uses it.
  for (const auto& t : owned_) {
    if (t->IsNonNull() && t->OfType()->IsNonNull()) {
      return fail("Cannot wrap the non-null type " + t->OfType()->ToString() + " in another non-null type.");
    }
  }
  // Every type in the order introspection lists them, with the introspection types.
  std::unordered_set<const NamedType*> seen;
  // Depth-first pre-order listing; each named type is added once, via the seen set.
  std::function<void(const Type*)> collect = [&](const Type* t) {
    const NamedType* named = t->Named();
    if (!seen.insert(named).second) return;
    types_.push_back(named);
    if (const auto* obj = dynamic_cast<const ObjectType*>(named)) {
      for (const auto& f : obj->fields_) {
        collect(f.type);
        for (const auto& a : f.args) collect(a.type);
      }
    } else if (const auto* in = dynamic_cast<const InputObjectType*>(named)) {
      for (const auto& f : in->fields_) collect(f.type);
    }
  };
  // Query types come first, then mutation types, then directive argument types, then everything
  // reachable from the introspection schema type.
  collect(query_);
  if (mutation_) collect(mutation_);
  for (const auto& d : directives_) {
    for (const auto& a : d.args) collect(a.type);
  }
  collect(introspectionSchema_);
  // try_emplace keeps the entries from the walk and adds the listed types it did not reach, such
  // as the introspection types.
  for (const auto* t : types_) map.try_emplace(t->name(), t);
  typeMap_ = std::move(map);
  typeNames_ = std::move(order);
  // The names of the introspection types take part in "Did you mean" hints as in other servers.
  for (const char* n : {"__Schema", "__Type", "__TypeKind", "__Field", "__InputValue", "__EnumValue",
                        "__Directive", "__DirectiveLocation"}) {
    typeNames_.emplace_back(n);
  }
  // Set only after every check has passed, so a failing schema never looks finalized.
  finalized_ = true;
  return {};
}

}  // namespace graphql
