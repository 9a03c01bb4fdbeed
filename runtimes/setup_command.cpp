/*
 * Runs the Claude Code installation check for the console and turns its result into an exit
 * status. Both commands end in the same check, but runCheck first tries to recover an interrupted
 * managed install. A failed check goes to stdout with an install hint in runSetup, and to the log
 * in runCheck.
 */
#include "runtimes/setup_command.h"

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_install_gate.h"
#include "runtimes/claude_install_journal.h"

namespace kavrino::runtimes {
namespace {

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // A piped stdout is buffered in blocks, so without the flush a line could appear late.
  std::fflush(stdout);
}

}  // namespace

int runSetup() {
  out("Kavrino Ruroz Setup");
  out("===================");
  out("");
  out("Checking Claude CLI installation...");
  if (auto st = CheckClaudeInstallation(); !st) {
    out("❌ " + st.error().text() + "\n");
    out("To install Claude CLI:");
    out(std::string("  ") + kClaudeCodeWebSite);
    return 1;
  }
  out("✓ Claude CLI is installed and configured");
  out("");
  out("Setup complete! Run the server with:");
  out("  ./kavrino-ruroz");
  return 0;
}

int runCheck() {
  if (auto P = managedClaudeBinaryPath()) {
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(2));
    auto st = recoverInterruptedClaudeInstall(ctx, *P, verifyClaudeBinaryRunsUnlocked);
    ctx->cancel();
    if (!st) {
      // A lock held elsewhere is no failure, so the check still decides; another recovery error
      // returns 1 before it.
      if (isManagedClaudeInstallLocked(st.error())) {
        KLOG("Claude install recovery skipped: another Kavrino process is installing or recovering Claude Code");
      } else {
        KLOG("Claude install recovery failed: {}", st.error().text());
        return 1;
      }
    }
  }
  if (auto st = CheckClaudeInstallation(); !st) {
    KLOG("❌ {}", st.error().text());
    return 1;
  }
  out("✓ Claude CLI is installed and configured");
  return 0;
}

}  // namespace kavrino::runtimes
