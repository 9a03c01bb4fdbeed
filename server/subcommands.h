// The subcommand table and the argument forms of each subcommand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavrino::server {

struct parsedMCPSubcommandArgs {
  bool ExternalLaunch = false;
  std::string APIKey{};
  std::string WorkingDir{};
  std::string SessionID{};
  int64_t MessageIndex = 0;
  std::string SourceControlStateFile{};
  std::string LogFile{};
  std::string ManagedBillingTurnID{};
  std::string ManagedBillingAuth{};
  std::string TurnStateFile{};
};

parsedMCPSubcommandArgs parseMCPSubcommandArgs(const std::vector<std::string>& args);

struct obsidianArgs {
  std::string vault;
  bool readOnly = false;
};
obsidianArgs parseObsidianMCPArgs(const std::vector<std::string>& args);

struct harnessArgs {
  std::string workDir;
  std::string port;
};
// Work folder and port are the second and third process arguments after the program
// name; missing ones are empty.
harnessArgs parseHarnessMCPArgs(const std::vector<std::string>& argsAfterProgram);

// Any argument "--helper", "--helper-worker" or "--helper-supervisor", or
// KAVRINO_HELPER_ROLE "worker"/"supervisor", or KAVRINO_HELPER "1" (values trimmed).
bool isLegacyHelperInvocation(const std::vector<std::string>& args,
                              const std::function<std::optional<std::string>(const std::string&)>& lookupEnv);

// Runs the subcommand named by args[0] and returns its exit status, or nullopt when
// args is empty or names no subcommand.
std::optional<int> runSubcommand(const std::vector<std::string>& argsAfterProgram);

}  // namespace kavrino::server
