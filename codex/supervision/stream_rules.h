// Which app-server notifications move a Codex turn forward, and which show the agent
// doing work; the turn's silence watchdogs and stall reconcile read their clocks from
// these. Pure; safe on any task.
#pragma once

#include <string_view>

#include "base/json.h"

namespace kavrino::codex::supervision {

// scope is "parent", "child" or anything else (never advances). A parent notification
// naming a turn other than the known active one does not advance.
bool codexNotificationAdvancesTurn(std::string_view method, const base::Json& params, std::string_view scope,
                                   std::string_view activeTurnID);
bool codexNotificationIsWork(std::string_view method, const base::Json& params);

}  // namespace kavrino::codex::supervision
