// Processes found by their group through /proc, and signals sent only through a handle
// that pins one process (a pidfd), so that a number the kernel has since given to another
// process is never signalled.
//
// A bare number is only safe to signal while something keeps the kernel from reusing it:
// a group number is reserved while any member, or its unreaped leader, still exists. Once
// that is no longer known, a process is signalled only after it has been pinned and then
// proven to be the one meant: the same start time as recorded, or a parent that is itself
// pinned and still alive after the child's record was read.
//
// Everything here is stateless and may run on any task at the same time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kavrino::base {

// One process as /proc described it. pid and startTicks (clock ticks after boot at which
// the kernel started it) identify it: a reused pid has another start time.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t startTicks = 0;
};

// The record of pid from /proc/<pid>/stat; nullopt when there is no such process, it has
// exited (a zombie counts as exited) or its record cannot be read.
std::optional<ProcessRecord> readProcessRecord(pid_t pid);

// Every process that has not exited and whose group is pgid, as one pass over /proc saw
// them. The list is only as good as the guarantee the caller has that pgid still names
// the group it means.
std::vector<ProcessRecord> liveGroupMembers(pid_t pgid);

// One process held by a pidfd, with the record read after the handle was opened: the
// record is that of the held process. Without pidfds (an old kernel) it holds the record
// alone and every use checks the start time again first.
class PinnedProcess {
 public:
  // nullopt when pid is gone or has exited.
  static std::optional<PinnedProcess> pin(pid_t pid);

  const ProcessRecord& record() const { return rec_; }
  // False once the held process has exited (zombie or reaped).
  bool alive() const;
  // Fails with kind "finished" when the held process is gone.
  Status signal(int sig) const;

 private:
  UniqueFd fd_;
  ProcessRecord rec_;
};

// Signals every member of group pgid but its leader, each pinned, found still in the group
// and signalled only when groupStillOurs() holds after its record was read: a caller whose
// handle shows the leader alive then knows the number still names the leader's group.
// Returns how many were signalled.
int signalGroupMembersWhile(pid_t pgid, const std::function<bool()>& groupStillOurs, int sig);

// Signals what is left of a group whose leader has been reaped, as far as it can be
// proven ours: each member recorded while the group number was still reserved (pinned
// with an equal start time, still in the group), and processes of the group whose parent
// is one of those, pinned and still alive after the child's record was read (again for
// their children). A member born after the leader's reap whose parent has also died is
// not reached. remembered is replaced by what was proven, so a later call finds them
// again. The kill of a process is sent only after all of them have been proven, so that
// no parent dies before its children are found. Fails with kind "finished" when nothing
// was signalled.
Status signalGroupLeftovers(pid_t pgid, std::vector<ProcessRecord>& remembered, int sig);

}  // namespace kavrino::base
