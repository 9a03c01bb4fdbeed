// What a failed attempt of a Codex prompt leads to. The prompt driver (codex/driver.cpp)
// asks these in a fixed order after an attempt fails: the retries of a busy credits
// route, the one recovery of a turn stuck before dispatch, one transparent retry of a
// stream that dropped before any output, a continuation on the same thread or a
// rebuilt context, and last the next model candidate. Each answers from what the driver
// read of the chat just before; none reads or changes the chat itself.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::codex {

// A failed attempt as the driver sees it when it decides the next step.
struct CodexAttemptFailure {
  const base::Error& err;
  bool stopped = false;        // the user stopped the chat
  bool emittedOutput = false;  // the attempt showed the user something
};

// A busy credits route is retried while retries are left and nothing reached the user.
bool codexRouteRetryDue(const CodexAttemptFailure& f, int retriesLeft);

enum class CodexPreDispatchRecovery {
  none,
  resend,   // the engine was already restarted during turn/start: send the turn once more
  restart,  // restart the engine and send again, if the prompt's one restart is still there
};
// A turn stuck before its dispatch is recovered once per prompt.
CodexPreDispatchRecovery codexPreDispatchRecoveryFor(const CodexAttemptFailure& f, bool recoveredAlready);

// A stream that dropped before any output is retried once per prompt.
bool codexTransparentRetryDue(const CodexAttemptFailure& f, bool usedAlready);

// The chat's thread around the failed attempt.
struct CodexThreadFacts {
  std::string threadNow;      // the chat's thread after the attempt
  std::string threadAtStart;  // the thread the candidate began on, trimmed
  bool reconstructable = false;  // the conversation can be rebuilt on a fresh thread
  bool strictRewind = false;     // a rewind resumes its cloned thread or fails
};
enum class CodexThreadRecovery {
  none,
  continueOnThread,    // a mid-turn drop after output: continue the same thread
  rebuildContext,      // the thread cannot be resumed: a fresh one with the conversation rebuilt
  refuseStrictRewind,  // ... but a rewind may not fall back to a rebuilt context
};
CodexThreadRecovery codexThreadRecoveryFor(const CodexAttemptFailure& f, const CodexThreadFacts& t);

}  // namespace kavrino::codex
