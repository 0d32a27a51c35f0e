// Schema objects built in code: scalars (the five built-in ones and custom ones), object types
// with fields, arguments and resolvers, input object types, lists, non-null types, and the query
// and mutation roots. A Schema owns every type made through it; types refer to each other by plain
// pointers. Build, then Finalize(); a finalized schema is immutable and may serve any number of
// requests at once.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Error.h"
#include "graphql/Value.h"

namespace graphql {

class Schema;
class DocumentCache;
class NamedType;
class ObjectType;

enum class TypeKind : std::uint8_t { Scalar, Object, InputObject, List, NonNull };

class Type {
 public:
  virtual ~Type() = default;
  TypeKind kind() const { return kind_; }
  bool IsNonNull() const { return kind_ == TypeKind::NonNull; }
  bool IsList() const { return kind_ == TypeKind::List; }
  bool IsScalar() const { return kind_ == TypeKind::Scalar; }
  bool IsObject() const { return kind_ == TypeKind::Object; }
  bool IsInputObject() const { return kind_ == TypeKind::InputObject; }
  // Type categories of the unwrapped (named) type.
  bool IsInputType() const;   // scalars and input objects, wrapped or not
  bool IsOutputType() const;  // scalars and objects, wrapped or not
  bool IsLeafType() const { return kind_ == TypeKind::Scalar; }
  bool IsCompositeType() const { return kind_ == TypeKind::Object; }
  // The type inside a list or non-null wrapper (nullptr for named types).
  const Type* OfType() const { return of_; }
  // The named type under all wrappers.
  const NamedType* Named() const;
  // The type without an outer non-null wrapper.
  const Type* Nullable() const { return IsNonNull() ? of_ : this; }
  // "[Int!]!" and the like.
  std::string ToString() const;

 protected:
  Type(TypeKind k, const Type* of) : kind_(k), of_(of) {}

 private:
  TypeKind kind_;
  const Type* of_;
};

class NamedType : public Type {
 public:
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

 protected:
  NamedType(TypeKind k, std::string name, std::string description)
      : Type(k, nullptr), name_(std::move(name)), description_(std::move(description)) {}

 private:
  std::string name_;
  std::string description_;
};

class ListType final : public Type {
 public:
  explicit ListType(const Type* of) : Type(TypeKind::List, of) {}
};

class NonNullType final : public Type {
 public:
  explicit NonNullType(const Type* of) : Type(TypeKind::NonNull, of) {}
};

template <class T>
using ScalarResult = tl::expected<T, FieldError>;

// The three functions of a scalar. `serialize` turns a resolver's value into the response value;
// `parseValue` turns a variable's value (read from JSON) into the value resolvers receive;
// `parseLiteral` does the same for a literal in the document (`variables` may be nullptr). An error
// message is shown to the client as it is. Missing functions: serialize and parseValue pass the
// value through, parseLiteral reads the literal's plain value and hands it to parseValue.
struct ScalarFunctions {
  std::function<ScalarResult<Value>(const Value&)> serialize;
  std::function<ScalarResult<Value>(const Value&)> parseValue;
  std::function<ScalarResult<Value>(const ast::ValueNode&, const Value* variables)> parseLiteral;
};

// A literal of the document as a custom scalar sees it, without the parser's syntax tree.
struct Literal {
  enum class Kind : std::uint8_t { Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  // The plain value: numbers as NumberValue reads them (an integer beyond 64 bits keeps its text),
  // an enum name as text, lists and objects of plain values, variables inside replaced by their
  // values.
  Value value;
  // The literal as written (printed), for messages: 12, "text", [1, 2], {a: 1}.
  std::string text;
};

// A custom scalar: how its internal values are written in responses and read from variables and
// from literals. Every function may refuse with a FieldError whose message the client sees as it
// is. By default values pass through and a literal is read as its plain value by ParseValue.
class CustomScalar {
 public:
  virtual ~CustomScalar() = default;
  // A resolver's value as the response value.
  virtual ScalarResult<Value> Serialize(const Value& internal) const { return internal; }
  // A variable's value (read from JSON) as the internal value.
  virtual ScalarResult<Value> ParseValue(const Value& external) const { return external; }
  // A literal of the document as the internal value.
  virtual ScalarResult<Value> ParseLiteral(const Literal& literal) const { return ParseValue(literal.value); }
};

// A value of one of introspection's own enums (__TypeKind, __DirectiveLocation).
struct EnumValueDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> deprecationReason;
};

class ScalarType final : public NamedType {
 public:
  ScalarType(std::string name, std::string description, ScalarFunctions fns)
      : NamedType(TypeKind::Scalar, std::move(name), std::move(description)), fns_(std::move(fns)) {}
  ScalarResult<Value> Serialize(const Value& v) const;
  ScalarResult<Value> ParseValue(const Value& v) const;
  ScalarResult<Value> ParseLiteral(const ast::ValueNode& node, const Value* variables) const;
  // The URL of a document that specifies the scalar (introspection's `specifiedByURL`).
  ScalarType& SetSpecifiedByURL(std::string url) {
    specifiedByURL_ = std::move(url);
    return *this;
  }
  const std::optional<std::string>& specifiedByURL() const { return specifiedByURL_; }
  // The values of introspection's own enums, which the engine keeps as leaf types of text values
  // that introspect as ENUM; empty for every other scalar.
  const std::vector<EnumValueDefinition>& enumValues() const { return enumValues_; }

 private:
  friend class Schema;
  ScalarFunctions fns_;
  std::optional<std::string> specifiedByURL_;
  std::vector<EnumValueDefinition> enumValues_;
};

// An argument of a field or a field of an input object.
struct InputValue {
  std::string name;
  const Type* type = nullptr;
  std::string description;
  std::optional<Value> defaultValue;                            // an internal value (as parseValue gives it)
  std::optional<std::string> deprecationReason = std::nullopt;  // set: deprecated (not for required ones)
  // The default written as GraphQL value text ("2", "[\"a\"]", "{mode: \"loud\"}"); Finalize checks
  // it against the type and sets defaultValue from it (introspection then shows this text).
  std::optional<std::string> defaultText = std::nullopt;
};

// What an argument or input field may have besides name and type, for the builders:
//   .Arg("first", s.Int(), {.defaultValue = "2", .description = "How many."})
struct InputOptions {
  std::optional<std::string> defaultValue = std::nullopt;  // GraphQL value text, checked by Finalize
  std::string description = {};
  std::optional<std::string> deprecated = std::nullopt;  // the reason
};

struct ResolveParams;
using ResolveResult = tl::expected<Value, FieldError>;
using Resolver = std::function<ResolveResult(const ResolveParams&)>;

struct FieldDefinition {
  std::string name;
  const Type* type = nullptr;
  std::string description;
  std::vector<InputValue> args;
  Resolver resolve;  // empty: the default resolver (the member of the source named like the field)
  std::optional<std::string> deprecationReason = std::nullopt;  // set: deprecated
  const InputValue* FindArg(std::string_view n) const;
};

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

class FieldBuilder;

class ObjectType final : public NamedType {
 public:
  // Starts a field: type->Field("user", user).Arg("id", s.NonNull(s.ID())).Resolve(fn).
  FieldBuilder Field(std::string name, const Type* type);
  ObjectType(std::string name, std::string description)
      : NamedType(TypeKind::Object, std::move(name), std::move(description)) {}
  // Adds a field; a second field of the same name makes Finalize fail.
  ObjectType& AddField(FieldDefinition field);
  ObjectType& AddField(std::string name, const Type* type, std::string description = {},
                       std::vector<InputValue> args = {}, Resolver resolve = {});
  const std::vector<FieldDefinition>& fields() const { return fields_; }
  const FieldDefinition* FindField(std::string_view name) const;

 private:
  friend class Schema;
  std::vector<FieldDefinition> fields_;
  std::unordered_map<std::string, std::size_t, detail::StringHash, std::equal_to<>> index_;
};

class InputObjectType final : public NamedType {
 public:
  InputObjectType(std::string name, std::string description)
      : NamedType(TypeKind::InputObject, std::move(name), std::move(description)) {}
  InputObjectType& AddField(InputValue field);
  InputObjectType& AddField(std::string name, const Type* type, std::string description = {},
                            std::optional<Value> defaultValue = std::nullopt);
  // Adds a field: io->Field("size", s.Int(), {.defaultValue = "7"}).Field("name", s.String()).
  InputObjectType& Field(std::string name, const Type* type, InputOptions options = {});
  const std::vector<InputValue>& fields() const { return fields_; }
  const InputValue* FindField(std::string_view name) const;

 private:
  friend class Schema;
  std::vector<InputValue> fields_;
  std::unordered_map<std::string, std::size_t, detail::StringHash, std::equal_to<>> index_;
};

// Builds one field of an object type; every call returns the builder, and Field starts the next
// field of the same type:
//   query->Field("user", user).Description("One user.")
//            .Arg("id", s.NonNull(s.ID()))
//            .Arg("first", s.Int(), {.defaultValue = "2"})
//            .Resolve([](const ResolveParams& p) -> ResolveResult { ... })
//        .Field("hello", s.String());
class FieldBuilder {
 public:
  FieldBuilder(ObjectType* type, std::size_t index) : type_(type), index_(index) {}
  FieldBuilder& Description(std::string text);
  FieldBuilder& Arg(std::string name, const Type* type, InputOptions options = {});
  FieldBuilder& Resolve(Resolver resolve);
  FieldBuilder& Deprecated(std::string reason);
  FieldBuilder Field(std::string name, const Type* type) { return type_->Field(std::move(name), type); }
  // The object type the field belongs to.
  ObjectType& Object() const { return *type_; }

 private:
  FieldDefinition& Def();
  ObjectType* type_;
  std::size_t index_;
};

// A path into the response: a chain of member names and list indexes, innermost last.
struct ResponsePath {
  const ResponsePath* prev = nullptr;
  std::string_view key;  // member name, when index < 0
  std::int64_t index = -1;
  std::vector<PathKey> ToVector() const;
};

// What a resolver learns about the field it resolves.
struct ResolveInfo {
  std::string_view fieldName;
  std::span<const ast::Field* const> fieldNodes;  // every node of the field in the selection
  const Type* returnType = nullptr;
  const ObjectType* parentType = nullptr;
  const ResponsePath* path = nullptr;
  const Schema* schema = nullptr;
  const ast::Document* document = nullptr;
  const ast::OperationDefinition* operation = nullptr;
  const Value* rootValue = nullptr;
  const Value* variableValues = nullptr;  // coerced variable values (an object)
  const std::unordered_map<std::string_view, const ast::FragmentDefinition*>* fragments = nullptr;
  // The fragment of that name in the document, or nullptr.
  const ast::FragmentDefinition* Fragment(std::string_view name) const;
};

struct ResolveParams {
  const Value& source;
  const Value& args;     // an object: the field's arguments, coerced, in definition order
  const Value& context;  // the request's context value
  const ResolveInfo& info;
  std::any* userContext = nullptr;  // the request's own object (Request::userContext)
  // The argument of that name, or nullptr when it was not given and has no default.
  const Value* Arg(std::string_view name) const { return args.Find(name); }
  // The request's own object as T (mutable, shared by every resolver of the request), or nullptr
  // when the request has none or one of another type.
  template <class T>
  T* Context() const {
    return userContext ? std::any_cast<T>(userContext) : nullptr;
  }
};

// The default resolver: the member of the source (an object value or host object) named like the
// field, or null.
ResolveResult DefaultResolve(const ResolveParams& params);

// Directive locations the engine knows; every request directive is checked against them.
struct DirectiveDefinition {
  std::string name;
  std::vector<std::string> locations;
  std::vector<InputValue> args;
  bool repeatable = false;
  std::string description = {};
};

class Schema {
 public:
  Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  ~Schema();

  // Built-in scalars.
  const ScalarType* Int() const { return int_; }
  const ScalarType* Float() const { return float_; }
  const ScalarType* String() const { return string_; }
  const ScalarType* Boolean() const { return boolean_; }
  const ScalarType* ID() const { return id_; }

  ObjectType* AddObjectType(std::string name, std::string description = {});
  InputObjectType* AddInputObjectType(std::string name, std::string description = {});
  ScalarType* AddScalarType(std::string name, std::string description, ScalarFunctions fns);
  ScalarType* AddScalarType(std::string name, std::string description,
                            std::shared_ptr<const CustomScalar> scalar);
  // Wrappers; the same wrapper of the same type is one object.
  const Type* List(const Type* of);
  const Type* NonNull(const Type* of);

  void SetQueryType(const ObjectType* t) { query_ = t; }
  void SetMutationType(const ObjectType* t) { mutation_ = t; }

  // Checks the schema (roots, names, field and argument types, unique names, default values
  // written as text) and freezes it.
  // The schema's types are those reachable from its roots, plus String and Boolean.
  tl::expected<void, std::string> Finalize();
  bool finalized() const { return finalized_; }

  const ObjectType* QueryType() const { return query_; }
  const ObjectType* MutationType() const { return mutation_; }
  const ObjectType* RootType(ast::OperationType op) const;
  // A type of the schema by name, or nullptr.
  const NamedType* FindType(std::string_view name) const;
  // Names that "Did you mean" hints choose from when a type name is unknown.
  const std::vector<std::string>& TypeNames() const { return typeNames_; }
  const DirectiveDefinition* FindDirective(std::string_view name) const;
  // The meta field __typename, which every object type has.
  const FieldDefinition* TypenameField() const { return &typenameField_; }
  // The meta fields __schema and __type of the query root (introspection).
  const FieldDefinition* SchemaField() const { return &schemaField_; }
  const FieldDefinition* TypeField() const { return &typeField_; }
  // The field `name` of `parent` as a request selects it: its own fields and the meta fields
  // (__typename everywhere, __schema and __type on the query root), or nullptr.
  const FieldDefinition* FieldOf(const ObjectType* parent, std::string_view name) const;
  // Every type of the finalized schema in the order introspection lists them (the roots' types
  // depth first, then the directives' argument types, then the introspection types).
  const std::vector<const NamedType*>& Types() const { return types_; }
  const std::vector<DirectiveDefinition>& Directives() const { return directives_; }
  // The documents of requests against this schema, parsed and validated once (thread-safe; its
  // bounds can be changed with DocumentCache::SetOptions).
  DocumentCache& Documents() const { return *documents_; }

 private:
  template <class T, class... A>
  T* Own(A&&... args);

  std::vector<std::unique_ptr<Type>> owned_;
  std::map<std::pair<int, const Type*>, const Type*> wrappers_;
  const ScalarType* int_ = nullptr;
  const ScalarType* float_ = nullptr;
  const ScalarType* string_ = nullptr;
  const ScalarType* boolean_ = nullptr;
  const ScalarType* id_ = nullptr;
  const ObjectType* query_ = nullptr;
  const ObjectType* mutation_ = nullptr;
  bool finalized_ = false;
  std::unordered_map<std::string, const NamedType*, detail::StringHash, std::equal_to<>> typeMap_;
  std::vector<std::string> typeNames_;
  std::vector<DirectiveDefinition> directives_;
  FieldDefinition typenameField_;
  FieldDefinition schemaField_;
  FieldDefinition typeField_;
  const ObjectType* introspectionSchema_ = nullptr;  // __Schema
  std::vector<const NamedType*> types_;
  std::unique_ptr<DocumentCache> documents_;
  void AddIntrospectionTypes();  // Introspection.cpp
};

}  // namespace graphql
