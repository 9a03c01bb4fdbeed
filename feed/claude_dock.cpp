/*
 * Translates Claude tool calls, sub-agent events and tool results into observations on the agents
 * dock, linked by the tool-use id. dockClaudeAgentToolUse opens a card under that id; later events
 * carry it as their parent id and add the model or the activity, and the tool result closes the
 * card or marks it as a background run. Activity and results are ignored for ids the dock does not
 * know, so the tool use has to be docked first.
 */
#include "feed/claude_dock.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/shell_analysis.h"
#include "feed/text.h"
#include "feed/tool_hints.h"

namespace kavrino::feed {
namespace {

using base::Json;

// Drops separators as well as case, so " Roblox-Tester " and "roblox_tester" both become
// "robloxtester".
std::string canonicalAgentType(std::string_view s) {
  std::string out;
  for (char c : lowerAscii(base::trimSpace(s))) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') continue;
    out += c;
  }
  return out;
}

std::string strMember(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool isClaudeTaskToolName(std::string_view name) {
  std::string l = lowerAscii(base::trimSpace(name));
  return l == "task" || l == "agent" || l == "mcp__task" || l == "mcp__claude__task";
}

bool isPlaytestAgentType(std::string_view subagentType) {
  return !base::trimSpace(subagentType).empty() && canonicalAgentType(subagentType) == canonicalAgentType("roblox-tester");
}

bool claudeSubagentIsAsyncLaunchAck(std::string_view text) {
  // A finished report may quote the launch phrase, so the marker rules out an acknowledgement
  // first.
  if (contains(text, "The report follows:")) return false;
  std::string l = lowerAscii(text);
  return contains(l, "async agent launched") || contains(l, "async task launched");
}

std::string claudeToolResultText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  for (const auto& block : content) {
    // Blocks of other types are skipped, and the text blocks are joined with a newline between
    // them.
    if (strMember(block, "type") != "text") continue;
    std::string t = strMember(block, "text");
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// The order matters: acknowledgements return first, then the text before the marker goes, then the
// usage trailer, and last the single lines are cleaned.
SubagentReport claudeSubagentToolResultReport(const Json& content) {
  std::string text = claudeToolResultText(content);
  if (claudeSubagentIsAsyncLaunchAck(text)) return {"", true};
  constexpr std::string_view kMarker = "The report follows:";
  bool marker = false;
  if (size_t at = text.find(kMarker); at != std::string::npos) {
    text = text.substr(at + kMarker.size());
    marker = true;
  }
  // Searches from the end, so an earlier "<usage>" quoted in the report survives when a real
  // trailer follows.
  if (size_t at = text.rfind("<usage>"); at != std::string::npos) text.resize(at);
  text = base::replaceAll(text, "\r\n", "\n");
  std::string out;
  bool first = true;
  for (auto line : base::split(text, '\n')) {
    if (base::trimSpace(line).starts_with("agentId:")) continue;
    // Removes one level of indent, and only after a marker: lines indented by 2 and 4 spaces come
    // out with 0 and 2, which keeps nested lists readable.
    if (marker && line.size() >= 2 && line.starts_with("  ")) line.remove_prefix(2);
    if (!first) out += '\n';
    first = false;
    out.append(line);
  }
  return {trimmed(out), false};
}

void dockClaudeAgentToolUse(subagentDock& dock, std::string_view toolUseID, std::string_view toolName,
                            std::string_view parentToolUseID, const Emitter& emit, std::string_view toolInput) {
  if (!isClaudeTaskToolName(toolName) || base::trimSpace(toolUseID).empty()) return;
  Json in = Json::object();
  // Input that is not a JSON object counts as empty, and the check below then returns without
  // opening a card.
  if (auto parsed = base::parseJson(toolInput); parsed && parsed->is_object()) in = std::move(*parsed);
  std::string description = strMember(in, "description"), prompt = strMember(in, "prompt");
  std::string type = strMember(in, "subagent_type");
  if (base::trimSpace(description).empty() && base::trimSpace(prompt).empty() && base::trimSpace(type).empty()) return;
  subagentObservation o;
  o.provider = "claude";
  o.parentID = std::string(parentToolUseID);
  o.kind = type;
  // Falls back to the first line of the prompt when the description is blank.
  o.title = base::trimSpace(description).empty() ? subagentFirstLine(prompt) : description;
  o.model = strMember(in, "model");
  if (auto it = in.find("run_in_background"); it != in.end() && it->is_boolean()) o.background = it->get<bool>();
  o.playtest = isPlaytestAgentType(type);
  dock.observe(toolUseID, emit, o);
}

std::string dockClaudeSubagentEvent(subagentDock& dock, std::string_view parentToolUseID, const Json& message,
                                    const Emitter& emit) {
  std::string id = trimmed(parentToolUseID);
  std::string model = trimmed(strMember(message, "model"));
  // The id is returned even when there is no model to record, so the caller can use it either way.
  if (id.empty() || model.empty()) return id;
  subagentObservation o;
  o.provider = "claude";
  o.model = model;
  dock.observe(id, emit, o);
  return id;
}

void dockClaudeSubagentHint(subagentDock& dock, std::string_view agentID, std::string_view hintContent,
                            const Emitter& emit) {
  std::string id = trimmed(agentID);
  if (id.empty() || !dock.known(id)) return;
  subagentObservation o;
  o.activity = subagentHintActivity(hintContent);
  if (o.activity.empty()) return;
  dock.observe(id, emit, o);
}

void dockClaudeAgentToolResult(subagentDock& dock, std::string_view toolUseID, const Json& content, bool isError,
                               bool runIsBackground, const Emitter& emit) {
  std::string id = trimmed(toolUseID);
  if (id.empty() || !dock.known(id)) return;
  SubagentReport r = claudeSubagentToolResultReport(content);
  subagentObservation o;
  // Checked before the other flags: an acknowledgement marks the run as background and sets no end
  // state, even if isError is set.
  if (r.asyncAck) {
    o.background = true;
  } else if (runIsBackground) {
    return;
  } else if (isError) {
    o.state = "failed";
    o.error = r.report;
  } else {
    o.state = "finished";
    o.summary = r.report;
  }
  dock.observe(id, emit, o);
}

void emitClaudeToolUseHint(subagentDock& dock, std::string_view toolName, std::string_view toolInput,
                           std::string_view parentToolUseID, const Emitter& emit) {
  auto content = toolUseWorkingHintContent(toolName, toolInput);
  // Without an emitter the function stops here, before the sub-agent's card is touched.
  if (!content || !emit) return;
  std::string parent = trimmed(parentToolUseID);
  if (!parent.empty()) {
    // Uses the content before the agent id is added. An agent the dock does not know gets no card
    // update, but its hint is still sent with the id.
    dockClaudeSubagentHint(dock, parent, *content, emit);
    *content = withHintAgentID(*content, parent);
  }
  desktopwire::StreamMessage m;
  m.Type = "working_hint";
  m.Content = std::move(*content);
  emit(std::move(m));
}

}  // namespace kavrino::feed
