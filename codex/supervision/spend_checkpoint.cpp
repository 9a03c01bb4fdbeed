/*
 * Counts requests and credits since the last boundary, which is a change or a parent compaction,
 * and turns them into fire and stop decisions. The note methods update counters under mu;
 * evaluate() reads them, starts billing lookups while no credits are streamed, and picks the
 * decision. Lookups run on detached tasks and return through lookupFinished(), so a result serves
 * a later evaluation, not the one that started it. After a fire, a successful deliverSteer() arms
 * the stop and a user steer through admitSteer() cancels it. finish() ends further lookups and
 * yields the report.
 */
#include "codex/supervision/spend_checkpoint.h"

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/supervision/credits_cost.h"
#include "agentenv/steer_errors.h"

namespace kavrino::codex::supervision {

namespace {
std::chrono::steady_clock::time_point spendNow() { return base::clock().steadyNow(); }
}  // namespace

std::function<std::optional<double>(const std::string&, const std::string&)> codexSpendCreditsLookup =
    [](const std::string& apiKey, const std::string& billingTurnID) {
      return fetchCodexKavrinoCreditsCostForTurn(apiKey, billingTurnID);
    };

codexSpendCheckpoint::codexSpendCheckpoint(const std::string& sessionID, const std::string& apiKey,
                                           const std::string& billingTurnID, const std::string& model,
                                           const std::string& routePriority, const std::string& mode)
    : sessionID(base::trimSpaceCopy(sessionID)),
      apiKey(base::trimSpaceCopy(apiKey)),
      billingTurnID(base::trimSpaceCopy(billingTurnID)),
      model(base::trimSpaceCopy(model)),
      routePriority(base::trimSpaceCopy(routePriority)),
      startedAt(spendNow()),
      mode(mode) {}

void codexSpendCheckpoint::setParentThread(const std::string& threadID) {
  std::lock_guard lock(mu);
  parentThread = base::trimSpaceCopy(threadID);
}

void codexSpendCheckpoint::noteRequest(const std::string& rawThread) {
  std::string thread = base::trimSpaceCopy(rawThread);
  std::lock_guard lock(mu);
  ++allRequests;
  // A request without a thread id, or one that comes before the parent is known, counts as the
  // parent's. Another thread's request raises allRequests alone.
  if (thread.empty() || parentThread.empty() || thread == parentThread) ++parentRequests;
}

void codexSpendCheckpoint::noteCredits(double credits) {
  // The negated test also drops NaN, which would spoil the running sum for good.
  if (!(credits > 0)) return;
  std::lock_guard lock(mu);
  streamCredits += credits;
}

void codexSpendCheckpoint::noteChange(const std::string& source) {
  std::lock_guard lock(mu);
  ++changes;
  markBoundaryLocked();
  if (fired) changedAfterFire = true;
  // Nothing resets stopCancelled, so one user steer after the fire rules out a stop for the rest
  // of the turn. Other changes leave the stop possible.
  if (source == "user_input" && fired && !stopped) stopCancelled = true;
}

void codexSpendCheckpoint::noteCompaction(const std::string& rawThread) {
  std::string thread = base::trimSpaceCopy(rawThread);
  std::lock_guard lock(mu);
  if (!thread.empty() && !parentThread.empty() && thread != parentThread) return;
  ++compactions;
  markBoundaryLocked();
}

void codexSpendCheckpoint::noteMutationStarted(const std::string& rawID) {
  std::string id = base::trimSpaceCopy(rawID);
  if (id.empty()) return;
  std::lock_guard lock(mu);
  openMutations[id] = spendNow();
}

void codexSpendCheckpoint::noteMutationDone(const std::string& rawID) {
  std::string id = base::trimSpaceCopy(rawID);
  if (id.empty()) return;
  std::lock_guard lock(mu);
  openMutations.erase(id);
}

// Needs mu. The old base belongs to the span before this moment, so it is dropped and a newer
// lookup has to replace it. The samples stay, because lookupFinished() compares new totals with
// the last one.
void codexSpendCheckpoint::markBoundaryLocked() {
  requestsAtChange = parentRequests;
  parentAtBoundary = parentRequests;
  hasBoundary = true;
  boundaryAt = spendNow();
  boundaryBase.reset();
  baseAbsorbed = false;
  streamCreditsAtChange = streamCredits;
}

const codexSpendSample* codexSpendCheckpoint::latestFreshSampleLocked() const {
  if (samples.empty()) return nullptr;
  const codexSpendSample& last = samples.back();
  if (allRequests - last.idx > kSampleFreshRequests || spendNow() - last.issuedAt > kSampleFreshAge) return nullptr;
  return &last;
}

bool codexSpendCheckpoint::lookupsExhaustedLocked() const {
  return billingTurnID.empty() || retired || lookupCalls >= kMaxLookups || lookupFailures >= kMaxLookupFailures;
}

codexSpendCheckpoint::CreditsMeasure codexSpendCheckpoint::creditsSinceChangeLocked() const {
  CreditsMeasure m;
  // Streamed credits win over lookups once any have arrived. With 3 streamed before the change and
  // 11 by now, the result is 8.
  if (streamCredits > 0) return {true, "stream", streamCredits - streamCreditsAtChange, false};
  if (hasBoundary && !boundaryBase) return {false, "missing", 0, !lookupsExhaustedLocked()};
  const codexSpendSample* sample = latestFreshSampleLocked();
  if (sample == nullptr) return m;
  if (!hasBoundary) return {true, "lookup_total", sample->total, false};
  // Until another lookup ends, the latest sample is the base itself. Subtracting it from itself
  // would report a known cost of 0 where nothing has been measured yet.
  const bool isBase = sample->idx == boundaryBase->idx && sample->issuedAt == boundaryBase->issuedAt;
  if (sample->issuedAt >= boundaryBase->issuedAt && !isBase) {
    return {true, "lookup_boundary", std::max(0.0, sample->total - boundaryBase->total), false};
  }
  return {false, "missing", 0, !lookupsExhaustedLocked()};
}

bool codexSpendCheckpoint::lookupAllowedLocked() const {
  if (billingTurnID.empty() || lookupInflight || retired || mode == "off") return false;
  if (lookupCalls >= kMaxLookups || lookupFailures >= kMaxLookupFailures) return false;
  // A success resets the failure count, so only two failures in a row end the lookups. After the
  // first one, the next try waits 5 seconds.
  if (lookupFailures == 1 && spendNow() - lastFailureAt < kLookupRetryAfter) return false;
  return true;
}

// Needs mu and an object owned by a shared_ptr, since the task keeps it alive through
// shared_from_this(). force skips only the gap of 10 requests, not the limits in
// lookupAllowedLocked().
void codexSpendCheckpoint::maybeStartLookupLocked(bool force) {
  if (!lookupAllowedLocked()) return;
  if (!force && lookupIssued && allRequests - lookupIssueAll < kLookupGap) return;
  lookupInflight = true;
  lookupIssued = true;
  ++lookupCalls;
  lookupIssueAll = allRequests;
  const int64_t idx = allRequests;
  const auto issuedAt = spendNow();
  if (!base::startDetachedOrLog("[CODEX][SPEND-CHECKPOINT]", "the credits lookup", [self = shared_from_this(), idx,
                                                                                     issuedAt] {
        auto total =
            codexSpendCreditsLookup ? codexSpendCreditsLookup(self->apiKey, self->billingTurnID) : std::nullopt;
        self->lookupFinished(idx, issuedAt, total);
      })) {
    // The call stays counted, and an unforced retry waits for the gap. mu was held throughout, so
    // no waiter saw the flag set and none needs waking.
    lookupInflight = false;
  }
}

void codexSpendCheckpoint::lookupFinished(int64_t idx, std::chrono::steady_clock::time_point issuedAt,
                                          std::optional<double> total) {
  {
    std::lock_guard lock(mu);
    lookupInflight = false;
    if (total && *total >= 0) {
      codexSpendSample s{idx, *total, issuedAt};
      // Keeps the totals from falling: after a 5, a reply of 4.5 is stored as 5.
      if (!samples.empty()) s.total = std::max(s.total, samples.back().total);
      samples.push_back(s);
      lookupFailures = 0;
      // A lookup started before the boundary has a negative age here, so a late reply from the
      // previous span can't become the base.
      if (hasBoundary && !boundaryBase && issuedAt - boundaryAt >= kBoundaryBaseAfter) {
        boundaryBase = s;
        // Parent requests counted between the boundary and this reply may already be in the base,
        // so later differences can come out too low.
        baseAbsorbed = parentRequests > parentAtBoundary;
      }
    } else {
      ++lookupFailures;
      lastFailureAt = spendNow();
    }
  }
  lookupDone.notify_all();
}

void codexSpendCheckpoint::waitForLookupsForTesting() {
  std::unique_lock lock(mu);
  lookupDone.wait(lock, [&] { return !lookupInflight; });
}

void codexSpendCheckpoint::ensureBoundaryBaseLocked() {
  // Forced, because the request gap could otherwise delay the base while more requests pile up for
  // it to absorb.
  if (hasBoundary && !boundaryBase && streamCredits <= 0 && !lookupInflight && spendNow() - boundaryAt >= kBoundaryBaseAfter) {
    maybeStartLookupLocked(true);
  }
}

bool codexSpendCheckpoint::mutationInFlightLocked() {
  const auto cutoff = spendNow() - kMutationHold;
  // Dropping entries that are 20 minutes old keeps a mutation whose end was not noted from holding
  // back decisions indefinitely.
  std::erase_if(openMutations, [&](const auto& kv) { return kv.second <= cutoff; });
  return !openMutations.empty();
}

bool codexSpendCheckpoint::lowerBoundOnlyLocked(const CreditsMeasure& m) const {
  return m.known && m.source == "lookup_boundary" && streamCredits <= 0 && baseAbsorbed;
}

codexSpendCheckpointSnapshot codexSpendCheckpoint::snapshotLocked() const {
  codexSpendCheckpointSnapshot s;
  s.mode = fired ? firedMode : mode;
  CreditsMeasure m = creditsSinceChangeLocked();
  s.credits = m.credits;
  s.creditsKnown = m.known;
  s.creditSource = m.source;
  s.requestsSinceChange = parentRequests - requestsAtChange;
  s.beforeFirstChange = changes == 0;
  s.turnRequests = parentRequests;
  s.allRequests = allRequests;
  s.changes = changes;
  s.compactions = compactions;
  s.requestsAfterFire = fired ? parentRequests - firedAtRequests : 0;
  s.changedAfterFire = changedAfterFire;
  s.fired = fired;
  s.stopped = stopped;
  s.lookupCalls = lookupCalls;
  s.lookupFailures = lookupFailures;
  s.baseAbsorbed = baseAbsorbed;
  s.elapsed = spendNow() - startedAt;
  s.firedCredits = firedCredits;
  s.firedCreditsKnown = firedCreditsKnown;
  s.firedRequests = firedRequests;
  s.firedBeforeFirstChange = firedBeforeFirstChg;
  return s;
}

codexSpendCheckpointSnapshot codexSpendCheckpoint::snapshot() const {
  std::lock_guard lock(mu);
  return snapshotLocked();
}

codexSpendCheckpoint::Evaluation codexSpendCheckpoint::evaluate() {
  Evaluation out;
  const std::string current = modeFn ? modeFn() : "";
  bool tryStop = false;
  {
    std::lock_guard lock(mu);
    // An empty answer keeps the last mode. Seeing "off" once retires the lookups for good, even if
    // a later answer differs.
    if (!current.empty()) mode = current;
    if (mode == "off") retired = true;
    ensureBoundaryBaseLocked();
    if (stopped || mutationInFlightLocked()) return out;
    if (!fired) {
      if (mode == "off") return out;
      const int64_t r = parentRequests - requestsAtChange;
      const bool firstChange = changes == 0;
      const int64_t threshold = firstChange ? kFirstChangeRequests : kLaterRequests;
      const double creditLimit = firstChange ? kFirstChangeCredits : kLaterCredits;
      // Starts at half the threshold, 30 requests before the first change or 20 after it, so that
      // a total can be there when the threshold is reached.
      if (streamCredits <= 0 && r >= threshold / 2) maybeStartLookupLocked(false);
      if (r < threshold) return out;
      CreditsMeasure m = creditsSinceChangeLocked();
      if (!m.known && streamCredits <= 0) {
        maybeStartLookupLocked(false);
        // While an answer may still come, unknown credits hold the decision back until 70
        // requests. With the lookups used up, the count alone decides at 60, even after a change,
        // where the threshold is 40.
        if ((m.lookupMayCome || lookupInflight) && r < kWaitForCreditsRequests) return out;
      }
      bool fire = (m.known && m.credits >= creditLimit) || (!m.known && r >= kFirstChangeRequests);
      bool known = m.known;
      // When the base absorbed requests, a cost under the limit proves nothing. From 60 requests
      // on it fires anyway and reports the credits as unknown.
      if (!fire && lowerBoundOnlyLocked(m) && r >= kFirstChangeRequests) {
        fire = true;
        known = false;
      }
      if (!fire) return out;
      fired = true;
      firedMode = mode;
      firedAtRequests = parentRequests;
      firedCredits = known ? m.credits : 0;
      firedCreditsKnown = known;
      firedRequests = r;
      firedBeforeFirstChg = firstChange;
      out.decision = codexSpendDecision::fire;
      out.snapshot = snapshotLocked();
      return out;
    }
    // Counts from the fire, not from the delivery of the steer: after a fire at 60 requests, 66
    // are let through and the 67th allows the stop.
    tryStop = enforceSteered && mode != "off" && !stopCancelled && parentRequests - firedAtRequests > kStopAfterRequests;
  }
  if (!tryStop) return out;
  std::unique_lock steer(steerMu, std::try_to_lock);
  if (!steer.owns_lock()) return out;  // a steer is on its way; try again next time
  std::lock_guard lock(mu);
  // mu was released in between to respect the lock order, so a user steer or another evaluation
  // may have got in first.
  if (stopCancelled || stopped) return out;
  stopped = true;
  out.decision = codexSpendDecision::stop;
  out.snapshot = snapshotLocked();
  // The lock refers to a member mutex, so the checkpoint must outlive the Evaluation that carries
  // it.
  out.release = std::move(steer);
  return out;
}

// steerMu stays held across the send, so no stop can slip in between the check and the recorded
// change. mu must be free again before noteChange(), which locks it itself.
base::Status codexSpendCheckpoint::admitSteer(const std::function<base::Status()>& send) {
  std::lock_guard steer(steerMu);
  {
    std::lock_guard lock(mu);
    if (stopped) return base::fail(agentenv::errSteerTurnAlreadyFinished());
  }
  base::Status st = send ? send() : base::Status{};
  if (!st) return st;
  noteChange("user_input");
  return {};
}

std::pair<bool, std::optional<base::Error>> codexSpendCheckpoint::deliverSteer(
    const std::function<base::Status()>& send) {
  std::lock_guard steer(steerMu);
  {
    std::lock_guard lock(mu);
    if (!fired || stopCancelled || stopped) return {false, std::nullopt};
  }
  base::Status st = send ? send() : base::Status{};
  if (!st) return {false, st.error()};
  std::lock_guard lock(mu);
  // Set only after a successful send, so a turn whose steer failed is not stopped for ignoring it.
  enforceSteered = true;
  steerEmitPending = true;
  return {true, std::nullopt};
}

std::optional<codexSpendCheckpointSnapshot> codexSpendCheckpoint::takeSteerDelivered() {
  std::lock_guard lock(mu);
  if (!steerEmitPending || stopCancelled) return std::nullopt;
  steerEmitPending = false;
  return snapshotLocked();
}

bool codexSpendCheckpoint::pausedTurn() const {
  std::lock_guard lock(mu);
  return stopped || (enforceSteered && !stopCancelled);
}

// Each call retires the lookups, but one with nothing to report leaves outcomeSent unset, so a
// later call can still report.
std::optional<std::pair<std::string, codexSpendCheckpointSnapshot>> codexSpendCheckpoint::finish() {
  std::lock_guard lock(mu);
  retired = true;
  if (outcomeSent) return std::nullopt;
  std::string reason;
  if (fired) {
    reason = "outcome";
  } else if (lookupIssued) {
    reason = "lookups";
  } else {
    return std::nullopt;
  }
  outcomeSent = true;
  return std::make_pair(reason, snapshotLocked());
}

}  // namespace kavrino::codex::supervision
