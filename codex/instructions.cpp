/*
 * Builds the instruction and prompt texts for a turn and turns directive lines in the agent's
 * answer into interactive tool events. Developer instructions are a list of blocks, chosen by
 * credits, code mode and model, that are joined with blank lines. Session fields needed for them
 * are copied under the session lock, and the lock is released before files are written or prompts
 * are built. Answer text is handled line by line: a directive that was consumed disappears, and
 * the remaining lines are joined again.
 */
#include "codex/instructions.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "claude/reconstruction.h"
#include "codex/requests.h"
#include "agentenv/agent_files.h"
#include "agentenv/system_prompt.h"
#include "feed/plan_mode.h"
#include "session/history.h"
#include "session/session.h"

namespace kavrino::codex {
namespace {

constexpr std::string_view kEnterDirective = "KAVRINO_PLAN_MODE_ENTER";
// The trailing space is part of this directive and the next, because a payload follows on the same
// line. Lines are trimmed before matching, so the bare word without a payload does not match and
// stays in the text. The enter directive takes no payload and must be the whole line.
constexpr std::string_view kAskDirective = "KAVRINO_ASK_USER_QUESTION ";
constexpr std::string_view kExitDirective = "KAVRINO_PLAN_MODE_EXIT ";

// Used only when code mode is on and the session is not on credits; other sessions get the
// in-thread text instead.
const char* const kTesterSubagentSection =
    "## ROBLOX TESTER SUBAGENT INSTRUCTIONS\n"
    "When the user's request needs a Roblox playtest, call spawn_agent with agent_type=\"roblox_tester\". Do not set "
    "model or reasoning_effort: the tester runs on your model. Give the tester only the test steps and the expected "
    "results; it reads its own runbook. Wait for it and read its report before you continue or answer. Run one "
    "playtest at a time. The one exception is a visual-effect check with kavrino_vfx_capture runtime \"client\", "
    "which you start and stop yourself as the VFX guide describes.";

// Left out for credits sessions, which are told by kCreditsLuaBlock that they may build by running
// Lua.
const char* const kEditContextSection =
    "## Studio edit-context commands\n"
    "Never use kavrino_edit_ctx_run_command unless the user's latest request clearly asks to change live Studio "
    "state: setting properties; creating, moving or deleting instances; bulk changes such as doubling the volume of "
    "every sound. For inspection, planning, questions and script edits use the query, script and file tools.";

const char* const kCreditsLuaBlock = "You can build in Studio by running Lua code.";
const char* const kCreditsToolboxBlock =
    "When the user asks for a free model, a Creator Store asset or the Toolbox, use the Toolbox: search_asset and "
    "insert_asset. Objects the user asks you to make, build or add are custom models: build them in Blender as the "
    "3D-model steps say, with as much code as a clean, gap-free model needs.";
const char* const kCreditsScreenshotBlock =
    "In kavrino_test_run_client_lua scripts, kavrino_screenshot(filename) saves a PNG screenshot and prints its path.";
const char* const kVestrelBlock = "Stop every playtest you start before finishing.";

// Trims each block and skips blank ones, so an empty part never leaves a double gap between its
// neighbours.
std::string instrJoinBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    std::string_view t = base::trimSpace(b);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// Expects a line that is already trimmed; the match is case-sensitive and starts at the first
// character.
bool instrIsDirectiveLine(std::string_view line) {
  return line == kEnterDirective || base::startsWith(line, kAskDirective) || base::startsWith(line, kExitDirective);
}

// Blank lines between kept lines survive; only the two ends of the joined text are trimmed.
std::string instrJoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return base::trimSpaceCopy(out);
}

}  // namespace

// Case and surrounding spaces are ignored, but the rest must match in full: " Kavrino-Vestrel "
// passes, and a name with a suffix does not.
bool codexKavrinoCreditsModelIsVestrel(std::string_view model) {
  std::string m = base::toLowerAscii(base::trimSpace(model));
  return m == "kavrino-vestrel" || m == "gemini-3-flash";
}

// codeMode changes only the reason given in the first sentence; the playtest rules are the same
// either way.
std::string buildCodexInThreadPlaytestInstructionsFor(std::string_view runbookPath, bool codeMode) {
  std::string out = "## ROBLOX PLAYTESTS\n";
  out += codeMode ? "Please run Roblox playtests yourself in this thread, not in a subagent."
                  : "Subagents aren't available in this session, so run Roblox playtests yourself in this thread.";
  if (!base::trimSpace(runbookPath).empty()) {
    // Backslashes become slashes before quoting, so C:\a\b reads as C:/a/b and needs no escaping.
    // A blank path drops the whole sentence.
    out += " Before your first playtest, read " + base::goQuote(base::replaceAll(runbookPath, "\\", "/")) +
           " and follow it.";
  }
  out +=
      " Start a playtest only when the user asks for one or kavrino_should_playtest reports autoPlaytestEnabled true; "
      "when it reports false, do not playtest unless the user asks.";
  out +=
      " Use kavrino_test_start_playtest, kavrino_test_run_client_lua and kavrino_test_run_server_lua, and always call "
      "kavrino_test_stop_playtest when you are done, even if a step fails; run one playtest at a time and report each "
      "step as PASS, FAIL or BLOCKED.";
  return out;
}

// Code mode counts as on unless a client exists and has it disabled. Credits sessions get the
// in-thread text even with code mode on, and only the in-thread path writes the runbook file,
// whose path goes into the text.
std::string buildCodexPlaytestInstructions(session::ClaudeSession& s, bool credits) {
  bool codeMode = true;
  std::string apiKey;
  {
    std::lock_guard lock(s.mu);
    if (s.codexClient && s.codexPersistentCodeModeDisabled) codeMode = false;
    apiKey = s.apiKey;
  }
  if (codeMode && !credits) return kTesterSubagentSection;
  return buildCodexInThreadPlaytestInstructionsFor(agentenv::writeRobloxTesterPromptToTemp(apiKey), codeMode);
}

std::string buildCodexDeveloperInstructionsWithSkills(session::ClaudeSession& s, bool credits,
                                                      const std::shared_ptr<extensions::userSkillSet>& skills,
                                                      const std::vector<std::string>& modelHints) {
  // Copies taken under the lock, so the building below works on one consistent set of values
  // without holding it.
  std::string projectDir, apiKey, customPrompt;
  {
    std::lock_guard lock(s.mu);
    projectDir = s.projectDir;
    apiKey = s.apiKey;
    customPrompt = s.customPrompt;
  }
  // The playtest block takes s.mu again, so the lock scope above has to end before this line.
  std::vector<std::string> blocks = {agentenv::BuildCodexSystemPrompt(projectDir, apiKey, customPrompt, skills),
                                     buildCodexPlaytestInstructions(s, credits), codexStudioToolsInstructions()};
  if (credits) {
    blocks.insert(blocks.end(), {kCreditsLuaBlock, kCreditsToolboxBlock, kCreditsScreenshotBlock});
    for (const auto& hint : modelHints) {
      // The first non-blank hint alone decides: with "", "x" and "kavrino-vestrel" the loop stops
      // at "x" and adds no block.
      if (base::trimSpace(hint).empty()) continue;
      if (codexKavrinoCreditsModelIsVestrel(hint)) blocks.push_back(kVestrelBlock);
      break;
    }
  } else {
    blocks.push_back(kEditContextSection);
  }
  return instrJoinBlocks(blocks);
}

// Uses the skill set the session holds at the time of the call; callers that already have one use
// the longer form.
std::string buildCodexDeveloperInstructions(session::ClaudeSession& s, bool credits,
                                            const std::vector<std::string>& modelHints) {
  return buildCodexDeveloperInstructionsWithSkills(s, credits, s.SkillSet(), modelHints);
}

// Without flat context or history entries the prompt comes back untouched, not even trimmed; the
// callers here trim it themselves. A missing history object counts as empty.
std::string buildCodexInitialTurnPrompt(session::ClaudeSession& s, std::string_view prompt) {
  bool hasHistory = s.history && s.history->Len() > 0;
  if (s.contextMessages.empty() && !hasHistory) return std::string(prompt);
  return claude::buildContextPrompt(s, prompt);
}

// A non-blank thread id means the thread already holds the conversation, so repeating it in the
// prompt would send it twice.
std::string buildCodexPromptInput(session::ClaudeSession& s, std::string_view threadID, std::string_view prompt) {
  if (!base::trimSpace(threadID).empty()) return base::trimSpaceCopy(prompt);
  return base::trimSpaceCopy(buildCodexInitialTurnPrompt(s, prompt));
}

// For a resume that failed: no thread id is consulted, so any stored conversation goes into the
// prompt. The result equals buildCodexPromptInput with a blank thread id.
std::string buildCodexRecoverableResumeFallbackPrompt(session::ClaudeSession& s, std::string_view prompt) {
  bool hasHistory = s.history && s.history->Len() > 0;
  if (hasHistory || !s.contextMessages.empty()) return base::trimSpaceCopy(buildCodexInitialTurnPrompt(s, prompt));
  return base::trimSpaceCopy(prompt);
}

// A 64-bit FNV-1a hash of the lower-case tool name and the trimmed payload, written in hex. No
// counter or clock is mixed in, so the same directive seen again gets the same id.
std::string codexPlanModeToolUseID(std::string_view tool, std::string_view payload) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(base::toLowerAscii(base::trimSpace(tool)));
  // The separator keeps tool and payload apart; without it "ab" with "c" would hash the same as
  // "a" with "bc".
  mix("\n");
  mix(base::trimSpace(payload));
  return fmt::format("codex_{:x}", h);
}

// Removes directives without acting on them. The kept lines are views into text and are copied
// only by the final join, which trims the ends even when nothing was removed.
std::pair<std::string, bool> stripCodexPlanModeDirectives(std::string_view text) {
  std::vector<std::string_view> kept;
  bool removed = false;
  for (std::string_view line : base::split(text, '\n')) {
    if (instrIsDirectiveLine(base::trimSpace(line))) {
      removed = true;
      continue;
    }
    kept.push_back(line);
  }
  return {instrJoinLines(kept), removed};
}

std::pair<std::string, bool> processCodexPlanModeText(session::ClaudeSession& s, std::string_view text,
                                                      const session::StreamCallback& emit) {
  // The order of these exits matters: with plan mode off directives are stripped even without a
  // callback, while with it on a missing callback leaves the text and its directives as they are.
  if (base::trimSpace(text).empty()) return {std::string(text), false};
  if (!feed::isPlanModeEnabled()) return stripCodexPlanModeDirectives(text);
  if (!emit) return {std::string(text), false};
  std::vector<std::string_view> lines = base::split(text, '\n');
  // A separate first pass is needed because an ask or exit line may come after the enter line that
  // it affects.
  bool askOrExit = false;
  for (std::string_view line : lines) {
    std::string_view t = base::trimSpace(line);
    if (base::startsWith(t, kAskDirective) || base::startsWith(t, kExitDirective)) askOrExit = true;
  }
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (std::string_view line : lines) {
    std::string_view t = base::trimSpace(line);
    bool drop = false;
    if (t == kEnterDirective) {
      // With an ask or exit directive anywhere in the text, the enter line is dropped and no event
      // is sent for it. Otherwise it goes only if the event was emitted.
      drop = askOrExit ||
             feed::emitInteractiveToolUse(s, "EnterPlanMode", codexPlanModeToolUseID("EnterPlanMode", ""), "{}", emit);
    } else if (base::startsWith(t, kAskDirective) || base::startsWith(t, kExitDirective)) {
      const bool ask = base::startsWith(t, kAskDirective);
      std::string_view payload = base::trimSpace(t.substr(ask ? kAskDirective.size() : kExitDirective.size()));
      const char* tool = ask ? "AskUserQuestion" : "ExitPlanMode";
      // The payload must parse as JSON before anything is emitted. A line with a broken payload,
      // or whose event was not emitted, stays visible in the answer.
      drop = base::parseJson(payload).has_value() &&
             feed::emitInteractiveToolUse(s, tool, codexPlanModeToolUseID(tool, payload), payload, emit);
    }
    if (drop) {
      dropped = true;
    } else {
      kept.push_back(line);
    }
  }
  // The flag tells whether a line was consumed, not whether the text changed: the join trims the
  // ends in either case.
  return {instrJoinLines(kept), dropped};
}

}  // namespace kavrino::codex
