/*
 * Merges partial reports about subagents into one entry per agent id and sends each entry out as a
 * complete "subagent_update" message. New entries and significant changes go out at once; lesser
 * ones, such as activity or token counts, are held until the throttle window has passed and are
 * then sent by a timer, a later update or flushPending. One mutex guards the entries, clock,
 * window and timers. Messages are built under that mutex but emitted after it is released, so an
 * emitter may call back into the dock. The free functions at the end shape titles, short texts and
 * JSON for these messages.
 */
#include "feed/subagent_dock.h"

#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/timer.h"
#include "feed/text.h"
#include "session/session.h"

namespace kavrino::feed {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Checked before an insert, so pruning makes room for the new entry; the map can still grow past
// this when too few entries may be dropped.
constexpr size_t kDockPruneAt = 96;
constexpr auto kDefaultThrottle = std::chrono::milliseconds(500);

bool isTerminalState(std::string_view s) { return s == "finished" || s == "failed" || s == "stopped"; }

DockTimers realTimers() {
  return DockTimers{
      [](std::chrono::nanoseconds delay, std::function<void()> fn) {
        return base::scheduleAt(std::chrono::steady_clock::now() + delay, std::move(fn));
      },
      [](uint64_t id) { base::cancelTimer(id); },
  };
}

}  // namespace

struct subagentDockEntry {
  subagentUpdate update;
  // Role and prompt line are kept apart from the update because they may arrive in different
  // observations and are joined into a title once both are known.
  std::string role;
  std::string promptLine;
  // Set by the first title that is not a fallback and never cleared; from then on no composed
  // title replaces it.
  bool explicitTitle = false;
  // Creation number; pruning drops the lowest, hence oldest, candidate first.
  uint64_t order = 0;
  std::optional<SteadyTime> lastSent;
  // True while the entry holds a change that has not been taken for sending; such an entry is not
  // pruned.
  bool pending = false;
  std::optional<uint64_t> timer;
  // The last non-empty emitter given, kept so that a timer or flushPending can send without a
  // caller supplying one.
  Emitter emit;
};

// Shared ownership lets timer callbacks hold a weak reference and do nothing once the dock is
// gone.
struct subagentDock::State : std::enable_shared_from_this<subagentDock::State> {
  std::mutex mu;
  std::map<std::string, subagentDockEntry, std::less<>> entries;  // guarded by mu
  uint64_t seq = 0;                                               // guarded by mu
  const base::Clock* now = nullptr;                               // guarded by mu
  std::chrono::nanoseconds throttle{0};                           // guarded by mu
  DockTimers timers = realTimers();                               // guarded by mu

  using Outgoing = std::pair<desktopwire::StreamMessage, Emitter>;

  const base::Clock& clock() const { return now != nullptr ? *now : base::clock(); }
  // A zero or negative throttle means the default window, not "no throttling".
  std::chrono::nanoseconds window() const { return throttle > std::chrono::nanoseconds(0) ? throttle : kDefaultThrottle; }

  // Call with mu held. Marks the entry as sent and returns the message for the caller to emit
  // after unlocking. Without an emitter nothing is returned, yet the change still counts as sent;
  // its content stays in the entry and travels with the next message. flushEntry comes through
  // here too, so cancel can receive the id of a timer that has already fired.
  std::optional<Outgoing> takeLocked(subagentDockEntry& e, SteadyTime at) {
    e.pending = false;
    e.lastSent = at;
    if (e.timer) {
      timers.cancel(*e.timer);
      e.timer.reset();
    }
    if (!e.emit) return std::nullopt;
    desktopwire::StreamMessage m;
    m.Type = "subagent_update";
    m.Content = encodeSubagentUpdate(e.update);
    return Outgoing{std::move(m), e.emit};
  }

  // Call with mu held. Drops the oldest ended entries with nothing pending until fewer than 96
  // remain: at 96, one is erased and the loop stops at 95. Running entries are never victims, so
  // it gives up when no other kind is left.
  void pruneLocked() {
    while (entries.size() >= kDockPruneAt) {
      auto victim = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!isTerminalState(it->second.update.State) || it->second.pending) continue;
        if (victim == entries.end() || it->second.order < victim->second.order) victim = it;
      }
      if (victim == entries.end()) return;
      if (victim->second.timer) timers.cancel(*victim->second.timer);
      entries.erase(victim);
    }
  }

  // Call with mu held. Blank fields in the observation leave the stored values alone, so callers
  // may report only what they know.
  std::optional<Outgoing> observeHeld(const std::string& id, Emitter emit, const subagentObservation& o) {
    // Steady time measures the throttle window, while wall time fills the start and end stamps.
    const SteadyTime steadyNow = clock().steadyNow();
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().wallNow().time_since_epoch()).count();
    auto it = entries.find(id);
    bool created = false;
    if (it == entries.end()) {
      if (entries.size() >= kDockPruneAt) pruneLocked();
      subagentDockEntry e;
      e.order = ++seq;
      e.update.AgentID = id;
      e.update.State = "running";
      e.update.StartedAt = nowMs;
      it = entries.emplace(id, std::move(e)).first;
      created = true;
    }
    subagentDockEntry& e = it->second;
    if (emit) e.emit = std::move(emit);
    const subagentUpdate prev = e.update;
    // Taken before the state changes, so the observation that ends an agent can still deliver its
    // last activity, while later ones cannot.
    const bool wasTerminal = isTerminalState(prev.State);
    subagentUpdate& u = e.update;

    if (auto v = trimmed(o.parentID); !v.empty()) u.ParentID = v;
    if (auto v = trimmed(o.provider); !v.empty()) u.Provider = v;
    if (auto v = trimmed(o.kind); !v.empty()) u.Kind = subagentCapText(v, 80);
    if (auto v = subagentOneLine(o.title); !v.empty() && (!o.titleIsFallback || u.Title.empty())) {
      u.Title = subagentCapText(v, 140);
      if (!o.titleIsFallback) e.explicitTitle = true;
    }
    if (auto v = subagentOneLine(o.role); !v.empty()) e.role = v;
    if (auto v = subagentOneLine(subagentFirstLine(o.prompt)); !v.empty()) e.promptLine = v;
    if (!e.explicitTitle) {
      if (auto v = subagentComposedTitle(e.role, e.promptLine); !v.empty()) u.Title = subagentCapText(v, 140);
    }
    if (auto v = trimmed(o.model); !v.empty()) u.Model = subagentCapText(v, 80);
    if (o.background) u.Background = *o.background;
    if (o.playtest) u.Playtest = true;
    if (auto v = subagentOneLine(o.activity); !v.empty() && !wasTerminal) u.Activity = subagentCapText(v, 200);
    // Totals only rise, so a late, smaller report is ignored. The delta is added after the total:
    // stored 4, reported 6 and delta 1 give 7.
    if (o.tokens > u.Tokens) u.Tokens = o.tokens;
    if (o.toolCount > u.ToolCount) u.ToolCount = o.toolCount;
    if (o.toolDelta > 0 && !wasTerminal) u.ToolCount += o.toolDelta;
    if (auto v = trimmed(o.summary); !v.empty()) u.Summary = subagentCapText(v, 4096);
    if (auto v = trimmed(o.error); !v.empty()) u.Error = subagentCapText(v, 1024);

    // An ended agent returns to running only with allowReopen, and "stopped" cannot replace
    // "finished" or "failed". A refusal drops just the state; the other fields merged above stay.
    if (std::string want = trimmed(o.state); !want.empty() && want != u.State) {
      bool refused = (wasTerminal && want == "running" && !o.allowReopen) ||
                     ((u.State == "finished" || u.State == "failed") && want == "stopped");
      if (!refused) {
        u.State = want;
        // Reopening resets the end time to 0, which the encoder leaves out.
        u.EndedAt = isTerminalState(want) ? nowMs : 0;
      }
    }
    if (u.Title.empty()) u.Title = subagentDefaultTitle(u.Kind);

    // A repeat that changes nothing sends nothing, and leaves an already pending change and its
    // timer as they were.
    if (!created && u == prev) return std::nullopt;
    bool significant = created || u.State != prev.State || u.Title != prev.Title || u.Summary != prev.Summary ||
                       u.Error != prev.Error || u.Model != prev.Model || u.Background != prev.Background ||
                       u.Kind != prev.Kind;
    bool throttled = !significant && e.lastSent && steadyNow - *e.lastSent < window();
    if (!throttled) return takeLocked(e, steadyNow);
    e.pending = true;
    if (!e.timer) {
      // Waits only for the rest of the window: with 500 ms and a send 200 ms ago, the timer runs
      // after 300 ms. Further changes in that time join the same message.
      auto delay = window() - (steadyNow - *e.lastSent);
      std::weak_ptr<State> weak = weak_from_this();
      // Captures the id, not the entry, because the entry may be pruned before the timer runs.
      e.timer = timers.schedule(delay, [weak, id] {
        if (auto self = weak.lock()) self->flushEntry(id);
      });
    }
    return std::nullopt;
  }

  // Timer callback; takes mu itself.
  void flushEntry(const std::string& id) {
    std::optional<Outgoing> out;
    {
      std::lock_guard lock(mu);
      auto it = entries.find(id);
      if (it == entries.end()) return;
      if (it->second.pending) {
        out = takeLocked(it->second, clock().steadyNow());
      } else {
        // Forgetting the spent timer lets the next throttled change schedule a new one.
        it->second.timer.reset();
      }
    }
    if (out) out->second(std::move(out->first));
  }
};

subagentDock::subagentDock() : state_(std::make_shared<State>()) {}

// Cancels timers without sending what is pending; call flushPending first if those updates matter.
subagentDock::~subagentDock() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, e] : state_->entries) {
    if (e.timer) state_->timers.cancel(*e.timer);
  }
}

void subagentDock::observe(std::string_view agentID, Emitter emit, const subagentObservation& obs) {
  std::string id = trimmed(agentID);
  if (id.empty()) return;
  std::optional<State::Outgoing> out;
  {
    std::lock_guard lock(state_->mu);
    out = state_->observeHeld(id, std::move(emit), obs);
  }
  if (out) out->second(std::move(out->first));
}

std::pair<subagentUpdate, bool> subagentDock::snapshot(std::string_view agentID) {
  std::string id = trimmed(agentID);
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  if (id.empty() || it == state_->entries.end()) return {subagentUpdate{}, false};
  return {it->second.update, true};
}

bool subagentDock::known(std::string_view agentID) { return snapshot(agentID).second; }

bool subagentDock::anyRunning(std::string_view provider) {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, e] : state_->entries) {
    if (e.update.State == "running" && (provider.empty() || e.update.Provider == provider)) return true;
  }
  return false;
}

// Ids are collected first because observe locks mu again for each one. An agent that finishes in
// between keeps its result, since "stopped" is refused there. The final flush covers pending
// updates of all providers, not just the chosen one.
void subagentDock::stopRunning(std::string_view provider, Emitter emit) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, e] : state_->entries) {
      if (e.update.State == "running" && (provider.empty() || e.update.Provider == provider)) ids.push_back(id);
    }
  }
  subagentObservation stop;
  stop.state = "stopped";
  for (const auto& id : ids) observe(id, emit, stop);
  flushPending();
}

void subagentDock::flushPending() {
  std::vector<State::Outgoing> out;
  {
    std::lock_guard lock(state_->mu);
    SteadyTime at = state_->clock().steadyNow();
    for (auto& [id, e] : state_->entries) {
      if (!e.pending) continue;
      if (auto m = state_->takeLocked(e, at)) out.push_back(std::move(*m));
    }
  }
  for (auto& [m, emit] : out) emit(std::move(m));
}

// The pointer is not owned and must outlive its use here; null restores the base clock.
void subagentDock::setClock(const base::Clock* clock) {
  std::lock_guard lock(state_->mu);
  state_->now = clock;
}
void subagentDock::setThrottle(std::chrono::nanoseconds window) {
  std::lock_guard lock(state_->mu);
  state_->throttle = window;
}
// Set this before any timer is scheduled: stored ids came from the earlier functions, but later
// cancels go to the new ones.
void subagentDock::setTimers(DockTimers timers) {
  std::lock_guard lock(state_->mu);
  state_->timers = std::move(timers);
}

// Creating the dock under session.mu gives concurrent first callers the same instance.
std::shared_ptr<subagentDock> sessionSubagentDock(session::ClaudeSession& session) {
  std::lock_guard lock(session.mu);
  if (!session.subagentDock) session.subagentDock = std::make_shared<subagentDock>();
  return session.subagentDock;
}

// Empty, zero and false values are omitted, except that agent_id, provider, title and state are
// always written.
std::string encodeSubagentUpdate(const subagentUpdate& u) {
  base::Json j = base::Json::object();
  j["agent_id"] = u.AgentID;
  if (!u.ParentID.empty()) j["parent_id"] = u.ParentID;
  j["provider"] = u.Provider;
  if (!u.Kind.empty()) j["kind"] = u.Kind;
  j["title"] = u.Title;
  if (!u.Model.empty()) j["model"] = u.Model;
  j["state"] = u.State;
  if (u.Background) j["background"] = true;
  if (u.Playtest) j["playtest"] = true;
  if (u.StartedAt != 0) j["started_at"] = u.StartedAt;
  if (u.EndedAt != 0) j["ended_at"] = u.EndedAt;
  if (!u.Activity.empty()) j["activity"] = u.Activity;
  if (u.Tokens != 0) j["tokens"] = u.Tokens;
  if (u.ToolCount != 0) j["tool_count"] = u.ToolCount;
  if (!u.Summary.empty()) j["summary"] = u.Summary;
  if (!u.Error.empty()) j["error"] = u.Error;
  return base::dumpJson(j);
}

std::string subagentOneLine(std::string_view text) {
  std::string out;
  for (auto f : whiteFields(text)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

// Leading Markdown marks are stripped, and a line made up only of them is skipped: "##" followed
// by "> Fix the build" gives "Fix the build".
std::string subagentFirstLine(std::string_view text) {
  std::string s = base::replaceAll(text, "\r\n", "\n");
  for (auto line : base::split(s, '\n')) {
    std::string_view l = base::trimSpace(line);
    l = trimLeftChars(l, "#*->` ");
    l = base::trimSpace(l);
    if (!l.empty()) return std::string(l);
  }
  return "";
}

// The limit counts bytes, including the three of the ellipsis: a limit of 80 keeps at most 77
// bytes of text. The cut moves back to the start of a UTF-8 character so none is split. A limit of
// zero or less means no cap.
std::string subagentCapText(std::string_view text, int limit) {
  std::string_view t = base::trimSpace(text);
  if (limit <= 0 || t.size() <= static_cast<size_t>(limit)) return std::string(t);
  size_t cut = limit > 3 ? static_cast<size_t>(limit - 3) : 0;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  std::string_view head = t.substr(0, cut);
  while (!head.empty() && isSpaceByte(head.back())) head.remove_suffix(1);
  return std::string(head) + "\u2026";
}

// The role "default" counts as no role, leaving the prompt line alone as the title.
std::string subagentComposedTitle(std::string_view role, std::string_view promptLine) {
  std::string r = trimmed(role), p = trimmed(promptLine);
  if (base::equalFoldAscii(r, "default")) r.clear();
  if (!r.empty() && !p.empty()) return r + " \u00b7 " + p;
  if (!p.empty()) return p;
  return r;
}

std::string subagentDefaultTitle(std::string_view kind) {
  std::string k = trimmed(kind);
  if (k.empty() || base::equalFoldAscii(k, "default")) return "Subagent";
  return k;
}

std::string subagentHintActivity(std::string_view hintContent) {
  auto parsed = base::parseJson(hintContent);
  if (!parsed || !parsed->is_object()) return "";
  auto text = [&](const char* key) {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
  };
  // The outer trim removes the joining space when label or detail is missing or not a string.
  return trimmed(text("label") + " " + text("detail"));
}

// Content that is not a JSON object, or a blank id, returns the text unchanged; otherwise an
// existing agent_id is overwritten.
std::string withHintAgentID(std::string_view hintContent, std::string_view agentID) {
  std::string id = trimmed(agentID);
  if (id.empty()) return std::string(hintContent);
  auto parsed = base::parseJson(hintContent);
  if (!parsed || !parsed->is_object()) return std::string(hintContent);
  (*parsed)["agent_id"] = id;
  return base::dumpJsonSorted(*parsed);
}

}  // namespace kavrino::feed
