/*
 * Records when the steps of a Codex turn happen, in milliseconds since the prompt was received,
 * and turns them into one JSON event. startCodexTurnTimeline puts a timeline on the session, the
 * note methods fill it while the turn runs, and finishCodexTurnTimeline takes it off, builds the
 * payload, logs it and hands it to the poster. Stage stamps and frame facts count only during the
 * first frame, so beginFrame must come before them. A time of -1 means the step was not seen.
 */
#include "codex/turn_timeline.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "codex/pre_dispatch.h"
#include "internal/desktopwire/latency_trace.h"
#include "platform/executable.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;

namespace {

// payload walks this order, not the order of stamping. A stage name missing here can be stored by
// noteStage but does not reach the event.
constexpr std::string_view kStageOrder[] = {"app_server",     "thread",        "mcp_ready",   "turn_start",
                                            "await_dispatch", "model_request", "first_output"};

int64_t timelineMS(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// The default is a callable that does nothing, because calling an empty std::function would throw.
std::function<void(const std::string& apiKey, const base::Json& event)> postCodexTurnTimeline =
    [](const std::string&, const base::Json&) {};

codexTurnTimeline::codexTurnTimeline(WallTime receivedAt)
    : receivedAt_(receivedAt == WallTime{} ? base::clock().wallNow() : receivedAt) {}

// Takes no lock: callers already hold mu_, which is not recursive.
int64_t codexTurnTimeline::sinceMS() const { return timelineMS(base::clock().wallNow() - receivedAt_); }

// Returns true for the first frame only. A second call closes the first-frame window, so later
// frames raise the count but leave the stamps and facts alone.
bool codexTurnTimeline::beginFrame() {
  std::lock_guard lock(mu_);
  if (frames_++ == 0) {
    frameStartMS_ = sinceMS();
    firstFrame_ = true;
    return true;
  }
  firstFrame_ = false;
  return false;
}

void codexTurnTimeline::noteStage(std::string_view stage) {
  std::lock_guard lock(mu_);
  // The first stamp wins: app_server noted at 10 ms and again at 20 ms stays 10.
  if (!firstFrame_ || stages_.find(stage) != stages_.end()) return;
  stages_.emplace(std::string(stage), sinceMS());
}

void codexTurnTimeline::noteFrameFacts(bool appServerReused, bool threadResumed, int64_t rolloutBytes) {
  std::lock_guard lock(mu_);
  if (!firstFrame_) return;
  appServerReuse_ = appServerReused;
  threadResumed_ = threadResumed;
  rolloutBytes_ = rolloutBytes;
  // Lets payload leave out app_server_reused when no facts came in, instead of reporting a false
  // that nobody noted.
  appServerKnown_ = true;
}

void codexTurnTimeline::notePrewarmWait(std::chrono::nanoseconds wait) {
  std::lock_guard lock(mu_);
  prewarmWaitMS_ = timelineMS(wait);
}

void codexTurnTimeline::noteParentText() {
  std::lock_guard lock(mu_);
  // Shares firstTextMS_ with noteOutput, and whichever comes first sets it. Setting it here leaves
  // firstTextDelta_ false.
  if (firstTextMS_ < 0) firstTextMS_ = sinceMS();
}

void codexTurnTimeline::noteParentTurnEnded() {
  std::lock_guard lock(mu_);
  parentDoneMS_ = sinceMS();
}

void codexTurnTimeline::noteRetry() {
  std::lock_guard lock(mu_);
  ++retries_;
}

void codexTurnTimeline::noteModelRequest() {
  std::lock_guard lock(mu_);
  ++parentRequests_;
}

void codexTurnTimeline::noteOutput(std::string_view type, std::string_view content) {
  // Decoded outside the lock.
  const bool bareHint = type == "working_hint" && isBareThinkingHint(content);
  std::lock_guard lock(mu_);
  if (type == "thinking") {
    if (firstThinkingMS_ < 0) firstThinkingMS_ = sinceMS();
  } else if (type == "working_hint") {
    if (firstHintMS_ < 0 && !bareHint) firstHintMS_ = sinceMS();
  } else if (type == "agent_text_delta") {
    textStreamed_ = true;
    if (firstTextMS_ < 0) {
      firstTextMS_ = sinceMS();
      firstTextDelta_ = true;
    }
  } else if (type == "agent_text_discard") {
    ++textDiscards_;
  }
}

Json codexTurnTimeline::payload(const std::string& chatID, const std::string& turnID, const std::string& model,
                                const std::string& routePriority, const std::string& outcome,
                                std::chrono::nanoseconds total) {
  std::lock_guard lock(mu_);
  Json atMS = Json::object();
  Json durMS = Json::object();
  std::string previous;
  int64_t previousAt = 0;
  for (std::string_view stage : kStageOrder) {
    auto it = stages_.find(stage);
    if (it == stages_.end()) continue;
    atMS[std::string(stage)] = it->second;
    // The gap is credited to the earlier stage, so the last stamped stage has no duration. With
    // app_server 10, thread 400, mcp_ready 300 and turn_start 900, app_server gets 390, thread
    // gets nothing because 300 is before 400, and mcp_ready gets 600.
    if (!previous.empty() && it->second >= previousAt) durMS[previous] = it->second - previousAt;
    previous = stage;
    previousAt = it->second;
  }
  auto modelRequest = stages_.find("model_request");
  Json timeline = {
      {"schema", 2},
      {"frame_start_ms", frameStartMS_},
      {"prewarm_wait_ms", prewarmWaitMS_},
      {"frames", frames_},
      {"retries", retries_},
      {"parent_requests", parentRequests_},
      {"thread_resumed", threadResumed_},
      {"rollout_kb", rolloutBytes_ / 1024},
      {"text_streamed", textStreamed_},
      {"text_discards", textDiscards_},
      {"first_hint_ms", firstHintMS_},
      {"first_text_ms", firstTextMS_},
      {"first_think_ms", firstThinkingMS_},
      {"first_text_live", firstTextDelta_},
      {"parent_done_ms", parentDoneMS_},
      {"total_ms", timelineMS(total)},
  };
  // The test is >= 0 because 0 ms is a real stamp.
  if (outcome == "stopped") timeline["answered_before_stop"] = parentDoneMS_ >= 0 || firstTextMS_ >= 0;
  if (appServerKnown_) timeline["app_server_reused"] = appServerReuse_;
  timeline["at_ms"] = std::move(atMS);
  timeline["dur_ms"] = std::move(durMS);
  // duration_ms carries the model_request stamp and threshold_ms the first text time; the length
  // of the whole turn is total_ms inside timeline.
  return Json{
      {"event_type", "helper_turn_timeline"},
      {"event_id", turnID + ":helper_turn_timeline"},
      {"source", "helper_turn_timeline"},
      {"reason", outcome},
      {"chat_id", chatID},
      {"turn_id", turnID},
      {"provider", "codex"},
      {"model", model},
      {"route_priority", routePriority},
      {"use_kavrino_credits", true},
      {"duration_ms", modelRequest == stages_.end() ? int64_t{-1} : modelRequest->second},
      {"threshold_ms", firstTextMS_},
      {"timeline", std::move(timeline)},
      {"client", Json{{"helper_md5", platform::helperExecutableHash()}, {"arch", codexTimelineArch()}}},
  };
}

bool isBareThinkingHint(std::string_view content) {
  // With exceptions turned off, bad input comes back as a discarded value instead of a throw.
  Json v = Json::parse(content, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  // One non-string member, such as "n":1, makes the hint not bare. The check also keeps
  // get<std::string> below from throwing on a wrong type.
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return false;
  }
  auto field = [&](const char* key) { return v.contains(key) ? base::trimSpaceCopy(v[key].get<std::string>()) : ""; };
  return base::toLowerAscii(field("label")) == "thinking" && field("detail").empty() && field("command").empty();
}

std::string codexTimelineArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#else
  return "x64";
#endif
}

// ---- session operations

codexTurnTimelinePtr startCodexTurnTimeline(session::ClaudeSession& s, bool creditsTurn, bool timelineEnabled) {
  codexTurnTimelinePtr t;
  if (creditsTurn && timelineEnabled) {
    auto trace = s.getActiveLatencyTrace();
    t = std::make_shared<codexTurnTimeline>(trace ? trace->receivedAt() : codexTurnTimeline::WallTime{});
  }
  std::lock_guard lock(s.mu);
  // A null timeline is stored too, so a turn without tracking does not inherit the previous turn's
  // timeline.
  s.codexTurnTimeline = t;
  return t;
}

// Gives an id such as chat-1:2. An empty result makes finishCodexTurnTimeline log the turn without
// posting it.
std::string codexTurnIdentityForTimeline(session::ClaudeSession& s, bool creditsTurn) {
  if (!creditsTurn) return "";
  std::string id = base::trimSpaceCopy(s.sessionID);
  int64_t index = s.GetMessageIndex();
  if (id.empty() || index <= 0) return "";
  return fmt::format("{}:{}", id, index);
}

codexTurnTimelinePtr currentCodexTurnTimeline(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexTurnTimeline;
}

void finishCodexTurnTimeline(session::ClaudeSession& s, const codexTurnTimelinePtr& timeline,
                             const std::string& turnIdentity, const std::string& model,
                             const std::string& routePriority, const std::optional<base::Error>& err) {
  if (!timeline) return;
  std::string apiKey;
  {
    std::lock_guard lock(s.mu);
    // Clears the slot only if it still holds this timeline, so a late finish does not remove one
    // that a newer turn has started.
    if (s.codexTurnTimeline == timeline) s.codexTurnTimeline.reset();
    apiKey = s.apiKey;
  }
  std::string outcome = "done";
  if (err) {
    // The kill check comes first, so a killed turn is reported as stopped even when its error is
    // also a pre-dispatch stall.
    if (s.isKilled()) {
      outcome = "stopped";
    } else if (codexPreDispatchStuckOf(*err)) {
      outcome = "pre_dispatch_stall";
    } else {
      outcome = "error";
    }
  }
  const std::string identity = base::trimSpaceCopy(turnIdentity);
  Json event = timeline->payload(s.sessionID, identity, model, routePriority, outcome,
                                 base::clock().wallNow() - timeline->receivedAt());
  // Objects dump in member order; the log line wants its keys sorted.
  nlohmann::json sorted = nlohmann::json::parse(event["timeline"].dump());
  KLOG("[CODEX][TIMELINE] session={} outcome={} timeline={}", s.sessionID, outcome, sorted.dump());
  if (!identity.empty()) postCodexTurnTimeline(apiKey, event);
}

}  // namespace kavrino::codex
