#include "gateway/core/AnswerHeaders.h"

#include <functional>
#include <stdexcept>

namespace gateway::core {

AnswerHeaders::AnswerHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

std::optional<std::uint32_t> AnswerHeaders::OffsetOf(std::string_view part) const {
  // Pointers are compared with std::less: a view into another buffer is no view into this one.
  const std::less<const char*> before;
  const char* begin = text_.data();
  const char* end = text_.data() + text_.size();
  if (part.empty() || before(part.data(), begin) || before(end, part.data() + part.size()))
    return std::nullopt;
  return static_cast<std::uint32_t>(part.data() - begin);
}

std::uint32_t AnswerHeaders::Append(std::string_view part) {
  if (text_.size() + part.size() > UINT32_MAX) throw std::length_error("answer headers too long");
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(part);
  return at;
}

void AnswerHeaders::Add(std::string_view name, std::string_view value) {
  // Both offsets are taken before anything is copied: a copy may move the text.
  const auto nameAt = OffsetOf(name);
  const auto valueAt = OffsetOf(value);
  std::size_t i = 0;
  while (i < spans_.size() && (*this)[i].name != name) ++i;
  if (i == spans_.size()) {
    const auto nLen = static_cast<std::uint32_t>(name.size());
    spans_.push_back({nameAt ? *nameAt : Append(name), nLen, 0, 0});
  }
  spans_[i].valueAt = valueAt ? *valueAt : Append(value);
  spans_[i].valueLen = static_cast<std::uint32_t>(value.size());
}

std::optional<std::string_view> AnswerHeaders::Find(std::string_view name) const {
  for (const Field f : *this)
    if (f.name == name) return f.value;
  return std::nullopt;
}

bool operator==(const AnswerHeaders& a, const AnswerHeaders& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace gateway::core
