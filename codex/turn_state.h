// The state of one Codex turn (see codex/turn.h), private to the turn's own files. The
// class is one object per call of runCodexPromptOnce; its work is split by concern:
//
//   turn.cpp                the frame: launch, thread, turn/start, the notification loop
//                           and how the frame's end becomes the turn's result
//   turn_setup.cpp          thread set-up (start, resume, configuration recovery) and the
//                           MCP readiness gate
//   turn_notifications.cpp  the app-server's notifications: items, deltas, terminals
//   turn_supervision.cpp    the tick (dead air, reconcile, gateway rejection), the loop
//                           guard, the apply_patch refusal check and the spend checkpoint
//   turn_output.cpp         live output: hints, answers, streamed text, thinking frames
//   turn_children.cpp       child agents: tracking, dock cards, the hold of the parent's
//                           end, their own guards, the playtest report
//   turn_post.cpp           the work after a turn that ended well: continuations, the
//                           turn-end save, history, credits cost, "done"
//
// Each member below names the part that keeps it; other parts read it, and where another
// part also changes it the comment says so.
//
// Threading: runs on the prompt's task (see codex/turn.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "codex/app_server_client.h"
#include "codex/frame_coalescer.h"
#include "codex/live_text.h"
#include "codex/pre_dispatch.h"
#include "codex/reasoning_summaries.h"
#include "codex/supervision/credits_cost.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/supervision/open_tools.h"
#include "codex/supervision/spend_checkpoint.h"
#include "codex/supervision/stall_reconcile.h"
#include "codex/supervision/stream_diagnostics.h"
#include "codex/turn.h"
#include "codex/turn_proxy.h"
#include "codex/turn_stages.h"
#include "codex/turn_timeline.h"
#include "codex/watchdogs.h"
#include "feed/codex_child_agents.h"
#include "feed/subagent_dock.h"
#include "internal/desktopwire/messages.h"
#include "runtimes/codex_launch_log.h"
#include "session/session.h"
#include "sourcecontrol/local_diff_tracker.h"

namespace kavrino::codex {

// Everything one call of the turn keeps.
class codexTurn {
 public:
  codexTurn(session::ClaudeSession& s, bool credits, codexTurnOptions opts)
      : s_(s), credits_(credits), opts_(std::move(opts)) {}

  base::Status run(const std::string& promptIn, const std::string& userText,
                   const std::vector<desktopwire::PromptImage>& images);

 private:
  using Json = base::Json;
  using TimePoint = std::chrono::steady_clock::time_point;
  static TimePoint now() { return base::clock().steadyNow(); }

  // --- the frame (turn.cpp)
  base::Status runFrame(const std::string& promptIn, const std::string& userText,
                        const std::vector<desktopwire::PromptImage>& images);
  // The frame's steps, in order; the first that fails ends the frame with its error.
  struct FrameThread {
    std::string sessionThread;  // the chat's thread as the frame began; "" once a parked one did not fit
    bool reused = false;        // the app-server was running before the frame
    std::string input;          // what the engine is sent for the prompt
    Json result;                // the answer of thread/start or thread/resume
  };
  base::Status launchEngine(FrameThread& frame);
  base::Status openThread(FrameThread& frame, const std::string& prompt);
  base::Status readyThread(FrameThread& frame, const std::string& prompt,
                           const std::vector<desktopwire::PromptImage>& images);
  base::Status startTurn(FrameThread& frame, const std::string& userText,
                         const std::vector<desktopwire::PromptImage>& images);
  // Follows the notifications until the turn ends; true when the engine's output ended first.
  bool followTurn();
  void settleFrameEnd(bool processEnded);
  base::Status frameResult();
  // A set-up error after the pre-dispatch guard restarted or aborted names the stuck stage.
  base::Error setupError(base::Error e) { return guard_ ? guard_->abortError(std::move(e)) : std::move(e); }
  void endError(base::Error e) {
    if (!turnError_) turnError_ = std::move(e);
  }

  // --- set-up (turn_setup.cpp)
  struct ThreadSetup {
    Json result;
    std::string input;
  };
  base::Result<ThreadSetup> setUpThread(const std::string& threadID, const std::string& prompt);
  base::Result<Json> startOrResume(const std::string& threadID, const std::string& prompt, std::string& input);
  base::Result<Json> resumeAttempt(const std::string& threadID, int attempt, const char* stage);
  // Configuration recovery: whether it applies to err, the resume step's refusal, and the
  // recovery of a failed set-up (nullopt: not handled, the engine's error stands).
  bool configRecoveryApplies(const base::Error& err);
  std::optional<base::Error> resumeConfigRefusal(const base::Error& err, bool afterRetries);
  std::optional<base::Result<ThreadSetup>> recoverConfig(const base::Error& err, const std::string& threadID,
                                                        const std::string& prompt);
  base::Status mcpReadinessGate(const std::string& prompt, std::string& input);
  base::Status checkServer(const std::string& server);
  base::Status restartForServer(const std::string& server, const std::string& prompt, std::string& input);
  void recordThread(const std::string& threadID);
  void logHealth() { runtimes::logCodexMCPHealth(healthLog_); }

  // --- notifications (turn_notifications.cpp)
  void handle(const std::string& method, const Json& params);
  void handleItem(const std::string& method, const Json& params, bool advancing);
  void handleTerminal(const std::string& method, const Json& params, const std::string& conversation);
  void completeTurn(const Json& turn, const std::string& turnID);
  void abortTurn(const Json& params);
  std::string scopeOf(const Json& params, std::string& conversation) const;

  // --- supervision (turn_supervision.cpp)
  void tick();
  void endDeadAir(const codexDeadAir& d);
  void replayRejectedTerminal();
  void handleReconcile(const supervision::codexTurnReconcileResult& r);
  // The gateway's own sentence when it refused this turn's request; nullopt when it did not.
  std::optional<base::Error> gatewayRefusal();
  void parentLoopGuard(const Json& item, const std::string& type);
  void patchRefusalCheck();
  // True when the spend checkpoint stopped the attempt.
  bool spendCheckpointStep();
  void noteSpendItem(const std::string& method, const std::string& itemID, const Json& item, bool parent);

  // --- live output (turn_output.cpp): the frame coalescer, live agent text and reasoning
  // summaries.
  void send(desktopwire::StreamMessage m) {
    if (!opts_.onMessage || s_.isKilled()) return;
    if (coalescer_) {
      coalescer_->send(std::move(m));
      return;
    }
    opts_.onMessage(std::move(m));
  }
  void sendContent(const char* type, const Json& content) {
    desktopwire::StreamMessage m;
    m.Type = type;
    m.Content = base::dumpJson(content);
    send(std::move(m));
  }
  void statusHint(std::string_view label, std::string_view detail, std::string_view command, bool progress = true);
  bool agentText(const std::string& text, const std::string& streamID = "");
  void completeItemText(const std::string& itemID, const std::string& text);
  void flushStreamedTexts();
  void startOutput();
  void finishOutput();
  void emitThinking(const std::vector<codexThinkingPayload>& payloads);
  feed::Emitter dockEmitter();

  // --- child agents (turn_children.cpp): tracking, dock cards, the hold of the parent's
  // end, the playtest report.
  void trackChildren(const std::string& method, const Json& params);
  void childBookkeeping(const std::string& method, const Json& params, const std::string& conversation,
                        const std::string& eventTurn, bool child);
  // True when the item is a child's and not the parent's to show.
  bool childItem(const std::string& method, const Json& params, const std::string& thread, bool child);
  bool holdForChildren();
  void childDeadAir(TimePoint at);
  void childLoopGuard(const Json& item, const std::string& thread);
  void childRefusalCheck();
  // Stops one child alone and shows its card stopped with the reason for the user.
  void stopChild(feed::codexChildAgent* c, const std::string& reason, const std::string& cardError);
  void endHoldWhenNoChildRuns();
  feed::codexChildAgents::InterruptTurn childInterrupt();
  void settleChildren();
  void sendPlaytestReport();
  void flushPlaytestReportBeforeAnswer();
  // The playtest runner's result: held, then sent once; the parent must answer after it.
  void holdPlaytestReport(const std::string& text);

  // --- after the turn (turn_post.cpp)
  base::Status postTurn();
  void recordAssistantHistory();
  void reportCreditsCost(bool capturedCounts);

  // The members' order is also the order of their construction and destruction.

  // The call's inputs (turn.cpp); opts_.allowContinuations is turned off by turn_post.cpp.
  session::ClaudeSession& s_;
  const bool credits_;
  codexTurnOptions opts_;
  // The engine and the thread (turn.cpp and turn_setup.cpp: set-up may relaunch the engine).
  CodexClientPtr client_;
  std::string healthLog_;
  std::string instructions_;  // turn.cpp
  std::string projectDir_;    // turn.cpp
  std::string threadID_;      // turn_setup.cpp (recordThread)
  bool restartedForReadiness_ = false;  // turn_setup.cpp

  // The turn's course.
  std::string initialTurnID_, trackedTurnID_;  // turn.cpp; the tracked id follows turn_notifications.cpp
  std::optional<base::Error> turnError_;       // endError, from any part
  bool turnCompleted_ = false;                 // notifications, supervision and children end the turn
  // turn_output.cpp
  bool answerEmitted_ = false, hintEmitted_ = false, progressHintEmitted_ = false;
  // turn_notifications.cpp
  bool activityShown_ = false, nonUserItemSeen_ = false, parentToolWork_ = false, reasoningSeen_ = false;
  bool firstOutputSeen_ = false, awaitingStreamRetry_ = false;
  std::string lastAgentText_, hintKey_;   // turn_output.cpp
  std::vector<std::string> emittedTexts_;  // turn_output.cpp; supervision takes back its own notices
  // Streamed agent text by item (turn_notifications.cpp, completed by turn_output.cpp).
  std::map<std::string, std::string> itemText_;
  std::vector<std::string> itemOrder_;
  std::set<std::string> streamedItems_;
  // turn_children.cpp
  std::set<std::string> childThreads_;  // filled once child agents are tracked
  std::set<std::string> playtestThreads_;
  // A terminal held for the watchdog's replay (turn_notifications.cpp, replayed by
  // turn_supervision.cpp).
  std::optional<std::pair<std::string, Json>> rejectedTerminal_;

  // Supervision of this frame (set up by turn.cpp; read by the tick and the notifications).
  std::shared_ptr<codexTurnStages> stages_;
  std::shared_ptr<codexTurnTimeline> timeline_;  // the prompt's, when one is measured
  // Credits turns through the turn proxy: the proxy marks the frame's first model request.
  std::shared_ptr<codexDispatchWatch> dispatchWatch_;
  std::shared_ptr<codexTurnProxy> dispatchProxy_;
  bool userFrame_ = false;  // the frame carries the user's text or images
  std::shared_ptr<codexPreDispatchGuard> guard_;
  // Fed by turn_notifications.cpp, read by the tick and the child agents' guards.
  supervision::codexStreamDiagnostics diagnostics_;
  supervision::codexOpenToolTracker openTools_;
  supervision::codexDegenerationGuard degeneration_;  // the parent's loop guard
  sourcecontrol::codexLocalScriptDiffTracker localDiffs_;  // turn_notifications.cpp
  // Stamped by turn_notifications.cpp (lastReconcileStart_ by the tick, dispatchWaitStart_
  // by turn.cpp), read by the tick.
  TimePoint lastEvent_{}, lastProgress_{}, lastWork_{}, lastParentActivity_{};
  TimePoint dispatchWaitStart_{}, rejectedTerminalAt_{}, lastReconcileStart_{};
  // The stalled turn's reconcile (turn_supervision.cpp; polled by the loop in turn.cpp).
  bool reconcilePending_ = false;
  std::shared_ptr<supervision::codexReconcileQueue> reconcileAnswer_;
  std::shared_ptr<supervision::codexRolloutRecovery> recovery_ = std::make_shared<supervision::codexRolloutRecovery>();
  std::string sessionKey_;  // turn.cpp
  const TimePoint turnBeganAt_ = now();
  bool waiverRequested_ = false;  // at most one loop waiver per attempt
  // Credits: the prompt's spend checkpoint, the charges the engine passed on, the prefetch
  // (turn.cpp sets them up, turn_supervision.cpp and turn_post.cpp use them).
  std::shared_ptr<supervision::codexSpendCheckpoint> spend_;
  int textsAtSpendFire_ = 0;
  supervision::codexCreditsCapture creditsCapture_;
  std::shared_ptr<supervision::kavrinoCreditsPrefetcher> creditsPrefetch_;

  // Streamed output (turn_output.cpp; the reasoning summaries are fed by the notifications).
  codexFrameCoalescerPtr coalescer_;
  std::function<void()> unregisterCoalescer_;
  codexLiveTextPtr liveText_;
  codexReasoningSummaryTracker reasoning_;

  // Child agents (turn_children.cpp).
  std::map<std::string, supervision::codexDegenerationGuard> childGuards_;  // beside each child record
  feed::codexChildAgents children_;
  bool heldForChildren_ = false, waitHintSent_ = false, dockFinished_ = false;
  bool waitingForPlaytest_ = false, playtestFinished_ = false, playtestReportSent_ = false;
  std::string hintAgentID_;  // the docked child the current notification belongs to
  bool playtestOutputSeen_ = false, answeredAfterPlaytest_ = false;
  std::string lastPlaytestResult_;
  std::string pendingPlaytestReport_;
};

}  // namespace kavrino::codex
