/*
 * Reads the JSON of Codex notifications and items, sorts thread ids into two caller-owned sets
 * (children and playtest), and pulls a playtest runner's report text out of items. The tracking
 * functions insert into those sets and do not remove from them, so a mark stays until the caller
 * drops it. Kinds, roles and tool names are compared in canonical form, and fields are looked up
 * under both snake_case and camelCase keys. Report extraction starts at
 * codexPlaytestResultFromItem, which picks a parser by item type and passes the agent filter down
 * to it. Input of the wrong shape yields false or nullopt.
 */
#include "codex/child_threads.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/codex_dock.h"
#include "feed/codex_items.h"

namespace kavrino::codex {

using base::Json;
using feed::codexCollabToolName;
using feed::codexField;
using feed::codexFieldString;
using feed::codexFirstNonEmpty;

namespace {

// An empty object counts as absent, so a bare {} makes the lookup move on to the next source.
bool isNonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

// Canonical form drops case and separators, so "roblox_tester" and "Roblox-Tester" both match.
bool isPlaytestRole(std::string_view role) { return feed::codexCanonicalCollabToolName(role) == "robloxtester"; }

// The activity object of a subagent notification; kindKeys name where the item's kind is read.
std::optional<Json> subAgentActivity(const Json& params, std::initializer_list<std::string_view> kindKeys) {
  // A dedicated activity member is accepted without a kind check; only the fallback below has to
  // prove its kind.
  Json activity = codexField(params, {"sub_agent_activity", "subAgentActivity"});
  if (isNonEmptyObject(activity)) return activity;
  // Without a non-empty "item" object the params themselves are treated as the item.
  const Json item = params.contains("item") && isNonEmptyObject(params["item"]) ? params["item"] : params;
  if (feed::codexCanonicalCollabToolName(codexFieldString(item, kindKeys)) != "subagentactivity") return std::nullopt;
  return item;
}

// The activity's own id wins. A plain thread_id counts only on the activity; from the params only
// the agent-specific keys are read.
std::string activityThread(const Json& activity, const Json& params) {
  return codexFirstNonEmpty({codexFieldString(activity, {"agent_thread_id", "agentThreadId", "thread_id", "threadId"}),
                             codexFieldString(params, {"agent_thread_id", "agentThreadId"})});
}

bool isCollabCall(const Json& item) {
  return feed::codexCanonicalItemType(feed::codexItemKind(item)) == "collab_tool_call";
}

// Returns the first non-empty value in iteration order and ignores its key, so
// {"completed":"Report"} gives "Report", and text under another status key would be returned just
// the same.
std::string firstNonEmptyStatus(const Json& status) {
  if (!status.is_object()) return {};
  for (const auto& [key, value] : status.items()) {
    if (std::string t = feed::codexString(value); !t.empty()) return t;
  }
  return {};
}

}  // namespace

bool codexTrackStartedChildThread(const Json& params, codexThreadSet& children, codexThreadSet& playtest) {
  const auto started = feed::codexStartedThreadOf(params);
  // A thread without a parent is not a child; both sets stay untouched.
  if (started.id.empty() || started.parent.empty()) return false;
  children.insert(started.id);
  if (isPlaytestRole(started.role)) playtest.insert(started.id);
  return true;
}

// Unlike the started notification, an activity needs no parent: a thread id is enough to record a
// child.
void codexTrackSubAgentActivity(const Json& params, codexThreadSet& children, codexThreadSet& playtest) {
  auto activity = subAgentActivity(params, {"type", "kind"});
  if (!activity) return;
  const std::string thread = activityThread(*activity, params);
  if (thread.empty()) return;
  children.insert(thread);
  const std::string role = codexFirstNonEmpty({codexFieldString(*activity, {"agent_role", "agentRole", "role"}),
                                               codexFieldString(params, {"agent_role", "agentRole"})});
  // A missing or different role does not undo an earlier playtest mark.
  if (isPlaytestRole(role)) playtest.insert(thread);
}

std::optional<std::string> codexFinishedSubAgentThread(const Json& params) {
  // Only `type` names the item's kind here, because `kind` is read below as a status.
  auto activity = subAgentActivity(params, {"type"});
  if (!activity) return std::nullopt;
  const std::string status = base::toLowerAscii(codexFieldString(*activity, {"kind", "status"}));
  static const std::set<std::string, std::less<>> ended = {"closed",   "failed",   "errored",   "canceled",   "cancelled",
                                                           "finished", "shutdown", "completed", "interrupted"};
  // A missing status reads as an empty string, which is not in the set, so the subagent counts as
  // still running.
  if (!ended.count(status)) return std::nullopt;
  std::string thread = activityThread(*activity, params);
  if (thread.empty()) return std::nullopt;
  return thread;
}

std::vector<std::string> codexCollabReceiverThreads(const Json& item) {
  return feed::codexStringSlice(codexField(item, {"receiver_thread_ids", "receiverThreadIds"}));
}

bool codexIsSpawnAgentCollabItem(const Json& item) { return isCollabCall(item) && codexCollabToolName(item) == "spawnagent"; }

// Names are compared without separators: "send_input" arrives here as "sendinput".
bool codexIsWakeAgentCollabItem(const Json& item) {
  if (!isCollabCall(item)) return false;
  const std::string name = codexCollabToolName(item);
  return name == "sendinput" || name == "resumeagent" || name == "sendmessage" || name == "followuptask";
}

// Accepts a wait on any agents, playtest or not; codexHasPlaytestReceiver is the test that looks
// at the receivers.
bool codexPlaytestWaitItem(const Json& item) { return isCollabCall(item) && codexCollabToolName(item) == "wait"; }

void codexTrackCollabReceiverThreads(const Json& item, codexThreadSet& children) {
  // Receivers of a wait call, or of any other collab tool, are not recorded.
  if (!codexIsSpawnAgentCollabItem(item) && !codexIsWakeAgentCollabItem(item)) return;
  for (auto& id : codexCollabReceiverThreads(item)) children.insert(id);
}

// Marks receivers by the wording of the spawn prompt. It does not touch the children set, so
// codexTrackCollabReceiverThreads has to see the same item for the id to be in both.
void codexTrackPlaytestSubagents(const Json& item, codexThreadSet& playtest) {
  if (!codexIsSpawnAgentCollabItem(item) || !feed::codexLooksLikePlaytestSubagentPrompt(codexFieldString(item, {"prompt"}))) {
    return;
  }
  for (auto& id : codexCollabReceiverThreads(item)) playtest.insert(id);
}

// One matching receiver is enough; an item with no receivers gives false.
bool codexHasPlaytestReceiver(const Json& item, const codexThreadSet& playtest) {
  for (const auto& id : codexCollabReceiverThreads(item)) {
    if (playtest.count(id)) return true;
  }
  return false;
}

// Recognises a runner by what it calls rather than by role or prompt. Nothing here checks that the
// thread is a known child.
bool codexTrackPlaytestToolUse(const Json& item, std::string_view threadIn, codexThreadSet& playtest) {
  // The trimmed id is what gets stored, matching the trimmed lookup in
  // codexIsPlaytestAgentCandidate.
  const std::string thread = base::trimSpaceCopy(threadIn);
  if (thread.empty() || feed::codexCanonicalItemType(feed::codexItemKind(item)) != "mcp_tool_call") return false;
  std::string actionTool;
  if (auto it = item.find("action"); it != item.end() && it->is_object()) actionTool = codexFieldString(*it, {"tool"});
  const std::string tool = codexFirstNonEmpty({codexFieldString(item, {"tool", "toolName"}), actionTool});
  // A substring match on the lowered name, so text before "kavrino_test_" does no harm.
  if (base::toLowerAscii(tool).find("kavrino_test_") == std::string::npos) return false;
  // False also when the thread was already marked by its role or spawn prompt.
  return playtest.insert(thread).second;
}

// With children {c1, c2} and playtest {c2}, c2 passes as a runner, c1 is refused, and a blank or
// unknown id passes.
bool codexIsPlaytestAgentCandidate(std::string_view agentID, const codexThreadSet& children,
                                   const codexThreadSet& playtest) {
  const std::string id = base::trimSpaceCopy(agentID);
  return id.empty() || playtest.count(id) > 0 || children.count(id) == 0;
}

bool codexPlaytestAgentFilter::allows(std::string_view agentID) const {
  return !allow || allow(base::trimSpaceCopy(agentID));
}

std::optional<std::string> codexPlaytestResultFromItem(const Json& item, const codexPlaytestAgentFilter& f) {
  const std::string type = feed::codexCanonicalItemType(
      codexFirstNonEmpty({codexFieldString(item, {"type"}), codexFieldString(item, {"kind"})}));
  if (type == "message") {
    // Only user messages are searched, so an assistant quoting the notification tags does not
    // produce a report.
    if (!base::equalFoldAscii(codexFieldString(item, {"role"}), "user")) return std::nullopt;
    return codexPlaytestResultFromNotificationBlocks(codexField(item, {"content"}), f);
  }
  if (type == "collab_tool_call") return codexPlaytestResultFromWaitAgentsState(item, f);
  if (type == "function_call_output") return codexPlaytestResultFromWaitOutput(codexFieldString(item, {"output"}), f);
  return std::nullopt;
}

std::optional<std::string> codexPlaytestResultFromWaitAgentsState(const Json& item, const codexPlaytestAgentFilter& f) {
  if (!codexPlaytestWaitItem(item)) return std::nullopt;
  const Json states = codexField(item, {"agents_states", "agentsStates"});
  if (!states.is_object()) return std::nullopt;
  // The first allowed agent with a non-empty message wins; later agents are not looked at.
  for (const auto& [agent, state] : states.items()) {
    if (!state.is_object() || !f.allows(agent)) continue;
    if (std::string m = codexFieldString(state, {"message"}); !m.empty()) return m;
  }
  return std::nullopt;
}

std::optional<std::string> codexPlaytestResultFromWaitOutput(std::string_view output, const codexPlaytestAgentFilter& f) {
  auto doc = base::parseJson(base::trimSpace(output));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto status = doc->find("status");
  if (status == doc->end() || !status->is_object()) return std::nullopt;
  for (const auto& [agent, entry] : status->items()) {
    if (!entry.is_object() || !f.allows(agent)) continue;
    // Only the "completed" text counts here, while a notification accepts text under any status
    // key.
    if (std::string c = codexFieldString(entry, {"completed"}); !c.empty()) return c;
  }
  return std::nullopt;
}

std::optional<std::string> codexPlaytestResultFromNotificationBlocks(const Json& content,
                                                                     const codexPlaytestAgentFilter& f) {
  if (!content.is_array()) return std::nullopt;
  // Blocks are parsed one at a time and not joined, so both tags must lie in the same block.
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string text = codexFirstNonEmpty({codexFieldString(block, {"text"}), codexFieldString(block, {"message"})});
    if (auto r = codexPlaytestResultFromNotificationText(text, f)) return r;
  }
  return std::nullopt;
}

std::optional<std::string> codexPlaytestResultFromNotificationText(std::string_view textIn,
                                                                   const codexPlaytestAgentFilter& f) {
  constexpr std::string_view open = "<subagent_notification>", close = "</subagent_notification>";
  const std::string_view text = base::trimSpace(textIn);
  const size_t a = text.find(open), b = text.find(close);
  // Besides rejecting reversed tags, this keeps the unsigned length below from wrapping. The
  // opening tag has 23 characters: with it at 0, a closing tag at 40 leaves 17 characters, and one
  // at 23 leaves none.
  if (a == std::string_view::npos || b == std::string_view::npos || b < a + open.size()) return std::nullopt;
  const std::string_view inner = base::trimSpace(text.substr(a + open.size(), b - a - open.size()));
  if (inner.empty()) return std::nullopt;
  auto doc = base::parseJson(inner);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto agent = doc->find("agent_id");
  auto status = doc->find("status");
  // The string check has to come before get_ref below, which throws on a value of another type.
  if (agent == doc->end() || !agent->is_string() || status == doc->end() || !status->is_object()) return std::nullopt;
  if (!f.allows(agent->get_ref<const std::string&>())) return std::nullopt;
  std::string report = firstNonEmptyStatus(*status);
  if (report.empty()) return std::nullopt;
  return report;
}

}  // namespace kavrino::codex
