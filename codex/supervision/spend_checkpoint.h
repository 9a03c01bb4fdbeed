// The spend checkpoint of one user prompt on credits: counts the model requests and credits
// spent since the last change to the game, decides when the model is told to stop
// investigating and summarise ("fire") and, in enforce mode, when the turn is stopped
// because it went on regardless ("stop"). Shadow mode fires but never steers or stops.
//
// Threading: fed by the turn loop, the turn proxy's request tasks, the patch interceptor,
// the user's steers and its own lookup tasks. Everything mutable is under mu. steerMu
// serialises user steers, the checkpoint's own steer and the stop; lock order steerMu
// before mu. mu is never held while the mode is read, a lookup runs or a steer is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::codex::supervision {

struct codexSpendSample {
  int64_t idx = 0;  // allRequests when the lookup started
  double total = 0;
  std::chrono::steady_clock::time_point issuedAt;
};

struct codexSpendCheckpointSnapshot {
  std::string mode;
  double credits = 0;
  bool creditsKnown = false;
  std::string creditSource = "missing";  // "stream", "lookup_total", "lookup_boundary", "missing"
  int64_t requestsSinceChange = 0;
  bool beforeFirstChange = true;
  int64_t turnRequests = 0;
  int64_t allRequests = 0;
  int64_t changes = 0;
  int64_t compactions = 0;
  int64_t requestsAfterFire = 0;
  bool changedAfterFire = false;
  bool fired = false;
  bool stopped = false;
  int64_t lookupCalls = 0;
  int64_t lookupFailures = 0;
  bool baseAbsorbed = false;
  std::chrono::nanoseconds elapsed{0};
  double firedCredits = 0;
  bool firedCreditsKnown = false;
  int64_t firedRequests = 0;
  bool firedBeforeFirstChange = false;
};

enum class codexSpendDecision { none, fire, stop };

// The credits lookup the checkpoint uses: (total, found). Replaceable, before use.
extern std::function<std::optional<double>(const std::string& apiKey, const std::string& billingTurnID)>
    codexSpendCreditsLookup;

class codexSpendCheckpoint : public std::enable_shared_from_this<codexSpendCheckpoint> {
 public:
  static constexpr int64_t kFirstChangeRequests = 60;
  static constexpr double kFirstChangeCredits = 12;
  static constexpr int64_t kLaterRequests = 40;
  static constexpr double kLaterCredits = 8;
  static constexpr int64_t kWaitForCreditsRequests = 70;
  static constexpr int64_t kStopAfterRequests = 6;
  static constexpr std::chrono::minutes kMutationHold{20};
  static constexpr int64_t kLookupGap = 10;
  static constexpr int64_t kMaxLookups = 40;
  static constexpr int64_t kMaxLookupFailures = 2;
  static constexpr std::chrono::seconds kLookupRetryAfter{5};
  static constexpr int64_t kSampleFreshRequests = 30;
  static constexpr std::chrono::seconds kSampleFreshAge{300};
  static constexpr std::chrono::seconds kBoundaryBaseAfter{15};

  codexSpendCheckpoint(const std::string& sessionID, const std::string& apiKey, const std::string& billingTurnID,
                       const std::string& model, const std::string& routePriority, const std::string& mode);

  const std::string sessionID, apiKey, billingTurnID, model, routePriority;
  const std::chrono::steady_clock::time_point startedAt;
  std::function<std::string()> modeFn;  // set by the creator before sharing

  void setParentThread(const std::string& threadID);
  void noteRequest(const std::string& threadID);
  void noteCredits(double credits);
  // source: "tool", "apply_patch" or "user_input"
  void noteChange(const std::string& source);
  void noteCompaction(const std::string& threadID);
  void noteMutationStarted(const std::string& itemID);
  void noteMutationDone(const std::string& itemID);

  struct Evaluation {
    codexSpendDecision decision = codexSpendDecision::none;
    codexSpendCheckpointSnapshot snapshot;
    // Held for a stop until the caller has acted on it (or the evaluation is destroyed):
    // no user steer reaches a turn that is being stopped.
    std::unique_lock<std::mutex> release;
  };
  Evaluation evaluate();

  // A user's steer: refused once stopped; on success it counts as a change.
  base::Status admitSteer(const std::function<base::Status()>& send);
  // The checkpoint's own steer. (delivered, error)
  std::pair<bool, std::optional<base::Error>> deliverSteer(const std::function<base::Status()>& send);
  std::optional<codexSpendCheckpointSnapshot> takeSteerDelivered();
  bool pausedTurn() const;
  // The final report, once: "outcome" after a fire, else "lookups" after any lookup.
  std::optional<std::pair<std::string, codexSpendCheckpointSnapshot>> finish();

  codexSpendCheckpointSnapshot snapshot() const;
  // Returns once no lookup is running (tests).
  void waitForLookupsForTesting();

 private:
  struct CreditsMeasure {
    bool known = false;
    std::string source = "missing";
    double credits = 0;
    bool lookupMayCome = false;
  };
  codexSpendCheckpointSnapshot snapshotLocked() const;
  CreditsMeasure creditsSinceChangeLocked() const;
  const codexSpendSample* latestFreshSampleLocked() const;
  bool lookupsExhaustedLocked() const;
  bool lookupAllowedLocked() const;
  void maybeStartLookupLocked(bool force);
  void markBoundaryLocked();
  void ensureBoundaryBaseLocked();
  bool mutationInFlightLocked();
  bool lowerBoundOnlyLocked(const CreditsMeasure& m) const;
  void lookupFinished(int64_t idx, std::chrono::steady_clock::time_point issuedAt, std::optional<double> total);

  std::mutex steerMu;
  mutable std::mutex mu;
  std::condition_variable lookupDone;
  std::string mode;
  std::string parentThread;
  int64_t parentRequests = 0, allRequests = 0, changes = 0, compactions = 0, requestsAtChange = 0;
  bool hasBoundary = false;
  std::chrono::steady_clock::time_point boundaryAt;
  std::optional<codexSpendSample> boundaryBase;
  bool baseAbsorbed = false;
  int64_t parentAtBoundary = 0;
  double streamCredits = 0, streamCreditsAtChange = 0;
  std::vector<codexSpendSample> samples;
  bool lookupInflight = false, lookupIssued = false;
  int64_t lookupIssueAll = 0, lookupFailures = 0, lookupCalls = 0;
  std::chrono::steady_clock::time_point lastFailureAt;
  bool retired = false;
  std::map<std::string, std::chrono::steady_clock::time_point> openMutations;
  bool fired = false;
  std::string firedMode;
  bool enforceSteered = false, steerEmitPending = false;
  int64_t firedAtRequests = 0;
  double firedCredits = 0;
  bool firedCreditsKnown = false;
  int64_t firedRequests = 0;
  bool firedBeforeFirstChg = false, changedAfterFire = false, stopCancelled = false, stopped = false;
  bool outcomeSent = false;
};

}  // namespace kavrino::codex::supervision
