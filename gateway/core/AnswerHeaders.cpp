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
  checked_ = false;
  // Both offsets are taken before anything is copied: a copy may move the text.
  const auto nameAt = OffsetOf(name);
  const auto valueAt = OffsetOf(value);
  std::size_t i = IndexOf(name);
  if (i == spans_.size()) {
    const auto nLen = static_cast<std::uint32_t>(name.size());
    spans_.push_back({nameAt ? *nameAt : Append(name), nLen, 0, 0});
    if (!byName_.empty()) {
      byName_.emplace(std::string(name), i);
    } else if (spans_.size() > kScannedUpTo) {
      // A long list (a peer may send thousands of fields): names are looked up in a table from
      // here on, so that a list costs time in proportion to its length.
      for (std::size_t k = 0; k < spans_.size(); ++k) byName_.emplace(std::string((*this)[k].name), k);
    }
  }
  spans_[i].valueAt = valueAt ? *valueAt : Append(value);
  spans_[i].valueLen = static_cast<std::uint32_t>(value.size());
}

std::size_t AnswerHeaders::IndexOf(std::string_view name) const {
  if (!byName_.empty()) {
    auto it = byName_.find(std::string(name));
    return it == byName_.end() ? spans_.size() : it->second;
  }
  std::size_t i = 0;
  while (i < spans_.size() && (*this)[i].name != name) ++i;
  return i;
}

std::optional<std::string_view> AnswerHeaders::Find(std::string_view name) const {
  const std::size_t i = IndexOf(name);
  if (i == spans_.size()) return std::nullopt;
  return (*this)[i].value;
}

bool operator==(const AnswerHeaders& a, const AnswerHeaders& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace gateway::core
