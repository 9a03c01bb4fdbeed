/*
 * Checks that a second attempt fails while the lock is held, even within one process, and succeeds
 * after release.
 */
#include "runtimes/codex_runtime_lock.h"

#include <gtest/gtest.h>

#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

TEST(CodexRuntimeCopyLock, OneHolderAtATimeWithinTheProcess) {
  testing::TempDir dir;
  std::string P = dir.path() + "/codex";
  auto held = codexRuntimeCopyLock(base::Context::background(), P, std::chrono::milliseconds(1000));
  ASSERT_TRUE(held) << held.error().text();
  auto second = tryCodexRuntimeCopyLock(P);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().hasKind("busy"));
  // Released explicitly because held stays in scope until the end of the test.
  held->release();
  EXPECT_TRUE(tryCodexRuntimeCopyLock(P));
}

}  // namespace
}  // namespace kavrino::runtimes
