/*
 * Turns the user's answers to planning questions and plan reviews into instructions for the agent,
 * and takes the answered item off the session's pending state. Claude answers are written to the
 * running process, while Codex answers come back as a prompt to run or a skip. In both, the
 * pending state decides whether an answer still counts: a late or repeated one is logged and
 * reported as success, so that it cannot start work twice.
 */
#include "feed/plan_answers.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "feed/plan_mode.h"
#include "feed/shell_analysis.h"
#include "feed/text.h"
#include "session/session.h"

namespace kavrino::feed {
namespace {

// Shared by native plan reviews and the approval of a Codex ExitPlanMode.
constexpr std::string_view kApprovePrompt =
    "The user approved the plan. Execute it now. Do not restate the full plan unless needed.";

// The match is exact and case-sensitive, so "Approve" is refused.
bool validAction(std::string_view action) { return action == "approve" || action == "reject"; }

base::Error invalidAction(std::string_view action) {
  return base::Error("invalid plan_mode_response action: " + base::goQuote(action));
}

base::Error missingToolUseID() { return base::Error("missing tool_use_id for ask_user_answer"); }

// Feedback made only of blanks counts as none; otherwise the prompt would announce feedback and
// show nothing. The ending continues the sentence after "then", so it has to start with a
// lower-case verb.
std::string revisionPrompt(std::string_view feedback, std::string_view ending) {
  std::string f = trimmed(feedback);
  if (f.empty()) return fmt::format("The user rejected the plan and wants a revision. Revise the plan, then {}", ending);
  return fmt::format("The user rejected the plan and left this feedback:\n{}\n\nRevise the plan to address that feedback, then {}",
                     f, ending);
}

constexpr std::string_view kMarkerEnding = "emit a new plan review marker when the updated plan is ready.";
constexpr std::string_view kReviewEnding = "present the updated plan for review before implementation.";

}  // namespace

std::string buildAskUserAnswerContinuationPrompt(const AskUserAnswers& answers) {
  if (answers.empty()) {
    return "The user did not provide answers to the planning questions. Continue using your best assumptions and proceed.";
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [q, a] : answers) {
    std::string question = trimmed(q);
    // A blank question is dropped together with its answer, whereas a blank answer keeps its line
    // and is shown as "(no answer)".
    if (question.empty()) continue;
    lines.emplace_back(question, trimmed(a));
  }
  // The map orders by bytes, which would put "Zone" before "area"; comparing in lower case puts
  // area first. Being stable, the sort keeps questions that differ only in case in the map's
  // order, so the same answers give the same prompt.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& x, const auto& y) { return lowerAscii(x.first) < lowerAscii(y.first); });
  std::string out = "Use these planning answers:";
  for (const auto& [q, a] : lines) out += fmt::format("\n- {}: {}", q, a.empty() ? "(no answer)" : a);
  out += "\nProceed with execution. Do not re-ask the same questions unless absolutely required.";
  return out;
}

// Any action other than approve is handled as a rejection, so the action has to be validated
// before this is called from a response.
std::string buildNativePlanReviewContinuationPrompt(std::string_view action, std::string_view feedback) {
  if (action == "approve") return std::string(kApprovePrompt);
  return revisionPrompt(feedback, kReviewEnding);
}

base::Status submitAskUserAnswer(session::ClaudeSession& s, std::string_view toolUseID, const AskUserAnswers& answers) {
  if (toolUseID.empty()) return std::unexpected(missingToolUseID());
  std::string id(toolUseID);
  // Taken off the pending list before the answer is written: the child may act on it and
  // finish its turn before the write returns, and a result that still saw the question
  // pending would keep the turn open for good. A failed write puts it back.
  if (consumePendingAskQuestionTool(s, id)) {
    if (auto st = sendPersistentPrompt(s, buildAskUserAnswerContinuationPrompt(answers)); !st) {
      // Pending again, the question can be answered by a retry after the failed write.
      setPendingAskQuestionTool(s, id);
      return st;
    }
    return {};
  }
  // The check only chooses the log text. A repeated answer and one for an unknown id both end in
  // success without anything being written.
  if (wasAskQuestionAnswered(s, id)) {
    KLOG_STDOUT("[PLAN_MODE] Ignoring duplicate ask_user_answer for tool_use_id={}", id);
  } else {
    KLOG_STDOUT("[PLAN_MODE] Ignoring stale ask_user_answer for unknown tool_use_id={}", id);
  }
  return {};
}

base::Result<CodexContinuation> buildCodexAskUserAnswerPrompt(session::ClaudeSession& s, std::string_view toolUseID,
                                                              const AskUserAnswers& answers) {
  if (toolUseID.empty()) return std::unexpected(missingToolUseID());
  std::string id(toolUseID);
  // Taking the id off the pending list is what lets an answer through once: a second call with the
  // same id gets the skip below instead of another prompt. Nothing is written here, so there is no
  // failed write to undo.
  if (consumePendingAskQuestionTool(s, id)) return CodexContinuation{buildAskUserAnswerContinuationPrompt(answers), false};
  if (wasAskQuestionAnswered(s, id)) {
    KLOG_STDOUT("[PLAN_MODE] Ignoring duplicate Codex ask_user_answer for tool_use_id={}", id);
  } else {
    KLOG_STDOUT("[PLAN_MODE] Ignoring stale Codex ask_user_answer for unknown tool_use_id={}", id);
  }
  return CodexContinuation{"", true};
}

base::Status submitPlanModeResponse(session::ClaudeSession& s, std::string_view action, std::string_view feedback) {
  // With plan mode off, a leftover pending tool is dropped and the call succeeds. This comes
  // before the action is checked, so even an unknown action is no error then.
  if (!isPlanModeEnabled()) {
    clearPendingPlanModeTool(s);
    return {};
  }
  if (!validAction(action)) return std::unexpected(invalidAction(action));
  auto [name, id] = getPendingPlanModeTool(s);
  if (id.empty()) {
    KLOG_STDOUT("[PLAN_MODE] Ignoring stale Claude plan_mode_response action={}; no pending plan tool", base::goQuote(action));
    return {};
  }
  // A native review is answered with a new prompt; the other plan tools get a tool result under
  // their pending id.
  if (name == "NativePlanReview") {
    clearPendingPlanModeTool(s);
    return sendPersistentPrompt(s, buildNativePlanReviewContinuationPrompt(action, feedback));
  }
  base::Json result = base::Json::object();
  result["action"] = std::string(action);
  // Blank feedback is left out, but other feedback is passed on untrimmed. A rejection with the
  // feedback "use fewer files" carries the action reject and that text.
  if (!base::trimSpace(feedback).empty()) result["feedback"] = std::string(feedback);
  // Cleared before the result is written, for the same reason as a question's answer;
  // only the decision answered here, and put back when the write fails and no other plan
  // has surfaced meanwhile.
  clearPendingPlanModeToolIfMatches(s, id);
  if (auto st = sendPersistentToolResult(s, id, base::dumpJson(result), false); !st) {
    if (getPendingPlanModeToolUseID(s).empty()) setPendingPlanModeTool(s, name, id);
    return st;
  }
  return {};
}

base::Result<CodexContinuation> buildCodexPlanModeResponsePrompt(session::ClaudeSession& s, std::string_view action,
                                                                 std::string_view feedback) {
  if (!isPlanModeEnabled()) {
    clearPendingPlanModeTool(s);
    return CodexContinuation{"", true};
  }
  if (!validAction(action)) return std::unexpected(invalidAction(action));
  auto [name, id] = getPendingPlanModeTool(s);
  // The name is required as well as the id, because the branches below choose the prompt by it.
  if (name.empty() || id.empty()) {
    KLOG_STDOUT("[PLAN_MODE] Ignoring stale Codex plan_mode_response action={}; no pending plan tool", base::goQuote(action));
    return CodexContinuation{"", true};
  }
  // Cleared before the tool is examined, so a second response finds nothing pending and is
  // skipped, whichever branch this one takes.
  clearPendingPlanModeTool(s);
  // Branches compare the normalized name, while the error at the end quotes the name as it was
  // stored.
  std::string tool = normalizeInteractiveToolName(name);
  if (tool == "ExitPlanMode") {
    if (action == "approve") return CodexContinuation{std::string(kApprovePrompt), false};
    return CodexContinuation{revisionPrompt(feedback, kMarkerEnding), false};
  }
  if (tool == "EnterPlanMode") {
    // Approving the start of planning leaves nothing to run, hence the skip. Only a rejection
    // needs a prompt, to send the agent straight to implementation.
    if (action == "approve") return CodexContinuation{"", true};
    return CodexContinuation{
        "Skip the planning phase and continue directly with implementation. Do not request plan review again unless it "
        "becomes necessary.",
        false};
  }
  if (tool == "NativePlanReview") return CodexContinuation{buildNativePlanReviewContinuationPrompt(action, feedback), false};
  return std::unexpected(base::Error("unsupported pending plan tool: " + name));
}

}  // namespace kavrino::feed
