/*
 * Turns what a Claude child reports about its sub-agents into messages for the stream callback and
 * observations for the Agents dock. The playtest path sends an agent's text and its final report;
 * the dock path fills a subagentObservation and hands it to the installed observe hook, doing
 * nothing while that hook is unset. Both consult the session's claudeSubagents registry, whose
 * background mark decides where an agent's end is read from: the tool result for a foreground
 * agent, the later task notification for a background one. The mark therefore has to be set before
 * that notification is handled.
 */
#include "claude/subagents.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/prompt_completion.h"
#include "session/json_members.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::claudeSubagentRegistry;
using session::StreamCallback;

namespace {

// Does two jobs: text holding it is never taken for a launch acknowledgement, and the report
// proper starts right after it.
constexpr std::string_view kReportMarker = "The report follows:";

std::mutex gFeedHooksMu;
// Every member may be unset, so callers test a hook before calling it; calling an empty
// std::function throws.
ClaudeFeedHooks gFeedHooks;  // guarded by gFeedHooksMu

// Returns a copy so that hooks run with the mutex released. A hook may therefore call
// setClaudeFeedHooks without deadlock, and a caller keeps one consistent set for its whole run.
ClaudeFeedHooks feedHooks() {
  std::lock_guard lock(gFeedHooksMu);
  return gFeedHooks;
}

// An integer member; anything missing or malformed counts as 0.
int64_t intMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // The fraction is dropped, so 12.9 counts as 12.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// The agent a task event is about: its tool-use id, else the tool use of its task id.
std::string taskEventAgentID(claudeSubagentRegistry& registry, const base::Json& event) {
  std::string id = base::trimSpaceCopy(session::stringMember(event, "tool_use_id"));
  // The result can still be empty, which both callers take as an event about no agent and ignore.
  if (id.empty()) id = registry.toolForTask(session::stringMember(event, "task_id"));
  return id;
}

// A description that isn't blank is used as it stands, untrimmed. Otherwise the hook derives the
// title from the prompt, and without that hook the title is empty.
std::string titleFrom(const ClaudeFeedHooks& hooks, const std::string& description, const std::string& prompt) {
  if (!base::trimSpace(description).empty()) return description;
  return hooks.subagentFirstLine ? hooks.subagentFirstLine(prompt) : std::string();
}

// Content carries a serialised JSON object with a single member, not the bare value. The callback
// must be set; callers check it first.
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

bool isToolCallText(std::string_view text) {
  // Only the start of the text counts, after leading white space; a marker further in leaves it
  // ordinary text.
  std::string_view t = base::trimSpace(text);
  return base::startsWith(t, "[Tool Call]") || base::startsWith(t, "Input:") || base::startsWith(t, "mcp__");
}

// Either sign is enough: a subagent_type that isn't blank, or "agent" anywhere in task_type in any
// letter case. A task_type of "Local_Agent" passes, while "shell" without a subagent_type does
// not.
bool isClaudeAgentTask(const base::Json& event) {
  return !base::trimSpace(session::stringMember(event, "subagent_type")).empty() ||
         base::toLowerAscii(session::stringMember(event, "task_type")).find("agent") != std::string::npos;
}

bool claudeSubagentIsAsyncLaunchAck(std::string_view text) {
  // Tested first because a finished report may itself quote the launch phrase, and would otherwise
  // be dropped as an acknowledgement.
  if (text.find(kReportMarker) != std::string_view::npos) return false;
  std::string lower = base::toLowerAscii(text);
  return lower.find("async agent launched") != std::string::npos ||
         lower.find("async task launched") != std::string::npos;
}

// Accepts a plain string or an array of blocks; any other shape gives an empty string. Text blocks
// are joined by single newlines and empty ones add no separator, so the texts "a", "" and "b" give
// "a\nb".
std::string claudeToolResultText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (session::stringMember(block, "type") != "text") continue;
    std::string text = session::stringMember(block, "text");
    if (text.empty()) continue;
    if (!first) out.push_back('\n');
    out += text;
    first = false;
  }
  return out;
}

// Strips the wrapping around a report in a fixed order: text up to the marker, the usage tail,
// agentId lines, then the quote's indent. For example "Done. The report follows:\n  Won\nagentId:
// 7\n<usage>5" is first cut to "\n  Won\nagentId: 7\n", and its lines then reduce to "Won". A
// launch acknowledgement returns early with an empty report and the flag set.
SubagentReport claudeSubagentToolResultReport(const base::Json& content) {
  std::string text = claudeToolResultText(content);
  if (claudeSubagentIsAsyncLaunchAck(text)) return SubagentReport{"", true};
  bool markerFound = false;
  if (size_t at = text.find(kReportMarker); at != std::string::npos) {
    text = text.substr(at + kReportMarker.size());
    markerFound = true;
  }
  // Searches from the end, so an earlier "<usage>" quoted inside the report survives and only the
  // last one and what follows it are cut.
  if (size_t usage = text.rfind("<usage>"); usage != std::string::npos) text.resize(usage);
  // Done before splitting, so that no line keeps a trailing carriage return.
  text = base::replaceAll(text, "\r\n", "\n");
  std::string out;
  bool first = true;
  for (std::string_view line : base::split(text, '\n')) {
    // The line is trimmed only for this test, so an indented agentId line is dropped too.
    if (base::startsWith(base::trimSpace(line), "agentId:")) continue;
    // The CLI indents the report it quotes after the marker by two spaces.
    if (markerFound && line.size() >= 2 && base::startsWith(line, "  ")) line.remove_prefix(2);
    // A flag, not a test for empty output, decides on the separator, so blank lines keep their
    // place in the report.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return SubagentReport{base::trimSpaceCopy(out), false};
}

// Never returns an empty text. With no summary and a status of "failed" it gives "The playtest
// agent failed without a report."; with neither, the status reads "finished".
std::string claudePlaytestNotificationReport(const base::Json& event) {
  std::string summary = base::trimSpaceCopy(session::stringMember(event, "summary"));
  if (!summary.empty()) return summary;
  std::string status = base::trimSpaceCopy(session::stringMember(event, "status"));
  if (status.empty()) status = "finished";
  return "The playtest agent " + status + " without a report.";
}

bool claudeTaskUpdateBackgrounds(const base::Json& event) {
  if (!event.is_object()) return false;
  auto patch = event.find("patch");
  return patch != event.end() && session::optionalBoolMember(*patch, "is_backgrounded").value_or(false);
}

// Folds the many status words into three states, ignoring case and outer white space, so "
// Cancelled " becomes "stopped". A word outside the lists, such as "running", gives an empty
// string, and the caller decides what that means.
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

// Without the known hook no agent counts as known.
bool claudeDockKnowsAgent(ClaudeSession& s, const std::string& agentID) {
  ClaudeFeedHooks hooks = feedHooks();
  return hooks.known && hooks.known(s, agentID);
}

// ---- Playtest results and sub-agent text.

void emitClaudeSubagentText(ClaudeSession& s, const std::string& parentToolUseID, const std::string& text,
                            const StreamCallback& callback) {
  if (text.empty() || isToolCallText(text)) return;
  // Sub-agent text is shown only for playtest agents; for others just its length is logged.
  if (!s.claudeSubagents.isPlaytest(parentToolUseID)) {
    KLOG_STDOUT("[SUBAGENT] Suppressing text from non-playtest subagent {} ({} chars)", parentToolUseID, text.size());
    return;
  }
  if (callback) send(callback, "subagent_text", "text", text);
}

void handleClaudeSubagentToolResult(ClaudeSession& s, const std::string& toolUseID, const base::Json& content,
                                    const StreamCallback& callback) {
  if (!s.claudeSubagents.isPlaytest(toolUseID)) return;
  SubagentReport report = claudeSubagentToolResultReport(content);
  // An agent may be background without an acknowledgement here, because
  // handleClaudeTaskBackgrounded can mark it mid-run. Marking it in both cases matters:
  // handleClaudeTaskNotification sends the report only for agents that carry the mark.
  if (report.asyncLaunchAck || s.claudeSubagents.isBackground(toolUseID)) {
    // The report comes with the background agent's notification.
    s.claudeSubagents.markBackground(toolUseID);
    return;
  }
  // The empty test comes before the claim, so a result without text does not use the claim up.
  if (!report.report.empty() && s.claudeSubagents.claimPlaytestResult(toolUseID) && callback) {
    send(callback, "playtest_result", "message", report.report);
  }
}

void handleClaudeTaskNotification(ClaudeSession& s, const StreamCallback& callback, const base::Json& event) {
  std::string id = base::trimSpaceCopy(session::stringMember(event, "tool_use_id"));
  // Only background agents report here; a foreground agent's report is taken from its tool result
  // in handleClaudeSubagentToolResult.
  if (s.claudeSubagents.isPlaytest(id) && s.claudeSubagents.isBackground(id) &&
      s.claudeSubagents.claimPlaytestResult(id) && callback) {
    send(callback, "playtest_result", "message", claudePlaytestNotificationReport(event));
  }
  // Runs for every notification, whether or not the agent is a playtest and whether or not a
  // report was sent.
  s.claudeSubagents.markFinished(id);
}

void handleClaudeTaskBackgrounded(ClaudeSession& s, const base::Json& event) {
  if (!claudeTaskUpdateBackgrounds(event)) return;
  std::string id = taskEventAgentID(s.claudeSubagents, event);
  if (id.empty()) return;
  KLOG_STDOUT("[SUBAGENT] Agent {} moved to the background; holding the turn for its notification", id);
  // From here on the agent's tool result no longer counts as its end, neither for the playtest
  // report nor in the dock.
  s.claudeSubagents.markBackground(id);
  // The turn is held open until the agent's notification arrives.
  trackPersistentBackgroundTask(s, id, true);
}

// ---- The Agents dock.

void dockClaudeAgentToolUse(ClaudeSession& s, const std::string& toolUseID, const std::string& toolName,
                            const std::string& parentToolUseID, const StreamCallback& callback,
                            const base::Json& input) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty() || !isClaudeTaskToolName(toolName)) return;
  std::string description = session::stringMember(input, "description");
  std::string prompt = session::stringMember(input, "prompt");
  std::string type = session::stringMember(input, "subagent_type");
  // An input with all three blank would give a dock entry with nothing to show, so it is left out.
  if (base::trimSpace(description).empty() && base::trimSpace(prompt).empty() && base::trimSpace(type).empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return;
  subagentObservation obs;
  obs.provider = "claude";
  obs.parentID = parentToolUseID;
  obs.kind = type;
  obs.title = titleFrom(hooks, description, prompt);
  obs.model = session::stringMember(input, "model");
  // Stays an optional: an input that doesn't mention the flag is distinct from one that says
  // false.
  obs.background = session::optionalBoolMember(input, "run_in_background");
  obs.playtest = isClaudePlaytestAgentType(type);
  hooks.observe(s, id, callback, obs);
}

// Reports only the model named by a sub-agent's message. The trimmed parent id is returned on
// every path, even when nothing is observed, so the caller can use it either way.
std::string dockClaudeSubagentEvent(ClaudeSession& s, const std::string& parentToolUseID, const base::Json& message,
                                    const StreamCallback& callback) {
  std::string id = base::trimSpaceCopy(parentToolUseID);
  std::string model = base::trimSpaceCopy(session::stringMember(message, "model"));
  if (id.empty() || model.empty()) return id;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return id;
  subagentObservation obs;
  obs.provider = "claude";
  obs.model = model;
  hooks.observe(s, id, callback, obs);
  return id;
}

void dockClaudeSubagentHint(ClaudeSession& s, const std::string& agentID, const std::string& hintContent,
                            const StreamCallback& callback) {
  std::string id = base::trimSpaceCopy(agentID);
  if (id.empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  // A hint updates an agent the dock already knows and never introduces one. The null tests come
  // first because the last operand calls a hook.
  if (!hooks.observe || !hooks.known || !hooks.subagentHintActivity || !hooks.known(s, id)) return;
  std::string activity = hooks.subagentHintActivity(hintContent);
  if (activity.empty()) return;
  subagentObservation obs;
  obs.provider = "claude";
  obs.activity = activity;
  hooks.observe(s, id, callback, obs);
}

void dockClaudeTaskEvent(ClaudeSession& s, const StreamCallback& callback, const base::Json& event) {
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe) return;
  std::string id = taskEventAgentID(s.claudeSubagents, event);
  if (id.empty()) return;
  std::string subtype = base::toLowerAscii(base::trimSpace(session::stringMember(event, "subtype")));
  // Consulted by the update, progress and notification branches only. A task_started event skips
  // it, since that is the event that may introduce the agent.
  auto known = [&] { return hooks.known && hooks.known(s, id); };
  auto usage = [&](subagentObservation& obs) {
    // A null value stands in for a missing usage object; intMember then yields 0 for both counts.
    const base::Json empty;
    auto it = event.find("usage");
    const base::Json& u = it != event.end() ? *it : empty;
    obs.tokens = intMember(u, "total_tokens");
    obs.toolCount = static_cast<int>(intMember(u, "tool_uses"));
  };
  subagentObservation obs;
  obs.provider = "claude";
  if (subtype == "task_started") {
    // Tasks that aren't agents are kept out here, and their later events then fail the known test
    // unless the dock learned the id another way.
    if (!isClaudeAgentTask(event)) return;
    obs.state = "running";
    obs.parentID = session::stringMember(event, "parent_tool_use_id");
    obs.kind = session::stringMember(event, "subagent_type");
    obs.title = titleFrom(hooks, session::stringMember(event, "description"), session::stringMember(event, "prompt"));
    obs.background = session::optionalBoolMember(event, "is_backgrounded");
    obs.playtest = isClaudePlaytestAgentType(obs.kind);
  } else if (subtype == "task_updated") {
    auto patch = event.find("patch");
    // An empty patch changes nothing, so no observation is sent for it.
    if (patch == event.end() || !patch->is_object() || patch->empty() || !known()) return;
    // An unrecognised status leaves the state empty here, while the background flag and error from
    // the same patch are still passed on.
    obs.state = claudeTaskState(session::stringMember(*patch, "status"));
    obs.background = session::optionalBoolMember(*patch, "is_backgrounded");
    obs.error = session::stringMember(*patch, "error");
  } else if (subtype == "task_progress") {
    if (!known()) return;
    obs.activity = base::trimSpaceCopy(session::stringMember(event, "summary"));
    if (obs.activity.empty()) {
      std::string description = base::trimSpaceCopy(session::stringMember(event, "description"));
      if (base::startsWith(description, "Running ")) {
        // Collapses extra space after the verb: 8 is the length of "Running ", so "Running
        // build" becomes "Running build".
        description = "Running " + base::trimSpaceCopy(std::string_view(description).substr(8));
      }
      obs.activity = description;
    }
    usage(obs);
  } else if (subtype == "task_notification") {
    if (!known()) return;
    obs.state = claudeTaskState(session::stringMember(event, "status"));
    // A notification marks the task's end, so a missing or unknown status counts as finished. The
    // choice below then puts the event's summary in obs.summary; only a failed state puts it in
    // obs.error.
    if (obs.state.empty()) obs.state = "finished";
    usage(obs);
    (obs.state == "failed" ? obs.error : obs.summary) = session::stringMember(event, "summary");
  } else {
    return;
  }
  hooks.observe(s, id, callback, obs);
}

void dockClaudeAgentToolResult(ClaudeSession& s, const std::string& toolUseID, const base::Json& content, bool isError,
                               const StreamCallback& callback) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty()) return;
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.observe || !hooks.known || !hooks.known(s, id)) return;
  SubagentReport report = claudeSubagentToolResultReport(content);
  subagentObservation obs;
  obs.provider = "claude";
  // Must come before the background test: handleClaudeSubagentToolResult may already have marked
  // this agent from the same result, and the launch would then return without the dock learning
  // that the agent is in the background.
  if (report.asyncLaunchAck) {
    obs.background = true;
  } else if (s.claudeSubagents.isBackground(id)) {
    // A background agent's tool result is only its launch; its end comes with its notification.
    return;
  } else if (isError) {
    obs.state = "failed";
    obs.error = report.report;
  } else {
    obs.state = "finished";
    obs.summary = report.report;
  }
  hooks.observe(s, id, callback, obs);
}

void emitClaudeToolUseHint(ClaudeSession& s, const std::string& toolName, const base::Json& input,
                           const std::string& parentToolUseID, const StreamCallback& callback) {
  ClaudeFeedHooks hooks = feedHooks();
  if (!hooks.toolUseWorkingHintContent || !callback) return;
  std::optional<std::string> content = hooks.toolUseWorkingHintContent(toolName, input);
  if (!content) return;
  std::string parent = base::trimSpaceCopy(parentToolUseID);
  if (!parent.empty()) {
    // The dock gets the hint as first built; the agent's id is added afterwards, and only to the
    // message for the callback.
    dockClaudeSubagentHint(s, parent, *content, callback);
    if (hooks.withHintAgentID) content = hooks.withHintAgentID(*content, parent);
  }
  desktopwire::StreamMessage m;
  m.Type = "working_hint";
  m.Content = std::move(*content);
  callback(std::move(m));
}

}  // namespace kavrino::claude
