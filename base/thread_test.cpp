#include "base/thread.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/sync.h"

namespace kavrino::base {
namespace {

TEST(Thread, StartsRunAndRefusedStartsAreErrors) {
  auto ran = std::make_shared<OneShotEvent>();
  ASSERT_TRUE(startDetached("test task", [ran] { ran->fire(); }));
  EXPECT_TRUE(ran->waitFor(std::chrono::seconds(10)));
  auto t = startJThread("joined task", [](int x) { EXPECT_EQ(x, 7); }, 7);
  ASSERT_TRUE(t);

  failThreadStartsForTesting(3);
  auto kept = std::make_shared<int>(0);
  auto refused = startDetached("event bridge", [kept] { ++*kept; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "thread");
  EXPECT_EQ(refused.error().sysErrno(), EAGAIN);
  EXPECT_TRUE(refused.error().text().starts_with("start event bridge: ")) << refused.error().text();
  EXPECT_EQ(kept.use_count(), 1) << "the task of a refused start is dropped at once";
  EXPECT_FALSE(startThread("reader", [] {}));
  EXPECT_FALSE(startDetachedOrLog("[TEST]", "logger", [] {}));
  // Only as many as asked for fail.
  auto after = startThread("reader", [] {});
  ASSERT_TRUE(after);
  after->join();
  failThreadStartsForTesting(0);
}

}  // namespace
}  // namespace kavrino::base
