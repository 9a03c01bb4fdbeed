/*
 * Checks that a manual clock moves both of its times by the exact step, and that the process-wide
 * clock can be replaced and restored.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace kavrino::base {
namespace clock_test {

using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock manual;
  auto s0 = manual.steadyNow();
  auto w0 = manual.wallNow();
  EXPECT_EQ(manual.steadyNow(), s0);
  manual.advance(90min);
  EXPECT_EQ(manual.steadyNow() - s0, 90min);
  EXPECT_EQ(manual.wallNow() - w0, 90min);
}

TEST(Clock, SetClockForTestingAndRestore) {
  ManualClock manual;
  // The large lead separates the two clocks clearly: the 999-hour check leaves an hour's margin
  // for the test's own running time.
  manual.advance(1000h);
  setClockForTesting(&manual);
  EXPECT_EQ(clock().steadyNow(), manual.steadyNow());
  setClockForTesting(nullptr);
  // Back on the real clock, which is far behind the manual one.
  EXPECT_LT(clock().steadyNow(), manual.steadyNow() - 999h);
  EXPECT_LE(processStartTime(), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kavrino::base
