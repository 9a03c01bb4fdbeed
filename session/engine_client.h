// The narrow view the chat session has of its Codex engine client, so that exactly one
// path shuts a client down and runs its clean-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace kavrino::base {
class Process;
}

namespace kavrino::session {

// What the session needs of a chat's Codex app-server client. The Codex engine implements
// it; the session holds the client by this interface. Every method is thread-safe.
class CodexEngineClient {
 public:
  virtual ~CodexEngineClient() = default;
  // The app-server child, null when it never started. Its exit is what "gone" means.
  virtual std::shared_ptr<base::Process> engineProcess() const = 0;
  // The child's pid, 0 when there is none.
  pid_t enginePID() const;
  // Asks the engine to interrupt its active turn and waits at most limit for the answer.
  // No active turn is not an error.
  virtual base::Status interruptActiveTurn(std::chrono::milliseconds limit) = 0;
  // Ends the client and its child. Once only: later and concurrent calls return at once
  // (a concurrent caller may return before the first one has finished).
  virtual void shutdown() = 0;
};

using CodexEngineClientPtr = std::shared_ptr<CodexEngineClient>;

// A client taken from its chat with the clean-up to run after it is shut down.
struct TakenCodexEngine {
  CodexEngineClientPtr client;
  std::function<void()> cleanup;
};

}  // namespace kavrino::session
