/*
 * Handles a Codex chat whose thread cannot simply be carried on: it sorts resume errors, retries
 * dropped streams, measures rollout files, and drops a thread so that its conversation is rebuilt.
 * The session's forceContextReconstruction flag links these steps: compaction and quarantine set
 * it, and consumeCodexForcedContextReconstruction takes it up once. The session's mutex is held
 * briefly around hasHistory and copies of its thread and path fields, and is not held across file
 * lookups. The waits pass through codexBudget, which tests can shorten.
 */
#include "codex/context.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/flat_context.h"
#include "codex/rollout_provider.h"
#include "internal/desktopwire/messages.h"
#include "session/history.h"
#include "session/session.h"
#include "storage/transcripts.h"

namespace kavrino::codex {
namespace {

// The search is case-sensitive, so needles must be lower case to match text from ctxLowerText.
bool ctxContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// A null error becomes empty text, which is classified as "none" and is not a stream drop.
std::string ctxLowerText(const base::Error* err) {
  return err == nullptr ? std::string() : base::toLowerAscii(base::trimSpace(err->text()));
}

// Rollout files found by the walk, by thread. The walk lists every rollout below every
// Codex home, and those only grow (each thread the user or this server ever ran has one),
// while a warm turn asks for its thread's size twice. A found file is used again only
// while the homes are the ones it was found under and it still passes the walk's check,
// its first entry being the thread's session entry; otherwise the walk runs again.
struct ctxKnownRollout {
  std::string path;
  std::vector<std::string> roots;
};
constexpr size_t kCtxKnownRollouts = 256;
std::mutex gCtxKnownRolloutsMu;
std::map<std::string, ctxKnownRollout> gCtxKnownRollouts;  // guarded by gCtxKnownRolloutsMu
std::deque<std::string> gCtxKnownRolloutOrder;             // guarded by gCtxKnownRolloutsMu; oldest first

std::string ctxFindRollout(const std::string& threadID) {
  const std::vector<std::string> roots = storage::getSessionsRoots();
  ctxKnownRollout known;
  {
    // The entry is copied out so that checking the file and walking the homes run without the
    // lock.
    std::lock_guard lock(gCtxKnownRolloutsMu);
    if (auto it = gCtxKnownRollouts.find(threadID); it != gCtxKnownRollouts.end()) known = it->second;
  }
  if (!known.path.empty() && known.roots == roots && codexRolloutSessionProvider(known.path, threadID)) return known.path;
  auto found = storage::resolveCodexRolloutPath(threadID);
  std::lock_guard lock(gCtxKnownRolloutsMu);
  if (!found) {
    // The map and the order queue must hold the same ids, so a thread that is no longer found
    // leaves both.
    if (gCtxKnownRollouts.erase(threadID)) std::erase(gCtxKnownRolloutOrder, threadID);
    return "";
  }
  // Only a new id joins the queue. Refreshing a known one keeps its place, so eviction follows
  // first insertion, not last use.
  if (gCtxKnownRollouts.insert_or_assign(threadID, ctxKnownRollout{found->FilePath, roots}).second) {
    gCtxKnownRolloutOrder.push_back(threadID);
    // One insert adds at most one id, so a single removal is enough: the 257th entry pushes out
    // the oldest.
    if (gCtxKnownRolloutOrder.size() > kCtxKnownRollouts) {
      gCtxKnownRollouts.erase(gCtxKnownRolloutOrder.front());
      gCtxKnownRolloutOrder.pop_front();
    }
  }
  return found->FilePath;
}

}  // namespace

std::string classifyCodexResumeFailure(const base::Error* err) {
  std::string t = ctxLowerText(err);
  if (t.empty()) return "none";
  // Transient phrases are tested first and win when both lists match: "failed to resume thread:
  // connection reset" is "transient", so a connection problem is not taken for a lost thread.
  if (ctxContainsAny(t, {"timed out waiting for", "timeout", "deadline exceeded", "exited while waiting for",
                      "closed while waiting for", "broken pipe", "pipe has been ended", "unexpected eof",
                      "connection reset", "connection refused", "i/o timeout", "temporarily unavailable",
                      "stream disconnected", "stream closed", "context canceled"})) {
    return "transient";
  }
  if (ctxContainsAny(t, {"thread not found", "conversation not found", "session not found", "rollout not found",
                      "no rollout found", "invalid thread", "unknown thread", "no such thread",
                      "no such conversation", "invalid conversation", "thread does not exist",
                      "conversation does not exist", "failed to resume conversation", "failed to resume thread",
                      "unable to resume", "could not resume", "corrupt", "malformed"})) {
    return "definitive";
  }
  return "unknown";
}

// Narrower than the transient class: a bare "stream disconnected" does not match, only the longer
// phrases do.
bool isCodexStreamDisconnectError(const base::Error* err) {
  return ctxContainsAny(ctxLowerText(err), {"stream disconnected before completion", "stream closed before response.completed",
                                      "stream closed before completion"});
}

bool shouldContinueCodexAfterStreamDisconnect(const base::Error* err, bool turnEmittedOutput,
                                              std::string_view threadID) {
  return turnEmittedOutput && !base::trimSpace(threadID).empty() && isCodexStreamDisconnectError(err);
}

// All four hooks must be set, since calling an empty std::function throws. An error that is not a
// stream drop is returned at once, without calling any of them.
base::Status continueCodexAfterStreamDisconnect(const base::Error& err, const codexStreamContinuationHooks& hooks) {
  base::Error current = err;
  for (int i = 1; i <= 2 && isCodexStreamDisconnectError(&current); ++i) {
    if (!hooks.madeProgress()) break;
    // The retry is announced before the wait, so it is reported even if the chat is stopped during
    // the pause.
    hooks.retry(i, current);
    // Waits 5 s and then 10 s; with a budget factor of 0.1 these become 0.5 s and 1 s. A stop
    // returns the latest error.
    if (hooks.wait(codexBudget(std::chrono::seconds(5 * i)))) break;
    base::Status r = hooks.run();
    if (r) return {};
    // The new failure replaces the old one, so the loop condition judges the latest attempt.
    current = r.error();
  }
  return base::fail(current);
}

bool codexSessionReconstructable(session::ClaudeSession& s) {
  return (s.history && s.history->Len() > 0) || !s.contextMessages.empty();
}

bool consumeCodexForcedContextReconstruction(session::ClaudeSession& s) {
  if (!s.forceContextReconstruction) return false;
  // Cleared before the check below, so a request with nothing to rebuild from is used up and the
  // thread id is left alone.
  s.forceContextReconstruction = false;
  if (!codexSessionReconstructable(s)) return false;
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
  return true;
}

void quarantinePoisonedCodexThread(session::ClaudeSession& s) {
  std::string thread;
  {
    std::lock_guard lock(s.mu);
    thread = s.codexThreadID;
  }
  const bool reconstructable = codexSessionReconstructable(s);
  KLOG("[CODEX][DEGEN] quarantining poisoned thread={} reconstructable={} rollout_bytes={}", base::goQuote(thread),
       reconstructable, codexRolloutSizeBytes(thread));
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
  // With nothing to rebuild from, the flag stays false and the next turn simply starts empty.
  s.forceContextReconstruction = reconstructable;
}

int64_t codexRolloutSizeBytes(const std::string& threadID) {
  const std::string id = base::trimSpaceCopy(threadID);
  if (id.empty()) return 0;
  const std::string path = ctxFindRollout(id);
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t codexRolloutSizeBytesFast(session::ClaudeSession& s, const std::string& threadIDIn) {
  const std::string threadID = base::trimSpaceCopy(threadIDIn);
  if (threadID.empty()) return 0;
  std::string rememberedThread, path;
  bool startup;
  {
    std::lock_guard lock(s.mu);
    rememberedThread = s.codexRolloutPathThread;
    path = s.codexRolloutPath;
    startup = s.codexFirstOutputSwitch.startup;
  }
  // The file name must contain the id as well, so a path remembered for another thread is not
  // measured by mistake.
  if (startup && rememberedThread == threadID && !path.empty() &&
      base::baseName(path).find(threadID) != std::string::npos) {
    // If stat fails or the path is not a regular file, control falls through to the full lookup.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  }
  return codexRolloutSizeBytes(threadID);
}

base::Status RunCodexCompact(session::ClaudeSession& s, const std::function<void(desktopwire::StreamMessage)>& emit) {
  auto send = [&](const char* type, const char* content) {
    if (!emit) return;
    desktopwire::StreamMessage m;
    m.Type = type;
    m.Content = content;
    emit(std::move(m));
  };
  send("working_hint", R"({"label":"Compacting","detail":"conversation history"})");
  constexpr int kKeepUserTurns = 12;
  if (s.history) s.history->TrimToRecentUserTurns(kKeepUserTurns);
  // Counted before trimming, because afterwards the original number is gone: with 30 user turns
  // this stores 30 and the log reads 12 of 30.
  s.compactedFlatUserTurns = agentenv::countFlatUserTurns(s.contextMessages);
  s.contextMessages = agentenv::trimFlatContextToRecentUserTurns(std::move(s.contextMessages), kKeepUserTurns);
  s.SetCodexThreadID("");
  {
    std::lock_guard lock(s.mu);
    s.hasHistory = false;
  }
  s.turnCheckpoints.clear();
  // Evaluated on the trimmed session, so an empty chat does not ask for a rebuild.
  s.forceContextReconstruction = codexSessionReconstructable(s);
  KLOG("[CODEX][COMPACT] session={} kept_flat_user_turns={} of {} rebuild_next={}", s.sessionID,
       agentenv::countFlatUserTurns(s.contextMessages), s.compactedFlatUserTurns, s.forceContextReconstruction);
  send("done", "");
  return {};
}

namespace {
std::atomic<double> gCodexBudgetFactorForTesting{0};
}  // namespace

void setCodexBudgetFactorForTesting(double factor) { gCodexBudgetFactorForTesting = factor; }

// A positive testing override wins and is read on each call, while the environment value is parsed
// once and kept.
double codexBudgetFactor() {
  if (double f = gCodexBudgetFactorForTesting.load(); f > 0) return f;
  static const double factor = [] {
    const char* v = std::getenv("KAVRINO_CODEX_BUDGETS_FOR_TESTING");
    if (v == nullptr) return 1.0;
    char* end = nullptr;
    double f = std::strtod(v, &end);
    // Written as !(f > 0) so that NaN is rejected too. Text after the number is ignored: "0.5x"
    // gives 0.5.
    if (end == v || !(f > 0) || f > 1) return 1.0;
    return f;
  }();
  return factor;
}

// Scaled as a double and cut to whole nanoseconds: 10 s at 0.25 is 2.5 s.
std::chrono::nanoseconds codexBudget(std::chrono::nanoseconds full) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(full.count()) * codexBudgetFactor()));
}

std::chrono::nanoseconds codexPostTurnWindow() {
  static const int64_t ms = [] {
    const char* v = std::getenv("KAVRINO_CODEX_POST_TURN_WINDOW_FOR_TESTING");
    if (v == nullptr) return int64_t{0};
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // The whole value must be a number, so "500ms" is refused. Zero stands for no override.
    if (end == v || *end != '\0' || n < 1 || n > 60000) return int64_t{0};
    return static_cast<int64_t>(n);
  }();
  // The override is used as given, without the budget factor; otherwise a factor of 0.5 makes the
  // window 30 s.
  if (ms > 0) return std::chrono::milliseconds(ms);
  return codexBudget(std::chrono::seconds(60));
}

}  // namespace kavrino::codex
