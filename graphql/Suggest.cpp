/*
 * Finds the names close to a mistyped one and words the hint. SuggestionList scores each option
 * with Distance, an optimal string alignment distance on lower-cased text that gives up past a
 * threshold growing with the input's length. It keeps the first copy of each name and orders the
 * names by distance, then by NaturalCompare. DidYouMean turns that ordered list into the sentence
 * added to an error message.
 */
#include "graphql/Suggest.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace graphql {

namespace {

// Passing each byte through unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Optimal string alignment distance, or nullopt beyond the threshold.
std::optional<std::size_t> Distance(std::string_view input, const std::string& inputLower,
                                    std::string_view option, std::size_t threshold) {
  if (input == option) return 0;
  const std::string optionLower = Lower(option);
  // A difference only in case scores 1, so for input "name" the option "name" (0) ranks before
  // "Name" (1).
  if (inputLower == optionLower) return 1;
  std::string_view a = optionLower;
  std::string_view b = inputLower;
  if (a.size() < b.size()) std::swap(a, b);
  const std::size_t aLen = a.size();
  const std::size_t bLen = b.size();
  // The length gap alone already costs that many edits, so a larger gap can be refused without
  // building any rows.
  if (aLen - bLen > threshold) return std::nullopt;
  // Three rolling rows are kept because the transposition step reads the row two back.
  std::vector<std::vector<std::size_t>> rows(3, std::vector<std::size_t>(bLen + 1, 0));
  for (std::size_t j = 0; j <= bLen; ++j) rows[0][j] = j;
  for (std::size_t i = 1; i <= aLen; ++i) {
    auto& up = rows[(i - 1) % 3];
    auto& cur = rows[i % 3];
    std::size_t smallest = cur[0] = i;
    for (std::size_t j = 1; j <= bLen; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t cell = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      }
      smallest = std::min(smallest, cell);
      cur[j] = cell;
    }
    // Once every cell of a row is past the threshold, the walk stops and refuses the option.
    if (smallest > threshold) return std::nullopt;
  }
  const std::size_t d = rows[aLen % 3][bLen];
  if (d > threshold) return std::nullopt;
  return d;
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t ai = 0;
  std::size_t bi = 0;
  auto digit = [](std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  while (ai < a.size() && bi < b.size()) {
    if (digit(a, ai) && digit(b, bi)) {
      // Leading zeros end a run early, as in the reference.
      double an = 0;
      do {
        an = an * 10 + (a[ai] - '0');
        ++ai;
      } while (digit(a, ai) && an > 0);
      double bn = 0;
      do {
        bn = bn * 10 + (b[bi] - '0');
        ++bi;
      } while (digit(b, bi) && bn > 0);
      if (an < bn) return -1;
      if (an > bn) return 1;
    } else {
      if (a[ai] < b[bi]) return -1;
      if (a[ai] > b[bi]) return 1;
      ++ai;
      ++bi;
    }
  }
  // This is the difference of the full lengths, so "a" orders before "ab".
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::vector<std::string> SuggestionList(std::string_view input, const std::vector<std::string>& options) {
  const std::string inputLower = Lower(input);
  // For example, input "usr" gives 3*2/5+1 = 2, and a 10-letter input gives 5.
  const std::size_t threshold = input.size() * 2 / 5 + 1;  // floor(len * 0.4) + 1
  std::map<std::string, std::size_t> byDistance;
  std::vector<std::string> names;
  for (const auto& o : options) {
    auto d = Distance(input, inputLower, o, threshold);
    if (!d) continue;
    // A repeated option fails emplace, so it is listed only once.
    if (byDistance.emplace(o, *d).second) names.push_back(o);
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
    const auto dx = byDistance[x];
    const auto dy = byDistance[y];
    if (dx != dy) return dx < dy;
    return NaturalCompare(x, y) < 0;
  });
  return names;
}

std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view subMessage) {
  if (suggestions.empty()) return "";
  std::string message = " Did you mean ";
  if (!subMessage.empty()) {
    message += subMessage;
    message += ' ';
  }
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  if (suggestions.size() == 1) return message + q(suggestions[0]) + "?";
  if (suggestions.size() == 2) return message + q(suggestions[0]) + " or " + q(suggestions[1]) + "?";
  // Hints beyond the fifth are dropped: with a, b and c the text is ' Did you mean "a", "b", or
  // "c"?'.
  const std::size_t n = std::min<std::size_t>(suggestions.size(), 5);
  for (std::size_t i = 0; i + 1 < n; ++i) message += q(suggestions[i]) + ", ";
  return message + "or " + q(suggestions[n - 1]) + "?";
}

}  // namespace graphql
