// The turn timeline of a credits prompt: how long the user waited for each visible step
// of a Codex turn, measured from the moment the desktop connection received the prompt,
// plus counts of frames, retries, model requests and discarded live text. Reported once
// when the prompt ends, in the log and as the "helper_turn_timeline" analytics event.
//
// Every operation accepts an absent timeline (a null pointer through the free helpers or
// the session operations) and then does nothing. Threading: all fields are under mu_;
// the turn loop, the stream callback and the turn proxy's request tasks update one
// timeline at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

class codexTurnTimeline {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // A zero receivedAt measures from now.
  explicit codexTurnTimeline(WallTime receivedAt = {});

  WallTime receivedAt() const { return receivedAt_; }
  bool beginFrame();
  void noteStage(std::string_view stage);
  void noteFrameFacts(bool appServerReused, bool threadResumed, int64_t rolloutBytes);
  void notePrewarmWait(std::chrono::nanoseconds wait);
  void noteParentText();
  void noteParentTurnEnded();
  void noteRetry();
  void noteModelRequest();
  // One outgoing stream message: its type and raw JSON content.
  void noteOutput(std::string_view type, std::string_view content);
  base::Json payload(const std::string& chatID, const std::string& turnID, const std::string& model,
                     const std::string& routePriority, const std::string& outcome, std::chrono::nanoseconds total);

 private:
  int64_t sinceMS() const;

  const WallTime receivedAt_;
  mutable std::mutex mu_;
  bool firstFrame_ = false;
  int64_t frameStartMS_ = -1;
  std::map<std::string, int64_t, std::less<>> stages_;
  bool appServerReuse_ = false, appServerKnown_ = false, threadResumed_ = false;
  int64_t prewarmWaitMS_ = 0;
  int64_t frames_ = 0, retries_ = 0;
  int64_t firstHintMS_ = -1, firstTextMS_ = -1, firstThinkingMS_ = -1;
  bool firstTextDelta_ = false;
  int64_t parentRequests_ = 0;
  int64_t rolloutBytes_ = 0;
  bool textStreamed_ = false;
  int64_t textDiscards_ = 0;
  int64_t parentDoneMS_ = -1;
};

using codexTurnTimelinePtr = std::shared_ptr<codexTurnTimeline>;

// The working hint "Thinking" with no detail or command: the placeholder a frame starts
// with, which is no sign of work.
bool isBareThinkingHint(std::string_view content);

// Hands the event to the analytics poster; replaced at start-up. Default: nothing.
extern std::function<void(const std::string& apiKey, const base::Json& event)> postCodexTurnTimeline;

// Session operations.
codexTurnTimelinePtr startCodexTurnTimeline(session::ClaudeSession& s, bool creditsTurn, bool timelineEnabled);
std::string codexTurnIdentityForTimeline(session::ClaudeSession& s, bool creditsTurn);
codexTurnTimelinePtr currentCodexTurnTimeline(session::ClaudeSession& s);
void finishCodexTurnTimeline(session::ClaudeSession& s, const codexTurnTimelinePtr& timeline,
                             const std::string& turnIdentity, const std::string& model,
                             const std::string& routePriority, const std::optional<base::Error>& err);
// The processor as the event names it: "x64" or "arm64".
std::string codexTimelineArch();

}  // namespace kavrino::codex
