// What the Claude Code CLI leaves in the server's temporary folder when it does not get to
// exit on its own (a kill, a crash): its messaging socket "cc-socks/<pid>.sock" and its
// file-watch probes "claude-<uid>/fswatch-probe-…". Nothing else removes them, so the
// server sweeps them at start, hourly and at an orderly shutdown: entries whose process is
// gone, and probes whose name names no process once they are kStaleProbeAge old, found
// through folder handles that follow no link.
//
// Threading: sweeps may run on any task; two at once only race to remove the same files.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kavrino::claude {

inline constexpr std::chrono::hours kCLILeftoverSweepEvery{1};
// The CLI names its file-watch probes by a random number, not its pid. A probe lives for
// moments (a folder, one file written, watched and removed), so one this old was left by
// a CLI that did not get to finish it.
inline constexpr std::chrono::minutes kStaleProbeAge{10};

// Removes, below tempDir, the leftovers of every pid for which alive answers false, and
// file-watch probes without a pid in their name last changed kStaleProbeAge or more ago;
// nothing else is touched. Returns how many entries went.
int sweepClaudeCLILeftovers(const std::string& tempDir, const std::function<bool(int pid)>& alive);

// Whether a pid names a running process, also of another account. A zombie has ended (a
// CLI just killed at shutdown may not be reaped yet); a reused pid counts as running, which
// only keeps a file longer.
bool cliProcessAlive(int pid);

// Sweeps the server's temporary folder once now and then every kCLILeftoverSweepEvery for
// the life of the process. Idempotent.
void startClaudeCLILeftoverSweeper();

}  // namespace kavrino::claude
