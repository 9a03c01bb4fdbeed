// Plan-mode and ask-user tools of the agents: recognises the interactive tool uses
// (ExitPlanMode, EnterPlanMode, AskUserQuestion) and the native task-list tools, turns
// them into the desktop's "plan_mode_exit", "plan_mode_enter" and "ask_user_question"
// messages, and records in the session what the turn now waits for.
//
// The stream interpreters call in from the engine's reader task; the answers (see
// plan_answers.h) arrive on the desktop connection's task. They meet only in the
// session's plan-mode fields, each access under planModeMu, which is never held while
// reading files, writing to the agent process or calling the stream callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::feed {

// KAVRINO_ENABLE_PLAN_MODE, trimmed and lower-cased, is "1", "on", "yes", "true" or
// "enabled"; read at every use.
bool isPlanModeEnabled();
// The canonical name of an interactive tool ("ExitPlanMode", "EnterPlanMode",
// "AskUserQuestion") by the last part after "__"; any other name trimmed as it is.
std::string normalizeInteractiveToolName(std::string_view name);

// True when the tool use was an interactive tool and was handled here.
bool emitInteractiveToolUse(session::ClaudeSession& s, std::string_view toolName, std::string_view toolUseID,
                            std::string_view input, const session::StreamCallback& callback);
// Collects the tasks of a native task-list tool while plan mode is on.
bool captureNativePlanToolUse(session::ClaudeSession& s, std::string_view toolName, std::string_view toolUseID,
                              std::string_view input);
// Offers the turn's collected tasks for review once; true when a review was sent.
bool flushNativePlanReview(session::ClaudeSession& s, const session::StreamCallback& callback);
// Start of a Claude turn: forgets seen, pending and answered ids and native tasks; the
// pending plan decision stays.
void resetInteractiveToolTracking(session::ClaudeSession& s);

// State operations, each under planModeMu.
bool markInteractiveToolSeen(session::ClaudeSession& s, std::string_view id);
void setPendingPlanModeTool(session::ClaudeSession& s, std::string_view name, std::string_view id);
void clearPendingPlanModeTool(session::ClaudeSession& s);
std::pair<std::string, std::string> getPendingPlanModeTool(session::ClaudeSession& s);
std::string getPendingPlanModeToolUseID(session::ClaudeSession& s);
bool clearPendingPlanModeToolIfMatches(session::ClaudeSession& s, std::string_view id);
void setPendingAskQuestionTool(session::ClaudeSession& s, std::string_view id);
bool consumePendingAskQuestionTool(session::ClaudeSession& s, std::string_view id);
bool wasAskQuestionAnswered(session::ClaudeSession& s, std::string_view id);
void clearPendingAskQuestionTools(session::ClaudeSession& s);
bool isAwaitingAskUserAnswer(session::ClaudeSession& s);

// Plan text and task readers.
std::string extractPlanText(std::string_view input, std::string_view projectDir);
std::string extractPlanTextFromPayload(const base::Json& object);
// Reads a plan file named by the agent. Only "~" and $HOME (or ${HOME}) are expanded,
// to the user's home folder; a relative path is read from the project folder (else
// TMPDIR, else /tmp). Failures are logged with the path as the agent gave it.
std::string readPlanTextFromPath(std::string_view path, std::string_view projectDir);
std::string readLatestClaudePlanFile();
std::string firstString(const base::Json& object, std::initializer_list<std::string_view> keys);
std::string firstStringDeep(const base::Json& value, std::initializer_list<std::string_view> keys);
std::string stringifyPlanValue(const base::Json& value);
std::string extractQuestionsRaw(std::string_view input);
bool hasQuestions(std::string_view questionsRaw);
bool isNativePlanTaskTool(std::string_view name);
std::vector<session::nativePlanTask> extractNativePlanTasks(std::string_view name, std::string_view input);
std::vector<session::nativePlanTask> extractTodoWriteTasks(const base::Json& object);
std::string formatNativePlanTasks(const std::vector<session::nativePlanTask>& tasks);

// Writes into the running Claude process. The Claude process driver installs these at
// start-up; until then every write fails with "persistent stdin closed before write".
using PersistentToolResultSender = std::function<base::Status(session::ClaudeSession& s, const std::string& toolUseID,
                                                              const std::string& content, bool isError)>;
using PersistentPromptSender = std::function<base::Status(session::ClaudeSession& s, const std::string& text)>;
void setSendPersistentToolResult(PersistentToolResultSender fn);
void setSendPersistentPrompt(PersistentPromptSender fn);
base::Status sendPersistentToolResult(session::ClaudeSession& s, const std::string& toolUseID, const std::string& content,
                                      bool isError);
base::Status sendPersistentPrompt(session::ClaudeSession& s, const std::string& text);

// The user's home folder for "~" in plan paths and the plans folder; tests swap it.
void setPlanHomeDirForTesting(std::function<std::string()> fn);

}  // namespace kavrino::feed
