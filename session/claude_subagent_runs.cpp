// The Claude sub-agent run registry of a session (claudeSubagentRegistry in
// session_members.h) and the two names it recognises runs by. What the runs mean for
// the stream (playtest results, the Agents dock) is the Claude driver's (claude/subagents).
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "session/json_members.h"
#include "session/session_members.h"

namespace kavrino::session {
// Matches whole names after trimming and lowercasing, so " Task " and "MCP__Claude__Task" count
// while "TaskOutput" does not.
bool isClaudeTaskToolName(std::string_view toolName) {
  std::string name = base::toLowerAscii(base::trimSpace(toolName));
  return name == "task" || name == "agent" || name == "mcp__task" || name == "mcp__claude__task";
}

// Separators are dropped before the comparison, so "Roblox-Tester", "roblox_tester" and "roblox
// tester" all reduce to "robloxtester".
bool isClaudePlaytestAgentType(std::string_view subagentType) {
  std::string canonical;
  for (char c : base::toLowerAscii(base::trimSpace(subagentType))) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') continue;
    canonical.push_back(c);
  }
  return canonical == "robloxtester";
}

// ---- The registry.

claudeSubagentRun& claudeSubagentRegistry::runLocked(const std::string& toolUseID) {
  // A known run returns before the size check, so updating one never evicts anything. The caller
  // must hold mu for as long as it uses the returned reference.
  if (auto it = runs.find(toolUseID); it != runs.end()) return it->second;
  if (runs.size() >= kClaudeSubagentRegistryCap) {
    // A playtest run still owed its result is kept: its report has not been shown yet.
    std::erase_if(runs, [](const auto& entry) {
      const claudeSubagentRun& r = entry.second;
      // The cap is soft: unfinished runs are kept too, so the map grows past it when nothing
      // qualifies for removal.
      return r.finished && (!r.playtest || r.resultSent);
    });
    // Runs go first, then the task entries that point at a removed run, so taskTools does not
    // outgrow the runs it refers to.
    std::erase_if(taskTools, [this](const auto& entry) { return !runs.contains(entry.second); });
  }
  return runs[toolUseID];
}

void claudeSubagentRegistry::noteToolUse(const std::string& toolUseID, const std::string& toolName,
                                         const base::Json& input) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty() || !isClaudeTaskToolName(toolName)) return;
  bool playtest = isClaudePlaytestAgentType(stringMember(input, "subagent_type"));
  bool background = optionalBoolMember(input, "run_in_background").value_or(false);
  std::lock_guard lock(mu);
  claudeSubagentRun& run = runLocked(id);
  // Flags are only raised here: a repeated event that lacks the type or the background field
  // leaves what was learned earlier.
  if (playtest) run.playtest = true;
  if (background) run.background = true;
}

// Recognises a playtest by what the sub-agent does, whatever type it was launched with. The search
// is for a substring, so a tool name with a server prefix in front also matches. An unknown parent
// gets a run entry.
void claudeSubagentRegistry::noteSubagentToolUse(const std::string& parentToolUseID, const std::string& toolName) {
  std::string parent = base::trimSpaceCopy(parentToolUseID);
  if (parent.empty() || base::toLowerAscii(toolName).find("kavrino_test_") == std::string::npos) return;
  std::lock_guard lock(mu);
  runLocked(parent).playtest = true;
}

void claudeSubagentRegistry::noteTaskStarted(const std::string& toolUseID, const std::string& taskID,
                                             const std::string& subagentType, std::optional<bool> background) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty()) return;
  std::string task = base::trimSpaceCopy(taskID);
  bool playtest = isClaudePlaytestAgentType(subagentType);
  std::lock_guard lock(mu);
  if (!task.empty()) taskTools[task] = id;
  claudeSubagentRun& run = runLocked(id);
  if (playtest) run.playtest = true;
  // Unlike noteToolUse, a value given here overwrites the flag in both directions; an absent one
  // leaves it alone.
  if (background) run.background = *background;
}

std::string claudeSubagentRegistry::toolForTask(const std::string& taskID) {
  std::string task = base::trimSpaceCopy(taskID);
  if (task.empty()) return "";
  std::lock_guard lock(mu);
  auto it = taskTools.find(task);
  return it == taskTools.end() ? std::string() : it->second;
}

// Looks the run up without creating it, so an unknown identifier is ignored.
void claudeSubagentRegistry::markBackground(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  if (auto it = runs.find(base::trimSpaceCopy(toolUseID)); it != runs.end()) it->second.background = true;
}

// The run stays available to the queries below; being finished only makes it eligible for eviction
// in runLocked.
void claudeSubagentRegistry::markFinished(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  if (auto it = runs.find(base::trimSpaceCopy(toolUseID)); it != runs.end()) it->second.finished = true;
}

bool claudeSubagentRegistry::isPlaytest(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(base::trimSpaceCopy(toolUseID));
  return it != runs.end() && it->second.playtest;
}

bool claudeSubagentRegistry::isBackground(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(base::trimSpaceCopy(toolUseID));
  return it != runs.end() && it->second.background;
}

// The test and the mark happen under one lock, so of several callers for the same run just one
// gets true and reports the result. The mark also lets runLocked evict the run once it has
// finished.
bool claudeSubagentRegistry::claimPlaytestResult(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(base::trimSpaceCopy(toolUseID));
  if (it == runs.end() || !it->second.playtest || it->second.resultSent) return false;
  it->second.resultSent = true;
  return true;
}

}  // namespace kavrino::session
