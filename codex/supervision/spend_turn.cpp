/*
 * Classifies turn items as changes or not, words what the checkpoint says, and turns one
 * evaluation of the shared codexSpendCheckpoint into a report, a steer or a stop. The turn loop
 * calls runCodexSpendCheckpointStep repeatedly: a firing evaluation in enforce mode starts the
 * steer on a detached task, a later step announces its delivery, and a stopping evaluation
 * interrupts the turn. The steer text and the stream message are built from the snapshot's fired*
 * fields, the log line from its running counts, and the analytics event from both.
 */
#include "codex/supervision/spend_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/site_api.h"
#include "feed/codex_items.h"

namespace kavrino::codex::supervision {

using namespace std::chrono_literals;
using base::Json;

namespace {

// Compared with the result of spendToolName, so entries must be lower case and without the
// mcp__kavrino__ prefix, or they would not match.
constexpr std::array<std::string_view, 11> kSpendMutationTools = {
    "kavrino_sourcecontrol_commitscript", "kavrino_sourcecontrol_createscript", "kavrino_sourcecontrol_movescript",
    "kavrino_sourcecontrol_disablescript", "kavrino_edit_ctx_run_command",      "insert_asset",
    "kavrino_blender_import",              "kavrino_blender_import_model",      "kavrino_blender_import_rig",
    "kavrino_blender_import_animation",    "kavrino_blender_run_python",
};

// Gives the trimmed string, or "" when obj is not an object or the field is missing or not a
// string, so callers can chain fallbacks on empty().
std::string spendString(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return base::trimSpaceCopy(it->get_ref<const std::string&>());
}

// Tries "tool", then "toolName", then "action.tool", and normalizes the first non-empty one: "
// Insert_Asset " becomes "insert_asset".
std::string spendToolName(const Json& item) {
  std::string name = spendString(item, "tool");
  if (name.empty()) name = spendString(item, "toolName");
  if (name.empty()) {
    if (auto it = item.find("action"); it != item.end() && it->is_object()) name = spendString(*it, "tool");
  }
  // 14 is the length of "mcp__kavrino__"; the prefix is matched before lower-casing, in exactly
  // this spelling.
  if (base::startsWith(name, "mcp__kavrino__")) name = name.substr(14);
  return base::toLowerAscii(base::trimSpace(name));
}

// Looks at kind and tool name alone, not at the outcome or the server, so a listed tool counts
// whichever server offers it. File and script kinds count without a tool name.
bool spendIsChangeKind(const Json& item) {
  const std::string kind = feed::codexCanonicalItemType(feed::codexItemKind(item));
  if (kind == "filechange" || kind == "file_change" || kind == "scriptchange" || kind == "script_change") return true;
  if (kind != "mcp_tool_call") return false;
  const std::string tool = spendToolName(item);
  return std::find(kSpendMutationTools.begin(), kSpendMutationTools.end(), tool) != kSpendMutationTools.end();
}

// Rounds to three decimals, halves upward: 12.3456 becomes floor(12346.1) / 1000 = 12.346.
double spendRounded(double v) { return std::floor(v * 1000 + 0.5) / 1000; }
// The analytics "spend" object carries its flags as the integers 0 and 1 instead of JSON booleans.
int spendZeroOne(bool b) { return b ? 1 : 0; }

}  // namespace

// The outcome is checked as well as the kind, so a failed file change does not count as progress.
// An item with no outcome fields passes that check.
bool codexSpendCheckpointItemIsChange(const Json& item) {
  if (!item.is_object() || item.empty() || !feed::codexItemCompletedSuccessfully(item)) return false;
  return spendIsChangeKind(item);
}

bool codexSpendCheckpointItemIsMutationTool(const Json& item) {
  if (!item.is_object() || item.empty()) return false;
  // Works on a copy stripped of its outcome fields, so the success check has nothing to reject and
  // kind and tool alone decide. An insert_asset call with isError true is no change, yet is still
  // a mutation tool here.
  Json started = item;
  for (const char* key : {"status", "state", "outcome", "error", "isError", "result", "exit_code", "exitCode",
                          "cancelled", "canceled"}) {
    started.erase(key);
  }
  return codexSpendCheckpointItemIsChange(started);
}

bool codexItemIsContextCompaction(const Json& item) {
  return item.is_object() && feed::codexCanonicalItemType(feed::codexItemKind(item)) == "contextcompaction";
}

// Drops the decimals from 10 credits up: 12.34 reads "12", while 9.5 stays "9.5".
std::string codexSpendCheckpointCreditsText(double credits) {
  return credits >= 10 ? fmt::format("{:.0f}", credits) : fmt::format("{:.1f}", credits);
}

// Quotes the amounts recorded for the firing, and falls back to the request count when the credits
// are unknown so that the model is not told a made-up figure.
std::string codexSpendCheckpointSteerText(const codexSpendCheckpointSnapshot& s) {
  const char* since = s.firedBeforeFirstChange ? "so far this turn" : "since your last change";
  std::string measure =
      s.firedCreditsKnown
          ? fmt::format("You've used about {} credits {}", codexSpendCheckpointCreditsText(s.firedCredits), since)
          : fmt::format("You've made {} model requests {}", s.firedRequests, since);
  return "[Kavrino system note, not from the user] " + measure +
         " without changing anything. Stop investigating, call no more tools, and in 3–6 bullets tell the user what "
         "you found, what you tried, the likely cause and the next step. Then end your turn.";
}

desktopwire::StreamMessage codexSpendCheckpointStreamMessage(const std::string& phase,
                                                            const codexSpendCheckpointSnapshot& s) {
  // The keys are serialized in the order they are assigned, so moving these lines changes the
  // message text.
  Json content = Json::object();
  content["phase"] = phase;
  content["credits"] = spendRounded(s.firedCredits);
  content["credits_known"] = s.firedCreditsKnown;
  content["requests"] = s.firedRequests;
  content["before_first_change"] = s.firedBeforeFirstChange;
  desktopwire::StreamMessage m;
  m.Type = "spend_checkpoint";
  m.Content = content.dump();
  return m;
}

// Carries both views of the turn: fired_* describes the moment of firing, while *_since_change and
// the other counts come from the snapshot's running values.
Json codexSpendCheckpointAnalyticsPayload(const codexSpendCheckpoint& cp, const std::string& reason,
                                          const codexSpendCheckpointSnapshot& s) {
  Json spend = Json::object();
  spend["credit_source"] = s.creditSource;
  spend["credits_known"] = spendZeroOne(s.firedCreditsKnown);
  spend["fired_credits"] = spendRounded(s.firedCredits);
  spend["fired_requests"] = s.firedRequests;
  spend["before_first_change"] = spendZeroOne(s.firedBeforeFirstChange);
  spend["credits_since_change"] = spendRounded(s.credits);
  spend["requests_since_change"] = s.requestsSinceChange;
  spend["turn_requests"] = s.turnRequests;
  spend["all_requests"] = s.allRequests;
  spend["changes"] = s.changes;
  spend["compactions"] = s.compactions;
  spend["requests_after_fire"] = s.requestsAfterFire;
  spend["changed_after_fire"] = spendZeroOne(s.changedAfterFire);
  spend["stopped"] = spendZeroOne(s.stopped);
  spend["lookup_calls"] = s.lookupCalls;
  spend["lookup_failures"] = s.lookupFailures;
  spend["base_absorbed"] = spendZeroOne(s.baseAbsorbed);
  Json event = Json::object();
  event["event_type"] = "spend_checkpoint";
  // The same turn and reason give the same id, such as "chat:1:spend_checkpoint:stopped", while
  // different reasons within a turn stay distinct.
  event["event_id"] = cp.billingTurnID + ":spend_checkpoint:" + reason;
  event["source"] = "helper_spend_checkpoint";
  event["reason"] = reason;
  event["chat_id"] = cp.sessionID;
  event["turn_id"] = cp.billingTurnID;
  event["provider"] = "codex";
  event["model"] = cp.model;
  event["route_priority"] = cp.routePriority;
  event["use_kavrino_credits"] = true;
  event["source_mode"] = s.mode;
  event["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.elapsed).count();
  event["threshold_ms"] = 0;
  event["spend"] = std::move(spend);
  return event;
}

std::string codexSpendCheckpointLogLine(const codexSpendCheckpoint& cp, const std::string& reason,
                                        const codexSpendCheckpointSnapshot& s) {
  return fmt::format(
      "[CODEX][SPEND-CHECKPOINT] {} mode={} turn={} credits={:.3f} known={} source={} requests={} "
      "before_first_change={} turn_requests={} all_requests={} changes={} after_fire={} changed_after_fire={} "
      "lookup_calls={} lookup_failures={} base_absorbed={}",
      reason, s.mode, base::goQuote(cp.billingTurnID), s.credits, s.creditsKnown, s.creditSource,
      s.requestsSinceChange, s.beforeFirstChange, s.turnRequests, s.allRequests, s.changes, s.requestsAfterFire,
      s.changedAfterFire, s.lookupCalls, s.lookupFailures, s.baseAbsorbed);
}

void reportCodexSpendCheckpoint(const codexSpendCheckpoint& cp, const std::string& reason,
                                const codexSpendCheckpointSnapshot& s) {
  KLOG("{}", codexSpendCheckpointLogLine(cp, reason, s));
  // The poster is a replaceable std::function; calling an empty one would throw, so without a
  // poster the log line is the whole report.
  if (codexAnalyticsEventPoster) codexAnalyticsEventPoster(cp.apiKey, codexSpendCheckpointAnalyticsPayload(cp, reason, s));
}

std::function<base::Status(const codexSupervisedEnginePtr&, const std::string&, const std::string&, const std::string&)>
    codexSpendSteerSender = [](const codexSupervisedEnginePtr& engine, const std::string& thread,
                               const std::string& turn, const std::string& text) -> base::Status {
  // Without an engine there is no turn to steer, so the caller gets the same error as for a turn
  // that has changed.
  if (!engine) return base::fail(kCodexTurnChangedSteerDropped);
  return engine->steerExpectedTurn(thread, turn, text, 20s);
};

// Returns true only after a stop. A firing returns false because the turn goes on, giving the
// model time to act on the steer.
bool runCodexSpendCheckpointStep(const codexSpendStep& step) {
  const auto& cp = step.checkpoint;
  if (!cp) return false;
  // The steer finishes on another task, which leaves its result in the checkpoint. Collecting it
  // here keeps emit on the turn loop's task, and doing so before evaluate puts "steered" ahead of
  // a "stopped" from the same step.
  if (auto delivered = cp->takeSteerDelivered(); delivered && step.emit) {
    step.emit(codexSpendCheckpointStreamMessage("steered", *delivered));
  }
  auto ev = cp->evaluate();
  if (ev.decision == codexSpendDecision::fire) {
    // Modes other than "enforce" report what would have happened and leave the turn alone.
    if (ev.snapshot.mode != "enforce") {
      reportCodexSpendCheckpoint(*cp, "would_fire", ev.snapshot);
      return false;
    }
    reportCodexSpendCheckpoint(*cp, "fired", ev.snapshot);
    // Remembered before the steer is sent, so that a later stop can tell whether the model has
    // answered since.
    if (step.textsAtFire) *step.textsAtFire = step.assistantTexts;
    // The task can outlive this call, so it captures copies and shared pointers, not the step
    // itself.
    base::startDetachedOrLog("[CODEX][SPEND-CHECKPOINT]", "the checkpoint steer",
                             [cp, engine = step.engine, thread = step.thread, turn = step.turn,
                              text = codexSpendCheckpointSteerText(ev.snapshot)] {
      // The send runs inside deliverSteer, which lets the checkpoint decline it when the user has
      // steered first. That case comes back undelivered without an error and is logged apart from
      // a failed send.
      auto [delivered, err] = cp->deliverSteer([&] { return codexSpendSteerSender(engine, thread, turn, text); });
      if (err) {
        KLOG("[CODEX][SPEND-CHECKPOINT] steer failed turn={} err={}", base::goQuote(cp->billingTurnID),
             codexEngineErrForLog(&*err));
      } else if (!delivered) {
        KLOG("[CODEX][SPEND-CHECKPOINT] steer skipped (user steered first) turn={}", base::goQuote(cp->billingTurnID));
      }
    });
    return false;
  }
  if (ev.decision != codexSpendDecision::stop) return false;
  reportCodexSpendCheckpoint(*cp, "stopped", ev.snapshot);
  // The interrupt comes before the release: a user steer held up by the checkpoint then proceeds
  // once the turn has ended and is refused, instead of entering a turn that is being stopped.
  if (step.interrupt) step.interrupt();
  // Unlocking a standard lock object that does not own its mutex throws, hence the ownership
  // check.
  if (ev.release.owns_lock()) ev.release.unlock();
  const int atFire = step.textsAtFire ? *step.textsAtFire : 0;
  // No assistant text since the firing means the user has been told nothing, so the fixed stop
  // text is shown. With 0 texts at the firing, a count of 0 shows it and a count of 1 ends
  // quietly.
  if (step.assistantTexts <= atFire) {
    if (step.showText) step.showText(std::string(kCodexSpendCheckpointStopText));
  } else {
    KLOG("[CODEX][SPEND-CHECKPOINT] summary already emitted after the steer; ending turn quietly");
  }
  if (step.emit) step.emit(codexSpendCheckpointStreamMessage("stopped", ev.snapshot));
  return true;
}

}  // namespace kavrino::codex::supervision
