// Introspection (GraphQL specification, section 4): the types __Schema, __Type, __Field,
// __InputValue, __EnumValue, __Directive and the enums __TypeKind and __DirectiveLocation, built with
// the engine's own schema objects; the meta fields __schema and __type of the query root. Every
// schema has them; their values are host objects pointing into the schema.
#include <cmath>

#include "graphql/JsonString.h"
#include "graphql/Schema.h"

namespace graphql {

namespace {

// ---- Values of the introspection objects ----------------------------------------------------------

// An introspection object: a pointer into the schema (the schema, a type, a field, ...).
template <class T>
struct Ref final : HostObject {
  // Stores a pointer it does not own: the pointee lives in the schema, so these values stay usable
  // only as long as the schema does.
  explicit Ref(const T* p) : of(p) {}
  const T* of;
};

// Wraps a schema object as a host value; a null pointer becomes null, which is how an absent
// mutation root, a named type's ofType or an unknown __type name reads as null.
template <class T>
Value RefTo(const T* p) {
  if (!p) return Value();
  return Value(std::shared_ptr<const HostObject>(std::make_shared<Ref<T>>(p)));
}

// What the object a resolver of an introspection type runs on points to (the engine hands these
// resolvers no other sources).
template <class T>
const T* Source(const ResolveParams& p) {
  // Precondition: the source holds a Ref<T> of this very T, since the result of HostAs is
  // dereferenced without a null check.
  return p.source.HostAs<Ref<T>>()->of;
}

// An empty description reads as null rather than as an empty string.
Value Text(const std::string& s) { return s.empty() ? Value() : Value(s); }
// An absent optional reads as null; a present but empty one stays an empty string, unlike Text.
Value Optional(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Only an explicit boolean true counts: a missing argument, null or any other value gives false.
bool IncludeDeprecated(const ResolveParams& p) {
  const Value* v = p.Arg("includeDeprecated");
  return v && v->IsBool() && v->AsBool();
}

// Keeps declaration order and drops entries with a deprecation reason unless asked; each item
// points at an element of `values`, so that vector must outlive the result and not reallocate
// under it.
Value InputValues(const std::vector<InputValue>& values, bool includeDeprecated) {
  ListItems out;
  for (const auto& v : values) {
    if (includeDeprecated || !v.deprecationReason) out.push_back(RefTo<InputValue>(&v));
  }
  return Value(std::move(out));
}

// The members "name" and "description" of an introspection type describing T.
template <class T>
ObjectType& AddNameAndDescription(ObjectType* t, const Type* nnString, const Type* string) {
  // Returns the type again (through Object()) so callers go on chaining AddField; name is always a
  // string, description is null when empty.
  return t->Field("name", nnString)
      .Resolve([](const ResolveParams& p) -> ResolveResult { return Value(Source<T>(p)->name); })
      .Field("description", string)
      .Resolve([](const ResolveParams& p) -> ResolveResult { return Text(Source<T>(p)->description); })
      .Object();
}

// The members "isDeprecated" and "deprecationReason".
template <class T>
void AddDeprecation(ObjectType* t, const Type* nnBoolean, const Type* string) {
  // A deprecation counts by the presence of a reason: a reason of empty text still makes
  // isDeprecated true and is reported as that empty string.
  t->Field("isDeprecated", nnBoolean)
      .Resolve([](const ResolveParams& p) -> ResolveResult {
        return Value(Source<T>(p)->deprecationReason.has_value());
      })
      .Field("deprecationReason", string)
      .Resolve(
          [](const ResolveParams& p) -> ResolveResult { return Optional(Source<T>(p)->deprecationReason); });
}

// ---- Default values as GraphQL text (what the reference's astFromValue and print give) ----------

bool IsIntegerText(std::string_view s) {
  // An optional minus, then one or more digits with no leading zero: "0", "-0" and "42" pass,
  // while "007", "-" and "1.5" fail.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Appends the literal of `v` for `type`; false when it has none (left out of lists and objects).
bool PrintLiteral(std::string& out, const Value& v, const Type* type) {
  // Non-null wrappers print as their inner type; a null value prints as null at any depth,
  // including inside a non-null type.
  if (type->IsNonNull()) return PrintLiteral(out, v, type->OfType());
  if (v.IsNull()) {
    out += "null";
    return true;
  }
  if (type->IsList()) {
    // A value that is not a list, given for a list type, prints as a single item literal with no
    // brackets: 5 for [Int] prints as 5.
    if (!v.IsList()) return PrintLiteral(out, v, type->OfType());
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.AsList()) {
      std::string one;
      // Each item is printed into its own buffer first, so an item with no literal is dropped
      // without leaving a stray separator.
      if (!PrintLiteral(one, item, type->OfType())) continue;
      if (!first) out += ", ";
      first = false;
      out += one;
    }
    out.push_back(']');
    return true;
  }
  if (type->IsInputObject()) {
    if (!v.IsObject()) return false;
    out.push_back('{');
    bool first = true;
    // Fields go in the input type's declaration order, whatever the value's member order; fields
    // the value lacks, members the type does not declare and fields with no literal are left out.
    // Example: {b: 2, a: 1} for a type declaring a then b prints as {a: 1, b: 2}.
    for (const auto& f : static_cast<const InputObjectType*>(type)->fields()) {
      const Value* m = v.Find(f.name);
      if (!m) continue;
      std::string one;
      if (!PrintLiteral(one, *m, f.type)) continue;
      if (!first) out += ", ";
      first = false;
      out += f.name + ": " + one;
    }
    out.push_back('}');
    return true;
  }
  // What remains is a scalar or an enum, both ScalarType here; the literal comes from the
  // serialized value, and a failed or null serialization gives no literal.
  const auto* scalar = static_cast<const ScalarType*>(type);
  auto serialized = scalar->Serialize(v);
  if (!serialized || serialized->IsNull()) return false;
  const Value& s = *serialized;
  if (s.IsBool()) {
    out += s.AsBool() ? "true" : "false";
  } else if (s.IsInt()) {
    out += std::to_string(s.AsInt());
  } else if (s.IsFloat() && std::isfinite(s.AsFloat())) {
    out += FormatNumber(s.AsFloat());
  } else if (const std::string* number = NumberTextOf(s)) {
    out += *number;
  } else if (s.IsString()) {
    // Strings are quoted as GraphQL string literals except in two cases printed bare: an ID whose
    // text is an integer ("42" becomes 42) and an enum's serialized string.
    if (scalar->name() == "ID" && IsIntegerText(s.AsString()))
      out += s.AsString();
    else if (!scalar->enumValues().empty())
      out += s.AsString();
    else
      AppendQuotedString(out, s.AsString(), StringStyle::GraphqlLiteral);
  } else {
    return false;
  }
  return true;
}

// Null when there is no default or when the default has no literal; a stored defaultText is
// returned as it is, taking precedence over printing the value.
Value DefaultValueText(const InputValue& v) {
  if (!v.defaultValue) return Value();
  if (v.defaultText) return Value(*v.defaultText);
  std::string out;
  if (!PrintLiteral(out, *v.defaultValue, v.type)) return Value();
  return Value(std::move(out));
}

// Enums are ScalarTypes with a non-empty value list, so SCALAR or ENUM is decided by that list;
// INTERFACE and UNION are never produced, and a kind outside the switch falls back to SCALAR.
const char* KindName(const Type* t) {
  switch (t->kind()) {
    case TypeKind::Scalar:
      return static_cast<const ScalarType*>(t)->enumValues().empty() ? "SCALAR" : "ENUM";
    case TypeKind::Object:
      return "OBJECT";
    case TypeKind::InputObject:
      return "INPUT_OBJECT";
    case TypeKind::List:
      return "LIST";
    case TypeKind::NonNull:
      return "NON_NULL";
  }
  return "SCALAR";
}

}  // namespace

// Every introspection type is created before any field is added, because the fields refer to one
// another in cycles: __Type.fields gives __Field, whose type gives __Type again.
void Schema::AddIntrospectionTypes() {
  const Type* string = string_;
  const Type* boolean = boolean_;
  const Type* nnString = NonNull(string_);
  const Type* nnBoolean = NonNull(boolean_);
  // The argument shared by every field that filters deprecated entries; its default false agrees
  // with IncludeDeprecated reading a missing argument as false.
  const std::vector<InputValue> includeDeprecated{InputValue{"includeDeprecated", boolean, "", Value(false)}};
  // An enum is a ScalarType with no scalar functions whose enumValues_ are filled in after
  // creation; KindName and the enumValues field recognize enums by that list being non-empty.
  auto enumType = [&](std::string name, std::string description, std::vector<EnumValueDefinition> values) {
    ScalarType* t = AddScalarType(std::move(name), std::move(description), ScalarFunctions{});
    t->enumValues_ = std::move(values);
    return t;
  };
  // All eight kind names are declared, although KindName only gives six of them.
  ScalarType* typeKind = enumType(
      "__TypeKind", "An enum describing what kind of type a given `__Type` is.",
      {{"SCALAR", "Indicates this type is a scalar.", {}},
       {"OBJECT", "Indicates this type is an object. `fields` and `interfaces` are valid fields.", {}},
       {"INTERFACE",
        "Indicates this type is an interface. `fields`, `interfaces`, and `possibleTypes` are valid fields.",
        {}},
       {"UNION", "Indicates this type is a union. `possibleTypes` is a valid field.", {}},
       {"ENUM", "Indicates this type is an enum. `enumValues` is a valid field.", {}},
       {"INPUT_OBJECT", "Indicates this type is an input object. `inputFields` is a valid field.", {}},
       {"LIST", "Indicates this type is a list. `ofType` is a valid field.", {}},
       {"NON_NULL", "Indicates this type is a non-null. `ofType` is a valid field.", {}}});
  // The locations field returns each stored location of a directive as a value of this enum.
  ScalarType* directiveLocation =
      enumType("__DirectiveLocation",
               "A Directive can be adjacent to many parts of the GraphQL language, a __DirectiveLocation "
               "describes one such "
               "possible adjacencies.",
               {{"QUERY", "Location adjacent to a query operation.", {}},
                {"MUTATION", "Location adjacent to a mutation operation.", {}},
                {"SUBSCRIPTION", "Location adjacent to a subscription operation.", {}},
                {"FIELD", "Location adjacent to a field.", {}},
                {"FRAGMENT_DEFINITION", "Location adjacent to a fragment definition.", {}},
                {"FRAGMENT_SPREAD", "Location adjacent to a fragment spread.", {}},
                {"INLINE_FRAGMENT", "Location adjacent to an inline fragment.", {}},
                {"VARIABLE_DEFINITION", "Location adjacent to a variable definition.", {}},
                {"SCHEMA", "Location adjacent to a schema definition.", {}},
                {"SCALAR", "Location adjacent to a scalar definition.", {}},
                {"OBJECT", "Location adjacent to an object type definition.", {}},
                {"FIELD_DEFINITION", "Location adjacent to a field definition.", {}},
                {"ARGUMENT_DEFINITION", "Location adjacent to an argument definition.", {}},
                {"INTERFACE", "Location adjacent to an interface definition.", {}},
                {"UNION", "Location adjacent to a union definition.", {}},
                {"ENUM", "Location adjacent to an enum definition.", {}},
                {"ENUM_VALUE", "Location adjacent to an enum value definition.", {}},
                {"INPUT_OBJECT", "Location adjacent to an input object type definition.", {}},
                {"INPUT_FIELD_DEFINITION", "Location adjacent to an input object field definition.", {}}});

  ObjectType* schemaType = AddObjectType(
      "__Schema",
      "A GraphQL Schema defines the capabilities of a GraphQL server. It exposes all available types and "
      "directives "
      "on the server, as well as the entry points for query, mutation, and subscription operations.");
  ObjectType* directive = AddObjectType("__Directive",
                                        "A Directive provides a way to describe alternate runtime execution "
                                        "and type validation behavior in a GraphQL "
                                        "document.\n\nIn some cases, you need to provide options to alter "
                                        "GraphQL's execution behavior in ways field "
                                        "arguments will not suffice, such as conditionally including or "
                                        "skipping a field. Directives provide this by "
                                        "describing additional information to the executor.");
  ObjectType* type = AddObjectType(
      "__Type",
      "The fundamental unit of any GraphQL Schema is the type. There are many kinds of types in GraphQL as "
      "represented by the `__TypeKind` enum.\n\nDepending on the kind of a type, certain fields describe "
      "information "
      "about that type. Scalar types provide no information beyond a name, description and optional "
      "`specifiedByURL`, while Enum types provide their values. Object and Interface types provide the "
      "fields they "
      "describe. Abstract types, Union and Interface, provide the Object types possible at runtime. List and "
      "NonNull "
      "types compose other types.");
  ObjectType* field = AddObjectType("__Field",
                                    "Object and Interface types are described by a list of Fields, each of "
                                    "which has a name, potentially a list "
                                    "of arguments, and a return type.");
  ObjectType* inputValue = AddObjectType("__InputValue",
                                         "Arguments provided to Fields or Directives and the input fields of "
                                         "an InputObject are represented as Input "
                                         "Values which describe their type and optionally a default value.");
  ObjectType* enumValue =
      AddObjectType("__EnumValue",
                    "One possible value for a given Enum. Enum values are unique values, not a placeholder "
                    "for a string or numeric "
                    "value. However an Enum value is returned in a JSON response as a string.");
  // Non-null __Type, for the places where a type is always present: the types list, queryType and
  // the type of fields and input values.
  const Type* nnType = NonNull(type);
  introspectionSchema_ = schemaType;

  // The schema's description always resolves to null, as does subscriptionType below.
  schemaType
      ->AddField("description", string, "", {}, [](const ResolveParams&) -> ResolveResult { return Value(); })
      .AddField("types", NonNull(List(nnType)), "A list of all types supported by this server.", {},
                [](const ResolveParams& p) -> ResolveResult {
                  ListItems out;
                  // One Ref per entry of Types(), in the order Types() gives.
                  for (const auto* t : Source<Schema>(p)->Types()) out.push_back(RefTo<Type>(t));
                  return Value(std::move(out));
                })
      .AddField("queryType", nnType, "The type that query operations will be rooted at.", {},
                [](const ResolveParams& p) -> ResolveResult {
                  // The cast to Type makes RefTo build a Ref<Type>, the host type every __Type
                  // resolver reads back with Source<Type>.
                  return RefTo<Type>(static_cast<const Type*>(Source<Schema>(p)->QueryType()));
                })
      .AddField("mutationType", type,
                "If this server supports mutation, the type that mutation operations will be rooted at.", {},
                [](const ResolveParams& p) -> ResolveResult {
                  // A schema without a mutation root answers null through RefTo.
                  return RefTo<Type>(static_cast<const Type*>(Source<Schema>(p)->MutationType()));
                })
      .AddField(
          "subscriptionType", type,
          "If this server support subscription, the type that subscription operations will be rooted at.", {},
          [](const ResolveParams&) -> ResolveResult { return Value(); })
      .AddField("directives", NonNull(List(NonNull(directive))),
                "A list of all directives supported by this server.", {},
                [](const ResolveParams& p) -> ResolveResult {
                  ListItems out;
                  // Each Ref points into the schema's directive container, and the list follows
                  // its order.
                  for (const auto& d : Source<Schema>(p)->Directives())
                    out.push_back(RefTo<DirectiveDefinition>(&d));
                  return Value(std::move(out));
                });

  AddNameAndDescription<DirectiveDefinition>(directive, nnString, string)
      .AddField("isRepeatable", nnBoolean, "", {},
                [](const ResolveParams& p) -> ResolveResult {
                  return Value(Source<DirectiveDefinition>(p)->repeatable);
                })
      .AddField("locations", NonNull(List(NonNull(directiveLocation))), "", {},
                [](const ResolveParams& p) -> ResolveResult {
                  ListItems out;
                  for (const auto& l : Source<DirectiveDefinition>(p)->locations) out.emplace_back(l);
                  return Value(std::move(out));
                })
      .AddField("args", NonNull(List(NonNull(inputValue))), "", includeDeprecated,
                [](const ResolveParams& p) -> ResolveResult {
                  // Directive arguments are filtered by the same includeDeprecated rule as field
                  // arguments.
                  return InputValues(Source<DirectiveDefinition>(p)->args, IncludeDeprecated(p));
                });

  // List and non-null wrappers have an OfType; only types without one are read as NamedType, so
  // name and description are null for wrappers.
  auto named = [](const ResolveParams& p) -> const NamedType* {
    const Type* t = Source<Type>(p);
    return t->OfType() ? nullptr : static_cast<const NamedType*>(t);
  };
  // The kind string must be one of the __TypeKind names, since the field's type is that enum.
  type->AddField("kind", NonNull(typeKind), "", {},
                 [](const ResolveParams& p) -> ResolveResult { return Value(KindName(Source<Type>(p))); })
      .AddField("name", string, "", {},
                [named](const ResolveParams& p) -> ResolveResult {
                  const NamedType* n = named(p);
                  return n ? Value(n->name()) : Value();
                })
      .AddField("description", string, "", {},
                [named](const ResolveParams& p) -> ResolveResult {
                  const NamedType* n = named(p);
                  return n ? Text(n->description()) : Value();
                })
      .AddField("specifiedByURL", string, "", {},
                [](const ResolveParams& p) -> ResolveResult {
                  const Type* t = Source<Type>(p);
                  // Only scalars, which here include enums, can report a URL; every other kind
                  // answers null.
                  return t->IsScalar() ? Optional(static_cast<const ScalarType*>(t)->specifiedByURL())
                                       : Value();
                })
      .AddField("fields", List(NonNull(field)), "", includeDeprecated,
                [](const ResolveParams& p) -> ResolveResult {
                  const Type* t = Source<Type>(p);
                  // Only object types have fields; other kinds get null, while an object whose
                  // fields are all deprecated gets an empty list.
                  if (!t->IsObject()) return Value();
                  const bool all = IncludeDeprecated(p);
                  ListItems out;
                  for (const auto& f : static_cast<const ObjectType*>(t)->fields()) {
                    if (all || !f.deprecationReason) out.push_back(RefTo<FieldDefinition>(&f));
                  }
                  return Value(std::move(out));
                })
      .AddField("interfaces", List(nnType), "", {},
                [](const ResolveParams& p) -> ResolveResult {
                  // Object types answer an empty list and every other kind null; no interface is
                  // ever listed.
                  return Source<Type>(p)->IsObject() ? Value::List() : Value();
                })
      .AddField("possibleTypes", List(nnType), "", {},
                [](const ResolveParams&) -> ResolveResult { return Value(); })
      .AddField("enumValues", List(NonNull(enumValue)), "", includeDeprecated,
                [](const ResolveParams& p) -> ResolveResult {
                  const Type* t = Source<Type>(p);
                  // Null for non-scalars and for plain scalars, whose value list is empty; an enum
                  // whose values are all deprecated gets an empty list.
                  if (!t->IsScalar() || static_cast<const ScalarType*>(t)->enumValues().empty())
                    return Value();
                  const bool all = IncludeDeprecated(p);
                  ListItems out;
                  for (const auto& v : static_cast<const ScalarType*>(t)->enumValues()) {
                    if (all || !v.deprecationReason) out.push_back(RefTo<EnumValueDefinition>(&v));
                  }
                  return Value(std::move(out));
                })
      .AddField("inputFields", List(NonNull(inputValue)), "", includeDeprecated,
                [](const ResolveParams& p) -> ResolveResult {
                  const Type* t = Source<Type>(p);
                  // Only input objects have input fields; other kinds answer null.
                  if (!t->IsInputObject()) return Value();
                  return InputValues(static_cast<const InputObjectType*>(t)->fields(), IncludeDeprecated(p));
                })
      .AddField(
          "ofType", type, "", {},
          [](const ResolveParams& p) -> ResolveResult { return RefTo<Type>(Source<Type>(p)->OfType()); })
      .AddField("isOneOf", boolean, "", {}, [](const ResolveParams& p) -> ResolveResult {
        // Input objects always answer false and other kinds null.
        return Source<Type>(p)->IsInputObject() ? Value(false) : Value();
      });

  AddNameAndDescription<FieldDefinition>(field, nnString, string)
      .AddField("args", NonNull(List(NonNull(inputValue))), "", includeDeprecated,
                [](const ResolveParams& p) -> ResolveResult {
                  return InputValues(Source<FieldDefinition>(p)->args, IncludeDeprecated(p));
                })
      .AddField("type", nnType, "", {}, [](const ResolveParams& p) -> ResolveResult {
        return RefTo<Type>(Source<FieldDefinition>(p)->type);
      });
  AddDeprecation<FieldDefinition>(field, nnBoolean, string);

  // defaultValue is the GraphQL literal text of the default, or null (see DefaultValueText).
  AddNameAndDescription<InputValue>(inputValue, nnString, string)
      .AddField(
          "type", nnType, "", {},
          [](const ResolveParams& p) -> ResolveResult { return RefTo<Type>(Source<InputValue>(p)->type); })
      .AddField(
          "defaultValue", string,
          "A GraphQL-formatted string representing the default value for this input value.", {},
          [](const ResolveParams& p) -> ResolveResult { return DefaultValueText(*Source<InputValue>(p)); });
  // Input values carry deprecation too, which is what InputValues filters on.
  AddDeprecation<InputValue>(inputValue, nnBoolean, string);

  // Enum values get only name, description and the two deprecation members.
  AddNameAndDescription<EnumValueDefinition>(enumValue, nnString, string);
  AddDeprecation<EnumValueDefinition>(enumValue, nnBoolean, string);

  // The meta fields are kept as standalone definitions on the schema; their resolvers read
  // p.info.schema, not the source, so they work whatever the root value is.
  schemaField_.name = "__schema";
  schemaField_.type = NonNull(schemaType);
  schemaField_.description = "Access the current type schema of this server.";
  schemaField_.resolve = [](const ResolveParams& p) -> ResolveResult { return RefTo<Schema>(p.info.schema); };
  typeField_.name = "__type";
  typeField_.type = type;
  typeField_.description = "Request the type information of a single type.";
  typeField_.args = {InputValue{"name", nnString, "", {}}};
  typeField_.resolve = [](const ResolveParams& p) -> ResolveResult {
    const Value* name = p.Arg("name");
    // A missing or non-string name answers null, as does a name FindType does not know (RefTo of
    // nullptr).
    if (!name || !name->IsString()) return Value();
    return RefTo<Type>(static_cast<const Type*>(p.info.schema->FindType(name->AsString())));
  };
}

}  // namespace graphql
