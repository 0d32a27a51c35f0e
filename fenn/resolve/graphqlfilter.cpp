// The filter text parser: operator(operand, ...) with "(" or "[" brackets.
#include <string>
#include <vector>

#include "fenn/common/Errors.h"
#include "fenn/resolve/Conditions.h"

namespace graphqlresolve {

namespace {

// One operator: name is the word used in the filter text, word is its SQL text, and comparison
// separates a field-and-value operator from a combinator over built conditions.
struct Op {
  const char* name;
  const char* word;
  bool comparison;
};
constexpr Op kOps[] = {{"gt", ">", true},     {"gte", ">=", true},   {"lt", "<", true},
                       {"lte", "<=", true},   {"eq", "=", true},     {"neq", "<>", true},
                       {"inc", "like", true}, {"and", "and", false}, {"or", "or", false},
                       {"not", "not", false}};

// The lookup is a linear scan of kOps. A name not in the table gives nullptr.
const Op* FindOp(std::string_view name) {
  for (const auto& op : kOps)
    if (name == op.name) return &op;
  return nullptr;
}

// Only spaces and tabs are removed, so other whitespace stays part of an operand or an operator
// name.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most one leading and one trailing single quote are removed, each on its own, so "'abc"
// becomes "abc".
std::string StripQuotes(std::string_view s) {
  if (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  if (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// An item is either a plain operand holding its text as written, or a built fragment holding the
// parenthesized SQL.
struct Item {
  bool fragment = false;
  std::string text;
  SqlArgs args;  // the values of a fragment's placeholders
};

ormel::Error Invalid(std::string why) { return ormel::Error("invalid filter: " + std::move(why)); }

class Parser {
 public:
  Parser(std::string_view text, const Columns& columns) : s_(text), columns_(columns) {}

  // The whole text must reduce to exactly one fragment. A bare operand such as "age", with no
  // brackets, gives ERR_TYPE_MISMATCHED.
  ormel::Result<Item> Top() {
    auto items = List(0);
    if (!items) return tl::unexpected(items.error());
    if (items->empty() || !(*items)[0].fragment) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
    if (items->size() > 1) return ormel::Fail(Invalid("text after the expression"));
    return std::move((*items)[0]);
  }

 private:
  // Reads items up to the closing bracket of this level (depth > 0) or the end (depth 0).
  ormel::Result<std::vector<Item>> List(int depth) {
    std::vector<Item> items;
    std::size_t start = pos_;
    bool afterFragment = false;
    // The text from start to end becomes a plain operand. Right after a fragment at this level,
    // only blanks may follow before the next comma or closing bracket.
    auto addPiece = [&](std::size_t end) -> ormel::Status {
      const std::string_view piece = Trim(s_.substr(start, end - start));
      if (afterFragment) {
        if (!piece.empty()) return ormel::Fail(Invalid("text after a bracket: " + std::string(piece)));
        return ormel::Ok();
      }
      if (piece.empty()) return ormel::Ok();
      const bool opens = piece.front() == '\'';
      const bool closes = piece.size() >= 2 && piece.back() == '\'';
      // A piece must either start and end with a quote or do neither, and a lone quote counts as
      // cut. Commas are not special inside quotes, so "eq(name,'a,b')" splits into "'a" and "b'"
      // and fails here.
      if (opens != closes || (piece.size() == 1 && piece.front() == '\''))
        return ormel::Fail(Invalid("a quoted value is cut: " + std::string(piece)));
      items.push_back(Item{false, std::string(piece), {}});
      return ormel::Ok();
    };
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '(' || c == '[') {
        if (afterFragment) return ormel::Fail(Invalid("text after a bracket"));
        // The text before the bracket is the operator name, e.g. "gt" in "gt(age,3)".
        const std::string op(Trim(s_.substr(start, pos_ - start)));
        // The depth is checked before recursing, so the recursion of List never goes past
        // kMaxFilterDepth levels.
        if (depth + 1 > kMaxFilterDepth) return ormel::Fail(Invalid("nested deeper than the limit"));
        ++pos_;
        auto operands = List(depth + 1);
        if (!operands) return tl::unexpected(operands.error());
        auto frag = Build(op, std::move(*operands));
        if (!frag) return tl::unexpected(frag.error());
        items.push_back(std::move(*frag));
        // The nested List has moved pos_ past the closing bracket, so the next piece starts there.
        start = pos_;
        afterFragment = true;
        continue;
      }
      if (c == ',') {
        // A comma at the top level would begin a second expression.
        if (depth == 0) return ormel::Fail(Invalid("text after the expression"));
        if (auto ok = addPiece(pos_); !ok) return tl::unexpected(ok.error());
        ++pos_;
        start = pos_;
        afterFragment = false;
        continue;
      }
      // Either closing bracket ends the level, whatever bracket opened it.
      if (c == ')' || c == ']') {
        if (depth == 0) return ormel::Fail(Invalid("unbalanced brackets"));
        if (auto ok = addPiece(pos_); !ok) return tl::unexpected(ok.error());
        ++pos_;
        return items;
      }
      ++pos_;
    }
    if (depth > 0) return ormel::Fail(Invalid("unbalanced brackets"));
    if (auto ok = addPiece(pos_); !ok) return tl::unexpected(ok.error());
    return items;
  }

  // Example: "gt(age,3)" builds " > `age` > ?"; cutting the leading " > " leaves "`age` > ?", so
  // the result is "(`age` > ?)" with args ["3"].
  ormel::Result<Item> Build(const std::string& name, std::vector<Item> operands) {
    const Op* op = FindOp(name);
    if (op == nullptr) {
      // An unknown operator over plain operands reports ERR_TYPE_MISMATCHED. An unknown operator
      // over fragments only is reported as unknown.
      for (const auto& o : operands)
        if (!o.fragment) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
      return ormel::Fail(Invalid("unknown operator \"" + name + "\""));
    }
    if (operands.empty()) return ormel::Fail(Invalid("operator " + name + " without operands"));
    Item out{true, {}, {}};
    std::string text;
    if (op->comparison) {
      for (const Item& o : operands)
        if (o.fragment)
          return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);  // a condition is no column or value
      if (operands.size() != 2)
        return ormel::Fail(Invalid("operator " + name + " takes one field and one value, not " +
                                   std::to_string(operands.size()) + " operands"));
      // For "inc" the value is wrapped for like: "'bo'" becomes "'%bo%'", and the quotes are
      // removed again when the value is bound, giving %bo%.
      if (name == "inc" && operands.size() > 1 && !operands[1].fragment)
        operands[1].text = "'%" + StripQuotes(operands[1].text) + "%'";
      for (std::size_t i = 0; i < operands.size(); ++i) {
        const Item& o = operands[i];
        if (o.fragment)
          return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);  // a condition is no column or value
        if (i == 0) {
          // The first operand must be an admissible column. Only the second operand becomes a
          // placeholder.
          if (columns_.find(o.text) == columns_.end()) return ormel::Fail(fenn::common::ERR_FIELD_NOT_FIND);
          text += " " + std::string(op->word) + " `" + o.text + "`";
        } else {
          text += " " + std::string(op->word) + " ?";
          // Quotes are removed here, so a value goes to the arguments without its surrounding
          // quotes.
          out.args.emplace_back(StripQuotes(o.text));
        }
      }
    } else {
      // "and" and "or" take one or more conditions. Their arguments are collected in operand
      // order, which matches the order of the placeholders in the text.
      if (name == "not" && operands.size() != 1) return ormel::Fail(Invalid("not takes one condition"));
      for (auto& o : operands) {
        if (!o.fragment) return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
        // "and(A,B)" builds " and A and B", which the cut below turns into "A and B".
        text += " " + std::string(op->word) + " " + o.text;
        for (auto& a : o.args) out.args.push_back(std::move(a));
      }
    }
    const std::string lead = " " + std::string(op->word) + " ";
    if (name == "not") {
      // For "not" only the leading blank is cut, so " not A" becomes "(not A)".
      text.erase(0, 1);
    } else {
      text.erase(0, lead.size());
    }
    out.text = "(" + text + ")";
    return out;
  }

  // A view into the caller's text, so the text must outlive the parser.
  std::string_view s_;
  const Columns& columns_;
  // The cursor is shared by every nested List call, and each call moves it forward.
  std::size_t pos_ = 0;
};

}  // namespace

// Gives nullptr for an unknown operator name.
const char* OperatorWord(std::string_view op) {
  const Op* o = FindOp(op);
  return o == nullptr ? nullptr : o->word;
}

bool IsComparisonOperator(std::string_view op) {
  const Op* o = FindOp(op);
  return o != nullptr && o->comparison;
}

// The args of the filter are appended to the caller's args only on success, so a failed parse
// leaves args as they were.
ormel::Result<std::string> GetSQLFilter(std::string_view filter, const Columns& columns, SqlArgs& args) {
  Parser p(filter, columns);
  auto top = p.Top();
  if (!top) return tl::unexpected(top.error());
  for (auto& a : top->args) args.push_back(std::move(a));
  return std::move(top->text);
}

}  // namespace graphqlresolve
