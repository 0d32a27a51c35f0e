// Record access of the resolvers: fields by json name, the kind class of a field, setting a
// field from the text of a database value, and the column list of an insert.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenn/resolve/Record.h"
#include "fenn/sqldb/Value.h"
#include "ormel/result/Result.h"

namespace graphqlresolve {

// The plug-in's type registry: data name → result record type (the paged record).
using TypeRegistry = std::map<std::string, const RecordType*, std::less<>>;

// With a tag key: the first field whose tag value under that key equals name; without one,
// the field of that record name. ERR_MODEL_TYPE_NO_STRUCT for no type, ERR_FIELD_NOT_FIND
// when no field matches.
ormel::Result<const FieldDesc*> GetFieldByName(std::string_view name, std::string_view tagKey,
                                               const RecordType* type);

// "DIGIT" for a boolean or numeric field of that json name, "STRING" for any other kind,
// "UNKNOWN" when there is no such field.
std::string GetFieldTypeByName(const RecordType* type, std::string_view json);

// Sets field i of rec from the text of a database value. Nothing (an SQL NULL) leaves the
// field unchanged; every text, "NULL" included, is converted by the field's kind. A text that
// does not read as the kind, or a number outside the field's width, leaves the field unchanged
// and is logged with ERR_INFO_TYPE_CONV_FAILED; the error is returned.
ormel::Status setFieldValue(Record& rec, std::size_t i, const std::optional<std::string>& text);
// The same from a database value as the driver delivered it (NULL: nothing), with the result
// of setting the value's text.
ormel::Status setFieldFromColumn(Record& rec, std::size_t i, const sqldb::Value& v);

// How the rows of one statement make records of one type, worked out once from the (field,
// column) pairs: each field is set from its columns in column order (a NULL, or a value that
// does not convert, leaves what an earlier column set), and a field that no column sets keeps
// its zero value. A record made so holds what a new record given setFieldFromColumn for each
// pair holds, without copying in zero values that the row's values replace. It keeps only the
// fields a column sets (and those named to be held): the others read as their zero value, and
// setting one later gives that record every field (see FieldSlots).
class RowFill;

// The (field, column) pairs of a statement's columns by the fields' json names, as RowFill takes
// them: by field, each field's columns in column order; a column that names no field is left out.
std::vector<std::pair<std::size_t, std::size_t>> FieldsOfColumns(const RecordType& t,
                                                                 const std::vector<std::string>& columns);

class RowFill {
 public:
  RowFill() = default;
  // `pairs`: (field, column) for the columns that fill a field, by field, each field's
  // columns in column order. `unread`: the fields left out of `pairs` although the row has a
  // column for them (below 64), which every record made says (Record::Unread). `held`: fields
  // without a column that the records keep all the same (at their zero value), for a caller that
  // sets them on each record made.
  RowFill(const RecordType& t, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
          std::uint64_t unread = 0, const std::vector<std::size_t>& held = {});
  // The records of one rows object are made by one thread: their blocks come from chunks of
  // this plan's own (a chunk stays until its last record is freed, wherever that happens).
  std::shared_ptr<Record> Make(std::span<const sqldb::Value> row) const;
  // The same from a row's cells as the driver read them (each cell decoded once into its field).
  std::shared_ptr<Record> Make(std::span<const sqldb::Cell> row) const;
  // Sizes the storage for about `rows` more records (a page's size).
  void ExpectRows(std::size_t rows) const noexcept { blocks_.Expect(rows); }
  // The same plan with storage of its own (for the rows of another statement of the same
  // columns): the plan's layout is shared, not worked out again.
  RowFill Again() const {
    RowFill f;
    f.layout_ = layout_;
    if (layout_ && layout_->narrow.slots != nullptr) f.blocks_.Keep(layout_);
    return f;
  }

 private:
  // How a field is made: from its one column (or zero value when that gives none), from its
  // columns in order, or, without a column, as its zero value (made by kind where that owns
  // nothing, copied otherwise).
  enum class Op : std::uint8_t { One, Many, ZeroInt, ZeroFloat, ZeroBool, ZeroText, ZeroNull, ZeroCopy };
  struct Field {
    Kind kind;
    Op op;
    std::uint32_t index;  // the field's index in the type
    std::uint32_t first;  // its columns: columns[first, first + count)
    std::uint32_t count;
  };
  struct Layout {
    const RecordType* type = nullptr;
    std::vector<Field> fields;  // the fields the records keep, in field order
    std::vector<std::size_t> columns;
    std::uint64_t unread = 0;
    // Field → its place among `fields`, when the records keep fewer than all fields (else empty,
    // and `narrow` names no slots).
    std::vector<std::uint32_t> slots;
    FieldSlots narrow;
    // `narrow` when the records keep fewer than all fields, else nullptr.
    const FieldSlots* Held() const { return narrow.slots != nullptr ? &narrow : nullptr; }
  };
  static Op ZeroOp(const graphql::Value& zero);
  template <class Cell>
  std::shared_ptr<Record> MakeRow(std::span<const Cell> row) const;
  template <class Cell>
  static bool FillRow(const Layout& fill, std::span<const Cell> row, Record& rec, graphql::Value* values,
                      std::size_t& made);
  // Makes values[made] from field f's columns in order, starting from its zero value, counting it
  // in `made` as soon as it is made (the rarer cases of FillRow).
  template <class Cell>
  static void FillFromColumns(const Layout& fill, const Field& f, std::span<const Cell> row, Record& rec,
                              graphql::Value* values, std::size_t& made);
  std::shared_ptr<const Layout> layout_;
  mutable RecordBlocks blocks_;
};

ormel::Status setFieldIntValue(Record& rec, std::size_t i, std::string_view text);
ormel::Status setFieldUintValue(Record& rec, std::size_t i, std::string_view text);
ormel::Status setFieldFloatValue(Record& rec, std::size_t i, std::string_view text);
ormel::Status setFieldBoolValue(Record& rec, std::size_t i, std::string_view text);

// The value of a field of kind k from a database text (the conversion setFieldValue does).
ormel::Result<graphql::Value> ValueFromText(Kind k, std::string_view text);
// The plain printed form of an argument value (a float in its shortest form, a boolean as
// true/false); nothing for null, lists and objects.
std::optional<std::string> PlainText(const graphql::Value& v);
// An argument value as a statement argument; lists, objects and host objects are refused.
ormel::Result<sqldb::Value> SqlArg(const graphql::Value& v);
// An argument value bound only as the declared kind of the field `name`: a value the field does
// not take (a text for an integer, a fraction for an integer, a text that is no date-time, ...)
// fails with "<name>: mismatched type, want <kind>", and is never bound as it is. Floats are
// bound as doubles, null as NULL.
ormel::Result<sqldb::Value> SqlArgAs(Kind k, std::string_view name, const graphql::Value& v);

// "a,b" with separator "," → "`a`,`b`".
std::string unescapgeColumns(std::string_view text, std::string_view sep);

// The text member `key` of an argument object: empty when absent or null; a value of another
// type is logged with ERR_TYPE_MISMATCHED and gives the empty text.
std::string ArgText(const graphql::Value& obj, std::string_view key);
// The text without trailing commas and blanks.
std::string TrimSqlTail(std::string s);

// A text's length as a sized text column counts it: its characters of UTF-8. A byte that does not
// start a well-formed sequence (a stray continuation byte, a cut or overlong sequence) counts as
// one character of its own, so a text never counts fewer characters than its bytes divided by 4.
std::int64_t CharacterCount(std::string_view text);

// Name helpers: the first ASCII letter in upper / lower case.
std::string UpperFirst(std::string_view s);
std::string LowerFirst(std::string_view s);

}  // namespace graphqlresolve
