#include "desktop/ws_conn.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_limiter.h"
#include "base/memory.h"
#include "base/strings.h"
#include "codex/restore_images.h"
#include "desktop/prompt_handler.h"
#include "desktop/session_ops.h"
#include "desktop/turn_end.h"
#include "desktop/ws_log.h"
#include "desktop/ws_panic.h"
#include "internal/harness/bridge.h"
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
std::function<bool(std::string_view, const std::function<base::Status(std::string_view)>&)> gHarnessBridge =
    harness::HandleWebSocketMessage;  // guarded by gHandlersMu
std::function<void(bool)> gAttachListener;  // guarded by gHandlersMu

// Which connection prepared each chat's session: a connection that ends takes the
// sessions it owns with it, and the last one to end takes all.
std::mutex gOwnersMu;
std::map<std::string, const wsConn*> gSessionOwners;  // guarded by gOwnersMu

void noteSessionOwner(const std::string& chatID, const wsConn* owner) {
  std::lock_guard lock(gOwnersMu);
  gSessionOwners[chatID] = owner;
}

// The chats whose sessions owner prepared; they are forgotten here.
std::vector<std::string> takeOwnedChats(const wsConn* owner) {
  std::lock_guard lock(gOwnersMu);
  std::vector<std::string> chats;
  for (auto it = gSessionOwners.begin(); it != gSessionOwners.end();) {
    if (it->second == owner) {
      chats.push_back(it->first);
      it = gSessionOwners.erase(it);
    } else {
      ++it;
    }
  }
  return chats;
}

// The newest desktop connection that presented the local token: harness commands run
// programs and write files, so they go to no connection that did not.
std::mutex gHarnessDesktopMu;
agentenv::WebSocketPtr gHarnessDesktop;  // guarded by gHarnessDesktopMu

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

struct receivedMessage {
  ParsedDesktopFrame frame;
  std::chrono::steady_clock::time_point at;
  size_t bytes = 0;  // the frame's size
};

// The next message, logged; nullopt ends the connection. Any failure on the read path
// (the peer, the protocol, memory) ends it the same way, so the disconnect clean-up runs.
std::optional<receivedMessage> readLogged(base::net::WebSocketConn& conn) {
  try {
    auto message = conn.read();
    if (!message) {
      KTRACE("Read error: {}", message.error().text());
      return std::nullopt;
    }
    auto receivedAt = base::clock().steadyNow();
    size_t bytes = message->size();
    ParsedDesktopFrame frame = parseDesktopFrame(std::move(*message));
    KTRACE("Got message: {}", frame.forLog);
    KLOG("[WS] Received message: {}", frame.forLog);
    return receivedMessage{std::move(frame), receivedAt, bytes};
  } catch (const std::exception& e) {
    KLOG("[WS] Read failed: {}", e.what());
  } catch (...) {
    KLOG("[WS] Read failed");
  }
  (void)conn.closeNetwork();
  return std::nullopt;
}

// Until the upgrade is accepted the request may come from any local process, as often as
// it likes: its lines pass the process-wide limiter of request-caused lines, one per kind.
void logBeforeUpgrade(std::string_view kind, const std::function<std::string()>& line) {
  base::logRequestCaused(fmt::format("ws {}", kind), line);
}

}  // namespace

ParsedDesktopFrame parseDesktopFrame(std::string&& frame) {
  std::string text = std::move(frame);
  ParsedDesktopFrame out{wsMessageForLog(text), desktopwire::decodeInferenceRequest(text), ""};
  if (out.request && base::startsWith(out.request->Type, "kavrino_harness_")) out.harnessText = std::move(text);
  return out;
}

std::string wsHandlerKind(std::string_view type) {
  std::string t(base::trimSpace(type));
  if (t.empty()) return "prompt";
  if (t.size() > 40) t.resize(40);
  return t;
}

wsConn::wsConn(agentenv::WebSocketPtr conn, bool authenticated) : conn_(std::move(conn)), authenticated_(authenticated) {}

void wsConn::send(const StreamMessage& m) {
  if (auto s = agentenv::writeDesktopWS(conn_, desktopwire::encode(m)); !s) KLOG("WebSocket write error: {}", s.error().text());
}

base::Status wsConn::safeWrite(std::string_view bytes) { return agentenv::writeDesktopWS(conn_, bytes); }

bool wsConn::isProcessing(const std::string& chatID) { return runningChatTurn(chatID) != nullptr; }

bool wsConn::beginProcessing(const std::string& chatID) { return beginProcessingTurn(chatID) != 0; }

void wsConn::endProcessing(const std::string& chatID) { dropChatTurn(chatID); }

TurnPtr wsConn::beginTurn(const std::string& chatID) {
  TurnPtr turn = beginChatTurn(chatID, this);
  if (turn) noteSessionOwner(chatID, this);
  return turn;
}

uint64_t wsConn::beginProcessingTurn(const std::string& chatID) {
  TurnPtr turn = beginTurn(chatID);
  return turn ? turn->ticket() : 0;
}

void wsConn::endProcessingTurn(const std::string& chatID, uint64_t ticket) { releaseChatTurn(chatID, ticket); }

std::optional<wsConn::ProcessingTurn> wsConn::processingTurn(const std::string& chatID) {
  TurnPtr turn = runningChatTurn(chatID);
  if (!turn) return std::nullopt;
  return ProcessingTurn{turn->ticket(), turn->owner() == this};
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
  // A running turn keeps the chat's mark: the kill ends it with "stopped", and only then
  // may a new turn of the chat begin, so that "stopped" never lands inside the next turn.
  removeSession(chatID);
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

void wsConn::recoverHandlerFailure(const std::string& what, const std::string& label, const std::string& chatID) {
  // The stack at the catch site: the handler's frames above it are gone, the path into it
  // is what is left to show.
  handleWSHandlerPanic(
      what, label, chatID,
      [this, &chatID](const std::string& text) {
        if (chatID.empty()) return;
        endProcessing(chatID);
        StreamMessage m;
        m.Type = "error";
        m.SessionID = chatID;
        m.Error = text;
        send(m);
      },
      currentStackText());
}

void wsConn::handleMessage(ParsedDesktopFrame&& frame, std::chrono::steady_clock::time_point receivedAt) {
  std::string label = "parse";
  std::string chatID;
  latencyTrace_.reset();
  try {
    auto& decoded = frame.request;
    if (!decoded) {
      if (decoded.error().hasKind("too_large")) {
        KTRACE("Message too large to read: {}", decoded.error().text());
        sendError(*this, "The message holds more values than can be read at once; it was not handled.");
        return;
      }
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
    // loop has ended: the writer holds the connection, not this object. The bridge is
    // offered exactly the frames whose type the check above went by.
    if (!frame.harnessText.empty()) {
      if (bridge && bridge(frame.harnessText, [conn = conn_](std::string_view b) { return agentenv::writeDesktopWS(conn, b); })) return;
      std::string().swap(frame.harnessText);
    }

    label = wsHandlerKind(req.Type);
    chatID = req.SessionID;

    normalizeRequest(req);
    bool hadImages = !req.Images.empty();
    bool hadAttachments = !req.Attachments.empty();
    int droppedImages = prepareImages(req);
    resolveAttachments(req);
    const std::string typedPrompt = req.Prompt;
    if (req.Type.empty() || req.Type == "steer") extendPromptText(req, droppedImages);
    if (req.Type.empty() || req.Type == "steer") {
      const bool steer = req.Type == "steer";
      codex::recordPromptImages(req.SessionID, steer ? 0 : req.MessageIndex, !steer && req.Rewind, typedPrompt,
                                req.Prompt, req.Images);
    }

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
            if (auto s = agentenv::writeDesktopWS(conn, desktopwire::encode(m)); !s) {
              KLOG("[LATENCY] WebSocket write error: {}", s.error().text());
            }
          },
          req);
      latencyTrace_->MarkRequestParsed(base::clock().wallNow());
    }
    KTRACE("Parsed: session={} prompt={} type={}", req.SessionID, cutForLog(req.Prompt, kLoggedTextMax), req.Type);

    if (req.Type == "delete_session") {
      KLOG("[SESSION] Delete session requested for {}", req.SessionID);
      removeSessionTracking(req.SessionID);
      // Every prompt of every chat records its turn for Blender, so each chat has a folder there.
      if (!base::trimSpace(req.SessionID).empty()) turnHooks().removeBlenderCheckpoints(req.SessionID);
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
        "stop", "steer", "set_api_key", "ask_user_answer", "plan_mode_response",
        "discord_presence", "set_render_style", "release_background_wait",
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
    recoverHandlerFailure(e.what(), label, chatID);
  } catch (...) {
    recoverHandlerFailure("unknown failure", label, chatID);
  }
}

base::Status writeToAuthenticatedDesktop(std::string_view bytes) {
  agentenv::WebSocketPtr conn;
  {
    std::lock_guard lock(gHarnessDesktopMu);
    conn = gHarnessDesktop;
  }
  if (!conn) {
    if (agentenv::activeConnection()) return base::fail("no desktop connection presented the local token");
    return base::fail("no active WebSocket connection");
  }
  return agentenv::writeDesktopWS(conn, bytes);
}

void cleanupSessionsForDisconnectedWebSocket(const wsConn& c, bool lastConnection) {
  // Its turns are ending: a reconnected application's prompt for one of their chats waits
  // for that end instead of being refused as busy.
  abandonTurnsOf(&c);
  std::vector<std::string> owned = takeOwnedChats(&c);
  if (!lastConnection) {
    // Another desktop connection is still open: only what this one started ends.
    if (owned.empty()) return;
    KLOG("[DISCONNECT] Desktop WebSocket disconnected - cleaning up its {} session(s)", owned.size());
    for (const auto& chatID : owned) removeSession(chatID);
    return;
  }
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
  if (r.method != "GET") return base::net::methodNotAllowed(w, "GET, HEAD");
  logBeforeUpgrade("called", [&] { return fmt::format(">>> handleWebSocket called from {}", r.remoteAddr); });
  KTRACE("handleWebSocket called");
  base::net::WebSocketAcceptOptions options;
  options.subprotocols = {std::string(localapi::kAppSubprotocol)};
  options.checkOrigin = [](const base::net::Request& req) { return localapi::IsAllowedBrowserOrigin(req); };
  options.readMessageMax = kDesktopMessageMax;
  // The desktop sends one JSON object per text frame and nothing else.
  options.textOnly = true;
  auto accepted = base::net::acceptWebSocket(w, r, options);
  if (!accepted) {
    KTRACE("upgrade failed: {}", accepted.error().text());
    std::string why = accepted.error().text();
    logBeforeUpgrade("upgrade failed: " + why, [&] { return "WebSocket upgrade failed: " + why; });
    return;
  }
  agentenv::WebSocketPtr conn = *accepted;
  agentenv::openDesktopConnection(conn);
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
    auto message = readLogged(*conn);
    if (!message) break;
    size_t frameBytes = message->bytes;
    c->handleMessage(std::move(message->frame), message->at);
    message.reset();
    // Prompts with images arrive as frames of several MiB; their copies are gone now.
    base::releaseAfterLargeBuffer(frameBytes);
  }
  c->stopSteerWorkers();
  // Pushed messages move to the newest connection still open before the clean-up runs.
  bool last = agentenv::closeDesktopConnection(conn);
  cleanupSessionsForDisconnectedWebSocket(*c, last);
  c->waitForSteerWorkers(kSteerWorkerWait);
  KLOG("Desktop app disconnected");
  {
    std::lock_guard lock(gHarnessDesktopMu);
    if (gHarnessDesktop == conn) gHarnessDesktop.reset();
  }
  (void)conn->closeNetwork();
}

}  // namespace kavrino::desktop
