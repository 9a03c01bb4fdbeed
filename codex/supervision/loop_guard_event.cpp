/*
 * Turns a degeneration verdict into a short case name and a tool class, and puts both into the
 * user's stop text and the analytics event. The tool class comes from the verdict's fingerprint:
 * its prefix picks the kind of tool, and shell commands, whether direct or inside an MCP call's
 * arguments, go on to codexLoopShellClass. Both outputs use the same two functions, so the text a
 * user quotes agrees with the event. The detailed text and the event are kept to credits turns on
 * a Luna model.
 */
#include "codex/supervision/loop_guard_event.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "codex/supervision/site_api.h"
#include "feed/shell_analysis.h"
#include "platform/executable.h"

namespace kavrino::codex::supervision {

using base::Json;

// The lambda touches codexAnalyticsEventPoster only when called, so setting up this global does
// not depend on the other one being ready.
std::function<void(const std::string&, const Json&)> codexLoopGuardEventPoster =
    [](const std::string& apiKey, const Json& event) { codexAnalyticsEventPoster(apiKey, event); };

bool codexIsLunaModel(std::string_view model) {
  return base::toLowerAscii(base::trimSpace(model)).find("luna") != std::string::npos;
}

std::string codexLoopGuardCase(const codexDegenerationVerdict& v) {
  // For no_progress the call count picks the case: 29 calls give noop_shell_12, 30 give
  // shell_run_30.
  if (v.guard == "no_progress") return v.calls >= 30 ? "shell_run_30" : "noop_shell_12";
  if (v.guard == "repeat_cycle") return v.period == 1 ? "single_repeat" : "short_cycle";
  return "";
}

// Compares whole words in lower case, so the caller must lower the word first.
bool codexMirrorSearchCommand(std::string_view word) {
  for (std::string_view c : {"rg", "grep", "egrep", "fgrep", "find", "fd", "ls", "tree", "dir", "get-childitem", "gci",
                             "select-string", "sls", "git"}) {
    if (word == c) return true;
  }
  return false;
}

std::string codexNormalizeCommandKeepPipes(std::string_view command) {
  std::string cmd = base::trimSpaceCopy(command);
  // The -lc form is tried before -c, and the result is searched again for -command, so a
  // PowerShell call inside a shell wrapper is unwrapped as well.
  std::string after = feed::codexExtractAfterFlag(cmd, "-lc ");
  if (after.empty()) after = feed::codexExtractAfterFlag(cmd, "-c ");
  if (!after.empty()) cmd = after;
  if (std::string c = feed::codexExtractAfterFlag(cmd, "-command "); !c.empty()) cmd = c;
  std::string blanked;
  for (size_t i = 0; i < cmd.size();) {
    // The two-character operators are tested first so that both characters go at once; a single &
    // stays. Quotes are not tracked, so operators inside quoted text are blanked too. The commands
    // after an operator remain: a && b; c becomes a b c.
    if (i + 1 < cmd.size() && ((cmd[i] == '&' && cmd[i + 1] == '&') || (cmd[i] == '|' && cmd[i + 1] == '|'))) {
      blanked += ' ';
      i += 2;
    } else if (cmd[i] == ';' || cmd[i] == '|') {
      blanked += ' ';
      ++i;
    } else {
      blanked += cmd[i++];
    }
  }
  std::string stripped = feed::codexStripOuterQuotes(blanked);
  std::string out;
  for (std::string_view w : base::split(stripped, ' ')) {
    w = base::trimSpace(w);
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string codexLoopShellCommandFromArgs(std::string_view argumentsJSON) {
  auto parsed = base::parseJson(argumentsJSON);
  if (!parsed || !parsed->is_object()) return "";
  // The first key that holds a string wins. A value of another type, such as an array of
  // arguments, is passed over and may leave the result empty.
  for (const char* key : {"cmd", "command", "shell_command", "shellCommand"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The order of the tests decides the class: no-op commands first, then the product's own
// documents, then its source mirror, and only what is left is judged by its first word and length.
// Moving a test changes the class of commands that fit several.
std::string codexLoopShellClass(std::string_view commandIn) {
  std::string cmd = base::trimSpaceCopy(commandIn);
  if (base::toLowerAscii(cmd).find("-lc ") != std::string::npos) {
    std::string inner = base::trimSpaceCopy(feed::codexStripOuterQuotes(feed::codexExtractAfterFlag(cmd, "-lc ")));
    // The wrapper is removed only when something remains inside it; otherwise the whole command is
    // classed as it stands.
    if (!inner.empty()) cmd = inner;
  }
  if (cmd.empty() || codexDegenIsPureNoOpShellCommand(cmd)) return "placeholder";
  static const RE2 ownDoc(R"(kavrino-(?:roblox-tester-instructions\.md|package-skills[\\/]|vfx-guide[\\/]))");
  if (RE2::PartialMatch(cmd, ownDoc)) return "own_doc";
  if (base::toLowerAscii(cmd).find("kavrino-src") != std::string::npos) {
    // Any word can make it a search, not just the first, so a read piped into rg counts as
    // mirror_search.
    for (const auto& w : feed::codexShellFields(codexNormalizeCommandKeepPipes(cmd))) {
      if (codexMirrorSearchCommand(base::toLowerAscii(w))) return "mirror_search";
    }
    return "mirror_read";
  }
  static const RE2 placeholder(R"(^(?:echo|printf|true|:|sleep|cd|pwd|unused|cat|ls)\b)");
  int words = 0;
  for (std::string_view w : base::split(cmd, ' ')) {
    if (!base::trimSpace(w).empty()) ++words;
  }
  // A listed first word is a placeholder only with at most one argument and nothing that looks
  // like a path. Of the commands that get this far, ls src is a placeholder, while ls src/a is
  // shell_other because of the slash.
  if (!RE2::PartialMatch(cmd, placeholder) || words > 2 || cmd.find_first_of("/\\.") != std::string::npos) {
    return "shell_other";
  }
  return "placeholder";
}

std::string codexLoopToolClass(std::string_view fp) {
  if (base::startsWith(fp, "file|")) return "file_change";
  if (base::startsWith(fp, "cmd|")) return codexLoopShellClass(fp.substr(4));
  if (!base::startsWith(fp, "mcp|")) return "other_tool";
  // mcp|server|tool|arguments: at most four parts so the arguments stay whole.
  std::string_view rest = fp.substr(4);
  size_t a = rest.find('|');
  // Both separators must be present. Empty arguments are accepted, but a fingerprint that ends
  // after the tool name is other_tool.
  if (a == std::string_view::npos) return "other_tool";
  size_t b = rest.find('|', a + 1);
  if (b == std::string_view::npos) return "other_tool";
  std::string_view tool = rest.substr(a + 1, b - a - 1);
  std::string_view args = rest.substr(b + 1);
  // Shell tools reached through MCP get the same classes as cmd fingerprints. Arguments that hold
  // no command string give "", which is classed as a placeholder.
  if (tool == "exec_command" || tool == "shell_command") return codexLoopShellClass(codexLoopShellCommandFromArgs(args));
  if (tool.size() >= 8 && base::startsWith(tool, "kavrino_")) return "studio_tool";
  return "other_tool";
}

// Both texts carry agent_loop_degenerated, but only the credits text for Luna can add the details.
// A repeat_cycle verdict of period 1 with the bare fingerprint cmd| ends in
// (agent_loop_degenerated case=single_repeat tool=placeholder).
std::string codexDegenerationStopMessageFor(std::string_view model, bool useCredits, const codexDegenerationVerdict& v) {
  if (!useCredits || !codexIsLunaModel(model)) {
    return "The model got stuck repeating itself, so Kavrino stopped this turn. Try rephrasing, start a new chat, or "
           "switch to GPT-6.1 Sol. (agent_loop_degenerated)";
  }
  std::string text =
      "The model got stuck repeating the same step, so Kavrino stopped this turn. Switching this chat to GPT-6.1 Sol "
      "usually gets it done.";
  std::string c = codexLoopGuardCase(v);
  // A guard that codexLoopGuardCase does not know leaves out the tool as well as the case.
  if (c.empty()) return text + " (agent_loop_degenerated)";
  return text + " (agent_loop_degenerated case=" + c + " tool=" + codexLoopToolClass(v.fingerprint) + ")";
}

bool codexLoopGuardEventsEnabled() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_HELPER_LOOP_GUARD_EVENTS"));
  // Events are on unless switched off by one of these four words; an unset variable or any other
  // value leaves them on.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

Json codexLoopGuardEventPayload(std::string_view chatID, std::string_view turnID, std::string_view model,
                                std::string_view reason, bool useCredits, const codexDegenerationVerdict& v) {
  std::string turn = base::trimSpaceCopy(turnID);
  Json event = Json::object();
  event["event_type"] = "loop_guard";
  // Built from turn and reason alone, so a second event for the same pair carries the same id.
  event["event_id"] = turn + ":loop_guard:" + std::string(reason);
  event["source"] = "helper_loop_guard";
  event["reason"] = std::string(reason);
  event["chat_id"] = base::trimSpaceCopy(chatID);
  event["turn_id"] = turn;
  event["provider"] = "codex";
  event["model"] = std::string(model);
  event["use_kavrino_credits"] = useCredits;
  // These two fields carry counts, not milliseconds: 4 repeats and 12 calls send 12, and
  // threshold_ms holds the cycle's period.
  event["duration_ms"] = std::max(v.repeats, v.calls);
  event["threshold_ms"] = v.period;
  // Sends only the derived classes; the fingerprint, which can contain the whole command, stays
  // out of the event.
  event["loop"] = Json{{"case", codexLoopGuardCase(v)}, {"tool", codexLoopToolClass(v.fingerprint)}};
  event["client"] = Json{{"helper_md5", platform::helperExecutableHash()}};
  return event;
}

void postCodexLoopGuardEvent(std::string_view chatID, const std::string& apiKey, std::string_view reason,
                             std::string_view turnID, std::string_view model, bool useCredits,
                             const codexDegenerationVerdict& verdict) {
  // The turn id is tested after trimming, as the payload trims it too and a blank one would give
  // event ids that different turns share.
  if (!useCredits || !codexIsLunaModel(model) || !codexLoopGuardEventsEnabled() || base::trimSpace(turnID).empty()) {
    return;
  }
  // The poster can be replaced from outside, and calling an empty std::function would throw.
  if (!codexLoopGuardEventPoster) return;
  codexLoopGuardEventPoster(apiKey, codexLoopGuardEventPayload(chatID, turnID, model, reason, useCredits, verdict));
}

}  // namespace kavrino::codex::supervision
