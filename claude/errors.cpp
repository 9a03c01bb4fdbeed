/*
 * Sorts Claude's error text into kinds by looking for lower-case phrases, and acts on the result
 * for the persistent child. Each line of its standard error is redacted, logged and stored, and
 * then may end the prompt, count towards ending it, or go to the user interface. When a run fails,
 * the recovery searches the run's error together with the stored text, and for a session failure
 * it starts a fresh session and sends the prompt again. The process operations and the redactor
 * are hooks installed from outside under one mutex. Until they are set, recovery is declined and
 * text passes unredacted.
 */
#include "claude/errors.h"

#include <re2/re2.h>

#include <initializer_list>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/transcript.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::StreamCallback;

namespace {

// All phrase lists must be in lower case, because they are compared with lower-cased text. This
// one also has to cover each phrase of kSessionNotFoundPhrases: recovery tests for a session error
// first and would otherwise never get to the not-found notice.
constexpr std::string_view kSessionErrorPhrases[] = {
    "session not found",    "session does not exist", "invalid session",          "no session",
    "cannot resume",        "failed to resume",       "resume failed",            "already in use",
    "no conversation found", "failed to resume session", "unable to load transcript",
};
constexpr std::string_view kSessionNotFoundPhrases[] = {
    "no conversation found",
    "failed to resume session",
    "unable to load transcript",
    "session not found",
};
// Words as broad as "plan" fit here only because the model must be named in the same text.
constexpr std::string_view kOpus1MRefusalPhrases[] = {
    "not available", "not supported", "not enabled", "not permitted", "no access",
    "access denied", "unauthorized",  "forbidden",   "plan",          "subscription",
};
// One of these is enough by itself, unlike a bare status number, which needs "error" or "status"
// beside it.
constexpr std::string_view kFatalUpstreamPhrases[] = {
    "overloaded_error", "internal server error", "bad gateway",           "service unavailable",
    "gateway timeout",  "upstream connect error", "econnreset",           "socket hang up",
};
constexpr std::string_view kAuthFailurePhrases[] = {
    "invalid api key",         "please run /login",
    "not logged in",           "authentication_error",
    "oauth token has expired", "oauth access token has expired",
    "re-authenticate to continue", "oauth token revoked",
    "unauthorized",
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The caller passes text that is already lower-cased. The array's length is deduced, so a list can
// grow without a count to update.
template <size_t N>
bool containsAny(std::string_view lower, const std::string_view (&phrases)[N]) {
  for (std::string_view p : phrases) {
    if (contains(lower, p)) return true;
  }
  return false;
}

// Lower-cased and trimmed, as most classifiers read a text.
std::string normalized(std::string_view text) { return base::toLowerAscii(base::trimSpace(text)); }

// Compiled once, on first use. The word boundaries keep 1500 or 5031 from counting as a status.
const RE2& fatalStatusPattern() {
  static const RE2 pattern(R"(\b(50[0-4]|529)\b)");
  return pattern;
}

// Held only while a hook is swapped or copied, not while one runs, so a hook may itself call the
// setters here.
std::mutex gOpsMu;
PersistentProcessOps gOps;                                      // guarded by gOpsMu
std::function<std::string(const std::string&)> gSecretRedactor;  // guarded by gOpsMu

// Building the object through the JSON library escapes quotes and line breaks in the values, which
// here include raw stderr lines.
std::string jsonObjectText(std::initializer_list<std::pair<const char*, std::string>> members) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : members) obj[k] = v;
  return base::dumpJson(obj);
}

}  // namespace

const base::Error& errClaudeStreamIdle() {
  static const base::Error e("[From Claude Code] API Error: Stream idle timeout", "claude_stream_idle");
  return e;
}

// Recovery recognizes this error and the dead-air one and does not replay their turns, so callers
// should pass on these shared objects instead of building look-alikes.
const base::Error& errRepeatedUpstreamAPIErrors() {
  static const base::Error e(
      "The AI provider kept returning errors and the turn was ended. The chat may have grown too large \xE2\x80\x94 "
      "try again, or start a new chat if it keeps happening.",
      "claude_repeated_upstream_errors");
  return e;
}

const base::Error& errClaudeDeadAir() {
  static const base::Error e(
      "The AI stopped responding and the turn was ended. The chat may have grown too large \xE2\x80\x94 try again, "
      "or start a new chat if it keeps happening.",
      "claude_dead_air");
  return e;
}

const base::Error& errClaudeOutputLineTooLong() {
  static const base::Error e(
      "Claude sent a line of output longer than 64 MiB, so the turn was ended. Claude restarts with your next "
      "message.",
      "claude_output_line_too_long");
  return e;
}

bool isClaudeAuthFailureDetail(std::string_view text) {
  return containsAny(base::toLowerAscii(text), kAuthFailurePhrases);
}

bool isNoisyClaudeStderrText(std::string_view text) {
  std::string lower = normalized(text);
  return !lower.empty() && contains(lower, "decompression error") && contains(lower, "zliberror");
}

// Needs both phrases. The text of errClaudeStreamIdle has only the first, so it does not match.
bool isClaudeStreamIdlePartialResponseText(std::string_view text) {
  std::string lower = normalized(text);
  return !lower.empty() && contains(lower, "stream idle timeout") && contains(lower, "partial response received");
}

// Idle timeouts and login failures are ruled out first, since they are handled differently even
// when they carry a status. After that "API Error: 529" is fatal, while "read 503 files" is not,
// having neither "error" nor "status".
bool isClaudeFatalAPIErrorText(std::string_view text) {
  std::string lower = normalized(text);
  if (lower.empty() || isClaudeStreamIdlePartialResponseText(lower) || isClaudeAuthFailureDetail(lower)) return false;
  if (containsAny(lower, kFatalUpstreamPhrases)) return true;
  return RE2::PartialMatch(lower, fatalStatusPattern()) && (contains(lower, "error") || contains(lower, "status"));
}

bool isClaudeSessionErrorText(std::string_view text) {
  std::string lower = normalized(text);
  return !lower.empty() && containsAny(lower, kSessionErrorPhrases);
}

bool isClaudeSessionNotFoundText(std::string_view text) {
  return containsAny(base::toLowerAscii(text), kSessionNotFoundPhrases);
}

// Narrower than the session error test: "already in use" must come with "session id". It only
// changes the wording of the recovery hint.
bool isClaudeSessionConflictText(std::string_view text) {
  std::string lower = normalized(text);
  return contains(lower, "session id") && contains(lower, "already in use");
}

bool isClaudeOpus1MUnavailableText(std::string_view text) {
  std::string lower = normalized(text);
  if (lower.empty()) return false;
  bool namesModel = (contains(lower, "opus") || contains(lower, "fable")) && contains(lower, "1m");
  return namesModel && containsAny(lower, kOpus1MRefusalPhrases);
}

// Login failures are not among the kinds held back, so the user gets to see that signing in is
// needed.
bool shouldForwardClaudeStderrToUI(std::string_view text) {
  return !isClaudeSessionErrorText(text) && !isClaudeOpus1MUnavailableText(text) && !isNoisyClaudeStderrText(text) &&
         !isClaudeStreamIdlePartialResponseText(text) && !isClaudeFatalAPIErrorText(text);
}

// Works line by line and keeps what was written before the error on the same line. "Done. API
// Error: Stream idle timeout - partial response received" becomes "Done.", with its line break if
// it had one.
StrippedText stripClaudeStreamIdlePartialResponseText(std::string_view text) {
  StrippedText out;
  if (text.empty()) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The line break stays with its piece, so lines that do not match are copied unchanged.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(start, end - start);
    start = end;
    if (!isClaudeStreamIdlePartialResponseText(piece)) {
      out.text.append(piece);
      continue;
    }
    out.found = true;
    // Lower-cased without trimming, so that a position found here is also valid in piece.
    std::string lower = base::toLowerAscii(piece);
    size_t at = lower.find("api error:");
    if (at == std::string::npos) at = lower.find("stream idle timeout");
    // The error starts the line, so the whole line goes, line break included.
    if (at == std::string::npos || at == 0) continue;
    std::string_view prefix = piece.substr(0, at);
    while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.remove_suffix(1);
    if (base::trimSpace(prefix).empty()) continue;
    out.text.append(prefix);
    if (piece.back() == '\n') out.text.push_back('\n');
  }
  return out;
}

// A rewind or an empty request never restores. For the same ID it restores only when the requested
// side has history and the current one has none. A different ID restores whatever the history
// flags say, also when there is no current ID.
bool shouldRestoreClaudeSession(std::string_view currentID, bool currentHasHistory, std::string_view requestedID,
                                bool requestedHasHistory, bool rewind) {
  if (rewind) return false;
  std::string_view requested = base::trimSpace(requestedID);
  if (requested.empty()) return false;
  std::string_view current = base::trimSpace(currentID);
  if (!current.empty() && current == requested) return requestedHasHistory && !currentHasHistory;
  return true;
}

void setPersistentProcessOps(PersistentProcessOps ops) {
  std::lock_guard lock(gOpsMu);
  gOps = std::move(ops);
}

// Returns a copy, so a caller goes on with one consistent set even if the hooks are replaced
// meanwhile.
PersistentProcessOps persistentProcessOps() {
  std::lock_guard lock(gOpsMu);
  return gOps;
}

void setUserMCPSecretRedactor(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(gOpsMu);
  gSecretRedactor = std::move(fn);
}

std::string redactUserMCPSecrets(const std::string& text) {
  std::function<std::string(const std::string&)> fn;
  {
    std::lock_guard lock(gOpsMu);
    fn = gSecretRedactor;
  }
  return fn ? fn(text) : text;
}

// ---- The persistent child's standard error and session recovery.

void handlePersistentStderrLine(ClaudeSession& s, uint64_t processGeneration, const std::string& rawLine,
                                const std::function<void(uint64_t promptID, const base::Error&)>& finishPrompt) {
  // Must come first: the log, the stored text and the user interface all get this redacted line.
  std::string line = redactUserMCPSecrets(rawLine);
  if (base::trimSpace(line).empty()) return;
  KLOG_STDOUT("[PERSISTENT stderr] {}", line);
  // Stored before the checks below can return, so lines that arrive with no prompt listening are
  // kept too.
  s.appendPersistentStderr(line);
  if (isClaudeAuthFailureDetail(line)) logClaudeCredentialsFileState("persistent_stderr");

  StreamCallback callback;
  uint64_t callbackGeneration = 0;
  uint64_t promptID = 0;
  {
    // The three are copied under one lock so that they belong to the same prompt. The callback
    // runs later, with the lock released.
    std::lock_guard lock(s.callbackMu);
    callback = s.currentCallback;
    callbackGeneration = s.currentCallbackProcessGeneration;
    promptID = s.currentPromptID;
  }
  // Lines of a prompt that is no longer listening (or of an older child) only go to the log.
  if (!callback || callbackGeneration != processGeneration) return;

  if (isClaudeStreamIdlePartialResponseText(line)) {
    if (finishPrompt) finishPrompt(promptID, errClaudeStreamIdle());
    return;
  }
  if (isClaudeFatalAPIErrorText(line)) {
    uint64_t seq = 0;
    {
      std::lock_guard lock(s.persistentCompletionMu);
      seq = s.persistentEventSeq;
    }
    // The session decides from the prompt and the current event number whether the limit is
    // reached. Until then the line is only logged and stored, and the turn goes on.
    if (s.noteClaudeFatalAPIError(promptID, seq)) {
      KLOG("[PERSISTENT] {} consecutive upstream API errors with no stream progress; ending turn {}",
           kFatalAPIErrorTurnLimit, promptID);
      if (finishPrompt) finishPrompt(promptID, errRepeatedUpstreamAPIErrors());
    }
    return;
  }
  if (shouldForwardClaudeStderrToUI(line)) {
    desktopwire::StreamMessage m;
    m.Type = "error";
    m.Content = jsonObjectText({{"message", line}});
    callback(std::move(m));
  }
}

// Returns false in the first member when nothing was replayed. The checks that can decline without
// side effects come before the old process is killed.
SessionRecovery tryRecoverPersistentSessionFailure(ClaudeSession& s, const std::string& prompt,
                                                   const std::vector<desktopwire::PromptImage>& images,
                                                   const std::string& mcpConfigPath, const StreamCallback& callback,
                                                   const std::string& model, const std::string& reasoningLevel,
                                                   const base::Error& runError) {
  SessionRecovery declined{false, {}};
  // The turn was already ended on purpose; replaying it would hide that.
  if (runError.is(errClaudeDeadAir()) || runError.is(errRepeatedUpstreamAPIErrors())) return declined;
  if (s.isKilled()) return declined;

  // The session phrase may be in the run's error or only in what the child printed, so both are
  // searched.
  std::string failure = base::trimSpaceCopy(runError.text() + "\n" + s.getPersistentStderrText());
  if (!isClaudeSessionErrorText(failure)) return declined;
  // Sending the prompt again after work was done could do that work twice.
  if (s.persistentLaunchDidWork()) {
    KLOG("[PERSISTENT] Not replaying after Claude session failure: the process already produced work events ({})",
         failure);
    return declined;
  }
  PersistentProcessOps ops = persistentProcessOps();
  // Only these two hooks are required; the kill and the context prompt are skipped when not set.
  if (!ops.ensurePersistentProcess || !ops.runPromptPersistentCoreWithWriteRecovery) {
    KLOG("[PERSISTENT] Cannot replay after Claude session failure: no persistent process driver ({})", failure);
    return declined;
  }

  KLOG("[PERSISTENT] Recovering from Claude session failure: {}", failure);
  // The old child goes before the session is reset, so the start further down launches a new one
  // for the fresh session.
  if (ops.KillPersistentProcess) ops.KillPersistentProcess(s);
  std::string freshID = s.resetClaudeSessionForFreshStart();

  bool hasEarlierMessages = !s.contextMessages.empty();
  if (callback) {
    bool conflict = isClaudeSessionConflictText(failure);
    std::string detail;
    if (conflict) {
      detail = hasEarlierMessages ? "session was already active elsewhere, rebuilding from chat history"
                                  : "session was already active elsewhere, restarting cleanly";
    } else {
      detail = hasEarlierMessages ? "rebuilding from chat history" : "starting a fresh Claude session";
    }
    desktopwire::StreamMessage hint;
    hint.Type = "working_hint";
    hint.Content = jsonObjectText({{"label", "Recovering Claude session"}, {"detail", detail}});
    callback(std::move(hint));
  }
  if (isClaudeSessionNotFoundText(failure)) emitClaudeSessionNotice(s, callback, "claude_session_not_found", "", false);

  std::string promptToSend = prompt;
  // A fresh session knows nothing of the earlier chat, so the history has to travel in the prompt.
  // The original prompt is passed along separately.
  if (hasEarlierMessages && ops.buildContextPrompt) promptToSend = ops.buildContextPrompt(s, prompt);

  if (auto started = ops.ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started) {
    KLOG("[PERSISTENT] Recovery restart failed for fresh session {}: {}", freshID, started.error().text());
    return declined;
  }
  // True means the prompt was run again, not that it succeeded: the second member carries the
  // outcome of that run.
  return SessionRecovery{true, ops.runPromptPersistentCoreWithWriteRecovery(s, prompt, promptToSend, images, callback,
                                                                            mcpConfigPath, model, reasoningLevel)};
}

}  // namespace kavrino::claude
