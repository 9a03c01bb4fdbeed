// Stopping a chat's agent processes safely: one kill routine for every agent child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "session/engine_client.h"

namespace kavrino::base {
class Process;
}

namespace kavrino::claude {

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
// gone (reaped; a child that even SIGKILL does not end within 5 s is given up), at most
// limit; true when none is left. Shutdown uses it so that no child outlives the server.
bool awaitPendingTerminations(std::chrono::nanoseconds limit);

}  // namespace kavrino::claude
