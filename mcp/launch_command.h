// The command line and environment with which an agent host starts this executable as
// the agent MCP tool server of one session. Secrets stay off the command line, where
// other users of the computer can read them: the key travels in the session key file and
// the billing auth in the environment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavrino::mcp {

struct MCPServerCommand {
  std::string command;
  std::vector<std::string> args;
  // Environment entries the server needs besides the command line.
  std::map<std::string, std::string> env;
};

// Positions are fixed: "mcp", work folder, session id, message index, then the state
// file, log file, billing turn id, (an empty auth slot) and turn-state file, missing
// middle positions empty and missing trailing ones left off. The api key is not used.
MCPServerCommand RunMCPServer(const std::string& apiKey, const std::string& workingDir, const std::string& sessionID,
                              int64_t messageIndex, const std::string& sourceControlStateFile,
                              const std::string& logFile, const std::string& managedBillingTurnID = "",
                              const std::string& managedBillingAuth = "", const std::string& turnStateFile = "");

// KAVRINO_USERDATA when the user data folder is known; else empty.
std::map<std::string, std::string> kavrinoMCPServerEnv();

}  // namespace kavrino::mcp
