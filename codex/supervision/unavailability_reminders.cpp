#include "codex/supervision/unavailability_reminders.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/loop_guard_event.h"
#include "codex/supervision/post_turn_save.h"
#include "feed/shell_analysis.h"
#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::codex::supervision {

const char* const kCodexLunaShellNote =
    "[Kavrino system note, not from the user] You are working through shell commands instead of the Kavrino Studio "
    "tools. The local script mirror (/tmp/kavrino-src) is only a cache: it can be out of date, and editing it does "
    "not change Roblox Studio unless the script was opened with kavrino_sourcecontrol_requestscript. The Kavrino "
    "Studio tools are available in this session and Studio is connected, so use them instead of the shell:\n"
    "- find code: kavrino_sourcecontrol_grepscripts / kavrino_sourcecontrol_previewgrep\n"
    "- read or edit a script: kavrino_sourcecontrol_requestscript(path), patch the Local file it returns, then "
    "kavrino_sourcecontrol_commitscript(path)\n"
    "- new script: kavrino_sourcecontrol_createscript\n"
    "- inspect the game: kavrino_search, kavrino_searchbyclass, kavrino_listchildren, kavrino_getproperties\n"
    "Do not tell the user these tools are unavailable. Continue the task with them and do not mention this note.";

const char* const kCodexToolsAvailableCorrection =
    "CORRECTION: Roblox Studio is connected and the Kavrino Studio tools ARE available in this session. Your last "
    "message said they were not; that was wrong.\n\n"
    "If the user's request still needs work in Studio, do it now with the tools: kavrino_sourcecontrol_grepscripts / "
    "previewgrep to find code; kavrino_sourcecontrol_requestscript(path), then patch the Local file it returns, then "
    "kavrino_sourcecontrol_commitscript(path) to edit a script; kavrino_sourcecontrol_createscript for a new script; "
    "kavrino_search / kavrino_listchildren / kavrino_getproperties to inspect the game. If a tool call actually "
    "returned an error this turn, tell the user what the error said instead of calling the tools unavailable.\n\n"
    "Do NOT run shell commands on the local script mirror instead of the tools, do not claim the tools are "
    "unavailable, and do not mention this correction. Then briefly tell the user what was done.";

namespace {

constexpr std::string_view kUnavailabilitySubjects[] = {"source control", "source-control", "sourcecontrol",
                                                        "commitscript",   "commit tool",    "commit action",
                                                        "studio tool",    "studio action"};
constexpr std::string_view kUnavailabilityClaims[] = {
    "unavailable",   "not available",   "isn't available", "is not available", "no longer available",
    "not accessible", "cannot access",  "can't access",    "don't have access", "do not have access",
    "not exposed",   "not enabled",     "disabled in this session", "missing from", "not connected",
    "can't reach",   "cannot reach"};
constexpr std::string_view kStudioDisconnectedPhrases[] = {
    "studio is not connected", "studio isn't connected", "studio is disconnected", "studio disconnected",
    "studio is closed", "studio is not open", "studio isn't open", "studio is not running", "studio isn't running",
    "studio appears to be closed", "open roblox studio", "not connected to studio", "not connected to roblox studio",
    "plugin is not connected", "plugin isn't connected", "plugin is disconnected", "plugin disconnected",
    "lost connection to studio", "lost the connection to studio"};
constexpr std::string_view kSaveConflictPhrases[] = {"source changed", "changed in studio", "changed since",
                                                     "was changed",    "has changed",       "conflict",
                                                     "rejected",       "different place",   "another place",
                                                     "place mismatch", "wrong place"};
constexpr std::string_view kStudioToolPhrases[] = {"kavrino tool",    "kavrino studio tool", "script tool",
                                                   "scripting tool",  "editing tool",        "studio editing",
                                                   "script-commit",   "requestscript",       "grepscripts",
                                                   "studio query tool"};

template <size_t N>
bool containsAny(std::string_view text, const std::string_view (&phrases)[N]) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

const std::vector<std::unique_ptr<RE2>>& subjectPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p :
         {R"(\b(save|saving|commit|committing|sync|syncing|publish|publishing|push|pushing)[- ](step|action)s?\b)",
          R"(\b(save|saving|send|sending|push|pushing|publish|publishing|sync|syncing|commit|committing)\b[^.!?\n]{0,40}?\bback\b)",
          R"(\b(save|saving|send|sending|push|pushing|publish|publishing|sync|syncing|commit|committing|write|writing)\b[^.!?\n]{0,40}?\b(to|into) (roblox )?studio\b)"}) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  return *patterns;
}

const RE2& unableToSavePattern() {
  static const RE2 re(
      R"(\b(unable to|not able to|wasn't able to|was not able to|weren't able to|can't|cannot|can not|couldn't|could not|don't have a way to|do not have a way to)\s+(\S+\s+){0,2}?(save|commit|push|sync|publish|send|write)\b)");
  return re;
}

std::mutex gRemindersMu;
std::map<std::string, std::set<std::string>> gRemindersIssued;  // guarded by gRemindersMu

std::mutex gLunaNudgesMu;
std::map<std::string, std::chrono::steady_clock::time_point> gLunaShellNudges;        // guarded by gLunaNudgesMu
std::map<std::string, std::chrono::steady_clock::time_point> gLunaUnavailableNudges;  // guarded by gLunaNudgesMu

}  // namespace

std::vector<std::string> codexSplitSentences(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n' || c == '!' || c == '.' || c == '?') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool codexSentenceHasUnavailabilitySubject(std::string_view s, bool luna) {
  if (containsAny(s, kUnavailabilitySubjects)) return true;
  if (!luna) return false;
  for (const auto& re : subjectPatterns()) {
    if (RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re)) return true;
  }
  return false;
}

bool codexSentenceHasUnavailabilityClaim(std::string_view s, bool luna) {
  if (containsAny(s, kUnavailabilityClaims)) return true;
  return luna && RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), unableToSavePattern());
}

bool codexTextExcludedFromUnavailabilityClaim(std::string_view text) {
  return containsAny(text, kStudioDisconnectedPhrases) || containsAny(text, kSaveConflictPhrases);
}

bool codexClaimsSourceControlUnavailable(std::string_view text, bool luna) {
  std::string lower = base::toLowerAscii(text);
  if (base::trimSpace(lower).empty() || codexTextExcludedFromUnavailabilityClaim(lower)) return false;
  for (const std::string& s : codexSplitSentences(lower)) {
    if (codexSentenceHasUnavailabilitySubject(s, luna) && codexSentenceHasUnavailabilityClaim(s, luna)) return true;
  }
  return false;
}

bool codexClaimsStudioToolsUnavailable(std::string_view text) {
  if (codexClaimsSourceControlUnavailable(text, true)) return true;
  std::string lower = base::toLowerAscii(text);
  if (base::trimSpace(lower).empty() || codexTextExcludedFromUnavailabilityClaim(lower)) return false;
  for (const std::string& s : codexSplitSentences(lower)) {
    bool claim = codexSentenceHasUnavailabilityClaim(s, true) || s.find("aren't available") != std::string::npos ||
                 s.find("aren\u2019t available") != std::string::npos;
    if (claim && containsAny(s, kStudioToolPhrases)) return true;
  }
  return false;
}

std::string buildCodexCommitToolReminderContinuationPrompt(const std::string& path) {
  return "CORRECTION: The Kavrino Studio source-control tools ARE available in this session. "
         "kavrino_sourcecontrol_commitscript is in your tool list right now. "
         "You edited the local mirror of " +
         path +
         " but ended your turn without committing it, and your last message incorrectly claimed the commit action "
         "was unavailable.\n\n"
         "Do this now:\n"
         "1. Call kavrino_sourcecontrol_commitscript with path=" +
         path +
         " (the edited local file content is picked up automatically).\n"
         "2. If the call reports the Studio content changed, call kavrino_sourcecontrol_requestscript(path) to fetch "
         "the latest content, re-apply your intended edits to the local file, then commit again.\n\n"
         "Do NOT run shell commands instead of the tool, do NOT claim the tool is unavailable, and do not mention "
         "this correction message. After the commit succeeds, briefly confirm to the user what was changed.";
}

bool codexCommitReminderAlreadyIssued(const std::string& chatID, const std::string& path) {
  std::lock_guard lock(gRemindersMu);
  auto it = gRemindersIssued.find(chatID);
  return it != gRemindersIssued.end() && it->second.count(path) > 0;
}

void codexMarkCommitReminderIssued(const std::string& chatID, const std::string& path) {
  std::lock_guard lock(gRemindersMu);
  gRemindersIssued[chatID].insert(path);
}

void codexClearCommitRemindersForSession(const std::string& chatID) {
  std::lock_guard lock(gRemindersMu);
  gRemindersIssued.erase(chatID);
}

bool codexLunaTakeNudge(codexLunaNudge table, const std::string& chatID,
                        std::chrono::steady_clock::time_point userTurnStart) {
  std::string id = base::trimSpaceCopy(chatID);
  if (id.empty()) return false;
  std::lock_guard lock(gLunaNudgesMu);
  auto& t = table == codexLunaNudge::shell ? gLunaShellNudges : gLunaUnavailableNudges;
  auto it = t.find(id);
  if (it != t.end() && it->second == userTurnStart) return false;
  t[id] = userTurnStart;
  return true;
}

void codexClearLunaShellNudgesForSession(const std::string& chatID) {
  std::lock_guard lock(gLunaNudgesMu);
  gLunaShellNudges.erase(chatID);
  gLunaUnavailableNudges.erase(chatID);
}

std::string codexLunaShellBypassReason(const std::string& chatID, const base::Json& item) {
  if (!codexDegenToolCallFingerprint(item).counted) return "";
  std::string command = base::trimSpaceCopy(codexDegenShellCommandText(item));
  if (command.empty()) return "empty";
  std::string workdir;
  for (const char* key : {"cwd", "workdir", "working_directory"}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) continue;
    if (it->is_string()) workdir = base::trimSpaceCopy(it->get<std::string>());
    break;
  }
  if (workdir.empty()) {
    const base::Json* args = nullptr;
    if (auto a = item.find("arguments"); a != item.end() && a->is_object()) args = &*a;
    else if (auto b = item.find("args"); b != item.end() && b->is_object()) args = &*b;
    if (args) {
      for (const char* key : {"workdir", "cwd"}) {
        auto it = args->find(key);
        if (it != args->end() && it->is_string() && !base::trimSpace(it->get<std::string>()).empty()) {
          workdir = base::trimSpaceCopy(it->get<std::string>());
          break;
        }
      }
    }
  }
  command = codexNormalizeCommandKeepPipes(command);
  std::vector<std::string> hints;
  for (const std::string& h : sourcecontrol::codexExtractLocalScriptCommandPathHints(command)) {
    if (base::toLowerAscii(h).find("kavrino-src") != std::string::npos || feed::codexIsScriptMirrorPath(h)) {
      hints.push_back(h);
    }
  }
  if (hints.empty() && base::toLowerAscii(workdir).find("kavrino-src") == std::string::npos &&
      base::toLowerAscii(command).find("kavrino-src") == std::string::npos) {
    return "";
  }
  for (const std::string& word : feed::codexShellFields(command)) {
    std::string name = base::toLowerAscii(base::baseName(word));
    if (base::endsWith(name, ".exe")) name.resize(name.size() - 4);
    if (codexMirrorSearchCommand(name)) return "search";
  }
  for (std::string h : hints) {
    while (!h.empty() && (h.back() == '"' || h.back() == '\'' || h.back() == ')')) h.pop_back();
    if (base::endsWith(base::toLowerAscii(h), ".lua") &&
        sourcecontrol::getScriptMappingsByLocalPathHints(chatID, {h}).empty()) {
      return "unopened";
    }
  }
  return "";
}

std::function<base::Status(const codexSupervisedEnginePtr&, const std::string&, const std::string&,
                           const std::string&)>
    codexLunaSteerSender = [](const codexSupervisedEnginePtr& engine, const std::string& thread,
                              const std::string& turn, const std::string& text) {
      return codexRepeatNudgeSteerSender(engine, thread, turn, text);
    };

void maybeSteerLunaOffShell(session::ClaudeSession& s, const codexSupervisedEnginePtr& engine,
                            const std::string& thread, const std::string& turn, const base::Json& item) {
  if (!engine) return;
  std::string chatID = base::trimSpaceCopy(s.sessionID);
  std::string reason = codexLunaShellBypassReason(chatID, item);
  if (reason.empty() || thread.empty() || turn.empty()) return;
  if (!codexLunaTakeNudge(codexLunaNudge::shell, chatID, s.GetCodexUserTurnStartedAt())) return;
  std::string apiKey;
  {
    std::lock_guard lock(s.mu);
    apiKey = s.apiKey;
  }
  // The task owns what it uses: the turn may be over by the time it runs.
  base::startDetachedOrLog("[CODEX][LUNA-NUDGE]", "the shell nudge", [engine, thread, turn, reason, chatID, apiKey,
                                                                     probe = codexStudioEditSocketProbe,
                                                                     send = codexLunaSteerSender] {
    if (!probe(apiKey)) {
      KLOG("[CODEX][LUNA-NUDGE] shell bypass reason={} but Studio edit socket not live; no steer session={}", reason,
           chatID);
      return;
    }
    if (auto st = send(engine, thread, turn, kCodexLunaShellNote); !st) {
      KLOG("[CODEX][LUNA-NUDGE] steer failed reason={} session={} err={}", reason, chatID,
           codexEngineErrForLog(&st.error()));
      return;
    }
    KLOG("[CODEX][LUNA-NUDGE] steered off shell reason={} session={}", reason, chatID);
  });
}

}  // namespace kavrino::codex::supervision
