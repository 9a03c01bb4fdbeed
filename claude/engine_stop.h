// Stopping a chat's agent processes safely: one kill routine for every agent child, and
// the narrow view claude/ has of a chat's Codex engine client, so that exactly one path
// shuts a client down and runs its clean-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace kavrino::base {
class Process;
}

namespace kavrino::claude {

// What claude/ needs of a chat's Codex app-server client. The Codex engine implements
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

// Kills one agent child in a single attempt: SIGKILL to its process group (what it
// started), then to the child itself. No process, an exited child or a group that is
// already empty is success and logs nothing. Any other failure logs
// "[<tag>] kill of PID <pid>: <error>" and returns "kill pid <pid>: <error>".
base::Status killProcessTreeOnce(const std::shared_ptr<base::Process>& process, std::string_view tag);

// How long an agent child that is retired, not stopped by the user, may take to exit on
// SIGTERM: the CLIs remove their sockets and probe files only when they get to exit.
inline constexpr std::chrono::milliseconds kRetiredChildGrace{1000};

// Ends one agent child with a grace period: SIGTERM to its process group and to the child,
// then, on a task of its own, SIGKILL to both once grace has passed (also when the child
// has exited, for what it started). Returns at once. A zero grace, or a child that has
// already exited, is killProcessTreeOnce. A failure to send SIGTERM falls back to it too.
base::Status terminateProcessTree(const std::shared_ptr<base::Process>& process, std::string_view tag,
                                  std::chrono::milliseconds grace);

// Waits until every grace period begun by terminateProcessTree has ended with its child
// gone, at most limit; true when none is left. Shutdown uses it so that no child outlives
// the server.
bool awaitPendingTerminations(std::chrono::nanoseconds limit);

}  // namespace kavrino::claude
