// One value read from the gateway socket: a text (bulk string), a list of values
// (array) or an absent element (nil inside an array).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::uds {

struct Value;
using List = std::vector<Value>;

struct Value {
  std::variant<std::monostate, std::string, List> data;

  Value() = default;  // absent
  static Value Absent() { return Value(); }
  static Value Text(std::string t) {
    Value v;
    v.data = std::move(t);
    return v;
  }
  static Value Of(List items) {
    Value v;
    v.data = std::move(items);
    return v;
  }

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(data); }
  bool IsText() const { return std::holds_alternative<std::string>(data); }
  bool IsList() const { return std::holds_alternative<List>(data); }

  const std::string& AsText() const { return std::get<std::string>(data); }
  std::string& AsText() { return std::get<std::string>(data); }
  const List& AsList() const { return std::get<List>(data); }
  List& AsList() { return std::get<List>(data); }

  friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }
};

// A readable form for logs and test failures: "abc", <nil>, [a, [b]].
std::string Describe(const Value& v);

}  // namespace gateway::uds
