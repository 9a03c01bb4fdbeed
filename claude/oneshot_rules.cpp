/*
 * Lays out the flags for a single Claude CLI run and judges how that run ended. The three public
 * functions share no state and work from their arguments alone: one is used before the launch, one
 * on the exit, and one for the closing text when the verdict carries no failure. The order of the
 * checks in the verdict matters most, since one end can match several of them and the first match
 * decides.
 */
#include "claude/oneshot_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "claude/errors.h"

namespace kavrino::claude {

namespace {

constexpr const char* kOneshotFallbackSystemPrompt = "You are Kavrino, a Roblox development assistant.";
constexpr const char* kNoResponseText = "I processed your request but no response text was captured. Please try again.";
constexpr size_t kStderrTailLines = 20;

// The separator goes in only once out holds text, so empty lines at the front leave no leading
// separator: {"", "a"} joins to "a".
std::string joinedLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

}  // namespace

std::vector<std::string> claudeOneShotArgs(const OneShotLaunch& l) {
  // The last element is the value of the flag before it, so nothing may be inserted between the
  // two; later options are appended at the end.
  std::vector<std::string> args = {"--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                                   "--strict-mcp-config", "--setting-sources", ""};
  if (!l.planMode) args.insert(args.end(), {"--disallowedTools", "EnterPlanMode,AskUserQuestion,ExitPlanMode"});
  args.insert(args.end(), l.toolArgs.begin(), l.toolArgs.end());
  if (!l.model.empty()) args.insert(args.end(), {"--model", l.model});
  if (!l.agentsJSON.empty()) args.insert(args.end(), {"--agents", l.agentsJSON});
  if (l.newConversation) {
    if (!l.systemPromptFile.empty()) {
      args.insert(args.end(), {"--system-prompt-file", l.systemPromptFile});
    } else {
      args.insert(args.end(), {"--append-system-prompt", kOneshotFallbackSystemPrompt});
    }
    // The new and the resumed branch pass the same claudeSession, so an id given to a new
    // conversation here is the one a later run resumes.
    args.insert(args.end(), {"--session-id", l.claudeSession});
  } else {
    args.insert(args.end(), {"--resume", l.claudeSession});
    if (!l.resumeAt.empty()) args.insert(args.end(), {"--resume-session-at", l.resumeAt});
  }
  if (!l.mcpConfigPath.empty()) args.insert(args.end(), {"--mcp-config", l.mcpConfigPath});
  args.insert(args.end(), {"--input-format", "stream-json"});
  return args;
}

OneShotVerdict oneShotVerdict(const OneShotEnd& end) {
  if (end.killed) {
    return {OneShotResult{base::Error("claude prompt interrupted", "claude_prompt_interrupted"), false},
            "[KILLED] Returning early, no done message sent"};
  }
  // Checked before the exit code, so a recorded error fails the run even when the process exited
  // with 0.
  if (end.firstError) return {OneShotResult{*end.firstError, false}};
  if (end.exitCode != 0 && end.hasHistory) {
    // The true sets sessionResumeFailed, which tells the caller that a retry may help; the other
    // failures in this function leave it false.
    auto resumeFailed = [&](const char* note) {
      return OneShotVerdict{
          OneShotResult{base::Error(fmt::format("session resume failed (exit code {})", end.exitCode)), true}, note};
    };
    // The text is lowered before the match, so "Session not found" and "session not found" are
    // judged alike. This comes before the look at answered, so a session error counts even when
    // text was captured.
    if (isClaudeSessionErrorText(base::toLowerAscii(joinedLines(end.stderrLines, " ")))) {
      return resumeFailed("[SESSION ERROR] Detected session-related Claude CLI failure");
    }
    if (!end.answered) return resumeFailed("[SESSION ERROR] Process failed with no output, treating as potential session error");
  }
  // A non-zero exit alone is not a failure: with exitCode 1, sawOutput true and no refused model,
  // control reaches the empty verdict at the end and the run counts as finished.
  if (end.exitCode != 0) {
    std::string errText(base::trimSpace(joinedLines(end.stderrLines, "\n")));
    if (isClaudeOpus1MUnavailableText(errText)) {
      return {OneShotResult{base::Error(fmt::format("claude opus[1m] unavailable: {}", errText)), false}};
    }
    if (!end.sawOutput) {
      // A process that failed before writing anything did not answer: a "done" here
      // would report the failure as a finished turn.
      const auto& lines = end.stderrLines;
      // The min keeps the start iterator inside the list: 25 lines start at index 5, 3 lines at
      // index 0, and an empty list gives an empty tail.
      std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(std::min(lines.size(), kStderrTailLines)),
                                    lines.end());
      std::string detail = joinedLines(tail, "\n");
      return {OneShotResult{base::Error(detail.empty()
                                            ? fmt::format("claude exited with status {} and no output", end.exitCode)
                                            : fmt::format("claude exited with status {}: {}", end.exitCode, detail)),
                            false}};
    }
  }
  return {};
}

std::optional<std::string> oneShotFallbackText(bool shown, const std::string& lastTextResponse) {
  if (shown) return std::nullopt;
  return lastTextResponse.empty() ? std::string(kNoResponseText) : lastTextResponse;
}

}  // namespace kavrino::claude
