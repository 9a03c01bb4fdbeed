/*
 * Pins down two pure helpers of the output reader as tables, the choice of how a completing event
 * ends its prompt and the log text for a reaped child, so neither test needs a session or a
 * process.
 */
#include "claude/stream_readers.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kavrino::claude {
namespace stream_readers_test {

TEST(PersistentResultStepTest, TerminalErrorThenSteeringThenPlainResult) {
  struct Case {
    bool terminalError, steered;
    PersistentResultStep want;
  };
  const Case cases[] = {
      {false, false, PersistentResultStep::finish},
      {false, true, PersistentResultStep::finishAfterQuiet},
      {true, false, PersistentResultStep::finishWithError},
      // The error ends the turn at once: waiting for quiet would only delay it.
      {true, true, PersistentResultStep::finishWithError},
  };
  for (const auto& c : cases) {
    // The flags name the failing row, for instance falsetrue for a steered prompt with no error.
    EXPECT_EQ(persistentResultStep(c.terminalError, c.steered), c.want) << c.terminalError << c.steered;
  }
}

TEST(PersistentReapTextTest, TimeoutFailureAndCleanExit) {
  // nullopt stands for a reap that timed out. A nonzero second field is a signal, which the text
  // then names instead of the code -1.
  const std::pair<std::optional<base::ExitStatus>, std::string> cases[] = {
      {std::nullopt, "Process reap timed out after 2s; continuing"},
      {base::ExitStatus{0, 0}, "Process exited cleanly"},
      {base::ExitStatus{3, 0}, "Process exited with error: exit status 3"},
      {base::ExitStatus{-1, SIGKILL}, "Process exited with error: signal: killed"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(persistentReapText(status), want);
}

}  // namespace stream_readers_test
}  // namespace kavrino::claude
