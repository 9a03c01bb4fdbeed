/*
 * Turns an agent's plan and question tool calls into desktop messages and keeps, per session,
 * which of them still wait for an answer. emitInteractiveToolUse checks that the input is
 * complete, marks the id as seen, records the pending decision and only then calls the stream
 * callback. Native task lists take a second path: captureNativePlanToolUse gathers tasks over
 * several calls, and flushNativePlanReview offers them as one plan. Process-wide hooks supply the
 * writers to the agent and the home folder.
 */
#include "feed/plan_mode.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "feed/shell_analysis.h"
#include "feed/text.h"
#include "platform/user_dirs.h"
#include "session/session.h"

namespace kavrino::feed {
namespace {

using base::Json;

constexpr size_t kPlanFileMaxBytes = 8 << 20;
constexpr auto kRecentPlanFileAge = std::chrono::seconds(1800);

// Guards only the three hooks, not session state. Readers copy a hook out under this lock and call
// it after release, so a slow hook does not hold up the others.
std::mutex gHooksMu;
PersistentToolResultSender gToolResultSender;  // guarded by gHooksMu
PersistentPromptSender gPromptSender;          // guarded by gHooksMu
std::function<std::string()> gHomeDir;         // guarded by gHooksMu

// An empty result means that no home is known; callers then skip the ~ and $HOME expansion and the
// search of the plans folder.
std::string homeDir() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(gHooksMu);
    fn = gHomeDir;
  }
  return trimmed(fn ? fn() : platform::homeDir());
}

void send(const session::StreamCallback& callback, std::string type, std::string content, std::string toolUseID = "") {
  desktopwire::StreamMessage m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  m.ToolUseID = std::move(toolUseID);
  callback(std::move(m));
}

std::string planTextContent(const std::string& text) {
  Json j = Json::object();
  j["plan_text"] = text;
  return base::dumpJson(j);
}

std::string agentTextContent(const std::string& text) {
  Json j = Json::object();
  j["text"] = text;
  return base::dumpJson(j);
}

std::string refusalPayload() {
  Json j = Json::object();
  j["action"] = "reject";
  j["feedback"] = "Plan mode is disabled. Continue directly without using plan mode.";
  return base::dumpJson(j);
}

std::optional<Json> parseObject(std::string_view input) {
  if (base::trimSpace(input).empty()) return std::nullopt;
  auto parsed = base::parseJson(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Returns a reference into j, or to one shared null when j is no object or lacks the key, so
// callers need no existence test. The reference must not outlive j.
const Json& planMemberOrNull(const Json& j, std::string_view key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// "$HOME" and "${HOME}" become the home folder; every other reference stays as written,
// so an agent cannot make the server read a path chosen through its environment.
std::string expandHomeReferences(std::string_view path, const std::string& home) {
  if (home.empty()) return std::string(path);
  std::string out = base::replaceAll(path, "${HOME}", home);
  std::string result;
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 5, "$HOME") == 0) {
      char next = i + 5 < out.size() ? out[i + 5] : '\0';
      // A letter, digit or underscore here belongs to a longer variable name. $HOME/plans has '/'
      // after the name and is replaced; $HOMEWORK/p.md has 'W' and is copied unchanged. At the end
      // of the text next is zero, which also ends the name.
      bool nameContinues = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') || next == '_';
      if (!nameContinues) {
        result += home;
        i += 5;
        continue;
      }
    }
    result += out[i++];
  }
  return result;
}

}  // namespace

void setSendPersistentToolResult(PersistentToolResultSender fn) {
  std::lock_guard lock(gHooksMu);
  gToolResultSender = std::move(fn);
}
void setSendPersistentPrompt(PersistentPromptSender fn) {
  std::lock_guard lock(gHooksMu);
  gPromptSender = std::move(fn);
}
void setPlanHomeDirForTesting(std::function<std::string()> fn) {
  std::lock_guard lock(gHooksMu);
  gHomeDir = std::move(fn);
}

// A call that has already copied the sender still uses it if another one is installed meanwhile. A
// missing sender is reported in the words of a closed stdin, so callers see both as a failed
// write.
base::Status sendPersistentToolResult(session::ClaudeSession& s, const std::string& toolUseID, const std::string& content,
                                      bool isError) {
  PersistentToolResultSender fn;
  {
    std::lock_guard lock(gHooksMu);
    fn = gToolResultSender;
  }
  if (!fn) return base::fail("persistent stdin closed before write");
  return fn(s, toolUseID, content, isError);
}

base::Status sendPersistentPrompt(session::ClaudeSession& s, const std::string& text) {
  PersistentPromptSender fn;
  {
    std::lock_guard lock(gHooksMu);
    fn = gPromptSender;
  }
  if (!fn) return base::fail("persistent stdin closed before write");
  return fn(s, text);
}

bool isPlanModeEnabled() {
  std::string v = lowerAscii(base::env::trimmed("KAVRINO_ENABLE_PLAN_MODE"));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

// Cuts at the last "__", so mcp__x__Exit_Plan_Mode leaves Exit_Plan_Mode, which matches in lower
// case. Only the joined and the underscored spellings are known: exitplan comes back unchanged.
std::string normalizeInteractiveToolName(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  if (n.empty()) return "";
  if (size_t at = n.rfind("__"); at != std::string_view::npos) n = n.substr(at + 2);
  std::string l = lowerAscii(n);
  if (l == "exitplanmode" || l == "exit_plan_mode") return "ExitPlanMode";
  if (l == "enterplanmode" || l == "enter_plan_mode") return "EnterPlanMode";
  if (l == "askuserquestion" || l == "ask_user_question") return "AskUserQuestion";
  return std::string(n);
}

// --- State operations.

bool markInteractiveToolSeen(session::ClaudeSession& s, std::string_view id) {
  if (id.empty()) return true;
  std::lock_guard lock(s.planModeMu);
  // insert reports whether the id was new, so lookup and mark are one step under the lock: of two
  // calls with the same id only one gets true. Calls without an id cannot be compared and count as
  // new.
  return s.seenInteractiveToolUses.insert(std::string(id)).second;
}

// There is one slot per session, so a newer decision replaces one still waiting. Name and id
// change under one lock, so a reader cannot pair the name of one call with the id of another.
void setPendingPlanModeTool(session::ClaudeSession& s, std::string_view name, std::string_view id) {
  std::lock_guard lock(s.planModeMu);
  s.pendingPlanModeToolName = std::string(name);
  s.pendingPlanModeToolUseID = std::string(id);
}

void clearPendingPlanModeTool(session::ClaudeSession& s) { setPendingPlanModeTool(s, "", ""); }

std::pair<std::string, std::string> getPendingPlanModeTool(session::ClaudeSession& s) {
  std::lock_guard lock(s.planModeMu);
  return {s.pendingPlanModeToolName, s.pendingPlanModeToolUseID};
}

std::string getPendingPlanModeToolUseID(session::ClaudeSession& s) { return getPendingPlanModeTool(s).second; }

// Compares and clears under one lock, so a late answer to an old id cannot wipe a newer decision.
// With t2 pending, t1 changes nothing. An empty id is refused, or it would match the empty slot.
bool clearPendingPlanModeToolIfMatches(session::ClaudeSession& s, std::string_view id) {
  std::lock_guard lock(s.planModeMu);
  if (id.empty() || id != s.pendingPlanModeToolUseID) return false;
  s.pendingPlanModeToolName.clear();
  s.pendingPlanModeToolUseID.clear();
  return true;
}

void setPendingAskQuestionTool(session::ClaudeSession& s, std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lock(s.planModeMu);
  // An id asked again is open again, so it leaves the answered set before it joins the pending
  // one.
  s.answeredAskQuestionUses.erase(std::string(id));
  s.pendingAskQuestionUses.insert(std::string(id));
}

// Moves the id from pending to answered in one step, so a second answer gets false.
// wasAskQuestionAnswered then tells a repeated answer from one for an unknown id.
bool consumePendingAskQuestionTool(session::ClaudeSession& s, std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(s.planModeMu);
  if (s.pendingAskQuestionUses.erase(std::string(id)) == 0) return false;
  s.answeredAskQuestionUses.insert(std::string(id));
  return true;
}

bool wasAskQuestionAnswered(session::ClaudeSession& s, std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(s.planModeMu);
  return s.answeredAskQuestionUses.contains(std::string(id));
}

void clearPendingAskQuestionTools(session::ClaudeSession& s) {
  std::lock_guard lock(s.planModeMu);
  s.pendingAskQuestionUses.clear();
}

bool isAwaitingAskUserAnswer(session::ClaudeSession& s) {
  std::lock_guard lock(s.planModeMu);
  return !s.pendingAskQuestionUses.empty();
}

void resetInteractiveToolTracking(session::ClaudeSession& s) {
  std::lock_guard lock(s.planModeMu);
  s.seenInteractiveToolUses.clear();
  s.pendingAskQuestionUses.clear();
  s.answeredAskQuestionUses.clear();
  s.nativePlanToolUseIDs.clear();
  s.nativePlanTasks.clear();
  s.nativePlanFlushed = false;
}

// --- Interactive tool uses.

bool emitInteractiveToolUse(session::ClaudeSession& s, std::string_view toolName, std::string_view toolUseID,
                            std::string_view input, const session::StreamCallback& callback) {
  // False can also mean "not yet": when input is incomplete the id is not marked as seen, so a
  // later call with the same id and full input is still shown. A repeated id returns true but
  // sends nothing.
  std::string tool = normalizeInteractiveToolName(toolName);
  if (tool != "ExitPlanMode" && tool != "EnterPlanMode" && tool != "AskUserQuestion") return false;
  if (!callback) return false;
  std::string id(toolUseID);
  // With plan mode off nothing is shown to the user, so the agent gets a refusal as its tool
  // result. Questions are refused as well as plans. Without an id there is no call to answer, and
  // a failed write is only logged.
  if (!isPlanModeEnabled()) {
    KLOG_STDOUT("[PLAN_MODE] Suppressing disabled plan-mode tool (tool={}, tool_use_id={})", base::goQuote(toolName), id);
    if (!id.empty()) {
      if (auto st = sendPersistentToolResult(s, id, refusalPayload(), false); !st) {
        KLOG_STDOUT("[PLAN_MODE] Failed to answer disabled plan-mode tool (tool_use_id={}): {}", id, st.error().text());
      }
    }
    return true;
  }
  if (tool == "ExitPlanMode") {
    // Trimmed input under three characters, such as {}, carries no plan. This test must come
    // before the seen mark, which would make the full input that follows look like a repeat.
    if (base::trimSpace(input).size() < 3) {
      KLOG_STDOUT("[PLAN_MODE] ExitPlanMode seen without input yet (tool_use_id={})", id);
      return false;
    }
    if (!markInteractiveToolSeen(s, id)) return true;
    KLOG_STDOUT("[PLAN_MODE] Emitting plan_mode_exit (tool={}, tool_use_id={})", base::goQuote(toolName), id);
    // Recorded before the messages go out, so a quick answer finds its decision waiting.
    if (!id.empty()) setPendingPlanModeTool(s, "ExitPlanMode", id);
    std::string text = extractPlanText(input, s.projectDir);
    send(callback, "plan_mode_exit", planTextContent(text));
    send(callback, "agent_text", agentTextContent("Exited plan mode. Plan ready for review."));
    return true;
  }
  if (tool == "EnterPlanMode") {
    if (!markInteractiveToolSeen(s, id)) return true;
    KLOG_STDOUT("[PLAN_MODE] Emitting plan_mode_enter (tool={}, tool_use_id={})", base::goQuote(toolName), id);
    if (!id.empty()) setPendingPlanModeTool(s, "EnterPlanMode", id);
    send(callback, "plan_mode_enter", "");
    send(callback, "agent_text", agentTextContent("Entered plan mode."));
    return true;
  }
  std::string questions = extractQuestionsRaw(input);
  if (!hasQuestions(questions)) {
    KLOG_STDOUT("[PLAN_MODE] AskUserQuestion seen without questions yet (tool_use_id={})", id);
    return false;
  }
  if (!markInteractiveToolSeen(s, id)) return true;
  KLOG_STDOUT("[PLAN_MODE] Emitting ask_user_question (tool={}, tool_use_id={})", base::goQuote(toolName), id);
  setPendingAskQuestionTool(s, id);
  // The raw text is spliced in rather than parsed and printed again, so a number such as 1.50
  // keeps its spelling; hasQuestions has already parsed it as an array. Of the messages sent here
  // only this one carries the id.
  send(callback, "ask_user_question", "{\"questions\":" + questions + "}", id);
  return true;
}

// --- Plan text.

std::string stringifyPlanValue(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return trimmed(value.get<std::string>());
  // The replace handler turns invalid UTF-8 into a replacement character, where the default would
  // throw.
  std::string text = trimmed(value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
  // Empty containers count as no text, so in {"plan":{},"text":"x"} the caller goes on to x.
  if (text == "null" || text == "{}" || text == "[]") return "";
  return text;
}

std::string firstString(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json& v = planMemberOrNull(object, k);
    if (v.is_string() && !base::trimSpace(v.get<std::string>()).empty()) return v.get<std::string>();
  }
  return "";
}

namespace {
// The first match in the JSON wins, whatever its place in keys. The keys must already be trimmed
// and in lower case, which firstStringDeep sees to; member names are compared in that form, so
// Plan_Path matches plan_path.
std::string deepSearch(const Json& value, const std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string k = lowerAscii(base::trimSpace(it.key()));
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
        if (std::string text = stringifyPlanValue(it.value()); !text.empty()) return text;
      }
      // Each member is searched to its full depth before the next one, so a nested match beats a
      // later one above it: {"meta":{"text":"a"},"text":"b"} gives a.
      if (std::string found = deepSearch(it.value(), keys); !found.empty()) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (std::string found = deepSearch(item, keys); !found.empty()) return found;
    }
  }
  return "";
}
}  // namespace

std::string firstStringDeep(const Json& value, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> wanted;
  for (auto k : keys) wanted.push_back(lowerAscii(base::trimSpace(k)));
  return deepSearch(value, wanted);
}

// plan_text and plan are read at the top level only, and they win over the looser names, which are
// searched at any depth.
std::string extractPlanTextFromPayload(const Json& object) {
  if (std::string t = stringifyPlanValue(planMemberOrNull(object, "plan_text")); !t.empty()) return t;
  if (std::string t = stringifyPlanValue(planMemberOrNull(object, "plan")); !t.empty()) return t;
  return firstStringDeep(object, {"markdown", "text", "content", "summary"});
}

// Input that is not a JSON object goes straight to the recent plan file, and so does a named file
// that is blank or unreadable. A path is looked up only if the payload holds no text. The fixed
// sentence at the end keeps the result from being empty.
std::string extractPlanText(std::string_view input, std::string_view projectDir) {
  if (auto object = parseObject(input)) {
    if (std::string t = extractPlanTextFromPayload(*object); !base::trimSpace(t).empty()) return t;
    std::string path = firstStringDeep(*object, {"plan_file_path", "plan_file", "file_path", "path", "plan_path"});
    if (!path.empty()) {
      if (std::string t = readPlanTextFromPath(path, projectDir); !t.empty()) return t;
    }
  }
  if (std::string t = readLatestClaudePlanFile(); !t.empty()) return t;
  return "Plan is ready.";
}

std::string readPlanTextFromPath(std::string_view path, std::string_view projectDir) {
  std::string given = trimmed(path);
  if (given.empty()) return "";
  std::string home = homeDir();
  std::string p = expandHomeReferences(given, home);
  if (!home.empty()) {
    // The tilde counts only alone or before a slash. A form such as ~other/p.md stays as it is and
    // becomes a path under the project folder.
    if (p == "~") p = home;
    else if (p.starts_with("~/") || p.starts_with("~\\")) p = base::joinPath(home, p.substr(2));
  }
  // Drive paths seen from Linux (/mnt/c/...) are rewritten only where drive letters
  // exist; here such a path is an ordinary folder and is read as it stands.
  if (!p.starts_with("/")) {
    std::string root(projectDir);
    if (root.empty()) root = base::env::get("TMPDIR");
    if (root.empty()) root = "/tmp";
    p = base::joinPath(root, p);
  }
  auto content = base::readFile(p, kPlanFileMaxBytes);
  if (!content) {
    // The log names the path as the agent gave it, never its expanded form.
    std::string reason = base::replaceAll(content.error().text(), p, given);
    KLOG_STDOUT("[PLAN_MODE] Failed to read plan file {}: {}", given, reason);
    return "";
  }
  return trimmed(*content);
}

// Only the newest .md file is considered: if it is too old, blank or unreadable the result is
// empty, and older files are not tried.
std::string readLatestClaudePlanFile() {
  std::string home = homeDir();
  if (home.empty()) return "";
  std::string dir = base::joinPath(base::joinPath(home, ".claude"), "plans");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // readdir promises no order. With sorted names and the strict comparison below, files with equal
  // times give the first name.
  std::sort(names.begin(), names.end());
  std::string best;
  std::chrono::system_clock::time_point bestTime;
  for (const auto& name : names) {
    if (lowerAscii(base::extName(name)) != ".md") continue;
    std::string full = base::joinPath(dir, name);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts with its own time, not its
    // target's.
    if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (best.empty() || mtime > bestTime) {
      best = full;
      bestTime = mtime;
    }
  }
  // The limit is half an hour: at 12:00 a file from 11:31 is used and one from 11:29 is not. The
  // empty test comes first because bestTime means nothing until a candidate has set it.
  if (best.empty() || base::clock().wallNow() - bestTime > kRecentPlanFileAge) return "";
  auto content = base::readFile(best, kPlanFileMaxBytes);
  if (!content || base::trimSpace(*content).empty()) return "";
  KLOG_STDOUT("[PLAN_MODE] Using recent plan file fallback: {}", best);
  return trimmed(*content);
}

// A missing key, or input that cannot be split into members, gives an empty array, which
// hasQuestions turns down.
std::string extractQuestionsRaw(std::string_view input) {
  auto members = base::rawObjectMembers(input);
  if (!members) return "[]";
  for (const auto& [key, raw] : *members) {
    if (key == "questions") return raw.empty() ? "[]" : raw;
  }
  return "[]";
}

// Entries must be objects but their members are not checked: [{}] passes, while [] and ["x"] do
// not. The empty test is needed because all_of is true for an empty range.
bool hasQuestions(std::string_view questionsRaw) {
  auto parsed = base::parseJson(questionsRaw);
  if (!parsed || !parsed->is_array() || parsed->empty()) return false;
  return std::all_of(parsed->begin(), parsed->end(), [](const Json& q) { return q.is_object(); });
}

// --- Native task tools.

bool isNativePlanTaskTool(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  // The prefix is cut before separators are removed, since the "__" that marks it would be lost
  // with them: mcp__x__task-create becomes task-create, then taskcreate.
  if (size_t at = n.rfind("__"); at != std::string_view::npos) n = n.substr(at + 2);
  std::string l;
  for (char c : n) {
    if (c != '_' && c != '-') l += c;
  }
  l = lowerAscii(l);
  return l == "todowrite" || l == "taskcreate";
}

std::vector<session::nativePlanTask> extractTodoWriteTasks(const Json& object) {
  std::vector<session::nativePlanTask> out;
  const Json* list = &planMemberOrNull(object, "todos");
  if (list->is_null()) list = &planMemberOrNull(object, "tasks");
  if (!list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    session::nativePlanTask t{firstString(item, {"content", "title", "subject", "task"}),
                             firstString(item, {"description", "details"})};
    if (!t.Subject.empty() || !t.Description.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<session::nativePlanTask> extractNativePlanTasks(std::string_view name, std::string_view input) {
  if (base::trimSpace(input).size() <= 2) return {};
  auto object = parseObject(input);
  if (!object) return {};
  std::string_view n = base::trimSpace(name);
  if (size_t at = n.rfind("__"); at != std::string_view::npos) n = n.substr(at + 2);
  std::string l;
  for (char c : lowerAscii(n)) {
    if (c != '_' && c != '-') l += c;
  }
  if (l == "todowrite") return extractTodoWriteTasks(*object);
  if (l != "taskcreate") return {};
  session::nativePlanTask t{firstString(*object, {"subject", "title", "name"}),
                           firstString(*object, {"description", "details", "content", "activeForm"})};
  if (t.Subject.empty() && t.Description.empty()) return {};
  return {t};
}

bool captureNativePlanToolUse(session::ClaudeSession& s, std::string_view toolName, std::string_view toolUseID,
                              std::string_view input) {
  if (!isPlanModeEnabled() || !isNativePlanTaskTool(toolName)) return false;
  auto tasks = extractNativePlanTasks(toolName, input);
  // Returns before the id is stored, so a later call with this id and its full input still counts.
  if (tasks.empty()) return false;
  std::lock_guard lock(s.planModeMu);
  std::string id(toolUseID);
  // A repeated id is reported as captured but adds nothing. Calls without an id cannot be told
  // apart, so their tasks are added each time.
  if (!id.empty() && !s.nativePlanToolUseIDs.insert(id).second) return true;
  s.nativePlanTasks.insert(s.nativePlanTasks.end(), tasks.begin(), tasks.end());
  // New tasks reopen the review. Tasks already shown stay in the list, so the next review contains
  // them too.
  s.nativePlanFlushed = false;
  return true;
}

// n counts only printed tasks, so the numbers have no gaps. A task with just one of its two texts
// is printed without the dash.
std::string formatNativePlanTasks(const std::vector<session::nativePlanTask>& tasks) {
  std::string out;
  int n = 0;
  for (const auto& t : tasks) {
    std::string subject = trimmed(t.Subject), description = trimmed(t.Description);
    if (subject.empty() && description.empty()) continue;
    ++n;
    if (!out.empty()) out += '\n';
    if (!subject.empty() && !description.empty()) out += fmt::format("{}. {} \u2014 {}", n, subject, description);
    else out += fmt::format("{}. {}", n, subject.empty() ? description : subject);
  }
  return trimmed(out);
}

bool flushNativePlanReview(session::ClaudeSession& s, const session::StreamCallback& callback) {
  // Plan mode may be switched off during a turn. Collected tasks and the pending decision, of
  // whatever kind, are then dropped, so that nothing goes on waiting for a plan answer.
  if (!isPlanModeEnabled()) {
    std::lock_guard lock(s.planModeMu);
    s.nativePlanTasks.clear();
    s.nativePlanFlushed = true;
    s.pendingPlanModeToolName.clear();
    s.pendingPlanModeToolUseID.clear();
    return false;
  }
  if (!callback) return false;
  std::vector<session::nativePlanTask> tasks;
  std::string id;
  {
    // The test, the copy and the flag share one lock, so two callers cannot both send the same
    // tasks. The copy lets formatting and the callback run after release.
    std::lock_guard lock(s.planModeMu);
    if (s.nativePlanFlushed || s.nativePlanTasks.empty()) return false;
    tasks = s.nativePlanTasks;
    s.nativePlanFlushed = true;
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
    // No tool call of the agent stands behind this review, so an id is made from the clock in
    // nanoseconds. The name stored with it lets answer code tell this case from a real
    // ExitPlanMode.
    id = fmt::format("native_plan_{}", nanos);
    s.pendingPlanModeToolName = "NativePlanReview";
    s.pendingPlanModeToolUseID = id;
  }
  std::string text = formatNativePlanTasks(tasks);
  if (text.empty()) return false;
  KLOG_STDOUT("[PLAN_MODE] Emitting native plan review ({} tasks, tool_use_id={})", tasks.size(), id);
  send(callback, "plan_mode_exit", planTextContent(text));
  return true;
}

}  // namespace kavrino::feed
