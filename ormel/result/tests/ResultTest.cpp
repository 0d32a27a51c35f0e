/*
 * Checks that a failed Result carries its text up through Wrap, and that Status values from Ok and
 * Fail test true and false.
 */
#include <gtest/gtest.h>

#include "ormel/result/Result.h"

namespace {

ormel::Result<int> ParsePositive(int v) {
  if (v <= 0) return ormel::Fail("value is not positive");
  return v;
}

ormel::Result<int> Doubled(int v) {
  auto r = ParsePositive(v);
  if (!r) return ormel::Fail(r.error().Wrap("doubling failed"));
  return *r * 2;
}

TEST(ResultTest, ValueAndNestedErrorText) {
  EXPECT_EQ(*Doubled(4), 8);
  auto bad = Doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "doubling failed: value is not positive");
  // Wrap returns a new Error and leaves bad unchanged, so the outer prefix and its " - " separator
  // stack on the already wrapped text.
  EXPECT_EQ(bad.error().Wrap("outer", " - ").Text(), "outer - doubling failed: value is not positive");
}

TEST(ResultTest, StatusOkAndFail) {
  ormel::Status ok = ormel::Ok();
  EXPECT_TRUE(ok);
  ormel::Status failed = ormel::Fail("closed");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ormel::Error("closed"));
}

}  // namespace
