// Child agents of a Codex turn: which threads belong to child agents and which of them are
// playtest runners ("roblox_tester"), recognition of the multi-agent tool calls (spawn,
// wake, wait), and extraction of a playtest runner's report from a wait call's agent
// states, a wait output document or a <subagent_notification> in a user message.
//
// Pure functions of their arguments; the only state they change is the sets passed in.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::codex {

using codexThreadSet = std::set<std::string>;

// On "thread/started": records a thread that has a parent (and, for the playtest role, as
// a playtest runner). True when recorded.
bool codexTrackStartedChildThread(const base::Json& params, codexThreadSet& children, codexThreadSet& playtest);
void codexTrackSubAgentActivity(const base::Json& params, codexThreadSet& children, codexThreadSet& playtest);
// The thread of a subagent that ended, when the notification reports one.
std::optional<std::string> codexFinishedSubAgentThread(const base::Json& params);
void codexTrackCollabReceiverThreads(const base::Json& item, codexThreadSet& children);
void codexTrackPlaytestSubagents(const base::Json& item, codexThreadSet& playtest);
// A child thread that calls a playtest tool becomes a playtest runner; true the first time.
bool codexTrackPlaytestToolUse(const base::Json& item, std::string_view thread, codexThreadSet& playtest);

bool codexIsSpawnAgentCollabItem(const base::Json& item);
bool codexIsWakeAgentCollabItem(const base::Json& item);
bool codexPlaytestWaitItem(const base::Json& item);
bool codexHasPlaytestReceiver(const base::Json& item, const codexThreadSet& playtest);
std::vector<std::string> codexCollabReceiverThreads(const base::Json& item);

// A report may be a playtest result unless it comes from a known child that is not a
// playtest runner.
bool codexIsPlaytestAgentCandidate(std::string_view agentID, const codexThreadSet& children,
                                   const codexThreadSet& playtest);

// Which agents' reports count; an empty filter allows every agent.
struct codexPlaytestAgentFilter {
  std::function<bool(const std::string&)> allow;
  bool allows(std::string_view agentID) const;
};

std::optional<std::string> codexPlaytestResultFromItem(const base::Json& item, const codexPlaytestAgentFilter& f);
std::optional<std::string> codexPlaytestResultFromWaitAgentsState(const base::Json& item,
                                                                  const codexPlaytestAgentFilter& f);
std::optional<std::string> codexPlaytestResultFromWaitOutput(std::string_view output, const codexPlaytestAgentFilter& f);
std::optional<std::string> codexPlaytestResultFromNotificationBlocks(const base::Json& content,
                                                                     const codexPlaytestAgentFilter& f);
std::optional<std::string> codexPlaytestResultFromNotificationText(std::string_view text,
                                                                   const codexPlaytestAgentFilter& f);

}  // namespace kavrino::codex
