/*
 * Starts the system's terminal emulator on a shell command and returns without waiting for it. The
 * display and the emulator are checked first, so each missing piece gets its own error.
 */
#include "platform/terminal.h"

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"

namespace kavrino::platform {

base::Status openTerminalWithCommand(const std::string& shellCommand) {
  // Either variable is enough, for X11 or Wayland.
  if (base::env::trimmed("DISPLAY").empty() && base::env::trimmed("WAYLAND_DISPLAY").empty())
    return base::fail("no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
  auto emulator = base::lookPath("x-terminal-emulator");
  if (!emulator) return base::fail(emulator.error());
  base::SpawnOptions opts{.path = *emulator, .args = {"-e", "sh", "-c", shellCommand}};
  // The command uses the terminal window, not this process's streams.
  opts.stdinMode = base::Stdio::Null;
  opts.stdoutMode = base::Stdio::Null;
  opts.stderrMode = base::Stdio::Null;
  opts.newSession = true;
  // The handle may go: the reaper task collects the terminal when it closes.
  auto started = base::Process::spawn(opts);
  if (!started) return base::fail(started.error());
  return {};
}

}  // namespace kavrino::platform
