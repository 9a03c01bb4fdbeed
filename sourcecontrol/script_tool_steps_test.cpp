/*
 * Checks that command output passes through unchanged up to the limit, and beyond it becomes its
 * first kCommandOutputLimit bytes plus a truncation mark.
 */
#include "sourcecontrol/script_tool_steps.h"

#include <gtest/gtest.h>

#include "sourcecontrol/posts.h"

namespace kavrino::sourcecontrol {
namespace {

TEST(CommandOutput, CutOnlyAboveTheLimit) {
  // The mark follows the cut, so a shortened result ends up longer than the limit.
  const std::string mark = "\n\u2026 (output truncated)";
  struct Case {
    size_t size;
    std::string want;
  } cases[] = {
      {0, ""},
      {kCommandOutputLimit, std::string(kCommandOutputLimit, 'a')},
      {kCommandOutputLimit + 1, std::string(kCommandOutputLimit, 'a') + mark},
      {3 * kCommandOutputLimit, std::string(kCommandOutputLimit, 'a') + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateCommandOutputForUI(std::string(c.size, 'a')), c.want) << c.size;
}

}  // namespace
}  // namespace kavrino::sourcecontrol
