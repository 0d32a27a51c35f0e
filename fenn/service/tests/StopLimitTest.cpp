// A stop ends a little after the web server's own deadline, and never later than 30 s after it
// began, whatever that deadline is set to.
#include <gtest/gtest.h>

#include "fenn/service/Stop.h"

namespace {

using std::chrono::milliseconds;

TEST(StopLimit, GraceAfterTheServerDeadlineWithinThirtySeconds) {
  const struct {
    std::int64_t setting;
    milliseconds limit;
  } cases[] = {
      {2000, milliseconds(7000)},     // the server's deadline, then 5 s of grace
      {25000, milliseconds(30000)},   // the grace stops at the bound
      {30000, milliseconds(30000)},   // the default setting
      {120000, milliseconds(30000)},  // a longer deadline does not lengthen the stop
      {0, milliseconds(30000)},       // no setting: the server's default of 30 s
      {-5, milliseconds(30000)},
  };
  for (const auto& c : cases) EXPECT_EQ(fennservice::StopLimit(c.setting), c.limit) << c.setting;
}

}  // namespace
