// The turn proxy: on a credits turn the Codex engine's model provider is this loopback
// HTTP reverse proxy, one per chat session. It adds the billing turn id to every request
// (so one long-lived engine serves many turns), refuses requests of an engine retired as
// stalled, lets the turn's dispatch watch see the first model request, hands request
// bodies to the patch interceptor, and streams the gateway's answers back chunk by chunk.
//
// Only the engine the carriers launched may use it: a request must carry no Origin and
// the chat's key in X-Kavrino-API-Key (compared in constant time), else 403.
//
// Threading: every request runs on a task of its own. Lock order inside a proxy:
// transition → terminalMu → mu (turn change); dispatchMu alone, then the watch's own
// lock; inflightMu alone. On the session: codexTurnProxyEnsureMu before the session lock,
// which is never held while a proxy is opened or closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/net/http.h"
#include "base/sync.h"
#include "codex/pre_dispatch.h"
#include "codex/supervision/compaction_tools.h"
#include "codex/supervision/gateway_errors.h"
#include "codex/supervision/spend_checkpoint.h"

namespace kavrino::base::net {
class HttpServer;
class PooledClient;
}  // namespace kavrino::base::net

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

// The patch interceptor's place in the proxy. This base changes no body and refuses
// nothing; every proxy gets the script mirror's interceptor (newCodexTurnProxy), and tests
// put their own in.
class codexApplyPatchInterceptor {
 public:
  virtual ~codexApplyPatchInterceptor() = default;
  virtual void SetSessionID(const std::string& /*sessionID*/) {}
  virtual void ResetTurn(const std::string& /*turnID*/) {}
  // (body, changed)
  virtual std::pair<std::string, bool> RewriteRequestBodyFor(std::string body, const std::string& /*turnID*/,
                                                            const std::string& /*childThread*/) {
    return {std::move(body), false};
  }
  virtual int Refusals() const { return 0; }
  virtual std::chrono::system_clock::time_point FirstRefusalAt() const { return {}; }
  // (refusals, first refusal) of one child agent's requests
  virtual std::pair<int, std::chrono::system_clock::time_point> AgentRefusals(const std::string& /*agentKey*/) const {
    return {0, {}};
  }
};

class codexTurnProxy : public codexDispatchWatchProxy, public std::enable_shared_from_this<codexTurnProxy> {
 public:
  ~codexTurnProxy() override;

  std::string BaseURL() const;
  // Also sets the key the engine's requests must carry; empty refuses every request.
  void SetTurnID(const std::string& turnID, const std::string& sessionKey);
  void SetTurnID(const std::string& turnID);
  std::string TurnID() const;
  std::string requestTurnID() const;
  bool admitRequest(uint64_t engineGen, bool isModelRequest);
  bool retireStalledEngine(const std::shared_ptr<codexDispatchWatch>& watch);
  // (age of the first identical request, duplicate, release)
  std::tuple<std::chrono::milliseconds, bool, std::function<void()>> trackInflight(uint64_t bodyHash);
  void Close();
  void ServeHTTP(base::net::ResponseWriter& w, base::net::Request& r);
  // The request comes from the engine launched for this chat: it carries the chat's key
  // and, unlike a web page, no Origin.
  bool carriesSessionKey(const base::net::Request& r) const;
  // Notes a parent model request in the attached watch's turn timeline.
  void noteTimelineRequest(const base::net::Headers& headers);

  // Terminal gateway rejections of the current billing turn (see gateway_errors.h).
  void recordGatewayTerminalError(const std::string& code, const std::string& message, const std::string& turnID,
                                  const std::string& conversation, const std::string& subagent);
  void clearGatewayTerminalError(const std::string& turnID, const std::string& conversation,
                                 const std::string& subagent);
  std::optional<supervision::codexGatewayTerminalError> gatewayTerminalError(std::chrono::steady_clock::time_point since,
                                                                             const std::string& turnID,
                                                                             const std::string& conversation) const;
  // The spend checkpoint's feeds; each acts only for the checkpoint of the given billing
  // turn, so a request of an earlier prompt still in flight counts for nothing.
  void noteSpendRequest(const std::string& turnID, const std::string& threadID);
  void noteSpendCompaction(const std::string& turnID, const std::string& threadID);
  void noteSpendPatchChange(const std::string& turnID);
  // The checkpoint the feeds go to; replaced atomically, cleared by compare-and-swap.
  std::atomic<std::shared_ptr<supervision::codexSpendCheckpoint>> spend;
  // None when the restorer is switched off.
  supervision::codexCompactionTools* compactionTools() { return compactionTools_.get(); }

  // codexDispatchWatchProxy
  void setDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) override;
  void clearDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) override;
  bool fenceStalledEngine(const std::shared_ptr<codexDispatchWatch>& watch) override {
    return retireStalledEngine(watch);
  }

  const std::string& upstreamBase() const { return upstreamBase_; }
  bool alive() const;
  bool serveFailed() const { return serveState_->serveFailed.load(); }
  codexApplyPatchInterceptor& applyPatchInterceptor() { return *applyPatch; }
  // Before any request.
  void setApplyPatchInterceptorForTesting(std::unique_ptr<codexApplyPatchInterceptor> i) { applyPatch = std::move(i); }
  // Kills the listener without Close, as a crash of the serving task would.
  void killListenerForTesting();
  size_t inflightForTesting();

  // Shared with the serving task, which may outlive the proxy object.
  struct ServeState {
    std::atomic<bool> closing{false};
    std::atomic<bool> serveFailed{false};
    base::OneShotEvent serveDone;
  };

 private:
  friend base::Result<std::shared_ptr<codexTurnProxy>> newCodexTurnProxy(const std::string& upstreamBase);
  codexTurnProxy() = default;

  std::string upstreamBase_;
  std::string baseURL_;
  std::shared_ptr<base::net::HttpServer> server_;  // the listener is the server's
  base::net::PooledClient* client_ = nullptr;      // the shared transport
  std::unique_ptr<codexApplyPatchInterceptor> applyPatch;
  mutable std::shared_mutex mu;
  std::string turnID;      // guarded by mu
  std::string sessionKey;  // guarded by mu
  mutable std::mutex transition;
  std::once_flag closeOnce;
  std::shared_ptr<ServeState> serveState_ = std::make_shared<ServeState>();
  mutable std::mutex dispatchMu;
  std::shared_ptr<codexDispatchWatch> dispatch;   // guarded by dispatchMu
  uint64_t engineGen = 0;                         // guarded by dispatchMu
  std::mutex inflightMu;
  std::map<uint64_t, std::chrono::steady_clock::time_point> inflight;  // guarded by inflightMu
  std::unique_ptr<supervision::codexCompactionTools> compactionTools_;  // set at creation
  supervision::codexGatewayTerminalTable terminal_;                     // holds terminalMu
};

base::Result<std::shared_ptr<codexTurnProxy>> newCodexTurnProxy(const std::string& upstreamBase);

// The one upstream transport of every proxy: HTTP/2 where offered, pooled connections,
// no compression asked for or decoded.
std::unique_ptr<base::net::PooledClient> newCodexTurnProxyTransport();
base::net::PooledClient& codexTurnProxyTransport();

bool codexTurnProxyDisabled();
// (engine generation, path without the generation prefix)
std::pair<uint64_t, std::string> codexTurnProxyRequestEngine(std::string_view path);
base::Result<std::string> buildCodexTurnProxyUpstreamURL(const std::string& base, const std::string& path,
                                                        const std::string& rawQuery, const std::string& turnID);
std::string codexChildThreadOfRequest(const base::net::Headers& headers);
// (conversation, sub-agent): "session_id", or the engine's "session-id".
std::pair<std::string, std::string> codexRequestConversation(const base::net::Headers& headers);
void copyCodexTurnProxyHeaders(base::net::Headers& destination, const base::net::Headers& source);
// Writes each piece the body source hands over and flushes it. (bytes written, error):
// a failed write ends the stream with its error; the end of the body is no error.
using codexTurnProxyBodySource = std::function<base::Status(const std::function<bool(std::string_view)>& chunk)>;
std::pair<int64_t, std::optional<base::Error>> streamCodexTurnProxyBody(base::net::ResponseWriter& w,
                                                                       const codexTurnProxyBodySource& source);

// Session operations.
std::shared_ptr<codexTurnProxy> ensureCodexTurnProxy(session::ClaudeSession& s, const std::string& upstreamBase);
void closeCodexTurnProxy(session::ClaudeSession& s);
// (proxies replaced since the engine launch, serve failed)
std::pair<uint64_t, bool> codexTurnProxyStallFacts(session::ClaudeSession& s);
int codexTurnProxyApplyPatchRefusals(session::ClaudeSession& s);
// The rejection of the turn that the session's current proxy holds; none without a proxy.
std::optional<supervision::codexGatewayTerminalError> codexGatewayTerminalError(
    session::ClaudeSession& s, std::chrono::steady_clock::time_point since, const std::string& turnID,
    const std::string& conversation);
std::chrono::system_clock::time_point codexTurnProxyApplyPatchFirstRefusalAt(session::ClaudeSession& s);
// One child agent's apply_patch refusals this turn and the time of the first; 0 and no
// time without a session or proxy.
std::pair<int, std::optional<std::chrono::system_clock::time_point>> codexTurnProxyAgentApplyPatchRefusals(
    session::ClaudeSession* s, const std::string& agentID);

// Requests whose body is read (and may be rewritten) are at most this large.
inline constexpr int64_t kCodexTurnProxyMaxBody = 64 << 20;
inline constexpr size_t kCodexTurnProxyCapture = 16 * 1024;
inline constexpr size_t kCodexTurnProxyChunk = 256 * 1024;

}  // namespace kavrino::codex
