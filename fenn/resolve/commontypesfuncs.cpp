#include "fenn/resolve/commontypesfuncs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "fenn/common/Common.h"
#include "fenn/resolve/Scalars.h"
#include "graphql/JsonString.h"

namespace graphqlresolve {

using fenn::common::Logger;

ormel::Result<const FieldDesc*> GetFieldByName(std::string_view name, std::string_view tagKey,
                                               const RecordType* type) {
  if (type == nullptr) return ormel::Fail(fenn::common::ERR_MODEL_TYPE_NO_STRUCT);
  for (const auto& f : type->Fields()) {
    if (tagKey.empty() ? f.name == name : (tagKey == "json" ? f.Json() == name : f.Tag(tagKey) == name))
      return &f;
  }
  return ormel::Fail(fenn::common::ERR_FIELD_NOT_FIND);
}

std::string GetFieldTypeByName(const RecordType* type, std::string_view json) {
  if (type == nullptr) return "UNKNOWN";
  const int i = type->IndexByJson(json);
  if (i < 0) return "UNKNOWN";
  const Kind k = type->Field(static_cast<std::size_t>(i)).type.kind;
  if (k == Kind::Bool || IsIntegerKind(k) || IsFloatKind(k)) return "DIGIT";
  return "STRING";
}

namespace {
ormel::Status ConvFailed(std::string_view text) {
  Logger().Error(fenn::common::ERR_INFO_TYPE_CONV_FAILED, std::string(text));
  return ormel::Fail(std::string(fenn::common::ERR_INFO_TYPE_CONV_FAILED) + ": " + std::string(text));
}
}  // namespace

namespace {
// A decimal integer (optional "+" for both, "-" for signed) that fills the whole text.
template <class T>
ormel::Status SetInteger(Record& rec, std::size_t i, std::string_view text) {
  T v = 0;
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return ConvFailed(text);
  if constexpr (std::is_unsigned_v<T>) {
    if (v > static_cast<T>(INT64_MAX)) return ConvFailed(text);
  }
  if (!rec.Set(i, graphql::Value(static_cast<std::int64_t>(v)))) return ConvFailed(text);
  return ormel::Ok();
}
}  // namespace

ormel::Status setFieldIntValue(Record& rec, std::size_t i, std::string_view text) {
  return SetInteger<std::int64_t>(rec, i, text);
}

ormel::Status setFieldUintValue(Record& rec, std::size_t i, std::string_view text) {
  return SetInteger<std::uint64_t>(rec, i, text);
}

ormel::Status setFieldFloatValue(Record& rec, std::size_t i, std::string_view text) {
  std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return ConvFailed(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return ConvFailed(text);
  if (rec.Type().Field(i).type.kind == Kind::Float32 && std::isfinite(v) &&
      std::fabs(v) > 3.4028234663852886e38)
    return ConvFailed(text);
  if (!rec.Set(i, graphql::Value(v))) return ConvFailed(text);
  return ormel::Ok();
}

ormel::Status setFieldBoolValue(Record& rec, std::size_t i, std::string_view text) {
  bool v = false;
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    v = true;
  } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
             text == "False") {
    v = false;
  } else {
    return ConvFailed(text);
  }
  return rec.Set(i, graphql::Value(v));
}

ormel::Status setFieldValue(Record& rec, std::size_t i, const std::optional<std::string>& text) {
  if (!text) return ormel::Ok();  // SQL NULL: the field keeps its value
  const Kind k = rec.Type().Field(i).type.kind;
  if (IsUnsignedKind(k)) return setFieldUintValue(rec, i, *text);
  if (IsIntegerKind(k)) return setFieldIntValue(rec, i, *text);
  if (IsFloatKind(k)) return setFieldFloatValue(rec, i, *text);
  switch (k) {
    case Kind::Bool:
      return setFieldBoolValue(rec, i, *text);
    case Kind::String:
    case Kind::Bytes:
    case Kind::DateTime:
      return rec.Set(i, graphql::Value(*text));
    default:
      Logger().WarnF("type(%v) not be handled, value:%s", KindName(k), *text);
      return ormel::Ok();
  }
}

namespace {
// An integer value of the driver as a 64-bit signed integer, if it is one and fits.
std::optional<std::int64_t> AsInt64(const sqldb::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sqldb::Int>) {
          return x.v;
        } else if constexpr (std::is_same_v<T, sqldb::Uint>) {
          if (x.v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
          return static_cast<std::int64_t>(x.v);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            if (x > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
          }
          return static_cast<std::int64_t>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}
}  // namespace

namespace {
bool IsNullValue(const sqldb::Value& v) { return std::holds_alternative<std::monostate>(v); }
}  // namespace

namespace {
// A whole number, a double or a text handed to `put` as setFieldFromColumn would set it in a field
// of kind k; false, with nothing handed on, when the field does not take it as it is.
template <class Put>
bool PutWhole(Kind k, std::int64_t n, Put& put) {
  switch (k) {
    case Kind::Uint64:
    case Kind::Uint:
      if (n < 0) return false;
      [[fallthrough]];
    case Kind::Int64:
    case Kind::Int:
      put(n);
      return true;
    case Kind::Float32:
    case Kind::Float64:
      put(static_cast<double>(n));
      return true;
    default:
      return false;
  }
}

template <class Put>
bool PutDouble(Kind k, double d, Put& put) {
  if (k != Kind::Float64 &&
      (k != Kind::Float32 || (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38)))
    return false;
  put(d);
  return true;
}

template <class Text, class Put>
bool PutText(Kind k, const Text& s, Put& put) {
  if (k != Kind::String && k != Kind::Bytes && k != Kind::DateTime) return false;
  put(s);
  return true;
}

// The value of a field of kind k from a column value, for the pairs the driver delivers most
// (whole numbers, doubles and texts into fields that take them as they are), handed to `put`
// as setFieldFromColumn would set it; false, with nothing handed on, for every other pair.
template <class Put>
bool DirectValue(Kind k, const sqldb::Value& v, Put&& put) {
  if (const auto* i64 = std::get_if<std::int64_t>(&v)) return PutWhole(k, *i64, put);
  if (const auto* i32 = std::get_if<std::int32_t>(&v)) return PutWhole(k, *i32, put);
  if (const auto* d = std::get_if<double>(&v)) return PutDouble(k, *d, put);
  if (const auto* s = std::get_if<std::string>(&v)) return PutText(k, *s, put);
  return false;
}

// The same from a cell as the driver read it: the text is copied once, into the field.
template <class Put>
bool DirectValue(Kind k, const sqldb::Cell& v, Put&& put) {
  using Tag = sqldb::Cell::Tag;
  switch (v.tag) {
    case Tag::Int32:
    case Tag::Int64:
      return PutWhole(k, v.i, put);
    case Tag::Double:
      return PutDouble(k, v.d, put);
    case Tag::Text:
      return PutText(k, v.Text(), put);
    case Tag::Other:
      return DirectValue(k, *v.other, put);
    default:
      return false;
  }
}

inline bool IsNullCell(const sqldb::Value& v) { return IsNullValue(v); }
inline bool IsNullCell(const sqldb::Cell& v) { return v.tag == sqldb::Cell::Tag::Null; }
inline ormel::Status SetFromCell(Record& rec, std::size_t i, const sqldb::Value& v) {
  return setFieldFromColumn(rec, i, v);
}
// Every pair but the direct ones through the general path, with the value the cell stands for.
inline ormel::Status SetFromCell(Record& rec, std::size_t i, const sqldb::Cell& v) {
  if (v.tag == sqldb::Cell::Tag::Other) return setFieldFromColumn(rec, i, *v.other);
  return setFieldFromColumn(rec, i, sqldb::ValueOf(v));
}
}  // namespace

ormel::Status setFieldFromColumn(Record& rec, std::size_t i, const sqldb::Value& v) {
  if (IsNullValue(v)) return ormel::Ok();
  // The common pairs directly; each gives what the text of the value would give.
  // The kind is checked here once: the record takes the converted value as it is.
  const Kind k = rec.Type().Field(i).type.kind;
  if (DirectValue(k, v, [&](const auto& x) { rec.SetChecked(i, graphql::Value(x)); })) return ormel::Ok();
  if (const auto n = AsInt64(v)) {
    if (IsIntegerKind(k) && !(IsUnsignedKind(k) && *n < 0)) {
      if (!rec.Set(i, graphql::Value(*n))) return ConvFailed(std::to_string(*n));  // the width
      return ormel::Ok();
    }
    if (IsFloatKind(k)) {
      rec.SetChecked(i, graphql::Value(static_cast<double>(*n)));
      return ormel::Ok();
    }
  }
  return setFieldValue(rec, i, sqldb::ToText(v));
}

std::vector<std::pair<std::size_t, std::size_t>> FieldsOfColumns(const RecordType& t,
                                                                 const std::vector<std::string>& columns) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c)
    // A json name is never empty: an empty column name fills no field.
    if (const int i = columns[c].empty() ? -1 : t.IndexByJson(columns[c]); i >= 0)
      pairs.emplace_back(static_cast<std::size_t>(i), c);
  // By field, each field's columns in column order. A table's few columns are put in place one by
  // one (no buffer to allocate, as the general stable sort takes).
  const auto byField = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (pairs.size() > 64) {
    std::stable_sort(pairs.begin(), pairs.end(), byField);
  } else {
    for (std::size_t k = 1; k < pairs.size(); ++k) {
      const auto moving = pairs[k];
      std::size_t at = k;
      for (; at > 0 && byField(moving, pairs[at - 1]); --at) pairs[at] = pairs[at - 1];
      pairs[at] = moving;
    }
  }
  return pairs;
}

RowFill::RowFill(const RecordType& t, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                 std::uint64_t unread, const std::vector<std::size_t>& held) {
  auto layout = std::make_shared<Layout>();
  layout->type = &t;
  layout->unread = unread;
  layout->fields.reserve(t.NumField());
  layout->columns.reserve(pairs.size());
  layout->slots.assign(t.NumField(), FieldSlots::kAbsent);
  auto pair = pairs.begin();
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    Field f{t.Field(i).type.kind, Op::ZeroCopy, static_cast<std::uint32_t>(i),
            static_cast<std::uint32_t>(layout->columns.size()), 0};
    for (; pair != pairs.end() && pair->first == i; ++pair, ++f.count)
      layout->columns.push_back(pair->second);
    // A field no column sets is kept only when asked to: the record reads it as its zero value.
    if (f.count == 0 && std::find(held.begin(), held.end(), i) == held.end()) continue;
    f.op = f.count == 1 ? Op::One : f.count > 1 ? Op::Many : ZeroOp(t.ZeroValues()[i]);
    layout->slots[i] = static_cast<std::uint32_t>(layout->fields.size());
    layout->fields.push_back(f);
  }
  if (layout->fields.size() == t.NumField()) {
    layout->slots.clear();  // every field kept: records as New makes them
  } else {
    layout->narrow = FieldSlots{layout->slots.data(), static_cast<std::uint32_t>(layout->fields.size())};
    blocks_.Keep(layout);  // the records read the slots as long as they live
  }
  layout_ = std::move(layout);
}

RowFill::Op RowFill::ZeroOp(const graphql::Value& zero) {
  using K = graphql::Value::Kind;
  switch (zero.kind()) {
    case K::Null:
      return Op::ZeroNull;
    case K::Boolean:
      return zero.AsBool() ? Op::ZeroCopy : Op::ZeroBool;
    case K::Int:
      return zero.AsInt() == 0 ? Op::ZeroInt : Op::ZeroCopy;
    case K::Float:
      // Only a positive zero is made by kind: -0.0 prints differently.
      return zero.AsFloat() == 0.0 && !std::signbit(zero.AsFloat()) ? Op::ZeroFloat : Op::ZeroCopy;
    case K::String:
      return zero.AsString().empty() ? Op::ZeroText : Op::ZeroCopy;
    default:
      return Op::ZeroCopy;
  }
}

template <class Cell>
[[gnu::noinline]] void RowFill::FillFromColumns(const Layout& fill, const Field& f, std::span<const Cell> row,
                                                Record& rec, graphql::Value* values, std::size_t& made) {
  // From the zero value, each column in order: a NULL, or a value that does not convert, leaves
  // what the field holds.
  ::new (static_cast<void*>(values + made)) graphql::Value(fill.type->ZeroValues()[f.index]);
  ++made;
  const std::size_t* columns = fill.columns.data();
  for (std::uint32_t c = f.first; c < f.first + f.count; ++c)
    if (const Cell& v = row[columns[c]]; !IsNullCell(v)) (void)SetFromCell(rec, f.index, v);
}

template <class Cell>
bool RowFill::FillRow(const Layout& fill, std::span<const Cell> row, Record& rec, graphql::Value* values,
                      std::size_t& made) {
  // values[k] is the k-th field kept (fill.fields[k]), field f.index of the type.
  const std::size_t* columns = fill.columns.data();
  bool owns = false;
  // The values made so far, counted here and told to `made` before anything that may throw.
  std::size_t i = 0;
  for (const Field& f : fill.fields) {
    void* at = static_cast<void*>(values + i);
    switch (f.op) {
      // A field without a column: its zero value, made by kind where it owns nothing.
      case Op::ZeroInt:
        ::new (at) graphql::Value(std::int64_t{0});
        ++i;
        continue;
      case Op::ZeroFloat:
        ::new (at) graphql::Value(0.0);
        ++i;
        continue;
      case Op::ZeroBool:
        ::new (at) graphql::Value(false);
        ++i;
        continue;
      case Op::ZeroText:
        ::new (at) graphql::Value(std::string());
        ++i;
        continue;
      case Op::ZeroNull:
        ::new (at) graphql::Value();
        ++i;
        continue;
      case Op::ZeroCopy:
        made = i;
        ::new (at) graphql::Value(fill.type->ZeroValues()[f.index]);
        owns = owns || values[i].OwnsStorage();
        ++i;
        continue;
      case Op::One:
        // One column with a value the field takes as it is: made in place.
        made = i;
        if (DirectValue(f.kind, row[columns[f.first]],
                        [at](const auto& x) { ::new (at) graphql::Value(x); })) {
          owns = owns || values[i].OwnsStorage();
          ++i;
          continue;
        }
        break;
      case Op::Many:
        made = i;
        break;
    }
    FillFromColumns(fill, f, row, rec, values, made);  // made: i + 1
    owns = owns || values[i].OwnsStorage();
    ++i;
  }
  made = i;
  return owns;
}

template <class Cell>
std::shared_ptr<Record> RowFill::MakeRow(std::span<const Cell> row) const {
  const Layout& layout = *layout_;
  return layout.type->NewFilled(
      [&layout, row](Record& rec, graphql::Value* values, std::size_t& made) {
        return FillRow(layout, row, rec, values, made);
      },
      blocks_, layout.Held(), layout.unread);
}

std::shared_ptr<Record> RowFill::Make(std::span<const sqldb::Value> row) const { return MakeRow(row); }

std::shared_ptr<Record> RowFill::Make(std::span<const sqldb::Cell> row) const { return MakeRow(row); }

ormel::Result<graphql::Value> ValueFromText(Kind k, std::string_view text) {
  TypeDesc t{k};
  RecordType one("value", {FieldDesc("V", "json:\"v\"", t)});
  auto rec = one.New();
  if (auto st = setFieldValue(*rec, 0, std::string(text)); !st) return tl::unexpected(st.error());
  return rec->Get(0);
}

std::optional<std::string> PlainText(const graphql::Value& v) {
  switch (v.kind()) {
    case graphql::Value::Kind::Boolean:
      return v.AsBool() ? "true" : "false";
    case graphql::Value::Kind::Int:
      return std::to_string(v.AsInt());
    case graphql::Value::Kind::Float:
      return graphql::FormatNumber(v.AsFloat());
    case graphql::Value::Kind::String:
      return v.AsString();
    default:
      return std::nullopt;
  }
}

ormel::Result<sqldb::Value> SqlArg(const graphql::Value& v) {
  switch (v.kind()) {
    case graphql::Value::Kind::Null:
      return sqldb::Value{};
    case graphql::Value::Kind::Boolean:
      return sqldb::Value{v.AsBool()};
    case graphql::Value::Kind::Int:
      return sqldb::Value{v.AsInt()};
    case graphql::Value::Kind::Float:
      return sqldb::Value{v.AsFloat()};
    case graphql::Value::Kind::String:
      return sqldb::Value{v.AsString()};
    default:
      return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
  }
}

ormel::Result<sqldb::Value> SqlArgAs(Kind k, std::string_view name, const graphql::Value& v) {
  if (v.IsNull()) return sqldb::Value{};
  const bool fits = k == Kind::DateTime ? v.IsString() && IsDateTimeText(v.AsString())
                    : k == Kind::Other  ? false
                                        : CheckKind(k, v).has_value();
  if (!fits)
    return ormel::Fail(std::string(name) + ": " + fenn::common::ERR_TYPE_MISMATCHED + ", want " +
                       KindName(k));
  if (IsFloatKind(k)) return sqldb::Value{v.AsNumber()};
  if (k == Kind::DateTime) {
    const auto t = ParseDateTimeText(v.AsString());
    sqldb::Timestamp ts{t->unixMicros, t->offsetSeconds, "UTC"};
    if (t->offsetSeconds != 0) {  // the zone named by its offset, "+08:00"
      const int off = t->offsetSeconds < 0 ? -t->offsetSeconds : t->offsetSeconds;
      char zone[8];
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", t->offsetSeconds < 0 ? '-' : '+', off / 3600,
                    off / 60 % 60);
      ts.zone = zone;
    }
    return sqldb::Value{std::move(ts)};
  }
  return SqlArg(v);
}

std::string unescapgeColumns(std::string_view text, std::string_view sep) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = sep.empty() ? std::string_view::npos : text.find(sep, start);
    const std::string_view piece =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!out.empty() || start > 0) out += ",";
    out += "`";
    out += piece;
    out += "`";
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

std::string ArgText(const graphql::Value& obj, std::string_view key) {
  const graphql::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) {
    Logger().Error(fenn::common::ERR_TYPE_MISMATCHED, std::string(key));
    return {};
  }
  return v->AsString();
}

std::string TrimSqlTail(std::string s) {
  while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.pop_back();
  return s;
}

std::int64_t CharacterCount(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t len =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : graphql::detail::Utf8Length(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string UpperFirst(std::string_view s) {
  std::string r(s);
  if (!r.empty() && r[0] >= 'a' && r[0] <= 'z') r[0] = static_cast<char>(r[0] - 'a' + 'A');
  return r;
}

std::string LowerFirst(std::string_view s) {
  std::string r(s);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace graphqlresolve
