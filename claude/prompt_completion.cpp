/*
 * Decides when a prompt turn ends and delivers its closing messages. A result either goes straight
 * to finishPersistentPrompt, waits out a short quiet task, or is parked on the session for a
 * watcher that polls until background output stops. The paths meet by claiming the prompt ID under
 * persistentCompletionMu, then checking callback ownership, then offering a token on promptDone.
 * The waiting tasks judge quiet by persistentEventSeq, which markPersistentOutputEvent advances.
 * Locks are taken one after another, not nested, and are released before a sink is called.
 */
#include "claude/prompt_completion.h"

#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/driver_hooks.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::deferredPersistentCompletion;
using session::StreamCallback;

namespace {

using namespace std::chrono_literals;

constexpr auto kQuietAfterSteer = 1200ms;
constexpr auto kHoldCheckInterval = 60s;
// Equal to the check interval, so a hold with no output ends at its first check, while the 900 s
// limit takes fifteen checks.
constexpr auto kHoldQuiet = 60s;
constexpr auto kHoldQuietConfirmed = 900s;

std::function<void(std::chrono::nanoseconds)> gSleep;  // tests only

void sleepFor(std::chrono::nanoseconds d) {
  if (gSleep) return gSleep(d);
  std::this_thread::sleep_for(d);
}

std::string messageContent(const std::string& text) { return "{\"message\":" + base::jsonQuote(text) + "}"; }

void sendToSink(const StreamCallback& sink, const std::string& type, const std::string& content = "") {
  if (!sink) return;
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = content;
  sink(std::move(m));
}

// Under callbackMu: the prompt still owns the callback.
bool ownsCallback(ClaudeSession& s, uint64_t promptID) {
  // Both tests matter: a stopped prompt keeps its ID but has no callback, and a newer prompt has a
  // callback under another ID.
  std::lock_guard lock(s.callbackMu);
  return s.currentCallback && s.currentPromptID == promptID;
}

uint64_t currentPromptID(ClaudeSession& s) {
  std::lock_guard lock(s.callbackMu);
  return s.currentPromptID;
}

std::string trimmedID(const std::string& id) { return base::trimSpaceCopy(id); }

}  // namespace

void setCompletionSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleep) { gSleep = std::move(sleep); }

bool offerPromptDone(ClaudeSession& s) {
  std::shared_ptr<base::Channel<bool>> done;
  {
    // Copying the pointer under the lock keeps the channel alive for the send, which then runs
    // without s.mu held.
    std::lock_guard lock(s.mu);
    done = s.promptDone;
  }
  return done && done->trySend(true);
}

bool finishPersistentPrompt(ClaudeSession& s, uint64_t promptID, const StreamCallback& sink, bool hasAgentText,
                            const std::string& lastTextResponse) {
  {
    // The claim comes before the ownership check, so a prompt that lost its callback is still
    // recorded as completed and its watcher stops at the next wake. Test and store share one lock,
    // so of two racing paths only one goes on.
    std::lock_guard lock(s.persistentCompletionMu);
    if (promptID == s.persistentCompletedID) return false;
    s.persistentCompletedID = promptID;
    if (s.persistentBackgroundDefer && s.persistentBackgroundDefer->promptID == promptID) s.persistentBackgroundDefer.reset();
  }
  if (!ownsCallback(s, promptID)) return false;
  {
    std::lock_guard lock(s.mu);
    s.hasHistory = true;
  }
  // A null sink skips the messages but not the token below, so the turn still wakes.
  if (sink) {
    // With no agent text and a last response of Hi, the sink gets {"message":"Hi"} and then
    // "done"; had agent text been streamed, the same response would be dropped as already covered.
    if (!hasAgentText && !lastTextResponse.empty()) {
      KLOG_STDOUT("[PERSISTENT FALLBACK] No agent_text - emitting text response ({} chars)", lastTextResponse.size());
      sendToSink(sink, "emit", messageContent(lastTextResponse));
    } else if (!hasAgentText) {
      KLOG_STDOUT("[PERSISTENT FALLBACK] WARNING: No text response captured!");
      sendToSink(sink, "emit",
           messageContent("I processed your request but no response text was captured. Please try again."));
    }
    driverHooks().flushSubagentDock(s, sink);
    sendToSink(sink, "done");
  }
  // Offered last, so the woken turn finds hasHistory set and the messages already handed to the
  // sink.
  offerPromptDone(s);
  return true;
}

// Store the error with setPersistentPromptTerminalError before calling this, because the token
// wakes the turn that reads it. A parked background result may stay behind; its watcher sees the
// completed ID and ends without sending it.
bool finishPersistentPromptWithError(ClaudeSession& s, uint64_t promptID) {
  {
    std::lock_guard lock(s.persistentCompletionMu);
    if (promptID == s.persistentCompletedID) return false;
    s.persistentCompletedID = promptID;
  }
  if (!ownsCallback(s, promptID)) return false;
  offerPromptDone(s);
  return true;
}

void finishPersistentPromptAfterQuiet(const ClaudeSessionPtr& s, uint64_t promptID, uint64_t outputSeq,
                                      StreamCallback sink, bool hasAgentText, std::string lastTextResponse) {
  // The task outlives this call, so it holds the session by shared pointer and owns its sink and
  // text.
  auto finish = [s, promptID, outputSeq, sink = std::move(sink), hasAgentText,
                 text = std::move(lastTextResponse)](bool quietFirst) {
    if (quietFirst) {
      sleepFor(kQuietAfterSteer);
      // If outputSeq is 7 and an assistant event raises the counter to 8 during the wait, this
      // attempt gives up; a rate-limit event leaves it at 7 and the prompt completes.
      if (currentPersistentOutputSeq(*s) != outputSeq) return;  // more output: a later result completes it
    }
    finishPersistentPrompt(*s, promptID, sink, hasAgentText, text);
  };
  // Without a task for the quiet wait the prompt completes now rather than never.
  if (!base::startDetachedOrLog("[PERSISTENT]", "prompt completion", finish, true)) finish(false);
}

void deferPersistentCompletionForBackgroundTasks(const ClaudeSessionPtr& s, StreamCallback sink, bool hasAgentText,
                                                 std::string lastTextResponse) {
  uint64_t prompt = currentPromptID(*s);
  uint64_t seq;
  bool watcherRunning;
  {
    std::lock_guard lock(s->persistentCompletionMu);
    // A parked result for this prompt means a watcher is already polling. The test, the
    // replacement and the watcher's removal all use this lock, so a newer result is either picked
    // up by that watcher or gets a new one.
    watcherRunning = s->persistentBackgroundDefer && s->persistentBackgroundDefer->promptID == prompt;
    auto d = std::make_shared<deferredPersistentCompletion>();
    d->promptID = prompt;
    d->callback = std::move(sink);
    d->agentTextSent = hasAgentText;
    d->lastText = std::move(lastTextResponse);
    s->persistentBackgroundDefer = std::move(d);
    // Read while parking, so any output after this point counts as activity for a new watcher.
    seq = s->persistentEventSeq;
  }
  if (watcherRunning) return;
  auto watch = [s, prompt, seq]() mutable {
    auto quietSince = base::clock().steadyNow();
    for (;;) {
      sleepFor(kHoldCheckInterval);
      // Both helpers lock for themselves, so they must run before persistentCompletionMu is taken
      // below.
      if (isPersistentPromptCompleted(*s, prompt) || !ownsCallback(*s, prompt)) return;
      std::shared_ptr<deferredPersistentCompletion> parked;
      std::chrono::seconds quiet;
      {
        std::lock_guard lock(s->persistentCompletionMu);
        auto now = base::clock().steadyNow();
        // Quiet is counted from the check that notices new output, not from the output itself. An
        // event at 10 s is seen at 60 s, so an unconfirmed hold ends at 120 s.
        if (s->persistentEventSeq != seq) {
          seq = s->persistentEventSeq;
          quietSince = now;
        }
        // Chosen afresh at each check, so a task confirmed during the hold raises the limit from
        // 60 s to 900 s, and clearing the last confirmed one lowers it again.
        quiet = s->persistentConfirmedBackgroundIDs.empty() ? kHoldQuiet : kHoldQuietConfirmed;
        if (!s->persistentBackgroundDefer || s->persistentBackgroundDefer->promptID != prompt) return;
        if (now - quietSince < quiet) continue;
        // Moved into a local because finishPersistentPrompt takes the callback and text by
        // reference and may reset the session's pointer. It also takes this mutex, so it is called
        // after the block ends.
        parked = std::move(s->persistentBackgroundDefer);
        // Forgetting the IDs keeps tasks that went silent from counting as pending for later
        // results.
        s->persistentPendingBackgroundIDs.clear();
        s->persistentConfirmedBackgroundIDs.clear();
      }
      KLOG_STDOUT("[PERSISTENT] Background agents quiet for {} after interim result; completing prompt {}",
                  base::goDuration(quiet), prompt);
      finishPersistentPrompt(*s, prompt, parked->callback, parked->agentTextSent, parked->lastText);
      return;
    }
  };
  if (base::startDetachedOrLog("[PERSISTENT]", "background agent watch", std::move(watch))) return;
  // Without the watch nothing would complete the prompt: it completes now.
  std::shared_ptr<deferredPersistentCompletion> parked;
  {
    std::lock_guard lock(s->persistentCompletionMu);
    // Another path may have completed or reset the parked result since the lock was dropped,
    // leaving nothing to do.
    if (!s->persistentBackgroundDefer || s->persistentBackgroundDefer->promptID != prompt) return;
    parked = std::move(s->persistentBackgroundDefer);
  }
  finishPersistentPrompt(*s, prompt, parked->callback, parked->agentTextSent, parked->lastText);
}

// Leaves persistentCompletedID and the task ID sets as they are, so a late attempt for the last
// completed prompt is still refused. A watcher that finds its parked result gone ends at its next
// check.
void resetPersistentCompletionState(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  s.persistentSteered = false;
  s.promptTerminalErr.reset();
  s.persistentBackgroundDefer.reset();
}

void setPersistentPromptTerminalError(ClaudeSession& s, std::optional<base::Error> err) {
  std::lock_guard lock(s.persistentCompletionMu);
  s.promptTerminalErr = std::move(err);
}

std::optional<base::Error> getPersistentPromptTerminalError(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return s.promptTerminalErr;
}

bool isPersistentPromptCompleted(ClaudeSession& s, uint64_t promptID) {
  std::lock_guard lock(s.persistentCompletionMu);
  return promptID != 0 && promptID == s.persistentCompletedID;
}

void markPersistentSteered(ClaudeSession& s) { setPersistentSteered(s, true); }

void setPersistentSteered(ClaudeSession& s, bool v) {
  std::lock_guard lock(s.persistentCompletionMu);
  s.persistentSteered = v;
}

// The flag carries no prompt ID, so it describes the current prompt only if
// resetPersistentCompletionState ran between prompts.
bool hasPersistentSteerDuringPrompt(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return s.persistentSteered;
}

// Storing the prompt ID instead of a flag makes a reset unnecessary: prompt 4 gets true then
// false, and prompt 5 gets true again.
bool markPersistentEmptyResultSkipped(ClaudeSession& s) {
  uint64_t prompt = currentPromptID(s);
  std::lock_guard lock(s.persistentCompletionMu);
  if (s.persistentEmptyResultSkipPromptID == prompt) return false;
  s.persistentEmptyResultSkipPromptID = prompt;
  return true;
}

void trackPersistentTaskToolUse(ClaudeSession& s, const std::string& rawID) {
  std::string id = trimmedID(rawID);
  if (id.empty()) return;
  std::lock_guard lock(s.persistentCompletionMu);
  // A use reported again after its result must not become active, since nothing might clear it a
  // second time.
  if (s.persistentResolvedTaskIDs.count(id)) return;
  s.persistentActiveTaskIDs.insert(id);
}

void clearPersistentTaskToolUse(ClaudeSession& s, const std::string& rawID) {
  std::string id = trimmedID(rawID);
  if (id.empty()) return;
  std::lock_guard lock(s.persistentCompletionMu);
  s.persistentActiveTaskIDs.erase(id);
  // Recorded even if the ID was not being tracked, so a result that arrives before its use still
  // wins.
  s.persistentResolvedTaskIDs.insert(id);
}

bool isPersistentTaskResolved(ClaudeSession& s, const std::string& id) {
  std::lock_guard lock(s.persistentCompletionMu);
  return s.persistentResolvedTaskIDs.count(trimmedID(id)) > 0;
}

bool hasActivePersistentTaskToolUse(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return !s.persistentActiveTaskIDs.empty();
}

// Confirmed IDs are also kept as pending, and a later unconfirmed report does not take the
// confirmation away. The release hook is asked before the lock is taken.
void trackPersistentBackgroundTask(ClaudeSession& s, const std::string& rawID, bool confirmed) {
  std::string id = trimmedID(rawID);
  if (id.empty() || driverHooks().isBackgroundReleased(s, id)) return;
  std::lock_guard lock(s.persistentCompletionMu);
  s.persistentPendingBackgroundIDs.insert(id);
  if (confirmed) s.persistentConfirmedBackgroundIDs.insert(id);
}

void clearPersistentBackgroundTask(ClaudeSession& s, const std::string& rawID) {
  std::string id = trimmedID(rawID);
  std::lock_guard lock(s.persistentCompletionMu);
  s.persistentPendingBackgroundIDs.erase(id);
  s.persistentConfirmedBackgroundIDs.erase(id);
}

bool isPersistentBackgroundTaskPending(ClaudeSession& s, const std::string& id) {
  std::lock_guard lock(s.persistentCompletionMu);
  return s.persistentPendingBackgroundIDs.count(trimmedID(id)) > 0;
}

bool hasPendingBackgroundTasks(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return !s.persistentPendingBackgroundIDs.empty();
}

int pendingBackgroundTaskCount(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return static_cast<int>(s.persistentPendingBackgroundIDs.size());
}

bool shouldEmitBackgroundProgressHint(ClaudeSession& s, const std::string& rawID, const std::string& text) {
  std::string id = trimmedID(rawID);
  if (id.empty()) return false;
  std::lock_guard lock(s.persistentCompletionMu);
  // Only the last text per ID is remembered: A, A emits once, but A, B, A emits three times.
  auto it = s.persistentBackgroundHintByID.find(id);
  if (it != s.persistentBackgroundHintByID.end() && it->second == text) return false;
  s.persistentBackgroundHintByID[id] = text;
  return true;
}

uint64_t markPersistentOutputEvent(ClaudeSession& s, const std::string& eventType) {
  std::lock_guard lock(s.persistentCompletionMu);
  // Rate-limit events return the unchanged count, so they neither cancel a quiet wait nor prolong
  // a background hold.
  if (eventType != "rate_limit_event") ++s.persistentEventSeq;
  return s.persistentEventSeq;
}

uint64_t currentPersistentOutputSeq(ClaudeSession& s) {
  std::lock_guard lock(s.persistentCompletionMu);
  return s.persistentEventSeq;
}

// Both parts are trimmed first, so whitespace-only stderr counts as absent: status "exit 1" with
// blank stderr gives "persistent claude process died: exit 1".
base::Error persistentProcessDeathError(ClaudeSession& s) {
  std::string status = base::trimSpaceCopy(s.getPersistentExitStatus());
  std::string stderrText = base::trimSpaceCopy(s.getPersistentStderrText());
  if (!status.empty() && !stderrText.empty())
    return base::Error(fmt::format("persistent claude process died: {}\n{}", status, stderrText));
  if (!status.empty() || !stderrText.empty())
    return base::Error(fmt::format("persistent claude process died: {}", status.empty() ? stderrText : status));
  return base::Error("persistent claude process died unexpectedly");
}

}  // namespace kavrino::claude
