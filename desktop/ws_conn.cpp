#include "desktop/ws_conn.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/session_ops.h"
#include "desktop/ws_log.h"
#include "internal/localapi/localapi.h"
#include "internal/localapi/request_auth.h"

namespace kavrino::desktop {

using desktopwire::InferenceRequest;
using desktopwire::StreamMessage;

namespace {

constexpr auto kIdleSessionLimit = std::chrono::minutes(15);

std::mutex gHandlersMu;
std::map<std::string, RequestHandler>& handlers() {  // guarded by gHandlersMu
  static std::map<std::string, RequestHandler> m;
  return m;
}
RequestHandler gPromptHandler;  // guarded by gHandlersMu
std::function<bool(std::string_view, const std::function<base::Status(std::string_view)>&)> gHarnessBridge;  // guarded by gHandlersMu
std::function<void(bool)> gAttachListener;  // guarded by gHandlersMu

std::atomic<int64_t> gPanicCount{0};

// The newest desktop connection that presented the local token: harness commands run
// programs and write files, so they go to no connection that did not.
std::mutex gHarnessDesktopMu;
WebSocketPtr gHarnessDesktop;  // guarded by gHarnessDesktopMu

// The per-chat busy marks are process-wide: two connections must not run two turns on
// one chat.
// Each mark holds the ticket of the turn that set it.
std::mutex gProcessingMu;
// The chat's running turn: its ticket and the connection that started it (compared, never
// used: the turn's task holds that connection).
struct processingMark {
  uint64_t ticket = 0;
  const wsConn* owner = nullptr;
};
std::map<std::string, processingMark> gProcessing;  // guarded by gProcessingMu
uint64_t gProcessingTickets = 0;              // guarded by gProcessingMu

RequestHandler handlerFor(const std::string& type) {
  std::lock_guard lock(gHandlersMu);
  auto it = handlers().find(type);
  return it == handlers().end() ? RequestHandler() : it->second;
}

void notAvailable(wsConn& c, const InferenceRequest& req) {
  StreamMessage m;
  m.Type = "error";
  m.SessionID = req.SessionID;
  m.Error = fmt::format("The {} request is not available yet in this version of Kavrino.", wsHandlerKind(req.Type));
  c.send(m);
}

// Turns a failure that escaped a handler into the user's text, retiring the chat's
// session so nothing of the failed request keeps running.
std::string recoverHandlerFailure(const std::string& what, const std::string& label, const std::string& chatID) {
  int64_t n = ++gPanicCount;
  KLOG("[WS][PANIC] handler={} session={} recovered panic #{}: {}\n{}", label, chatID, n, what, "(no stack)");
  if (chatID.empty()) return fmt::format("Kavrino hit an internal error handling {}; this chat was stopped. Send your message again.", label);
  bool allGone = retireSessionAfterPanic(chatID);
  if (allGone) {
    return fmt::format("Kavrino hit an internal error handling {}; this chat was stopped. Send your message again.", label);
  }
  return fmt::format(
      "Kavrino hit an internal error handling {} and could not confirm this chat's work has stopped. Restart Kavrino Studio to be sure nothing is still running.",
      label);
}

}  // namespace

std::string wsHandlerKind(std::string_view type) {
  std::string t(base::trimSpace(type));
  if (t.empty()) return "prompt";
  if (t.size() > 40) t.resize(40);
  return t;
}

wsConn::wsConn(WebSocketPtr conn, bool authenticated) : conn_(std::move(conn)), authenticated_(authenticated) {}

void wsConn::send(const StreamMessage& m) {
  if (auto s = writeDesktopWS(conn_, desktopwire::encode(m)); !s) KLOG("WebSocket write error: {}", s.error().text());
}

base::Status wsConn::safeWrite(std::string_view bytes) { return writeDesktopWS(conn_, bytes); }

bool wsConn::isProcessing(const std::string& chatID) {
  std::lock_guard lock(gProcessingMu);
  return gProcessing.count(chatID) != 0;
}

bool wsConn::beginProcessing(const std::string& chatID) { return beginProcessingTurn(chatID) != 0; }

void wsConn::endProcessing(const std::string& chatID) {
  std::lock_guard lock(gProcessingMu);
  gProcessing.erase(chatID);
}

uint64_t wsConn::beginProcessingTurn(const std::string& chatID) {
  std::lock_guard lock(gProcessingMu);
  auto [it, inserted] = gProcessing.emplace(chatID, processingMark{});
  if (!inserted) return 0;
  it->second = processingMark{++gProcessingTickets, this};
  return it->second.ticket;
}

void wsConn::endProcessingTurn(const std::string& chatID, uint64_t ticket) {
  std::lock_guard lock(gProcessingMu);
  auto it = gProcessing.find(chatID);
  if (it != gProcessing.end() && it->second.ticket == ticket) gProcessing.erase(it);
}

std::optional<wsConn::ProcessingTurn> wsConn::processingTurn(const std::string& chatID) {
  std::lock_guard lock(gProcessingMu);
  auto it = gProcessing.find(chatID);
  if (it == gProcessing.end()) return std::nullopt;
  return ProcessingTurn{it->second.ticket, it->second.owner == this};
}

void wsConn::warmCachesOnce(const std::string& key, const std::string& reason) {
  if (base::trimSpace(key).empty()) return;
  {
    std::lock_guard lock(cacheWarmMu_);
    if (cacheWarmed_) return;
    cacheWarmed_ = true;
  }
  warmPromptCaches(key, reason);
}

void wsConn::removeSessionTracking(const std::string& chatID) {
  if (base::trimSpace(chatID).empty()) return;
  removeSession(chatID);
  endProcessing(chatID);
}

void sendError(wsConn& c, const std::string& text) {
  StreamMessage m;
  m.Type = "error";
  m.Error = text;
  c.send(m);
}

void sendChatError(wsConn& c, const std::string& chatID, const std::string& text) {
  StreamMessage m;
  m.Type = "error";
  m.SessionID = chatID;
  m.Error = text;
  c.send(m);
}

void setRequestHandler(const std::string& type, RequestHandler h) {
  std::lock_guard lock(gHandlersMu);
  handlers()[type] = std::move(h);
}

void setPromptHandler(RequestHandler h) {
  std::lock_guard lock(gHandlersMu);
  gPromptHandler = std::move(h);
}

void setHarnessBridge(std::function<bool(std::string_view, const std::function<base::Status(std::string_view)>&)> bridge) {
  std::lock_guard lock(gHandlersMu);
  gHarnessBridge = std::move(bridge);
}

void setAttachListener(std::function<void(bool)> listener) {
  std::lock_guard lock(gHandlersMu);
  gAttachListener = std::move(listener);
}

void wsConn::answerHandlerFailure(const std::string& what, const std::string& label, const std::string& chatID) {
  std::string text = recoverHandlerFailure(what, label, chatID);
  if (chatID.empty()) return;
  endProcessing(chatID);
  StreamMessage m;
  m.Type = "error";
  m.SessionID = chatID;
  m.Error = text;
  send(m);
}

void wsConn::handleMessage(std::string_view frame, std::chrono::steady_clock::time_point receivedAt) {
  std::string label = "parse";
  std::string chatID;
  latencyTrace_.reset();
  try {
    auto decoded = desktopwire::decodeInferenceRequest(frame);
    if (!decoded) {
      KTRACE("JSON error: {}", decoded.error().text());
      sendError(*this, "Invalid request format");
      return;
    }
    InferenceRequest& req = *decoded;

    decltype(gHarnessBridge) bridge;
    {
      std::lock_guard lock(gHandlersMu);
      bridge = gHarnessBridge;
    }
    if (!authenticated_ && base::startsWith(req.Type, "kavrino_harness_")) {
      sendError(*this, "Harness messages need a desktop connection that presented the local token.");
      return;
    }
    // File requests answer from tasks of their own, possibly after this connection's
    // loop has ended: the writer holds the connection, not this object.
    if (bridge && bridge(frame, [conn = conn_](std::string_view b) { return writeDesktopWS(conn, b); })) return;

    label = wsHandlerKind(req.Type);
    chatID = req.SessionID;

    normalizeRequest(req);
    bool hadImages = !req.Images.empty();
    bool hadAttachments = !req.Attachments.empty();
    int droppedImages = prepareImages(req);
    resolveAttachments(req);
    if (req.Type.empty() || req.Type == "steer") extendPromptText(req, droppedImages);

    int evicted = evictIdleSessions(kIdleSessionLimit, receivedAt);
    if (evicted > 0) KLOG("[SESSION] Evicted {} idle session(s) before handling new request", evicted);

    bool blank = base::trimSpace(req.Prompt).empty();
    if (hadImages && req.Images.empty() && blank) {
      sendError(*this, "Attached images could not be forwarded. Supported image formats are PNG, JPEG, WEBP, and GIF.");
      return;
    }
    if (hadAttachments && req.Attachments.empty() && req.Images.empty() && blank) {
      sendError(*this, "The attached video could not be found. Attach it again.");
      return;
    }
    {
      // The read happened on the steady clock; the trace records wall times.
      auto sinceRead = base::clock().steadyNow() - receivedAt;
      auto readAt = base::clock().wallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceRead);
      latencyTrace_ = desktopwire::newRequestLatencyTrace(
          readAt,
          // The trace may be emitted after this loop ended: hold the connection, not this.
          [conn = conn_](const StreamMessage& m) {
            if (auto s = writeDesktopWS(conn, desktopwire::encode(m)); !s) {
              KLOG("[LATENCY] WebSocket write error: {}", s.error().text());
            }
          },
          req);
      latencyTrace_->MarkRequestParsed(base::clock().wallNow());
    }
    KTRACE("Parsed: session={} prompt={} type={}", req.SessionID, req.Prompt, req.Type);

    if (req.Type == "delete_session") {
      KLOG("[SESSION] Delete session requested for {}", req.SessionID);
      removeSessionTracking(req.SessionID);
      return;
    }
    if (req.Type == "ask_user_answer" || req.Type == "plan_mode_response") {
      // A Codex chat's answer comes back as the prompt of its next turn.
      auto [runAsPrompt, next] = handleInteractiveResponse(req);
      if (!runAsPrompt) return;
      req = std::move(next);
    } else if (RequestHandler h = handlerFor(req.Type)) {
      h(*this, req);
      return;
    }
    static const char* const kOwnHandlers[] = {
        "stop", "steer", "prewarm", "set_skills", "set_api_key", "ask_user_answer", "plan_mode_response",
        "set_mcp_servers", "discord_presence", "set_render_style", "release_background_wait",
        "set_add_kavrino_mcp_server",
    };
    for (const char* t : kOwnHandlers) {
      if (req.Type == t) {
        notAvailable(*this, req);
        return;
      }
    }
    RequestHandler prompt;
    {
      std::lock_guard lock(gHandlersMu);
      prompt = gPromptHandler;
    }
    if (prompt) {
      prompt(*this, req);
    } else {
      notAvailable(*this, req);
    }
  } catch (const std::exception& e) {
    answerHandlerFailure(e.what(), label, chatID);
  } catch (...) {
    answerHandlerFailure("unknown failure", label, chatID);
  }
}

base::Status writeToAuthenticatedDesktop(std::string_view bytes) {
  WebSocketPtr conn;
  {
    std::lock_guard lock(gHarnessDesktopMu);
    conn = gHarnessDesktop;
  }
  if (!conn) {
    if (activeConnection()) return base::fail("no desktop connection presented the local token");
    return base::fail("no active WebSocket connection");
  }
  return writeDesktopWS(conn, bytes);
}

void cleanupSessionsForDisconnectedWebSocket(const WebSocketPtr& conn) {
  if (activeConnection() != conn) return;
  KLOG("[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions");
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(gHandlersMu);
    listener = gAttachListener;
  }
  if (listener) listener(false);
  killAllSessionsWithReason("DISCONNECT");
}

void handleWebSocket(base::net::ResponseWriter& w, base::net::Request& r) {
  KLOG(">>> handleWebSocket called from {}", r.remoteAddr);
  KTRACE("handleWebSocket called");
  base::net::WebSocketAcceptOptions options;
  options.subprotocols = {std::string(localapi::kAppSubprotocol)};
  options.checkOrigin = [](const base::net::Request& req) { return localapi::IsAllowedBrowserOrigin(req); };
  auto accepted = base::net::acceptWebSocket(w, r, options);
  if (!accepted) {
    KTRACE("upgrade failed: {}", accepted.error().text());
    KLOG("WebSocket upgrade failed: {}", accepted.error().text());
    return;
  }
  WebSocketPtr conn = *accepted;
  setActiveConnection(conn);
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(gHandlersMu);
    listener = gAttachListener;
  }
  if (listener) listener(true);
  KTRACE("WebSocket upgraded");
  auto [authenticated, mode] = localapi::localAPIRequestAuthentication(&r);
  KLOG(">>> WebSocket upgraded, desktop app connected (local_auth={} mode={})", authenticated, mode);

  if (authenticated) {
    std::lock_guard lock(gHarnessDesktopMu);
    gHarnessDesktop = conn;
  }
  auto c = std::make_shared<wsConn>(conn, authenticated);
  for (;;) {
    KTRACE("Waiting for message...");
    auto message = conn->read();
    if (!message) {
      KTRACE("Read error: {}", message.error().text());
      break;
    }
    auto receivedAt = base::clock().steadyNow();
    std::string forLog = wsMessageForLog(*message);
    KTRACE("Got message: {}", forLog);
    KLOG("[WS] Received message: {}", forLog);
    c->handleMessage(*message, receivedAt);
  }
  c->stopSteerWorkers();
  cleanupSessionsForDisconnectedWebSocket(conn);
  c->waitForSteerWorkers(kSteerWorkerWait);
  KLOG("Desktop app disconnected");
  clearActiveConnectionIf(conn);
  {
    std::lock_guard lock(gHarnessDesktopMu);
    if (gHarnessDesktop == conn) gHarnessDesktop.reset();
  }
  (void)conn->closeNetwork();
}

}  // namespace kavrino::desktop
