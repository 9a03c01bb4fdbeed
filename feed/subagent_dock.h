// The agents dock of one chat: one entry per sub-agent that the chat's agent started,
// under either engine. Callers hand in partial observations keyed by the agent's
// identifier; the dock merges them by fixed rules (capped texts, sticky terminal states,
// counters that only grow, a title composed from role and task) and sends the desktop a
// "subagent_update" carrying the agent's whole current state.
//
// Changes the user must see at once (a new agent, state, title, summary, error, model,
// background flag or kind) are sent immediately; activity and counter changes alone are
// throttled to one message per agent per window (500 ms), and the throttled state goes
// out when the window ends or on flushPending.
//
// Threading: every operation may be called from any task. One lock guards all state;
// emitters are always called after it is released, so an emitter may call back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "claude/subagents.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::feed {

// Sends one stream message to the desktop; the emitter stamps the envelope.
using Emitter = std::function<void(desktopwire::StreamMessage)>;

// The content of a "subagent_update" message.
struct subagentUpdate {
  std::string AgentID;
  std::string ParentID;
  std::string Provider;
  std::string Kind;
  std::string Title;
  std::string Model;
  std::string State;
  bool Background = false;
  bool Playtest = false;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  std::string Activity;
  int64_t Tokens = 0;
  int ToolCount = 0;
  std::string Summary;
  std::string Error;
  bool operator==(const subagentUpdate&) const = default;
};

// JSON text of an update; empty optional members are left out.
std::string encodeSubagentUpdate(const subagentUpdate& u);

// A partial update; empty fields change nothing. The Claude driver builds the same record,
// so it is one type for both.
using subagentObservation = claude::subagentObservation;

// Arms and stops the one-shot throttle timers; tests swap in a manual one.
struct DockTimers {
  std::function<uint64_t(std::chrono::nanoseconds delay, std::function<void()> fn)> schedule;
  std::function<void(uint64_t id)> cancel;
};

class subagentDock {
 public:
  subagentDock();
  ~subagentDock();
  subagentDock(const subagentDock&) = delete;
  subagentDock& operator=(const subagentDock&) = delete;

  void observe(std::string_view agentID, Emitter emit, const subagentObservation& obs);
  // A copy of the entry; the identifier is trimmed first. Not found: empty and false.
  std::pair<subagentUpdate, bool> snapshot(std::string_view agentID);
  bool known(std::string_view agentID);
  // An entry is "running" and, when provider is not empty, has exactly that provider.
  bool anyRunning(std::string_view provider);
  // Moves every running entry of the provider (all when empty) to "stopped", then
  // flushes. The emitter, when given, replaces each stopped entry's emitter.
  void stopRunning(std::string_view provider, Emitter emit);
  // Sends every entry's throttled change now.
  void flushPending();

  // Seams: the clock (nullptr: the process clock), the window (<= 0: 500 ms), timers.
  void setClock(const base::Clock* clock);
  void setThrottle(std::chrono::nanoseconds window);
  void setTimers(DockTimers timers);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The session's dock, created on first use.
std::shared_ptr<subagentDock> sessionSubagentDock(session::ClaudeSession& session);

// Text helpers.
std::string subagentComposedTitle(std::string_view role, std::string_view promptLine);
std::string subagentDefaultTitle(std::string_view kind);
std::string subagentOneLine(std::string_view text);
std::string subagentFirstLine(std::string_view text);
// Trimmed and cut to at most limit bytes on a character boundary, ending in "…".
std::string subagentCapText(std::string_view text, int limit);
// "label detail" of a "working_hint" content; empty when it does not decode.
std::string subagentHintActivity(std::string_view hintContent);
// The content with "agent_id" set, keys sorted; unchanged for a blank id or content
// that is not a JSON object.
std::string withHintAgentID(std::string_view hintContent, std::string_view agentID);

}  // namespace kavrino::feed
