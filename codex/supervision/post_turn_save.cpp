/*
 * Handles what follows a Codex turn under a deadline: asking whether Studio is connected, listing
 * pending script edits and saving the turn's edits. The slow work runs on detached tasks that
 * answer through channels, so the turn can stop waiting while a task goes on. A save first waits
 * for the session's slot, then reads, then commits. Up to the commit the turn can call it off;
 * after that the save finishes in the background and reports its own result.
 */
#include "codex/supervision/post_turn_save.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "sourcecontrol/turn_end_collect.h"
#include "sourcecontrol/turn_end_notices.h"
#include "sourcecontrol/turn_end_save.h"

namespace kavrino::codex::supervision {

namespace {

using namespace std::chrono_literals;
namespace sc = sourcecontrol;

constexpr auto kPostTurnStepBound = 5s;
constexpr size_t kEditSocketProbeBodyLimit = 4096;

// The smaller of the step bound and the time left: 5s with 30s left, 2s with 2s left. Past the
// deadline the value is zero or negative, which callers must check before they wait on it.
std::chrono::nanoseconds boundTo(PostTurnDeadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return std::min<std::chrono::nanoseconds>(kPostTurnStepBound, left);
}

// The key travels in the URL: neither the URL nor a transport error is logged.
bool edgeStudioEditSocketProbe(const std::string& apiKey) {
  std::string key = base::trimSpaceCopy(apiKey);
  if (key.empty()) return false;
  base::net::ClientRequest http;
  http.method = "GET";
  http.url = mcp::resolveEdgeURLForAPIKey(key) + "/studio-tree/" + base::net::escapePathSegment(key);
  http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPostTurnStepBound);
  http.maxBodyBytes = kEditSocketProbeBodyLimit;
  http.truncate = true;
  auto resp = mcp::edgeClient().fetch(http, base::Context::withTimeout(base::Context::background(), kPostTurnStepBound));
  if (!resp) return false;
  if (resp->status == 200) return true;
  // An error status that says "not synced" still counts as a live connection; any other one does
  // not.
  return resp->body.find("not synced") != std::string::npos;
}

}  // namespace

std::function<bool(const std::string&)> codexStudioEditSocketProbe = edgeStudioEditSocketProbe;

bool editSocketLive(const std::string& apiKey, PostTurnDeadline deadline) {
  auto bound = boundTo(deadline);
  if (bound <= 0ns) return false;
  // The channel is shared and holds one value, so a probe that answers late can still deliver and
  // end after the caller has left.
  auto answer = std::make_shared<base::Channel<bool>>(1);
  // The probe function is copied into the task, so replacing the global affects later calls only.
  if (!base::startDetachedOrLog("[CODEX][POST-TURN]", "the Studio edit-socket probe",
                                [answer, apiKey, probe = codexStudioEditSocketProbe] { answer->trySend(probe(apiKey)); })) {
    return false;
  }
  if (auto live = answer->receiveFor(bound)) return *live;
  KLOG("[CODEX][POST-TURN] Studio edit-socket probe did not answer within {}; treating Studio as not connected",
       base::goDuration(bound));
  return false;
}

// The bool tells whether the list can be relied on. A session without an id has no edits to list,
// so its empty list counts as known; a timeout or a busy scanner gives an empty list that means
// "unknown".
std::pair<std::vector<sc::codexUncommittedScriptChange>, bool> pendingScriptChanges(session::ClaudeSession& s,
                                                                                      PostTurnDeadline deadline) {
  std::string chatID = base::trimSpaceCopy(s.sessionID);
  if (chatID.empty()) return {{}, true};
  auto bound = boundTo(deadline);
  if (bound <= 0ns) return {{}, false};
  // Once this succeeds the mark has to be cleared exactly once: by the task when its scan ends, or
  // below if the task never started.
  if (!s.tryStartCodexTurnEndSnapshot()) {
    KLOG("[CODEX][POST-TURN] a turn-end snapshot is still reading files; pending script edits unknown");
    return {{}, false};
  }
  sc::codexScriptStateSnapshot snapshot = sc::captureCodexScriptState(chatID);
  base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), bound);
  auto list = std::make_shared<base::Channel<std::vector<sc::codexUncommittedScriptChange>>>(1);
  if (!base::startDetachedOrLog("[CODEX][POST-TURN]", "the pending script edit scan",
                                [self = s.shared_from_this(), ctx, list, mappings = std::move(snapshot.Mappings),
                                 collect = sc::codexMappedChangesCollector] {
                                  auto changes = collect(ctx, mappings);
                                  // The flag goes first: the caller's next step may take it at once.
                                  self->finishCodexTurnEndSnapshot();
                                  list->trySend(std::move(changes));
                                })) {
    s.finishCodexTurnEndSnapshot();
    return {{}, false};
  }
  auto changes = list->receive(ctx);
  // The collector works under the same context, so a list that arrives after the time ran out may
  // be cut short and is not used.
  if (changes && !ctx->done()) return {std::move(*changes), true};
  KLOG("[CODEX][POST-TURN] reading pending script edits took over {}; treating them as unknown",
       base::goDuration(bound));
  return {{}, false};
}

// Called from the save task after the turn stopped waiting. Notices go out before the report is
// closed, and the generation and frame are those taken when the flush began, since the session may
// have moved on to another turn.
void finishBackgroundCodexTurnEndSave(session::ClaudeSession& s, uint64_t generation, uint64_t frame,
                                      const session::StreamCallback& emit, const sc::codexAutoCommitResult& result) {
  KLOG("[CODEX][AUTOCOMMIT] background turn-end save finished saved={} failures={} scan_incomplete={}",
       result.Saved.size(), result.Failures.size(), result.ScanIncomplete);
  if (!result.Saved.empty()) sc::emitCodexNotice(emit, sc::buildCodexSavedScriptsNotice(result.Saved));
  if (!result.Failures.empty() || result.ScanIncomplete) {
    sc::emitCodexNotice(emit, sc::buildCodexUnsavedScriptsNoticeWithScan(result.Failures, result.ScanIncomplete));
  }
  s.finishCodexTurnEndReportForTurn(generation, frame);
}

namespace {

// What the waiting turn and the save task share.
struct flushState {
  // The mutex settles the race at the deadline. Either the task sees abandoned and commits
  // nothing, or the turn sees phase 2 and leaves the result to the task.
  std::mutex mu;
  int phase = 0;            // guarded by mu: 0 waiting for the slot, 1 reading, 2 committing
  bool abandoned = false;   // guarded by mu
  bool handedOff = false;   // guarded by mu
  // Cancelling this wakes the task from its wait for the slot or for the scan.
  base::ContextPtr abandon = base::Context::withCancel(base::Context::background());
  base::Channel<sc::codexAutoCommitResult> results{1};
};

// Takes the token out on every way out of the save task once it was put in.
struct slotHold {
  std::shared_ptr<base::Channel<bool>> slot;
  ~slotHold() {
    if (slot) (void)slot->tryReceive();
  }
};

void runSaveTask(std::shared_ptr<session::ClaudeSession> s, std::shared_ptr<flushState> st,
                 std::shared_ptr<base::Channel<bool>> slot, uint64_t generation, uint64_t frame, int64_t messageIndex,
                 std::string chatID, sc::WallTime since, session::StreamCallback emit) {
  // Waits while another save holds the slot. The hold is created only after the token went in;
  // created earlier, it could take out another save's token.
  if (!slot->send(true, st->abandon)) return;
  slotHold hold{slot};
  {
    std::unique_lock lock(st->mu);
    // The turn may have given up between the slot wait and this lock.
    if (st->abandoned) return;
    st->phase = 1;
    if (!s->tryStartCodexTurnEndSnapshot()) {
      sc::codexAutoCommitResult r;
      r.NotChecked = s->beginCodexTurnEndFlushForTurn(generation);
      KLOG("[CODEX][AUTOCOMMIT] an earlier turn-end snapshot is still reading files; this turn's edits were not "
           "checked");
      st->results.trySend(std::move(r));
      return;
    }
  }
  // A child of the abandon context, so giving up on the save also cancels the scan.
  base::ContextPtr collectCtx = base::Context::withCancel(st->abandon);
  auto snapshots = std::make_shared<base::Channel<sc::codexTurnEndSnapshot>>(1);
  if (!base::startDetachedOrLog("[CODEX][AUTOCOMMIT]", "the turn-end scan",
                                [s, collectCtx, snapshots, chatID, since, collect = sc::codexTurnEndCollector] {
                                  auto snapshot = collect(collectCtx, chatID, since);
                                  s->finishCodexTurnEndSnapshot();
                                  snapshots->trySend(std::move(snapshot));
                                })) {
    s->finishCodexTurnEndSnapshot();
    return;
  }
  auto snapshot = snapshots->receive(st->abandon);
  collectCtx->cancel();
  if (!snapshot) return;
  sc::codexTurnEndSavePlan plan;
  {
    // The claim and the move to phase 2 happen under one lock, so the turn can't abandon a plan
    // that has already been claimed.
    std::lock_guard lock(st->mu);
    if (st->abandoned) return;
    plan = sc::claimCodexTurnEndSavePlan(*s, generation, messageIndex, std::move(snapshot->changes),
                                         snapshot->incomplete);
    st->phase = 2;
  }
  // The lock is not held while saving; the turn needs it at its deadline to see the phase.
  sc::codexAutoCommitResult result = sc::runCodexTurnEndSavePlan(*s, generation, std::move(plan));
  bool handedOff;
  {
    std::lock_guard lock(st->mu);
    handedOff = st->handedOff;
    // Sent under the lock that also guards handedOff, so the result is reported by one side only:
    // the turn through the channel, or this task below.
    if (!handedOff) st->results.trySend(result);
  }
  // The slot is still held here, so the next save starts after this one has reported.
  if (handedOff) finishBackgroundCodexTurnEndSave(*s, generation, frame, emit, result);
}

}  // namespace

codexFlushOutcome flushScriptCommits(session::ClaudeSession& s, PostTurnDeadline deadline,
                                     const session::StreamCallback& emit) {
  // These values are read before the task starts, so that it works for this turn even if the
  // session goes on to the next.
  uint64_t generation = s.codexTurnGeneration();
  uint64_t frame = s.codexTurnEndFrameID();
  int64_t messageIndex = s.GetMessageIndex();
  std::string chatID = base::trimSpaceCopy(s.sessionID);
  if (chatID.empty()) return {};
  sc::WallTime since = s.codexTurnEditedSince();
  auto slot = s.turnEndSaveSlot();
  auto st = std::make_shared<flushState>();
  if (!base::startDetachedOrLog("[CODEX][AUTOCOMMIT]", "the turn-end save", runSaveTask, s.shared_from_this(), st,
                                slot, generation, frame, messageIndex, chatID, since, emit)) {
    // Reported as a scan that could not finish: the user is told the edits are unsaved.
    codexFlushOutcome unsaved;
    unsaved.result.ScanIncomplete = true;
    return unsaved;
  }

  session::Signal killed = s.killedChan();
  bool wasKilled = false;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) break;
    // Waits in steps of at most 20ms so that a kill is noticed soon and not just at the deadline.
    if (auto r = st->results.receiveFor(std::min<std::chrono::nanoseconds>(left, 20ms))) return {std::move(*r), true};
    if (killed->fired()) {
      wasKilled = true;
      break;
    }
  }
  int phase;
  {
    std::lock_guard lock(st->mu);
    // A result may have arrived after the last wait. It is taken before the phase is looked at,
    // because phase stays 2 after the save is done.
    if (auto r = st->results.tryReceive()) return {std::move(*r), true};
    phase = st->phase;
    // A commit in progress is not interrupted, not even by a kill; the task is told to report for
    // itself.
    if (phase == 2) {
      st->handedOff = true;
      return {{}, false};
    }
    // Both steps are needed: the cancel ends a wait, and the flag stops a task that has got past
    // its wait but not yet claimed the plan.
    st->abandoned = true;
    st->abandon->cancel();
  }
  // A killed turn returns an empty outcome, without marking its edits as not checked.
  if (wasKilled) return {};
  if (phase == 0) {
    KLOG("[CODEX][AUTOCOMMIT] an earlier turn-end save still holds the save slot at the post-turn deadline; this "
         "turn's edits were not checked");
  } else {
    KLOG("[CODEX][AUTOCOMMIT] reading this turn's script edits outlasted the post-turn deadline; not checked");
  }
  codexFlushOutcome out;
  out.result.NotChecked = s.beginCodexTurnEndFlushForTurn(generation);
  return out;
}

}  // namespace kavrino::codex::supervision
