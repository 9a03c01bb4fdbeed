#include "claude/subagents.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/prompt_completion.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::claudeSubagentRegistry;
using session::StreamCallback;

namespace {

constexpr std::string_view kReportMarker = "The report follows:";

std::mutex gFeedHooksMu;
ClaudeFeedHooks gFeedHooks;  // guarded by gFeedHooksMu

ClaudeFeedHooks feedHooks() {
  std::lock_guard lock(gFeedHooksMu);
  return gFeedHooks;
}

std::string trimmed(std::string_view s) { return base::trimSpaceCopy(s); }

// A string member of a JSON object, empty for anything else.
std::string str(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> optBool(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An integer member; anything missing or malformed counts as 0.
int64_t intMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// The agent a task event is about: its tool-use id, else the tool use of its task id.
std::string taskEventAgentID(claudeSubagentRegistry& registry, const base::Json& event) {
  std::string id = trimmed(str(event, "tool_use_id"));
  if (id.empty()) id = registry.toolForTask(str(event, "task_id"));
  return id;
}

std::string titleFrom(const ClaudeFeedHooks& hooks, const std::string& description, const std::string& prompt) {
  if (!base::trimSpace(description).empty()) return description;
  return hooks.subagentFirstLine ? hooks.subagentFirstLine(prompt) : std::string();
}

void send(const StreamCallback& callback, const char* type, const char* key, const std::string& value) {
  base::Json content = base::Json::object();
  content[key] = value;
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = base::dumpJson(content);
  callback(std::move(m));
}

}  // namespace

void setClaudeFeedHooks(ClaudeFeedHooks hooks) {
  std::lock_guard lock(gFeedHooksMu);
  gFeedHooks = std::move(hooks);
}

// ---- Free functions.

bool isClaudeTaskToolName(std::string_view toolName) {
  std::string name = base::toLowerAscii(base::trimSpace(toolName));
  return name == "task" || name == "agent" || name == "mcp__task" || name == "mcp__claude__task";
}

bool isToolCallText(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  return base::startsWith(t, "[Tool Call]") || base::startsWith(t, "Input:") || base::startsWith(t, "mcp__");
}

bool isClaudePlaytestAgentType(std::string_view subagentType) {
  std::string canonical;
  for (char c : base::toLowerAscii(base::trimSpace(subagentType))) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') continue;
    canonical.push_back(c);
  }
  return canonical == "robloxtester";
}

bool isClaudeAgentTask(const base::Json& event) {
  return !base::trimSpace(str(event, "subagent_type")).empty() ||
         base::toLowerAscii(str(event, "task_type")).find("agent") != std::string::npos;
}

bool claudeSubagentIsAsyncLaunchAck(std::string_view text) {
  if (text.find(kReportMarker) != std::string_view::npos) return false;
  std::string lower = base::toLowerAscii(text);
  return lower.find("async agent launched") != std::string::npos ||
         lower.find("async task launched") != std::string::npos;
}

std::string claudeToolResultText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (str(block, "type") != "text") continue;
    std::string text = str(block, "text");
    if (text.empty()) continue;
    if (!first) out.push_back('\n');
    out += text;
    first = false;
  }
  return out;
}

SubagentReport claudeSubagentToolResultReport(const base::Json& content) {
  std::string text = claudeToolResultText(content);
  if (claudeSubagentIsAsyncLaunchAck(text)) return SubagentReport{"", true};
  bool markerFound = false;
  if (size_t at = text.find(kReportMarker); at != std::string::npos) {
    text = text.substr(at + kReportMarker.size());
    markerFound = true;
  }
  if (size_t usage = text.rfind("<usage>"); usage != std::string::npos) text.resize(usage);
  text = base::replaceAll(text, "\r\n", "\n");
  std::string out;
  bool first = true;
  for (std::string_view line : base::split(text, '\n')) {
    if (base::startsWith(base::trimSpace(line), "agentId:")) continue;
    // The CLI indents the report it quotes after the marker by two spaces.
    if (markerFound && line.size() >= 2 && base::startsWith(line, "  ")) line.remove_prefix(2);
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return SubagentReport{trimmed(out), false};
}

std::string claudePlaytestNotificationReport(const base::Json& event) {
  std::string summary = trimmed(str(event, "summary"));
  if (!summary.empty()) return summary;
  std::string status = trimmed(str(event, "status"));
  if (status.empty()) status = "finished";
  return "The playtest agent " + status + " without a report.";
}

bool claudeTaskUpdateBackgrounds(const base::Json& event) {
  if (!event.is_object()) return false;
  auto patch = event.find("patch");
  return patch != event.end() && optBool(*patch, "is_backgrounded").value_or(false);
}

std::string claudeTaskState(std::string_view status) {
  std::string s = base::toLowerAscii(base::trimSpace(status));
  for (const char* w : {"done", "complete", "completed", "finished", "success", "succeeded"}) {
    if (s == w) return "finished";
  }
  for (const char* w : {"error", "failed", "errored"}) {
    if (s == w) return "failed";
  }
  for (const char* w : {"killed", "stopped", "aborted", "canceled", "cancelled", "interrupted"}) {
    if (s == w) return "stopped";
  }
  return "";
}

bool claudeDockKnowsAgent(ClaudeSession& s, const std::string& agentID) {
  ClaudeFeedHooks hooks = feedHooks();
  return hooks.known && hooks.known(s, agentID);
}

}  // namespace kavrino::claude

namespace kavrino::session {

using claude::ClaudeFeedHooks;
using claude::claudePlaytestNotificationReport;
using claude::claudeSubagentToolResultReport;
using claude::claudeTaskState;
using claude::claudeTaskUpdateBackgrounds;
using claude::feedHooks;
using claude::intMember;
using claude::isClaudeAgentTask;
using claude::isClaudePlaytestAgentType;
using claude::isClaudeTaskToolName;
using claude::isToolCallText;
using claude::kClaudeSubagentRegistryCap;
using claude::optBool;
using claude::send;
using claude::str;
using claude::subagentObservation;
using claude::SubagentReport;
using claude::taskEventAgentID;
using claude::titleFrom;
using claude::trackPersistentBackgroundTask;
using claude::trimmed;

// ---- The registry.

claudeSubagentRun& claudeSubagentRegistry::runLocked(const std::string& toolUseID) {
  if (auto it = runs.find(toolUseID); it != runs.end()) return it->second;
  if (runs.size() >= kClaudeSubagentRegistryCap) {
    // A playtest run still owed its result is kept: its report has not been shown yet.
    std::erase_if(runs, [](const auto& entry) {
      const claudeSubagentRun& r = entry.second;
      return r.finished && (!r.playtest || r.resultSent);
    });
    std::erase_if(taskTools, [this](const auto& entry) { return !runs.contains(entry.second); });
  }
  return runs[toolUseID];
}

void claudeSubagentRegistry::noteToolUse(const std::string& toolUseID, const std::string& toolName,
                                         const base::Json& input) {
  std::string id = trimmed(toolUseID);
  if (id.empty() || !isClaudeTaskToolName(toolName)) return;
  bool playtest = isClaudePlaytestAgentType(str(input, "subagent_type"));
  bool background = optBool(input, "run_in_background").value_or(false);
  std::lock_guard lock(mu);
  claudeSubagentRun& run = runLocked(id);
  if (playtest) run.playtest = true;
  if (background) run.background = true;
}

void claudeSubagentRegistry::noteSubagentToolUse(const std::string& parentToolUseID, const std::string& toolName) {
  std::string parent = trimmed(parentToolUseID);
  if (parent.empty() || base::toLowerAscii(toolName).find("kavrino_test_") == std::string::npos) return;
  std::lock_guard lock(mu);
  runLocked(parent).playtest = true;
}

void claudeSubagentRegistry::noteTaskStarted(const std::string& toolUseID, const std::string& taskID,
                                             const std::string& subagentType, std::optional<bool> background) {
  std::string id = trimmed(toolUseID);
  if (id.empty()) return;
  std::string task = trimmed(taskID);
  bool playtest = isClaudePlaytestAgentType(subagentType);
  std::lock_guard lock(mu);
  if (!task.empty()) taskTools[task] = id;
  claudeSubagentRun& run = runLocked(id);
  if (playtest) run.playtest = true;
  if (background) run.background = *background;
}

std::string claudeSubagentRegistry::toolForTask(const std::string& taskID) {
  std::string task = trimmed(taskID);
  if (task.empty()) return "";
  std::lock_guard lock(mu);
  auto it = taskTools.find(task);
  return it == taskTools.end() ? std::string() : it->second;
}

void claudeSubagentRegistry::markBackground(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  if (auto it = runs.find(trimmed(toolUseID)); it != runs.end()) it->second.background = true;
}

void claudeSubagentRegistry::markFinished(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  if (auto it = runs.find(trimmed(toolUseID)); it != runs.end()) it->second.finished = true;
}

bool claudeSubagentRegistry::isPlaytest(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(trimmed(toolUseID));
  return it != runs.end() && it->second.playtest;
}

bool claudeSubagentRegistry::isBackground(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(trimmed(toolUseID));
  return it != runs.end() && it->second.background;
}

bool claudeSubagentRegistry::claimPlaytestResult(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  auto it = runs.find(trimmed(toolUseID));
  if (it == runs.end() || !it->second.playtest || it->second.resultSent) return false;
  it->second.resultSent = true;
  return true;
}

// ---- ClaudeSession: playtest results and sub-agent text.

void ClaudeSession::emitClaudeSubagentText(const std::string& parentToolUseID, const std::string& text,
                                           const StreamCallback& callback) {
  if (text.empty() || isToolCallText(text)) return;
  if (!claudeSubagents.isPlaytest(parentToolUseID)) {
    KLOG_STDOUT("[SUBAGENT] Suppressing text from non-playtest subagent {} ({} chars)", parentToolUseID, text.size());
    return;
  }
  if (callback) send(callback, "subagent_text", "text", text);
}

void ClaudeSession::handleClaudeSubagentToolResult(const std::string& toolUseID, const base::Json& content,
                                                   const StreamCallback& callback) {
  if (!claudeSubagents.isPlaytest(toolUseID)) return;
  SubagentReport report = claudeSubagentToolResultReport(content);
  if (report.asyncLaunchAck || claudeSubagents.isBackground(toolUseID)) {
    // The report comes with the background agent's notification.
    claudeSubagents.markBackground(toolUseID);
    return;
  }
  if (!report.report.empty() && claudeSubagents.claimPlaytestResult(toolUseID) && callback) {
    send(callback, "playtest_result", "message", report.report);
  }
}

void ClaudeSession::handleClaudeTaskNotification(const StreamCallback& callback, const base::Json& event) {
  std::string id = trimmed(str(event, "tool_use_id"));
  if (claudeSubagents.isPlaytest(id) && claudeSubagents.isBackground(id) && claudeSubagents.claimPlaytestResult(id) &&
      callback) {
    send(callback, "playtest_result", "message", claudePlaytestNotificationReport(event));
  }
  claudeSubagents.markFinished(id);
}

void ClaudeSession::handleClaudeTaskBackgrounded(const base::Json& event) {
  if (!claudeTaskUpdateBackgrounds(event)) return;
  std::string id = taskEventAgentID(claudeSubagents, event);
  if (id.empty()) return;
  KLOG_STDOUT("[SUBAGENT] Agent {} moved to the background; holding the turn for its notification", id);
  claudeSubagents.markBackground(id);
  // The turn is held open until the agent's notification arrives.
  trackPersistentBackgroundTask(*this, id, true);
}

// ---- ClaudeSession: the Agents dock.

void ClaudeSession::dockClaudeAgentToolUse(const std::string& toolUseID, const std::string& toolName,
                                           const std::string& parentToolUseID, const StreamCallback& callback,
                                           const base::Json& input) {
  std::string id = trimmed(toolUseID);
  if (id.empty() || !isClaudeTaskToolName(toolName)) return;
  std::string description = str(input, "description");
  std::string prompt = str(input, "prompt");
  std::string type = str(input, "subagent_type");
  if (base::trimSpace(description).empty() && base::trimSpace(prompt).empty() && base::trimSpace(type).empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return;
  subagentObservation obs;
  obs.provider = "claude";
  obs.parentID = parentToolUseID;
  obs.kind = type;
  obs.title = titleFrom(hooks, description, prompt);
  obs.model = str(input, "model");
  obs.background = optBool(input, "run_in_background");
  obs.playtest = isClaudePlaytestAgentType(type);
  hooks.observe(*this, id, callback, obs);
}

std::string ClaudeSession::dockClaudeSubagentEvent(const std::string& parentToolUseID, const base::Json& message,
                                                   const StreamCallback& callback) {
  std::string id = trimmed(parentToolUseID);
  std::string model = trimmed(str(message, "model"));
  if (id.empty() || model.empty()) return id;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return id;
  subagentObservation obs;
  obs.provider = "claude";
  obs.model = model;
  hooks.observe(*this, id, callback, obs);
  return id;
}

void ClaudeSession::dockClaudeSubagentHint(const std::string& agentID, const std::string& hintContent,
                                           const StreamCallback& callback) {
  std::string id = trimmed(agentID);
  if (id.empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe || !hooks.known || !hooks.subagentHintActivity || !hooks.known(*this, id)) return;
  std::string activity = hooks.subagentHintActivity(hintContent);
  if (activity.empty()) return;
  subagentObservation obs;
  obs.provider = "claude";
  obs.activity = activity;
  hooks.observe(*this, id, callback, obs);
}

void ClaudeSession::dockClaudeTaskEvent(const StreamCallback& callback, const base::Json& event) {
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return;
  std::string id = taskEventAgentID(claudeSubagents, event);
  if (id.empty()) return;
  std::string subtype = base::toLowerAscii(base::trimSpace(str(event, "subtype")));
  auto known = [&] { return hooks.known && hooks.known(*this, id); };
  auto usage = [&](subagentObservation& obs) {
    const base::Json empty;
    auto it = event.find("usage");
    const base::Json& u = it != event.end() ? *it : empty;
    obs.tokens = intMember(u, "total_tokens");
    obs.toolCount = static_cast<int>(intMember(u, "tool_uses"));
  };
  subagentObservation obs;
  obs.provider = "claude";
  if (subtype == "task_started") {
    if (!isClaudeAgentTask(event)) return;
    obs.state = "running";
    obs.parentID = str(event, "parent_tool_use_id");
    obs.kind = str(event, "subagent_type");
    obs.title = titleFrom(hooks, str(event, "description"), str(event, "prompt"));
    obs.background = optBool(event, "is_backgrounded");
    obs.playtest = isClaudePlaytestAgentType(obs.kind);
  } else if (subtype == "task_updated") {
    auto patch = event.find("patch");
    if (patch == event.end() || !patch->is_object() || patch->empty() || !known()) return;
    obs.state = claudeTaskState(str(*patch, "status"));
    obs.background = optBool(*patch, "is_backgrounded");
    obs.error = str(*patch, "error");
  } else if (subtype == "task_progress") {
    if (!known()) return;
    obs.activity = trimmed(str(event, "summary"));
    if (obs.activity.empty()) {
      std::string description = trimmed(str(event, "description"));
      if (base::startsWith(description, "Running ")) {
        description = "Running " + trimmed(std::string_view(description).substr(8));
      }
      obs.activity = description;
    }
    usage(obs);
  } else if (subtype == "task_notification") {
    if (!known()) return;
    obs.state = claudeTaskState(str(event, "status"));
    if (obs.state.empty()) obs.state = "finished";
    usage(obs);
    (obs.state == "failed" ? obs.error : obs.summary) = str(event, "summary");
  } else {
    return;
  }
  hooks.observe(*this, id, callback, obs);
}

void ClaudeSession::dockClaudeAgentToolResult(const std::string& toolUseID, const base::Json& content, bool isError,
                                              const StreamCallback& callback) {
  std::string id = trimmed(toolUseID);
  if (id.empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe || !hooks.known || !hooks.known(*this, id)) return;
  SubagentReport report = claudeSubagentToolResultReport(content);
  subagentObservation obs;
  obs.provider = "claude";
  if (report.asyncLaunchAck) {
    obs.background = true;
  } else if (claudeSubagents.isBackground(id)) {
    // A background agent's tool result is only its launch; its end comes with its notification.
    return;
  } else if (isError) {
    obs.state = "failed";
    obs.error = report.report;
  } else {
    obs.state = "finished";
    obs.summary = report.report;
  }
  hooks.observe(*this, id, callback, obs);
}

void ClaudeSession::emitClaudeToolUseHint(const std::string& toolName, const base::Json& input,
                                          const std::string& parentToolUseID, const StreamCallback& callback) {
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.toolUseWorkingHintContent || !callback) return;
  std::optional<std::string> content = hooks.toolUseWorkingHintContent(toolName, input);
  if (!content) return;
  std::string parent = trimmed(parentToolUseID);
  if (!parent.empty()) {
    dockClaudeSubagentHint(parent, *content, callback);
    if (hooks.withHintAgentID) content = hooks.withHintAgentID(*content, parent);
  }
  desktopwire::StreamMessage m;
  m.Type = "working_hint";
  m.Content = std::move(*content);
  callback(std::move(m));
}

}  // namespace kavrino::session
