#include "claude/engine_stop.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/process_inspect.h"

namespace kavrino::claude {

base::Status killProcessTreeOnce(const base::ProcessPtr& process, std::string_view tag) {
  if (!process) return {};
  // The group first: the child's shells and MCP servers share it and would otherwise
  // outlive it. killTree refuses a child in our own group; the direct kill still runs.
  // Descendants that moved to groups of their own (the Codex app-server starts each MCP
  // server so) are listed while the child still holds them, with the child stopped so it
  // cannot start another meanwhile, and killed after it instead of living on until they
  // notice their input closed. Only while the child is unreaped: a reaped child's pid may
  // name another process, so a list read while the reap may have happened is dropped.
  std::vector<platform::descendantProcess> strays;
  if (process->running()) {
    (void)process->killTree(SIGSTOP);
    (void)process->signal(SIGSTOP);
    strays = platform::processDescendants(process->pid());
    if (!process->running()) strays.clear();
  }
  (void)process->killTree(SIGKILL);
  auto r = process->signal(SIGKILL);
  platform::killDescendants(strays);
  if (r || r.error().kind() == "finished" || r.error().sysErrno() == ESRCH) return {};
  KLOG("[{}] kill of PID {}: {}", tag, process->pid(), r.error().text());
  return base::fail(base::wrap(r.error(), fmt::format("kill pid {}", process->pid())));
}

namespace {

base::InFlightCounter gPending;

// How long a grace period still waits for its child to be reaped after SIGKILL: the
// kernel ends it at once unless it is stuck in an uninterruptible wait.
constexpr auto kReapAfterKill = std::chrono::seconds(5);

}  // namespace

base::Status terminateProcessTree(const base::ProcessPtr& process, std::string_view tag,
                                  std::chrono::milliseconds grace) {
  if (!process) return {};
  if (grace <= std::chrono::milliseconds::zero() || !process->running()) return killProcessTreeOnce(process, tag);
  (void)process->killTree(SIGTERM);
  if (auto r = process->signal(SIGTERM); !r && r.error().kind() != "finished" && r.error().sysErrno() != ESRCH) {
    return killProcessTreeOnce(process, tag);
  }
  KLOG("[{}] SIGTERM to PID {}; SIGKILL after {} ms", tag, process->pid(), grace.count());
  gPending.add();
  auto started = base::startDetached("the termination grace", [process, tag = std::string(tag), grace] {
    if (!process->waitFor(grace)) KLOG("[{}] PID {} still running after its grace period; SIGKILL", tag, process->pid());
    (void)killProcessTreeOnce(process, tag);
    // Pending until the child is gone, not only signalled: shutdown exits right after
    // awaitPendingTerminations, and a child still dying then would outlive the server.
    (void)process->waitFor(kReapAfterKill);
    gPending.done();
  });
  if (!started) {
    // No grace without a task: the tree is killed now.
    gPending.done();
    return killProcessTreeOnce(process, tag);
  }
  return {};
}

bool awaitPendingTerminations(std::chrono::nanoseconds limit) {
  return gPending.waitIdleFor(limit);
}

}  // namespace kavrino::claude
