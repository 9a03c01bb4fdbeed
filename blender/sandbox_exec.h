// The `blender-sandbox-exec` subcommand: confines this process by the Blender policy and
// executes Blender in its place, so Blender keeps the pid its launcher spawned.
//
//   blender-sandbox-exec [--probe] -D NAME=VALUE... -- <program> <arguments>
//
// "--probe" applies every step and exits 0 without executing anything. A step that fails
// prints "blender-sandbox-exec: <step>: <error>" and exits 126; a failed exec prints a line
// with ", exec " and exits 127; bad usage exits 2. It must run before the process starts
// any thread, and it logs nothing but that one line to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrino::blender {

inline constexpr const char* kBlenderSandboxExecName = "blender-sandbox-exec";

// args: what follows the subcommand's name.
int runBlenderSandboxExec(const std::vector<std::string>& args);

// The "<step>: <error>" of a failure line the subcommand printed in output; nullopt when
// the output holds none.
std::optional<std::string> blenderSandboxFailureText(const std::string& output);

}  // namespace kavrino::blender
