// What a credits turn cost: the charge the AI gateway attaches to each completed model
// response (read from the engine's notifications), the gateway's lookup of a whole turn's
// charge, the poll ladder that repeats that lookup after the turn, the confirm pass that
// emits top-ups, the asynchronous finalisation when no figure was at hand, and the
// background prefetch of the lookup. Figures reach the desktop as "kavrino_credits_cost"
// messages; a delta is never negative.
//
// Threading: background tasks own what they use (the emit callback and copied values).
// Their pauses go through codexCreditsSleep and end early at stopCodexCreditsBackground.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "session/session_members.h"

namespace kavrino::codex::supervision {

inline constexpr double kCodexCreditsTolerance = 0.000001;

// A finite figure above 0 from a JSON number or a numeric string; none otherwise.
std::optional<double> codexPositiveFloat(const base::Json& v);

struct codexCreditsCharge {
  std::string responseID;  // may be empty
  double credits = 0;
};
// The charge a "response.completed" notification carries in its metadata.
std::optional<codexCreditsCharge> extractCodexKavrinoCreditsCostNotification(std::string_view method,
                                                                             const base::Json& params);
// "event_" and the FNV-1a hash of {method, params} with sorted keys; a de-duplication key
// for a notification without a response id.
std::string codexKavrinoCreditsNotificationFingerprint(std::string_view method, const base::Json& params);

// One lookup of the turn's charge so far: GET <gateway>/credits/request?turn_id=…, 2 s,
// 64 KiB of the answer. Replaceable as a whole, before use.
extern std::function<std::optional<double>(const std::string& apiKey, const std::string& billingTurnID)>
    fetchCodexKavrinoCreditsCostForTurn;

// Pauses of the background tasks; returns false when they are being stopped. Replaceable
// (tests record the pauses asked for instead of waiting).
extern std::function<bool(std::chrono::milliseconds)> codexCreditsSleep;
// Ends every pause at once and makes later ones return at once (server shutdown).
void stopCodexCreditsBackground();

struct kavrinoCreditsPollTiming {
  std::vector<std::chrono::milliseconds> ladder;  // the pause before each attempt
  int settleMinAttempts = 4;
  int notFoundMinAttempts = 4;
  std::chrono::milliseconds confirmDelay{0};
};
kavrinoCreditsPollTiming kavrinoCreditsPollTimingSnapshot();
void setKavrinoCreditsPollTiming(const kavrinoCreditsPollTiming& timing);
// 0, 2, 18, 28 and 12 seconds; 4 and 4; no confirm delay.
kavrinoCreditsPollTiming defaultKavrinoCreditsPollTiming();

using kavrinoCreditsRead = std::function<std::optional<double>()>;
struct kavrinoCreditsPollOptions {
  kavrinoCreditsRead firstRead;  // used in place of a lookup for the first attempt
  bool fullLadder = false;       // run every attempt
};

struct kavrinoCreditsPollResult {
  int attempts = 0;
  std::string stop;  // "settled", "not_found" or "ladder_exhausted"
  double highWater = 0;
};
kavrinoCreditsPollResult pollKavrinoCreditsCostAfterTurn(const std::string& apiKey, const std::string& billingTurnID,
                                                         const std::string& codexTurnID,
                                                         const session::StreamCallback& emit, const std::string& label,
                                                         double previous, const kavrinoCreditsPollOptions& options);
void confirmKavrinoCreditsCostDeltaWith(const std::string& apiKey, const std::string& billingTurnID,
                                        const std::string& codexTurnID, const session::StreamCallback& emit,
                                        const kavrinoCreditsPollOptions& options, double initialEmitted);
void finalizeKavrinoCreditsCostAsyncWith(const std::string& apiKey, const std::string& billingTurnID,
                                         const std::string& codexTurnID, const session::StreamCallback& emit,
                                         const kavrinoCreditsPollOptions& options);

struct codexCreditsInitialCost {
  double figure = 0;
  std::string source;  // "captured backend events" or "prefetch"
  bool chosen = false;
  bool confirm = false;
};
codexCreditsInitialCost selectCodexKavrinoCreditsInitialCost(bool capturedCounts, bool prefetchKnown, double captured,
                                                             double prefetched);

// One background lookup per turn, started once a model response was accounted.
class kavrinoCreditsPrefetcher : public std::enable_shared_from_this<kavrinoCreditsPrefetcher> {
 public:
  explicit kavrinoCreditsPrefetcher(std::function<std::optional<double>()> fetch) : fetch_(std::move(fetch)) {}
  void trigger();
  void flush();
  // (figure, known); never waits.
  std::pair<double, bool> value() const;
  // A reader that waits for the background lookup; none when it was never started.
  kavrinoCreditsRead pendingRead();

 private:
  const std::function<std::optional<double>()> fetch_;
  mutable std::mutex mu;
  bool wanted = false;   // guarded by mu
  bool flushed = false;  // guarded by mu
  double resolved = 0;   // guarded by mu
  base::OneShotEvent done;
};

// The turn loop's share: capture and de-duplication of notification charges, the prefetch
// and the figure after the turn. Belongs to one run of the turn loop.
class codexCreditsCapture {
 public:
  // The charge to add to the spend checkpoint, when the notification carried a new one.
  std::optional<double> observe(std::string_view method, const base::Json& params);
  double total() const { return total_; }
  int count() const { return count_; }

 private:
  std::vector<std::string> seen_;
  double total_ = 0;
  int count_ = 0;
};

// After the turn: the first figure now (the captured total when it counts, else the
// prefetch) with a confirm pass, or the asynchronous lookup. Both run on tasks of their own.
void finalizeCodexKavrinoCreditsCost(const std::string& apiKey, const std::string& billingTurnID,
                                     const std::string& codexTurnID, const session::StreamCallback& emit,
                                     const codexCreditsCapture& capture,
                                     const std::shared_ptr<kavrinoCreditsPrefetcher>& prefetcher, bool fullLadder,
                                     bool capturedCounts);

}  // namespace kavrino::codex::supervision
