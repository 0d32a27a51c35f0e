// "Did you mean" hints: the candidates close to a mistyped name, and the hint text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace graphql {

// The options within a small edit distance of `input`, closest first (ties in natural order).
std::vector<std::string> SuggestionList(std::string_view input, const std::vector<std::string>& options);

// " Did you mean \"a\", \"b\", or \"c\"?" (at most five), or "" when there are none. `subMessage`
// is put after "Did you mean" when given.
std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view subMessage = {});

// Compares texts with runs of digits as numbers ("a2" < "a10"); negative, zero or positive.
int NaturalCompare(std::string_view a, std::string_view b);

}  // namespace graphql
