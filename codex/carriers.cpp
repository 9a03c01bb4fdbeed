/*
 * Prepares what a turn needs to carry its id: a turn-state file and, in credits mode, a proxy for
 * the engine's requests. The file is written first in either mode, and the proxy route is used
 * only if both are available.
 */
#include "codex/carriers.h"

#include "base/log.h"
#include "base/strings.h"
#include "codex/turn_proxy.h"
#include "mcp/host_settings.h"
#include "mcp/turn_state.h"
#include "session/session.h"

namespace kavrino::codex {

agentenv::CodexTurnCarriers prepareCodexTurnCarriers(session::ClaudeSession& session, bool credits,
                                                    const std::string& rawTurnID, int64_t messageIndex) {
  std::string turnID = base::trimSpaceCopy(rawTurnID);
  std::string apiKey;
  {
    // The key is copied out so that the session lock is not held during the file and proxy work
    // below.
    std::lock_guard lock(session.mu);
    apiKey = session.apiKey;
  }
  std::string auth = turnID.empty() ? "" : agentenv::managedBillingAuthToken(apiKey, turnID);
  std::string path = mcp::writeCodexTurnState(session.sessionID, turnID, auth, messageIndex);
  agentenv::trackSessionTempFile(session, path);
  if (!credits) {
    closeCodexTurnProxy(session);
    return {"", path, ""};
  }
  std::string baseURL;
  if (auto proxy = ensureCodexTurnProxy(session, mcp::codexKavrinoAIAPIGatewayBase(apiKey))) {
    // The engine proves itself to the proxy with the chat's key, which it already sends.
    proxy->SetTurnID(turnID, base::trimSpaceCopy(apiKey));
    baseURL = proxy->BaseURL();
  }
  // A running proxy without a state file is not enough: it is closed and the turn id is returned
  // in the third field instead.
  if (!baseURL.empty() && !path.empty()) return {baseURL, path, ""};
  KLOG("[CODEX][TURN-PROXY] DEGRADED session={} proxy_up={} turn_state_up={} — falling back to launch-config "
       "turn_id and per-message app-server restarts",
       session.sessionID, !baseURL.empty(), !path.empty());
  closeCodexTurnProxy(session);
  return {"", path, turnID};
}

}  // namespace kavrino::codex
