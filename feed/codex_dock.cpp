/*
 * Turns app-server notifications into observations of the session's dock.
 * codexDockObserveNotification chooses the path by method and, for items, by whose thread sent
 * them: a child's item updates that child's own card, while other items are read as collab calls
 * or activity that concern other threads. Fields are looked up under several spellings, and
 * statuses and tool names are made canonical before they are compared. Nothing but the dock is
 * kept between calls, so several steps ask it first whether a thread is known. codexDockFinishTurn
 * comes last, settling the cards still running and flushing what was held back.
 */
#include "feed/codex_dock.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/codex_items.h"
#include "session/session.h"

namespace kavrino::feed {

using base::Json;

namespace {

// A missing field and one of another type both come back as null, so callers have a single case to
// test.
Json objectField(const Json& obj, std::initializer_list<std::string_view> keys) {
  Json v = codexField(obj, keys);
  return v.is_object() ? v : Json();
}

// Used for statuses and roles as well as tool names, so the literals compared with its result have
// no underscores: "not_found" is matched as "notfound".
std::string canonical(std::string_view s) { return codexCanonicalCollabToolName(s); }

// Canonical status -> dock state, for a collab call's agents states.
std::string agentsStateOf(const std::string& status) {
  if (status == "failed" || status == "errored" || status == "notfound") return "failed";
  if (status == "canceled" || status == "cancelled" || status == "shutdown" || status == "interrupted") return "stopped";
  if (status == "completed") return "finished";
  // Other statuses, "running" included, give an empty state, which parentCollabCall takes as no
  // reason to open a card.
  return {};
}

// Canonical status -> dock state, for a subagent activity item.
std::string activityStateOf(const std::string& status) {
  if (status == "failed" || status == "errored") return "failed";
  if (status == "canceled" || status == "cancelled" || status == "shutdown" || status == "interrupted" ||
      status == "closed") {
    return "stopped";
  }
  if (status == "completed" || status == "finished") return "finished";
  // Only activity items can bring a card back to running this way; parentActivity sets allowReopen
  // for the same status.
  if (status == "interacted") return "running";
  return {};
}

// This Part's item type: the canonical type, except that "subagentactivity" must be
// written exactly so (trimmed, lower-cased).
std::string itemType(const Json& item) {
  // The type has to win over the kind, because an activity item may carry both and its kind, such
  // as "interacted", is really a status.
  const std::string raw = codexFieldString(item, {"type", "kind"});
  if (base::toLowerAscii(raw) == "subagentactivity") return "subagentactivity";
  return codexCanonicalItemType(raw);
}

int64_t tokenCount(const Json& params) {
  const Json usage = objectField(params, {"tokenUsage", "token_usage"});
  if (usage.is_null()) return 0;
  const Json total = objectField(usage, {"total"});
  if (total.is_null()) return 0;
  const Json v = codexField(total, {"totalTokens", "total_tokens"});
  // Tested first because the JSON library also reports unsigned values as integers; a value above
  // INT64_MAX is capped instead of turning negative.
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // The fraction is dropped, so 1234.9 counts as 1234. The bound keeps the cast within int64_t,
    // since converting a larger double is undefined; such values give 0.
    double d = std::trunc(v.get<double>());
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// What the helpers need for one notification. It holds references to the caller's arguments, so it
// must not outlive the call that built it.
struct dockCall {
  subagentDock& dock;
  const std::set<std::string>& playtest;
  const Emitter& emit;
  bool isPlaytest(const std::string& id) const { return playtest.count(id) > 0; }
  void observe(const std::string& id, const subagentObservation& o) const { dock.observe(id, emit, o); }
  subagentObservation codex(const std::string& id) const {
    subagentObservation o;
    o.provider = "codex";
    o.playtest = isPlaytest(id);
    return o;
  }
};

void newChildCard(const dockCall& c, const Json& params) {
  const Json thread = objectField(params, {"thread"});
  const auto [id, parent, role] = codexStartedThreadOf(params);
  // A thread without a parent is not a child and gets no card.
  if (id.empty() || parent.empty()) return;
  const std::string nickname = codexFieldString(thread, {"agent_nickname", "agentNickname"});
  subagentObservation o = c.codex(id);
  o.parentID = parent;
  o.kind = role;
  // The nickname stands in for the role only here, not in kind: with no role and the nickname
  // "Ada", kind stays empty and the title begins with "Ada".
  o.role = codexFirstNonEmpty({role, nickname});
  o.prompt = codexFieldString(thread, {"preview"});
  o.model = codexFieldString(thread, {"model"});
  o.playtest = o.playtest || canonical(role) == "robloxtester";
  c.observe(id, o);
}

void childTurnEnd(const dockCall& c, const std::string& thread, const Json& params) {
  const Json turn = objectField(params, {"turn"});
  const std::string status = canonical(codexFieldString(turn, {"status"}));
  subagentObservation o;
  if (status == "failed") {
    o.state = "failed";
    o.error = codexFieldString(objectField(turn, {"error"}), {"message"});
  } else if (status == "interrupted") {
    o.state = "stopped";
  } else {
    // A turn that completed normally leaves the card running. Its final state comes from the
    // parent's collab call, an activity item or a later failed turn, or codexDockFinishTurn
    // settles it.
    return;
  }
  c.observe(thread, o);
}

void childItem(const dockCall& c, const std::string& thread, const Json& item, bool completed) {
  // An item may arrive before anything else has named this child. The card is opened with its
  // provider first, because the observation below does not carry one.
  if (!c.dock.known(thread)) c.observe(thread, c.codex(thread));
  subagentObservation o;
  o.playtest = c.isPlaytest(thread);
  const std::string type = itemType(item);
  if (type == "agent_message") {
    if (completed) o.summary = codexExtractAgentMessageText(item);
  } else if (!type.empty() && type != "message" && type != "reasoning") {
    // Counted at the start only, so the started and completed pair of one command adds 1, not 2.
    if (type != "subagentactivity" && !completed) o.toolDelta = 1;
    StatusHint h = codexWorkingHint(item, completed ? "item.completed" : "item.started");
    if (h.present) o.activity = base::trimSpaceCopy(h.label + " " + h.detail);
  }
  c.observe(thread, o);
}

void parentCollabCall(const dockCall& c, const Json& item, bool completed) {
  const std::string tool = codexCollabToolName(item);
  const auto receivers = codexStringSlice(codexField(item, {"receiver_thread_ids", "receiverThreadIds"}));
  if (tool == "spawnagent") {
    const std::string role = codexDockAgentRole(item);
    const std::string prompt = codexFieldString(item, {"prompt"});
    const bool spawnPlaytest = base::equalFoldAscii(role, "roblox_tester") || codexLooksLikePlaytestSubagentPrompt(prompt);
    // The status counts only on the completed item; a started one just opens the cards.
    const bool failed = completed && canonical(codexFieldString(item, {"status"})) == "failed";
    for (const auto& id : receivers) {
      subagentObservation o = c.codex(id);
      o.parentID = codexFieldString(item, {"sender_thread_id", "senderThreadId"});
      o.kind = role;
      o.role = role;
      o.prompt = prompt;
      o.model = codexFieldString(item, {"model"});
      o.playtest = spawnPlaytest || o.playtest;
      c.observe(id, o);
      // The card is opened by the observation above and failed by a second one, so a failed spawn
      // with three receivers leaves three failed cards that still show role, prompt and model.
      if (failed) {
        subagentObservation f;
        f.state = "failed";
        f.error = "Could not start the agent.";
        c.observe(id, f);
      }
    }
  } else if (tool == "sendinput" || tool == "sendmessage" || tool == "resumeagent" || tool == "followuptask") {
    // Input to a child sets it running again, even if its card had ended, which is why allowReopen
    // is set. Done on the started item only, and receivers without a card are skipped.
    if (!completed) {
      for (const auto& id : receivers) {
        if (!c.dock.known(id)) continue;
        subagentObservation o;
        o.state = "running";
        o.allowReopen = true;
        c.observe(id, o);
      }
    }
  }
  // Read for whichever tool made the call, so a "wait" that matches no branch above still reports
  // how its children ended.
  const Json states = objectField(item, {"agents_states", "agentsStates"});
  if (states.is_null()) return;
  for (const auto& [id, value] : states.items()) {
    const Json st = value.is_object() ? value : Json::object();
    std::string status, message;
    if (auto it = st.find("status"); it != st.end() && it->is_string()) status = canonical(it->get<std::string>());
    if (auto it = st.find("message"); it != st.end() && it->is_string()) message = base::trimSpaceCopy(it->get<std::string>());
    const std::string state = agentsStateOf(status);
    // An unknown child gets a card only if it has ended: "not_found" opens a failed one, while
    // "running" opens none.
    if (!c.dock.known(id) && state.empty()) continue;
    subagentObservation o = c.codex(id);
    o.state = state;
    // The message is the error of a failed child and the summary in the other cases, also when the
    // state is empty.
    if (state == "failed") {
      o.error = message;
    } else {
      o.summary = message;
    }
    c.observe(id, o);
  }
}

void parentActivity(const dockCall& c, const Json& item) {
  const std::string id = codexFieldString(item, {"agent_thread_id", "agentThreadId", "thread_id", "threadId"});
  if (id.empty()) return;
  subagentObservation o = c.codex(id);
  o.model = codexFieldString(item, {"model"});
  if (std::string path = codexFieldString(item, {"agent_path", "agentPath"}); !path.empty()) {
    o.title = path;
    o.titleIsFallback = true;
  }
  // Here the kind is the status, and a separate "status" field serves when there is no kind.
  const std::string status = canonical(codexFieldString(item, {"kind", "status"}));
  o.state = activityStateOf(status);
  // Other statuses do not ask for a reopen, so a late "completed" cannot revive an ended card.
  o.allowReopen = status == "interacted";
  c.observe(id, o);
}

}  // namespace

codexStartedThread codexStartedThreadOf(const Json& params) {
  const Json thread = objectField(params, {"thread"});
  // Each identifier is taken from the thread object first and from the params only when it is
  // empty there.
  return {codexFirstNonEmpty({codexFieldString(thread, {"id", "thread_id", "threadId"}),
                              codexFieldString(params, {"thread_id", "threadId"})}),
          codexFirstNonEmpty({codexFieldString(thread, {"parent_thread_id", "parentThreadId"}),
                              codexFieldString(params, {"parent_thread_id", "parentThreadId"})}),
          codexFirstNonEmpty({codexFieldString(thread, {"agent_role", "agentRole"}),
                              codexFieldString(params, {"agent_role", "agentRole"})})};
}

std::string codexCollabToolName(const Json& item) {
  return codexCanonicalCollabToolName(codexFirstNonEmpty({codexFieldString(item, {"tool", "toolName"}),
                                                          codexFieldString(item, {"name"}),
                                                          codexFieldString(item, {"call_name", "callName"})}));
}

std::string codexDockAgentRole(const Json& item) {
  // The arguments may be an object or JSON text; codexJSONMap handles both, and a role on the item
  // itself wins over theirs.
  const Json args = codexJSONMap(codexField(item, {"arguments", "args"}));
  return codexFirstNonEmpty(
      {codexFieldString(item, {"agent_type", "agentType", "agent_role", "agentRole"}),
       args.is_object() ? codexFieldString(args, {"agent_type", "agentType", "subagent_type", "subagentType"}) : ""});
}

std::string codexDockObserveNotification(session::ClaudeSession& s, std::string_view method, const Json& params,
                                         const std::string& thread, bool isChild,
                                         const std::set<std::string>& playtestThreads, const Emitter& emit) {
  auto dock = sessionSubagentDock(s);
  const dockCall c{*dock, playtestThreads, emit};
  if (method == "thread/tokenUsage/updated") {
    // Token counts do not open a card, and a count of zero or less is dropped.
    if (isChild && dock->known(thread)) {
      if (int64_t tokens = tokenCount(params); tokens > 0) {
        subagentObservation o;
        o.tokens = tokens;
        c.observe(thread, o);
      }
    }
  } else if (method == "thread/started") {
    // Not tied to isChild: newChildCard decides by the parent named in the params.
    newChildCard(c, params);
  } else if (method == "turn/completed") {
    if (isChild && dock->known(thread)) childTurnEnd(c, thread, params);
  } else if (method == "item/started" || method == "item/completed") {
    const Json item = codexNotificationItem(params);
    if (!item.is_object() || item.empty()) return {};
    const bool completed = method == "item/completed";
    if (isChild && !thread.empty()) {
      childItem(c, thread, item, completed);
      // Returning here keeps a child's own collab calls away from parentCollabCall: they count as
      // its tool uses and open no cards for their receivers.
      return thread;
    }
    const std::string type = itemType(item);
    if (type == "collab_tool_call") {
      parentCollabCall(c, item, completed);
    } else if (type == "subagentactivity") {
      parentActivity(c, item);
    }
  }
  return {};
}

void codexDockFinishTurn(session::ClaudeSession& s, const std::set<std::string>& children, bool killed,
                         const Emitter& emit) {
  auto dock = sessionSubagentDock(s);
  for (const auto& id : children) {
    auto [entry, ok] = dock->snapshot(id);
    // Cards that have already ended keep their state, and children without a card are passed over.
    if (!ok || entry.State != "running") continue;
    subagentObservation o;
    if (killed) {
      o.state = "stopped";
    } else {
      // The state stays "running"; only the background mark changes, as the child may go on after
      // the parent's turn.
      o.background = true;
    }
    dock->observe(id, emit, o);
  }
  // Has to follow the loop, so that changes the dock held back there go out too, and runs even
  // when the set is empty.
  dock->flushPending();
}

}  // namespace kavrino::feed
