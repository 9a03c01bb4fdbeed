// Ending another process on this server's behalf, and describing other processes in log
// lines without leaking what their command lines carry.
//
// terminateVerifiedPID is the only way this server ends a process it did not start: the
// caller has judged the process (by pid and start time) and the signal goes only to that
// very process. Stateless; any task may call it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process_inspect.h"

namespace kavrino::server {

inline constexpr std::chrono::seconds kTerminateGrace{3};

// Refuses pids below 1 and this process. A process that is already gone is success;
// one whose start time differs from expected is refused. Otherwise logs the reason and
// ends it through ops.terminate (SIGTERM, SIGKILL after kTerminateGrace).
base::Status terminateVerifiedPID(const platform::processOps& ops, int pid, platform::processStartMicros expected,
                                  const std::string& reason);

// An agent host's MCP server process: the first argument after the program name is
// "mcp", or any argument is "--kavrino-external-mcp" (values trimmed).
bool isExternalMCPCommandLine(const std::vector<std::string>& args);

// The arguments as they may appear in a log line or an error text: everything after an
// "mcp" subcommand, anything that looks like a product key or a token, the value of a
// flag named like a secret ("--token=…", "--api-key …") become "<redacted>".
std::vector<std::string> redactCommandLineForLog(const std::vector<std::string>& args);

// The user data folder a process of this program was started for, from the environment
// it was started with ("NAME=value" entries), by the rule this process applies to its own:
// trimmed KAVRINO_USERDATA, else "kavrino" in the configuration folder; empty when none.
std::string userDataDirFromEnvironment(const std::vector<std::string>& environment);

}  // namespace kavrino::server
