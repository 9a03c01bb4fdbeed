// `mcp-env-exec`: the wrapper that starts a user's stdio MCP server for Codex. Codex hands
// a server its own environment's variables only by name, so a server whose variables hold
// secrets is started as
//   kavrino-ruroz mcp-env-exec NAME=KAVRINO_MCP_S_<hex> ... -- command args...
// and the wrapper gives the server NAME with the value of the reference variable, drops
// every reference variable, and replaces itself with the server (same pid). Values never
// appear on a command line. It starts no thread, opens no log and touches no file first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::extensions {

struct userMCPEnvExec {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value entries
};
// The parsing and the new environment, free of side effects. Errors: "bad mapping %q",
// "missing -- command".
base::Result<userMCPEnvExec> userMCPEnvExecCommand(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment);
// Looks the command up on the new environment's PATH (absolute entries only) and execs it;
// returns only on failure: 127 not found, 126 not executable.
int execUserMCPServer(const userMCPEnvExec& cmd);
// The subcommand (arguments after "mcp-env-exec"); 2 for bad arguments.
int runUserMCPEnvExec(const std::vector<std::string>& args);

}  // namespace kavrino::extensions
