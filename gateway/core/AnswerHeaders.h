// The header fields of a module's answer: name and value pairs in the module's order, each
// name (compared exactly) at most once. The texts stay in one buffer of the list's own: an
// answer read from the gateway socket keeps the frame's header text as it came and only notes
// where each name and value lie in it, so a list of up to kScannedUpTo fields costs one
// allocation; a longer one also keeps a table of its names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway::core {

class AnswerHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  AnswerHeaders() = default;
  // The fields in order (a later one of the same name replaces the earlier one's value).
  AnswerHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // A list over `text`: fields added with views into it are kept without a copy.
  explicit AnswerHeaders(std::string text) : text_(std::move(text)) {}

  // Adds a field, or replaces the value of the field of that name. A name and value that lie
  // in this list's text are noted where they are; others are copied into it (views taken from
  // Text() before such a copy may then dangle).
  void Add(std::string_view name, std::string_view value);

  // Marks every field as checked: names HTTP tokens, values without CR, LF or NUL (the reader
  // of a module's list drops the others). A field added later clears the mark.
  void MarkChecked() { checked_ = true; }
  bool Checked() const { return checked_; }

  // Room for `n` fields without a further allocation.
  void Reserve(std::size_t n) { spans_.reserve(n); }
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  Field operator[](std::size_t i) const {
    const Span& s = spans_[i];
    return {std::string_view(text_).substr(s.nameAt, s.nameLen),
            std::string_view(text_).substr(s.valueAt, s.valueLen)};
  }
  // The value of the field named exactly `name`.
  std::optional<std::string_view> Find(std::string_view name) const;
  std::string_view Text() const { return text_; }

  class Iterator {
   public:
    Iterator(const AnswerHeaders* h, std::size_t i) : h_(h), i_(i) {}
    Field operator*() const { return (*h_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const AnswerHeaders* h_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, spans_.size()}; }

  friend bool operator==(const AnswerHeaders& a, const AnswerHeaders& b);

 private:
  struct Span {
    std::uint32_t nameAt, nameLen, valueAt, valueLen;
  };
  // Where `part` lies in text_, if it does.
  std::optional<std::uint32_t> OffsetOf(std::string_view part) const;
  // Copies `part` to the end of text_; where it now lies.
  std::uint32_t Append(std::string_view part);
  // The field named exactly `name`; size() when there is none.
  std::size_t IndexOf(std::string_view name) const;

  // Up to this many fields a name is found by a scan; a longer list has a table of its names.
  static constexpr std::size_t kScannedUpTo = 16;

  std::string text_;
  std::vector<Span> spans_;
  std::unordered_map<std::string, std::size_t> byName_;  // empty up to kScannedUpTo fields
  bool checked_ = false;
};

}  // namespace gateway::core
