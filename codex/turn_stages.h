// The stage record of one frame of a Codex turn (the user's prompt or one automatic
// continuation): the set-up stage it is in, when each stage was first entered, the active
// set-up time the pre-dispatch guard measures, and every stream retry the engine
// announced with its class. Logged as a one-line summary when the frame ends and embedded
// in the dead-air report.
//
// Threading: shared by the turn loop, the pre-dispatch guard's task and the turn proxy's
// request tasks; every field is under mu_, which is released before anything is logged
// and never held while another lock is taken.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::codex {

class codexTurnTimeline;

struct codexTurnStageMark {
  std::string Stage;
  int64_t AtMS = 0;
};

struct codexStreamRetryRecord {
  int Ordinal = 0;
  int64_t AtMS = 0;
  std::string Class;
  std::string Source;
  std::string CodexText;  // never serialised
};

class codexTurnStages {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // frame: "user" or "continuation".
  codexTurnStages(std::string_view session, std::string frame);

  void enter(std::string_view stage, std::string_view detail = "") { enterMarked(stage, true, detail); }
  // Stamped and logged, not forwarded to the timeline.
  void enterUntimed(std::string_view stage, std::string_view detail = "") { enterMarked(stage, false, detail); }
  void enterMarked(std::string_view stage, bool marked, std::string_view detail);
  std::chrono::milliseconds activeElapsed(TimePoint now) const;
  void resetActive(TimePoint now);
  std::string currentStage() const;
  void setReused(bool reused);
  // Records a retry, logs it and returns its 1-based ordinal.
  int noteStreamRetry(std::string_view source, std::string_view codexText);
  // {stages_ms, stage, app_server_reused, stream_retries[, stream_retry_classes]}.
  base::Json summary() const;
  // outcome: "done" or "error".
  void logSummary(std::string_view outcome) const;

  std::vector<codexStreamRetryRecord> retriesForTesting() const;

  // The prompt's timeline, which stage entries are forwarded to; none by default.
  void setTimeline(std::shared_ptr<codexTurnTimeline> timeline);
  std::shared_ptr<codexTurnTimeline> timeline() const;

 private:
  const TimePoint startedAt_;
  const std::string session_;
  const std::string frame_;
  mutable std::mutex mu_;
  std::vector<codexTurnStageMark> marks_;  // guarded by mu_
  std::string current_;                    // guarded by mu_
  int64_t activeMS_ = 0;                   // guarded by mu_
  TimePoint activeSince_{};                // guarded by mu_; zero when no window is open
  bool reused_ = false;                    // guarded by mu_
  std::vector<codexStreamRetryRecord> retries_;  // guarded by mu_
  std::shared_ptr<codexTurnTimeline> timeline_;  // guarded by mu_
};

// The retry class of an engine error text ("sse_idle_timeout", "connect_failed", ...).
std::string classifyCodexStreamRetry(std::string_view text);
// error.message, error.additionalDetails and message of a retrying "error" notification,
// deduplicated and joined with " | ".
std::string codexWillRetryText(const base::Json& params);
std::string codexNotificationItemID(const base::Json& params);
bool isCodexRouterRestartItemID(std::string_view id);

}  // namespace kavrino::codex
