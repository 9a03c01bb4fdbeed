// The Codex launch's log texts with every secret taken out, the product MCP server's
// health as its own log file tells it, and whether a server has served its tool list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavrino::runtimes {

struct CodexMCPLaunchSummary {
  std::string logPath;  // the product server's log file
  std::string summary;  // one line describing its command; empty for a blank path
};
CodexMCPLaunchSummary codexMCPLaunchSummary(const std::string& mcpConfigPath);

std::vector<std::string> redactCodexArgsForLog(const std::vector<std::string>& args);
std::string redactCodexOverrideForLog(const std::string& value);
std::vector<std::string> redactMCPArgsForLog(const std::vector<std::string>& args);
// Longer than 8 characters: the first 8 and "...<redacted>"; else "<redacted>".
std::string redactSecretForLog(const std::string& secret);
// ["a", "b"] with each element in quoted form.
std::string joinQuoted(const std::vector<std::string>& list);
// The arguments after redaction, joined by single blanks.
std::string joinRedactedCodexArgs(const std::vector<std::string>& args);

// One "[CODEX][MCP] health ..." line on standard output; also returned.
std::string logCodexMCPHealth(const std::string& logPath);
bool codexProxySuccessfullyServedTools(const std::string& logPath);
bool codexMCPServerSuccessfullyServedTools(const std::string& serverName, const std::string& logPath);

// True for "kavrino" and the aliases a launch plan gave the product server.
bool isKavrinoMCPLaunchName(const std::string& name);

}  // namespace kavrino::runtimes
