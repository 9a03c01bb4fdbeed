/*
 * Turns loosely shaped JSON items into trimmed strings, canonical type names, success verdicts and
 * status hints. Lookups start at codexField, which copies out a value or gives null, so later
 * steps can test the result instead of handling exceptions for absent keys. The type tests and
 * codexWorkingHint pass an item through codexItemKind and codexCanonicalItemType, then branch on
 * the resulting name. codexWorkingHint hands commands, MCP calls and collab calls to their own
 * hint builders and words the remaining types itself. The functions keep no state between calls,
 * so they can be called in any order.
 */
#include "feed/codex_items.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/tool_hints.h"

namespace kavrino::feed {
namespace {

using base::Json;

std::string itemLowerTrim(std::string_view s) { return base::toLowerAscii(base::trimSpace(s)); }

std::string itemWithoutChars(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// Callers use this before reading inside a nested value, so `{}` is treated like an absent one and
// the outer object or the next key is tried instead.
bool itemIsNonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

// A JSON number read as an integer, a float cut toward zero; nullopt for anything else.
std::optional<int64_t> itemJsonInteger(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

// Only a numeric code can fail an item: text such as "x" gives nullopt and leaves the verdict to
// other fields. Fractions are cut first, so 1.9 becomes 1 and fails, while 0.5 becomes 0 and does
// not.
bool itemFailedExitCode(const Json& item) {
  auto code = itemJsonInteger(codexField(item, {"exit_code", "exitCode"}));
  return code && *code != 0;
}

// Sets `present`, which callers test to tell a real hint from a default StatusHint; a hint may be
// present with an empty detail.
StatusHint itemHint(std::string label, std::string detail) {
  StatusHint h;
  h.label = std::move(label);
  h.detail = std::move(detail);
  h.present = true;
  return h;
}

std::string itemActionTool(const Json& item) {
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function. `contains` must come first, because operator[] on a const object is undefined
  // for a missing key.
  const Json& action = item.is_object() && item.contains("action") ? item["action"] : Json();
  return action.is_object() ? codexFieldString(action, {"tool"}) : std::string();
}

StatusHint itemCommandHint(const Json& item, std::string_view event) {
  std::string cmd = codexFieldString(item, {"command"});
  // Runs before the exit code is looked at, so a suppressed command shows no hint even when it
  // fails.
  if (codexShouldSuppressCommandHint(cmd)) return {};
  const bool completed = base::equalFoldAscii(event, "item.completed");
  StatusHint h = codexHumanCommandHint(cmd, completed);
  // Without a human-readable form, the command summary becomes the detail, and "local operation"
  // stands in when the summary is empty too.
  if (!h.present) {
    std::string summary = codexCommandSummary(cmd);
    h = itemHint("Running command", summary.empty() ? "local operation" : summary);
  }
  // Replaces the label only, so the detail still names the command: `make` with exit code 2 gives
  // "Command failed" and "make". Exit codes are ignored before the completed event.
  if (completed && itemFailedExitCode(item)) h.label = "Command failed";
  return h;
}

}  // namespace

std::string codexString(const Json& value) {
  if (!value.is_string()) return "";
  return base::trimSpaceCopy(value.get_ref<const std::string&>());
}

// Only a missing or null key moves the search on. An empty string or a value of the wrong type
// ends it, so `{"tool":"","toolName":"x"}` yields the empty string. Callers that want to skip
// blanks as well combine separate lookups with codexFirstNonEmpty. The result is a copy and stays
// valid after `item` is gone.
Json codexField(const Json& item, std::initializer_list<std::string_view> keys) {
  if (!item.is_object()) return nullptr;
  for (std::string_view k : keys) {
    auto it = item.find(std::string(k));
    if (it != item.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

std::string codexFieldString(const Json& item, std::initializer_list<std::string_view> keys) {
  return codexString(codexField(item, keys));
}

// Returns an owned string because the views often point at temporaries built in the caller's
// argument list, which die at the end of that expression. Blank texts are skipped and the winner
// is trimmed.
std::string codexFirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::trimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

Json codexNotificationItem(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("item");
    if (it != params.end() && itemIsNonEmptyObject(*it)) return *it;
  }
  return params;
}

// Accepts arguments sent either as an object or as JSON text. Text that fails to parse, or that
// parses to an array or scalar, gives null, so callers need only test is_object().
Json codexJSONMap(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    auto parsed = base::parseJson(base::trimSpace(value.get_ref<const std::string&>()));
    if (parsed && parsed->is_object()) return *parsed;
  }
  return nullptr;
}

// Keeps the order of the array but not its positions: blank and non-text elements are dropped, so
// an index in the result may not match the input.
std::vector<std::string> codexStringSlice(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& v : value) {
    std::string s = codexString(v);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

namespace {
// Reads `outer` itself as text when `inner` is null, otherwise the text at outer.inner. `obj` must
// be an object, which both callers check first.
std::string itemNestedText(const Json& obj, const char* outer, const char* inner) {
  auto it = obj.find(outer);
  if (it == obj.end()) return "";
  if (inner == nullptr) return codexString(*it);
  return it->is_object() ? codexString(codexField(*it, {inner})) : std::string();
}
}  // namespace

std::string codexAppServerThreadID(const Json& value) {
  if (!value.is_object()) return "";
  return codexFirstNonEmpty({itemNestedText(value, "threadId", nullptr), itemNestedText(value, "thread", "id")});
}

std::string codexAppServerTurnID(const Json& value) {
  if (!value.is_object()) return "";
  return codexFirstNonEmpty({itemNestedText(value, "turnId", nullptr), itemNestedText(value, "turn", "id")});
}

// Unlike codexAppServerThreadID, this also accepts conversationId as a last resort. A blank
// identifier counts as absent, so an empty threadId falls through to the next source.
std::string codexProviderConversationID(const Json& params) {
  if (!params.is_object()) return "";
  std::string thread;
  if (auto it = params.find("thread"); it != params.end() && it->is_object()) thread = codexFieldString(*it, {"id"});
  return codexFirstNonEmpty({codexFieldString(params, {"threadId"}), thread, codexFieldString(params, {"conversationId"})});
}

// Returned untrimmed and in its original case; callers normalise it before comparing.
std::string codexItemKind(const Json& item) {
  Json kind = codexField(item, {"type", "kind"});
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

// Separators are removed before matching, so "commandExecution", "command_execution" and "
// Command-Execution " meet in one name. Matching is by substring and the first hit wins, so the
// order of the tests is part of the result: "mcpToolCallError" becomes "mcptoolcallerror" and
// matches "mcp" before "error" is tried, giving "mcp_tool_call".
std::string codexCanonicalItemType(std::string_view kind) {
  std::string t = itemWithoutChars(itemLowerTrim(kind), "_-/. \t\r\n");
  if (t.empty() || t == "unknown") return "";
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("agentmessage") || has("assistant")) return "agent_message";
  if (has("commandexecution") || has("command")) return "command_execution";
  if (has("websearch")) return "web_search";
  if (has("mcptoolcall") || has("mcp")) return "mcp_tool_call";
  if (has("collabagenttoolcall") || has("collabtoolcall")) return "collab_tool_call";
  if (has("functioncalloutput")) return "function_call_output";
  // Plain "message" must match exactly; as a substring it would also claim kinds such as
  // "systemMessage", which now pass through under their own name.
  if (t == "message" || has("usermessage")) return "message";
  if (has("reasoning")) return "reasoning";
  if (has("error")) return "error";
  // An unrecognised kind is only trimmed and lowercased, keeping its separators. "fileChange" thus
  // becomes "filechange" while "file_change" stays as it is, which is why the lists of types below
  // carry both spellings.
  return itemLowerTrim(kind);
}

// Callers compare against names without separators: "spawn_agent", "spawnAgent" and "spawn-agent"
// all become "spawnagent".
std::string codexCanonicalCollabToolName(std::string_view name) {
  return itemWithoutChars(itemLowerTrim(name), "\t\n\r -./_");
}

// Presence here means carrying information: false, blank text and empty containers count as
// absent, but a number counts as present even when it is 0.
bool codexValuePresent(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_object() || value.is_array()) return !value.empty();
  if (value.is_string()) return !base::trimSpace(value.get_ref<const std::string&>()).empty();
  return true;
}

// Success is the default and evidence of failure overrides it, so `{}` and a non-object pass. A
// status that is text must be one of the listed words: an unfamiliar one, or one such as
// "running", fails the item. A status that is not text reads as empty and passes.
bool codexItemCompletedSuccessfully(const Json& item) {
  if (!item.is_object()) return true;
  if (itemFailedExitCode(item)) return false;
  // Only a JSON boolean true counts; the text "true" or the number 1 does not set a flag.
  auto isTrue = [&](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
  };
  if (isTrue(item, "isError")) return false;
  if (auto it = item.find("result"); it != item.end() && itemIsNonEmptyObject(*it) && isTrue(*it, "isError")) return false;
  // Some items carry an error field without an error, so null, blank text, false and `{}` are let
  // through.
  if (auto it = item.find("error"); it != item.end() && codexValuePresent(*it)) return false;
  if (isTrue(item, "cancelled") || isTrue(item, "canceled")) return false;
  std::string status = base::toLowerAscii(codexFieldString(item, {"status", "state", "outcome"}));
  return status.empty() || status == "done" || status == "success" || status == "complete" || status == "completed" ||
         status == "succeeded";
}

// Walks the value recursively and returns the first non-empty text found in an object, without
// combining keys. Arrays are different: the texts of their elements are joined with newlines and
// blank ones are skipped, so " a " and "b" give "a\nb". Numbers and booleans yield nothing.
std::string codexExtractAgentMessageText(const Json& value) {
  if (value.is_string()) return base::trimSpaceCopy(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out;
    for (const Json& v : value) {
      std::string s = codexExtractAgentMessageText(v);
      if (s.empty()) continue;
      if (!out.empty()) out += '\n';
      out += s;
    }
    return base::trimSpaceCopy(out);
  }
  if (!value.is_object()) return "";
  // The order sets priority: a direct "text" beats "message", and "content" comes last. The
  // wrappers tried further down are reached only when none of these holds text.
  for (const char* key : {"text", "message", "output_text", "final_output", "result", "content"}) {
    if (auto it = value.find(key); it != value.end()) {
      std::string s = codexExtractAgentMessageText(*it);
      if (!s.empty()) return s;
    }
  }
  if (auto it = value.find("message"); it != value.end() && itemIsNonEmptyObject(*it)) {
    if (auto c = it->find("content"); c != it->end()) {
      std::string s = codexExtractAgentMessageText(*c);
      if (!s.empty()) return s;
    }
  }
  // Opens the envelopes around an item. `{"turn":{"items":[{"text":"t"}]}}` goes through "turn",
  // then "items", and ends at "t".
  for (const char* key : {"delta", "item", "turn"}) {
    if (auto it = value.find(key); it != value.end() && itemIsNonEmptyObject(*it)) {
      std::string s = codexExtractAgentMessageText(*it);
      if (!s.empty()) return s;
    }
  }
  if (auto it = value.find("items"); it != value.end()) return codexExtractAgentMessageText(*it);
  return "";
}

// The completed text wins only when it extends or equals the streamed one, or when nothing was
// streamed: "Hel" and "Hello" give "Hello". If they diverge, or the completed text is empty, the
// streamed text is kept, so text already received is not replaced by something different.
std::string codexCompletedAgentMessageText(std::string_view streamed, std::string_view completed) {
  std::string_view s = base::trimSpace(streamed);
  std::string_view c = base::trimSpace(completed);
  if (s.empty() || base::startsWith(c, s)) return std::string(c);
  return std::string(s);
}

// Works from the raw kind because the canonical type maps both "userMessage" and "message" to
// "message". A plain "message" therefore needs the role "user" to qualify.
bool codexItemIsUserMessage(const Json& item) {
  std::string kind = base::toLowerAscii(itemWithoutChars(base::trimSpace(codexItemKind(item)), "_-"));
  if (kind == "usermessage") return true;
  return kind == "message" && base::equalFoldAscii(codexFieldString(item, {"role"}), "user");
}

bool codexItemWidensSilenceBudget(const Json& item) {
  // Built once on first use and then only read. The views point at string literals, so they stay
  // valid for the life of the program.
  static const std::vector<std::string_view> kinds = {
      "command_execution", "mcp_tool_call", "web_search", "collab_tool_call", "filechange", "file_change",
      "scriptchange", "script_change", "dynamictoolcall", "dynamic_tool_call", "codecell", "code_cell"};
  std::string t = codexCanonicalItemType(codexItemKind(item));
  return std::find(kinds.begin(), kinds.end(), t) != kinds.end();
}

// Narrower than the silence list: collab calls, dynamic tool calls and code cells do not count
// here. An item without a status or exit code passes the success test, so the type alone then
// decides.
bool codexCompletedParentToolWork(const Json& item, bool fromChild) {
  if (fromChild || !item.is_object() || item.empty() || !codexItemCompletedSuccessfully(item)) return false;
  std::string t = codexCanonicalItemType(codexItemKind(item));
  return t == "command_execution" || t == "mcp_tool_call" || t == "web_search" || t == "filechange" ||
         t == "file_change" || t == "scriptchange" || t == "script_change";
}

std::string codexScriptChangeDetail(const Json& item) {
  // Skips blank and non-text values and goes on to the next key, which codexField would not do.
  auto scan = [](const Json& obj) {
    for (const char* key : {"path", "script_path", "scriptPath", "game_path", "gamePath", "file_path", "filePath",
                            "target", "instance_path", "instancePath"}) {
      if (auto it = obj.find(key); it != obj.end()) {
        std::string s = codexString(*it);
        if (!s.empty()) return s;
      }
    }
    return std::string();
  };
  if (!item.is_object()) return "";
  std::string d = scan(item);
  // The nested action is consulted only when the item itself names no target, so a top-level path
  // takes precedence.
  if (d.empty()) {
    if (auto it = item.find("action"); it != item.end() && itemIsNonEmptyObject(*it)) d = scan(*it);
  }
  return d;
}

bool codexShouldSuppressCommandHint(std::string_view command) {
  std::string n = lowerAscii(codexNormalizeCommand(command));
  // The space in the prefix keeps longer command names that merely begin with "write-output" from
  // being suppressed.
  return n == "write-output" || base::startsWith(n, "write-output ");
}

bool codexLooksLikePlaytestSubagentPrompt(std::string_view prompt) {
  std::string p = itemLowerTrim(prompt);
  return !p.empty() && (p.find("start a playtest") != std::string::npos ||
                        p.find("use only playtest tools") != std::string::npos ||
                        p.find("kavrino_test_") != std::string::npos);
}

// Tries the three built-in codex resource tools, then the general categorisation, then a label
// made from the raw name. A result without `present` means that both names were blank or consisted
// of separators only.
StatusHint codexMCPToolHint(std::string_view serverIn, std::string_view toolIn, const Json& arguments) {
  std::string server = base::trimSpaceCopy(serverIn);
  std::string tool = base::trimSpaceCopy(toolIn);
  if (server == "codex") {
    if (tool == "list_mcp_resources") return itemHint("Checking", "MCP resources");
    if (tool == "list_mcp_resource_templates") return itemHint("Checking", "MCP resource templates");
    if (tool == "read_mcp_resource") return itemHint("Reading", "MCP resource");
  }
  if (!tool.empty()) {
    // A name containing "__" is taken as already qualified and the server is ignored. Otherwise
    // server "a" and tool "b" become "mcp__a__b"; without a server the bare tool name is used.
    std::string qualified = tool.find("__") != std::string::npos || server.empty() ? tool : "mcp__" + server + "__" + tool;
    std::string args = arguments.is_null() ? "{}" : base::dumpJson(arguments);
    StatusHint h = categorizeToolUse(qualified, args);
    // A blank label means the categorisation had no answer, so the generic wording below takes
    // over.
    if (!base::trimSpace(h.label).empty()) {
      h.present = true;
      return h;
    }
  }
  std::string name = tool.empty() ? server : tool;
  if (name.empty()) return {};
  // Double underscores are replaced first, so "a__b" becomes "a b" and not "a  b" with two spaces.
  std::string detail = base::trimSpaceCopy(base::replaceAll(base::replaceAll(name, "__", " "), "_", " "));
  if (detail.empty()) return {};
  return itemHint("Using tool", detail);
}

// Always returns a present hint; the fields read here only choose between the two labels. The
// agent type "roblox_tester" settles it at once, and otherwise the prompt is examined, but only
// for a spawn call.
StatusHint codexCollabToolHint(const Json& item) {
  std::string name = codexFirstNonEmpty({codexFieldString(item, {"name"}), codexFieldString(item, {"tool", "toolName"}),
                                         codexFieldString(item, {"call_name", "callName"})});
  const Json action = item.is_object() && item.contains("action") && item["action"].is_object() ? item["action"] : Json();
  if (action.is_object()) {
    name = codexFirstNonEmpty({name, codexFieldString(action, {"name"}), codexFieldString(action, {"tool", "toolName"}),
                               codexFieldString(action, {"call_name", "callName"})});
  }
  Json args = codexJSONMap(codexField(item, {"arguments", "args"}));
  // The action's arguments are a fallback for when the item's own are missing, empty or do not
  // decode to an object.
  if ((!args.is_object() || args.empty()) && action.is_object()) args = codexJSONMap(codexField(action, {"arguments", "args"}));
  std::string agentType = codexFirstNonEmpty({codexFieldString(item, {"agent_type", "agentType"}),
                                              codexFieldString(args, {"agent_type", "agentType"}),
                                              codexFieldString(args, {"subagent_type", "subagentType"})});
  bool playtest = base::equalFoldAscii(agentType, "roblox_tester");
  if (!playtest && codexCanonicalCollabToolName(name) == "spawnagent") {
    playtest = codexLooksLikePlaytestSubagentPrompt(codexFieldString(item, {"prompt"}));
  }
  return itemHint(playtest ? "Spawning Playtest Subagent" : "Spawning subagent", "");
}

// Each branch picks the most specific detail available and caps it in length; the cap includes the
// ellipsis, so 200 characters limited to 140 come out as 137 plus "...". An empty StatusHint tells
// the caller that this event has nothing to show.
StatusHint codexWorkingHint(const Json& item, std::string_view event) {
  const std::string type = codexCanonicalItemType(codexItemKind(item));
  const bool started = base::equalFoldAscii(event, "item.started");
  if (type == "web_search") {
    const Json action = item.contains("action") && item["action"].is_object() ? item["action"] : Json();
    std::string actionType = action.is_object() ? base::toLowerAscii(codexFieldString(action, {"type"})) : "";
    std::string query = codexFieldString(item, {"query"});
    if (actionType == "search") {
      return itemHint("Searching the web", codexTruncate(codexFirstNonEmpty({codexFieldString(action, {"query"}), query, "web"}), 140));
    }
    if (actionType == "open_page") {
      return itemHint("Fetching", codexTruncate(codexFirstNonEmpty({codexFieldString(action, {"url"}), query, "web page"}), 140));
    }
    if (actionType == "find_in_page") {
      return itemHint("Searching page", codexTruncate(codexFirstNonEmpty({codexFieldString(action, {"pattern"}),
                                                                       codexFieldString(action, {"url"}), "page content"}),
                                                  140));
    }
    // A search that has only started and has no recognised action gets no hint; later events show
    // the query, or "web" if there is none.
    if (started) return {};
    return itemHint("Searching the web", codexTruncate(codexFirstNonEmpty({query, "web"}), 140));
  }
  if (type == "filechange" || type == "file_change" || type == "scriptchange" || type == "script_change") {
    std::string d = codexTruncate(codexScriptChangeDetail(item), 140);
    return itemHint("Editing", d.empty() ? "script" : d);
  }
  if (type == "command_execution") return itemCommandHint(item, event);
  if (type == "mcp_tool_call") {
    std::string tool = codexFirstNonEmpty({codexFieldString(item, {"tool", "toolName"}), itemActionTool(item)});
    StatusHint h = codexMCPToolHint(codexFieldString(item, {"server", "serverName"}), tool,
                                    codexField(item, {"arguments", "args"}));
    // Without a usable server or tool name the code falls through, and a started call ends at the
    // generic "Working" hint with "mcp_tool_call" as its detail.
    if (h.present) {
      h.detail = codexTruncate(h.detail, 140);
      return h;
    }
  }
  if (type == "collab_tool_call") return codexCollabToolHint(item);
  if (type == "subagentactivity") {
    if (!started) return {};
    std::string name = codexFirstNonEmpty({codexFieldString(item, {"agent_role", "agentRole", "role"}),
                                           codexFieldString(item, {"agent_nickname", "agentNickname", "nickname"})});
    if (codexCanonicalCollabToolName(name) == "robloxtester") return itemHint("Playtest subagent working", "");
    return itemHint("Subagent working", name.empty() ? "" : codexTruncate(name, 80));
  }
  if (type == "collab_tool_call" || type == "subagentactivity") return {};
  // Catch-all for unrecognised tools, on the start event only: "imageView" shows "Working" when it
  // starts and nothing when it completes. Text, reasoning and error items are excluded because
  // they are not tool work.
  if (!type.empty() && type != "reasoning" && type != "agent_message" && type != "message" && type != "error" && started) {
    return itemHint("Working", codexTruncate(type, 80));
  }
  return {};
}

// Empty unless the item is an MCP call with a tool name. The name is passed on as received,
// without the server prefix that codexMCPToolHint adds.
std::string codexStudioCommandFromItem(const Json& item) {
  if (codexCanonicalItemType(codexItemKind(item)) != "mcp_tool_call") return "";
  std::string tool = codexFirstNonEmpty({codexFieldString(item, {"tool", "toolName"}), itemActionTool(item)});
  if (tool.empty()) return "";
  Json args = codexField(item, {"arguments", "args"});
  return studioCommandForToolUse(tool, base::dumpJson(args));
}

}  // namespace kavrino::feed
