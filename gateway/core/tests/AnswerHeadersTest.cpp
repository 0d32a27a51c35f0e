#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/core/AnswerHeaders.h"

namespace {

using gateway::core::AnswerHeaders;
using Flat = std::vector<std::pair<std::string, std::string>>;

Flat FlatOf(const AnswerHeaders& h) {
  Flat out;
  for (const auto [name, value] : h) out.emplace_back(name, value);
  return out;
}

// Fields added from views into the list's own text, from outside texts, and a mix of both (an
// outside text copied in may move the text; what was placed before must still read right).
TEST(AnswerHeadersTest, AddKeepsOrderAndReplacesByExactName) {
  struct Case {
    const char* what;
    std::string text;  // the list's own text
    // Each field: from the text (offset, length) when `inside`, else the outside strings.
    struct Add {
      bool inside;
      std::size_t nameAt, nameLen, valueAt, valueLen;
      std::string name, value;
    };
    std::vector<Add> adds;
    Flat want;
  } cases[] = {
      {"empty", "", {}, {}},
      {"outside texts",
       "",
       {{false, 0, 0, 0, 0, "A", "1"}, {false, 0, 0, 0, 0, "B", "2"}},
       {{"A", "1"}, {"B", "2"}}},
      {"views into the text",
       "A1B2",
       {{true, 0, 1, 1, 1, "", ""}, {true, 2, 1, 3, 1, "", ""}},
       {{"A", "1"}, {"B", "2"}}},
      {"a later field of the same name replaces the value in place",
       "",
       {{false, 0, 0, 0, 0, "A", "1"}, {false, 0, 0, 0, 0, "B", "2"}, {false, 0, 0, 0, 0, "A", "3"}},
       {{"A", "3"}, {"B", "2"}}},
      {"names differing in case are two fields",
       "",
       {{false, 0, 0, 0, 0, "A", "1"}, {false, 0, 0, 0, 0, "a", "2"}},
       {{"A", "1"}, {"a", "2"}}},
      {"an inside name with an outside value that moves the text",
       "Name",
       {{true, 0, 4, 0, 0, "", ""},
        {false, 0, 0, 0, 0, "Other", std::string(4096, 'v')},
        {true, 0, 4, 0, 4, "", ""}},
       {{"Name", "Name"}, {"Other", std::string(4096, 'v')}}},
      {"empty values",
       "",
       {{false, 0, 0, 0, 0, "A", ""}, {false, 0, 0, 0, 0, "B", "x"}},
       {{"A", ""}, {"B", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerHeaders h(c.text);
    for (const auto& a : c.adds) {
      if (a.inside) {
        const std::string_view t = h.Text();
        h.Add(t.substr(a.nameAt, a.nameLen), a.valueLen ? t.substr(a.valueAt, a.valueLen) : t.substr(0, 0));
      } else {
        h.Add(a.name, a.value);
      }
    }
    EXPECT_EQ(FlatOf(h), c.want);
    EXPECT_EQ(h.size(), c.want.size());
    for (const auto& [name, value] : c.want) EXPECT_EQ(h.Find(name), value) << name;
    EXPECT_EQ(h.Find("Missing"), std::nullopt);
  }
}

// A long list (past the length up to which names are found by a scan): a repeated name still
// replaces the earlier value in place, whether it comes before or after the list grew long, and
// the fields stay in their order; a copy finds the same fields. A peer may send a list of
// hundreds of thousands of fields: one that took time in the square of its length would hold
// this test for many minutes.
TEST(AnswerHeadersTest, LongListsReplaceRepeatedNames) {
  for (const std::size_t n : {std::size_t{8}, std::size_t{17}, std::size_t{40}, std::size_t{200000}}) {
    SCOPED_TRACE(n);
    AnswerHeaders h;
    Flat want;
    for (std::size_t i = 0; i < n; ++i) {
      h.Add("F" + std::to_string(i), "v" + std::to_string(i));
      want.emplace_back("F" + std::to_string(i), "v" + std::to_string(i));
      if (i == 3) {  // a repeat while the list is short
        h.Add("F1", "early");
        want[1].second = "early";
      }
    }
    for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {  // repeats once it is long
      h.Add("F" + std::to_string(i), "late" + std::to_string(i));
      want[i].second = "late" + std::to_string(i);
    }
    h.Add("f0", "lower case is another name");
    want.emplace_back("f0", "lower case is another name");
    EXPECT_EQ(FlatOf(h), want);
    const AnswerHeaders copy = h;
    EXPECT_EQ(copy.Find("F" + std::to_string(n / 2)), "late" + std::to_string(n / 2));
    EXPECT_EQ(copy.Find("F1"), "early");
    EXPECT_EQ(copy.Find("F" + std::to_string(n)), std::nullopt);
  }
}

// A list marked checked is sent without its fields being checked again: a field added after the
// mark (which nobody has checked) takes the mark away, and a copy keeps it.
TEST(AnswerHeadersTest, CheckedMarkLastsUntilAFieldIsAdded) {
  AnswerHeaders h(std::string("X-Aok"));
  EXPECT_FALSE(h.Checked());
  h.Add(h.Text().substr(0, 3), h.Text().substr(3));
  h.MarkChecked();
  EXPECT_TRUE(h.Checked());
  EXPECT_TRUE(AnswerHeaders(h).Checked());
  for (const auto& [name, value] : Flat{{"X-A", "again"}, {"Bad Name", "v"}, {"X-V", "a\r\nb"}}) {
    AnswerHeaders c = h;
    c.Add(name, value);
    EXPECT_FALSE(c.Checked()) << name;
  }
}

// A copy reads its own text: the original may go away (the sanitizer build catches a copy that
// still points into it).
TEST(AnswerHeadersTest, CopiesAndMovesOwnTheirText) {
  auto original = std::make_unique<AnswerHeaders>(std::string("Content-Type") + "text/html; charset=utf-8");
  const std::string_view t = original->Text();
  original->Add(t.substr(0, 12), t.substr(12));
  original->Add("X-Outside", std::string(64, 'o'));
  const AnswerHeaders copy = *original;
  AnswerHeaders moved = std::move(*original);
  original.reset();
  const Flat want = {{"Content-Type", "text/html; charset=utf-8"}, {"X-Outside", std::string(64, 'o')}};
  EXPECT_EQ(FlatOf(copy), want);
  EXPECT_EQ(FlatOf(moved), want);
  EXPECT_TRUE(copy == moved);
  moved.Add("X-Outside", "changed");
  EXPECT_FALSE(copy == moved);
  EXPECT_EQ(copy.Find("X-Outside"), std::string(64, 'o'));
}

}  // namespace
