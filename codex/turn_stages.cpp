/*
 * Keeps a locked record of one frame's progress and reads the engine's error notifications. Each
 * stage entry goes through enterMarked, which closes the open active window, perhaps opens
 * another, and stamps the stage if it is new; activeElapsed then adds the open window to the
 * closed ones. Retries take their class from classifyCodexStreamRetry and are listed in order, and
 * summary gathers both lists into the JSON that logSummary prints. The functions after the class
 * keep no state and take no lock.
 */
#include "codex/turn_stages.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/errors.h"
#include "codex/turn_timeline.h"
#include "feed/shell_analysis.h"

namespace kavrino::codex {

using base::Json;

namespace {

// Truncates towards zero, so each closed window drops its fraction: two windows of 1.6 ms add up
// to 2, not 3.
int64_t wholeMS(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Only time spent in these stages is counted; entering a stage of another name leaves no window
// open.
bool activeStage(std::string_view s) { return s == "thread" || s == "turn_start" || s == "await_dispatch"; }

}  // namespace

codexTurnStages::codexTurnStages(std::string_view session, std::string frame)
    : startedAt_(base::clock().steadyNow()), session_(base::trimSpaceCopy(session)), frame_(std::move(frame)) {}

void codexTurnStages::enterMarked(std::string_view stage, bool marked, std::string_view detail) {
  const TimePoint now = base::clock().steadyNow();
  bool fresh = false;
  int64_t at = 0;
  std::shared_ptr<codexTurnTimeline> timeline;
  {
    std::lock_guard lock(mu_);
    timeline = timeline_;
    // The old window is closed before a new one opens, so going from one active stage straight to
    // another, or to the same one again, loses no whole milliseconds and counts none twice.
    if (activeSince_ != TimePoint{}) {
      activeMS_ += wholeMS(now - activeSince_);
      activeSince_ = {};
    }
    if (activeStage(stage)) activeSince_ = now;
    current_ = stage;
    at = wholeMS(now - startedAt_);
    fresh = true;
    // The first stamp of a stage stands; a repeated entry adds no second mark.
    for (const auto& m : marks_) {
      if (m.Stage == stage) fresh = false;
    }
    if (fresh) marks_.push_back({std::string(stage), at});
  }
  // A repeated entry has already moved the window and current_ above, but is neither forwarded nor
  // logged.
  if (!fresh) return;
  // Outside the record's lock: the timeline has its own.
  if (marked && timeline) timeline->noteStage(stage);
  std::string d = base::trimSpaceCopy(detail);
  KLOG("[CODEX][STAGE] session={} frame={} enter={} at_ms={}{}", session_, frame_, stage, at, d.empty() ? "" : " " + d);
}

void codexTurnStages::setTimeline(std::shared_ptr<codexTurnTimeline> timeline) {
  std::lock_guard lock(mu_);
  timeline_ = std::move(timeline);
}

std::shared_ptr<codexTurnTimeline> codexTurnStages::timeline() const {
  std::lock_guard lock(mu_);
  return timeline_;
}

std::chrono::milliseconds codexTurnStages::activeElapsed(TimePoint now) const {
  std::lock_guard lock(mu_);
  int64_t ms = activeMS_;
  // A caller's time may lie before the window's start; without the comparison the negative span
  // would eat into the closed windows' total.
  if (activeSince_ != TimePoint{} && now > activeSince_) ms += wholeMS(now - activeSince_);
  return std::chrono::milliseconds(ms);
}

void codexTurnStages::resetActive(TimePoint now) {
  std::lock_guard lock(mu_);
  activeMS_ = 0;
  // An open window is moved, not closed, so the stage in progress goes on counting from zero.
  if (activeSince_ != TimePoint{}) activeSince_ = now;
}

std::string codexTurnStages::currentStage() const {
  std::lock_guard lock(mu_);
  return current_;
}

void codexTurnStages::setReused(bool reused) {
  std::lock_guard lock(mu_);
  reused_ = reused;
}

int codexTurnStages::noteStreamRetry(std::string_view source, std::string_view codexText) {
  const std::string cls = classifyCodexStreamRetry(codexText);
  const TimePoint now = base::clock().steadyNow();
  int ordinal;
  int64_t at;
  std::string stage;
  {
    std::lock_guard lock(mu_);
    // The number and the append share one lock, so concurrent callers get distinct ordinals that
    // match the list's order.
    ordinal = static_cast<int>(retries_.size()) + 1;
    at = wholeMS(now - startedAt_);
    retries_.push_back({ordinal, at, cls, std::string(source), std::string(codexText)});
    stage = current_;
  }
  // Redaction comes before the cut to 600, so the cut cannot split a secret before it is looked
  // for. The stored record keeps the text unredacted.
  KLOG("[CODEX][STREAM-RETRY] session={} frame={} ordinal={} source={} class={} stage={} elapsed_ms={} error={}",
       session_, frame_, ordinal, source, cls, stage, at,
       base::goQuote(feed::codexTruncate(claude::redactUserMCPSecrets(std::string(codexText)), 600)));
  return ordinal;
}

Json codexTurnStages::summary() const {
  std::lock_guard lock(mu_);
  Json stages = Json::object();
  for (const auto& m : marks_) stages[m.Stage] = m.AtMS;
  Json out = Json::object();
  out["stages_ms"] = std::move(stages);
  out["stage"] = current_;
  out["app_server_reused"] = reused_;
  out["stream_retries"] = retries_.size();
  // The classes key is left out when there were no retries, so readers must check for it.
  if (!retries_.empty()) {
    Json classes = Json::array();
    for (const auto& r : retries_) classes.push_back(r.Class);
    out["stream_retry_classes"] = std::move(classes);
  }
  return out;
}

void codexTurnStages::logSummary(std::string_view outcome) const {
  // summary() takes mu_ and releases it before the line is logged; mu_ is not recursive, so this
  // must not be called with it held.
  KLOG("[CODEX][STAGE] session={} frame={} outcome={} summary={}", session_, frame_, outcome,
       base::dumpJsonSorted(summary()));
}

std::vector<codexStreamRetryRecord> codexTurnStages::retriesForTesting() const {
  std::lock_guard lock(mu_);
  return retries_;
}

// The first matching rule wins, so the order is part of the result: "dns error; 503" is
// connect_failed, not http_status. Patterns must be written in lower case, because the text is
// lowered before the search.
std::string classifyCodexStreamRetry(std::string_view textIn) {
  const std::string t = base::toLowerAscii(textIn);
  auto has = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (t.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (t.empty()) return "unknown";
  if (has({"idle timeout waiting for sse"})) return "sse_idle_timeout";
  if (has({"failed to parse responsecompleted"})) return "bad_response_completed";
  if (has({"stream closed before response.completed"})) return "closed_before_completed";
  if (has({"response.failed event received"})) return "response_failed";
  if (has({"connection to the model dropped"})) return "router_restart";
  if (has({"waiting for network", "error sending request", "connection refused", "dns"})) return "connect_failed";
  if (has({"error decoding response body", "transport error", "connection reset", "unexpected eof"})) {
    return "body_transport";
  }
  // Has to stay ahead of the status rule: "unexpected status 429" also contains "unexpected
  // status" and would come out as http_status.
  if (has({"429", "rate limit"})) return "rate_limited";
  if (has({"500", "502", "503", "504", "unexpected status"})) return "http_status";
  return "other";
}

std::string codexWillRetryText(const Json& params) {
  std::vector<std::string> parts;
  // Skips absent, non-string and blank values, and compares after trimming, so " m " and "m" are
  // kept once, in the place of the first.
  auto add = [&](const Json* v) {
    if (!v || !v->is_string()) return;
    std::string s = base::trimSpaceCopy(v->get_ref<const std::string&>());
    if (s.empty()) return;
    for (const auto& p : parts) {
      if (p == s) return;
    }
    parts.push_back(std::move(s));
  };
  auto field = [](const Json& obj, const char* key) -> const Json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  if (const Json* err = field(params, "error"); err && err->is_object()) {
    add(field(*err, "message"));
    add(field(*err, "additionalDetails"));
  }
  add(field(params, "message"));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

std::string codexNotificationItemID(const Json& params) {
  if (!params.is_object()) return "";
  auto str = [](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? base::trimSpaceCopy(it->get_ref<const std::string&>()) : "";
  };
  // A blank or non-string itemId falls through to item_id, and then to the nested item.
  for (const char* key : {"itemId", "item_id"}) {
    if (std::string s = str(params, key); !s.empty()) return s;
  }
  auto item = params.find("item");
  // A non-empty item settles the answer even when it has no id: the result is then "", and the
  // top-level id is not consulted. An empty item object is passed over.
  if (item != params.end() && item->is_object() && !item->empty()) return str(*item, "id");
  return str(params, "id");
}

bool isCodexRouterRestartItemID(std::string_view id) {
  // The bare prefix with nothing after it also counts.
  return base::startsWith(base::trimSpace(id), "rs_kavrino_restart_");
}

}  // namespace kavrino::codex
