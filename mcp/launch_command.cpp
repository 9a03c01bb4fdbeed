/*
 * Builds the command line and environment that start this program as an MCP server. Arguments are
 * known by position, so an absent one in the middle is filled with an empty string, while absent
 * ones at the end are left out.
 */
#include "mcp/launch_command.h"

#include "base/strings.h"
#include "internal/localapi/localapi.h"
#include "platform/executable.h"

namespace kavrino::mcp {

MCPServerCommand RunMCPServer(const std::string& apiKey, const std::string& workingDir, const std::string& sessionID,
                              int64_t messageIndex, const std::string& sourceControlStateFile,
                              const std::string& logFile, const std::string& managedBillingTurnID,
                              const std::string& managedBillingAuth, const std::string& turnStateFile) {
  (void)apiKey;  // the key goes into the session key file, never onto the command line
  MCPServerCommand out;
  auto exe = platform::currentExecutablePath();
  // Empty when the program's own path can't be found, which is the only sign of that failure.
  out.command = exe ? *exe : "";
  auto& a = out.args;
  a = {"mcp", workingDir, sessionID, std::to_string(messageIndex)};
  std::string log = base::trimSpaceCopy(logFile);
  // A log alone still needs the state file's place at index 4, or it would land there itself.
  if (!sourceControlStateFile.empty() || !log.empty()) a.push_back(sourceControlStateFile);
  if (!log.empty()) a.push_back(logFile);
  std::string turnID = base::trimSpaceCopy(managedBillingTurnID);
  std::string auth = base::trimSpaceCopy(managedBillingAuth);
  // One without the other adds nothing. With neither file given there are 4 entries, so two empty
  // ones are added and the turn ID lands at index 6.
  if (!turnID.empty() && !auth.empty()) {
    while (a.size() < 6) a.emplace_back();
    a.push_back(turnID);
    a.emplace_back();  // the auth's position stays, empty
    out.env["KAVRINO_MANAGED_BILLING_AUTH"] = auth;
  }
  std::string turnState = base::trimSpaceCopy(turnStateFile);
  if (!turnState.empty()) {
    while (a.size() < 8) a.emplace_back();
    // Index 8, whether or not the billing pair was given.
    a.push_back(turnState);
  }
  return out;
}

std::map<std::string, std::string> kavrinoMCPServerEnv() {
  std::string dir = localapi::ResolveUserDataDir();
  if (dir.empty()) return {};
  return {{"KAVRINO_USERDATA", dir}};
}

}  // namespace kavrino::mcp
