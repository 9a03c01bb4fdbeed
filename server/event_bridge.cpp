/*
 * Keeps a background loop connected to the edge for one key at a time and passes each event it
 * accepts to a writer callback. Ensure resolves the key to an edge URL, stores both as the target
 * and starts the loop if none is running. The loop dials the target, publishes the connection
 * under mu_, then reads, patches and forwards messages until a read fails. Callers steer it
 * through shared state: they change the target, wake its pause and close the published connection,
 * which makes its read fail. The destructor clears the target, cancels the dial context and waits
 * for the loop to finish.
 */
#include "server/event_bridge.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_cursor.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/mcpwire/log_redaction.h"
#include "server/hooks.h"
#include "server/service_hosts.h"

namespace kavrino::server {

namespace {

// The longest part of an event's text that a log line shows.
constexpr size_t kLoggedEdgeEventMax = 16384;

// The trimmed "type" of a patched event's text, read without building the event.
std::string edgeEventType(std::string_view text) {
  base::JsonCursor c(text);
  if (!c.beginObject()) return "";
  std::string name;
  std::string type;
  size_t size = 0;
  // Names are read to at most 5 characters, one more than "type" has, so a longer name such as
  // "types" does not match. The last string member named "type" wins.
  while (c.nextMemberPrefix(name, 5, size)) {
    if (name == "type" && c.peek() == base::JsonCursor::Kind::String) {
      std::string prefix;
      // 64 characters leave ample room for "settings_update", the one value the caller compares
      // with, however long the type is.
      if (!c.readStringPrefix(prefix, 64, size)) return "";
      type = base::trimSpaceCopy(prefix);
    } else if (!c.skipValue()) {
      return "";
    }
  }
  return type;
}

}  // namespace

namespace {

using namespace std::chrono_literals;

constexpr auto kEdgeHandshakeLimit = 45s;
constexpr auto kFirstRetryDelay = 1s;
// Compared before the delay is doubled, so it stops the growth rather than limiting the value: 8 s
// is below 10 s and becomes 16 s, and 16 s then stays.
constexpr auto kRetryDelayCap = 10s;

// A value that is not a string counts as blank, so a numeric "msgType" is left alone and a numeric
// "type" is replaced.
bool blankString(const base::Json& v) { return !v.is_string() || base::trimSpace(v.get<std::string>()).empty(); }

}  // namespace

edgeEventBridge::edgeEventBridge(Writer toDesktop)
    : toDesktop_(std::move(toDesktop)), lifetime_(base::Context::withCancel(base::Context::background())) {}

edgeEventBridge::~edgeEventBridge() {
  Shutdown();
  lifetime_->cancel();
  // The loop's task is detached and uses this object, so its members must outlive it; running_ is
  // the only sign that it has ended.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !running_; });
}

void edgeEventBridge::setSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(mu_);
  sleep_ = std::move(sleep);
}

void edgeEventBridge::Ensure(const std::string& rawKey) {
  std::string key(base::trimSpace(rawKey));
  if (key.empty()) return;
  std::string edgeURL(base::trimSpace(resolveEdgeURLForAPIKey(key)));
  if (edgeURL.empty()) return;
  std::shared_ptr<base::net::WebSocketConn> old;
  {
    std::lock_guard lock(mu_);
    // Without a published connection the call goes on even for the same target. That restarts a
    // loop that has ended, while one still dialling or pausing is left to carry on.
    if (target_.apiKey == key && target_.edgeURL == edgeURL && conn_) return;
    old = std::move(conn_);
    conn_.reset();
    target_ = {key, edgeURL};
    cv_.notify_all();
    // At the thread limit the bridge stays down; the next call tries again.
    if (!running_) running_ = base::startDetachedOrLog("[EDGE EVENTS]", "the edge event bridge", [this] { run(); });
  }
  // Closed after mu_ is released, since network work must not hold up the other users of the lock.
  // The loop's read on this connection then fails and it picks up the new target.
  if (old) (void)old->closeNetwork();
}

void edgeEventBridge::Shutdown() {
  std::shared_ptr<base::net::WebSocketConn> old;
  {
    std::lock_guard lock(mu_);
    target_ = {};
    old = std::move(conn_);
    conn_.reset();
    cv_.notify_all();
  }
  if (old) (void)old->closeNetwork();
}

edgeEventTarget edgeEventBridge::getTarget() {
  std::lock_guard lock(mu_);
  return target_;
}

// Publishes a fresh connection only if the target is still the one it was dialled for. Ensure or
// Shutdown may have changed it during the dial; on false the caller still owns the connection and
// must close it.
bool edgeEventBridge::setConnIfCurrent(const std::string& key, const std::string& edgeURL,
                                       const std::shared_ptr<base::net::WebSocketConn>& conn) {
  std::shared_ptr<base::net::WebSocketConn> previous;
  {
    std::lock_guard lock(mu_);
    if (target_.apiKey != key || target_.edgeURL != edgeURL) return false;
    if (conn_ != conn) previous = std::move(conn_);
    conn_ = conn;
  }
  if (previous) (void)previous->closeNetwork();
  return true;
}

void edgeEventBridge::clearConn(const std::shared_ptr<base::net::WebSocketConn>& conn) {
  std::lock_guard lock(mu_);
  // Ensure or Shutdown may already have taken this connection out, so the field is emptied only if
  // it still holds the same one.
  if (conn_ == conn) conn_.reset();
}

void edgeEventBridge::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  if (sleep_) {
    auto sleep = sleep_;
    // The replacement runs on a copy and without the lock, so it may block or call back into the
    // bridge.
    lock.unlock();
    sleep(d);
    return;
  }
  // A changed or cleared target cuts the wait short; the loop then looks again.
  edgeEventTarget before = target_;
  // Compares with the target as it was when the wait began, so spurious wake-ups and an Ensure for
  // the same target do not end the pause.
  cv_.wait_for(lock, d, [&] { return target_.apiKey != before.apiKey || target_.edgeURL != before.edgeURL; });
}

void edgeEventBridge::run() {
  std::chrono::milliseconds retryDelay = kFirstRetryDelay;
  for (;;) {
    edgeEventTarget t = getTarget();
    if (t.apiKey.empty() || t.edgeURL.empty() || lifetime_->done()) break;
    auto url = edgeEventsWebSocketURL(t.edgeURL, t.apiKey);
    if (!url) {
      KLOG("[EDGE EVENTS] Invalid websocket URL: {}", mcpwire::scrubKavrinoAPIKeysForLog(url.error().text()));
      // The same URL would fail again, so the loop ends instead of retrying. A later Ensure can
      // start a new one, because no connection was published.
      break;
    }
    base::net::WebSocketDialOptions options;
    options.handshakeTimeout = kEdgeHandshakeLimit;
    auto dialed = base::net::dialWebSocket(*url, options, lifetime_);
    if (!dialed) {
      std::string text = mcpwire::scrubKavrinoAPIKeysForLog(dialed.error().text());
      // The dialled URL has the key in its path, so an error may quote it. The literal replacement
      // also covers a key whose form the scrubber does not recognise.
      text = base::replaceAll(text, t.apiKey, "<redacted>");
      KLOG("[EDGE EVENTS] Connect failed: {}", text);
      sleepFor(retryDelay);
      if (retryDelay < kRetryDelayCap) retryDelay *= 2;
      continue;
    }
    std::shared_ptr<base::net::WebSocketConn> conn = *dialed;
    if (!setConnIfCurrent(t.apiKey, t.edgeURL, conn)) {
      (void)conn->closeNetwork();
      continue;
    }
    KLOG("[EDGE EVENTS] Connected: host={}", t.edgeURL);
    for (;;) {
      auto message = conn->read();
      if (!message) {
        KLOG("[EDGE EVENTS] Read failed: {}", message.error().text());
        break;
      }
      auto patched = patchEdgeEventPayload(std::move(*message));
      if (!patched) {
        KLOG("[EDGE EVENTS] Ignoring invalid payload: {}", patched.error().text());
        // A refused message costs only itself; the connection stays up and the next message is
        // read.
        continue;
      }
      if (edgeEventType(*patched) == "settings_update") {
        KLOG("[EDGE EVENTS] Received settings_update from edge: {}", std::string_view(*patched).substr(0, kLoggedEdgeEventMax));
      }
      // An event that cannot be delivered is logged and dropped, not queued for later.
      if (auto s = toDesktop_(*patched); !s) KLOG("[EDGE EVENTS] Failed to forward to UI: {}", s.error().text());
    }
    clearConn(conn);
    (void)conn->closeNetwork();
    sleepFor(kFirstRetryDelay);
    // The pause just taken was the 1 s step, so a failed redial continues with 2, 4, 8 and 16 s.
    retryDelay = 2s;
  }
  std::lock_guard lock(mu_);
  running_ = false;
  // Notified with mu_ held, so the destructor cannot return from its wait and destroy cv_ during
  // this call.
  cv_.notify_all();
}

edgeEventBridge& eventBridge() {
  // Never deleted, so process exit does not run the destructor and wait for the loop. The hook is
  // looked up for each event.
  static edgeEventBridge* b = new edgeEventBridge([](std::string_view m) { return hooks().safeWriteToActiveWS(m); });
  return *b;
}

base::Result<std::string> edgeEventsWebSocketURL(const std::string& rawEdgeURL, const std::string& key) {
  std::string edgeURL(base::trimSpace(rawEdgeURL));
  if (edgeURL.empty()) return base::fail("missing edge URL");
  auto u = base::net::parseURL(edgeURL);
  if (!u) return base::fail(u.error());
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    return base::fail(fmt::format("unsupported scheme {}", base::goQuote(u->scheme)));
  }
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/edge///" gives "/edge/ws/k". Escaping keeps the key one
  // segment: "a/b?c" becomes "a%2Fb%3Fc".
  u->path = path + "/ws/" + base::net::escapePathSegment(key);
  std::vector<std::pair<std::string, std::string>> query;
  for (auto& kv : base::net::parseQuery(u->query)) {
    // The edge URL's own values for these two names are dropped so that each appears once:
    // "z=1&source=old&a=2" keeps only z and a.
    if (kv.first != "context" && kv.first != "source") query.push_back(std::move(kv));
  }
  query.emplace_back("context", "kavrino-studio");
  query.emplace_back("source", "go-server");
  u->query = base::net::encodeQuerySorted(std::move(query));
  u->hasQuery = true;
  return u->string();
}

base::Result<std::string> patchEdgeEventPayload(std::string payload) {
  // A message of up to 64 MiB: its value is read within a budget of twice its size, and
  // its text is let go before the patched one is written, so that no more than three
  // times its size is held at once.
  auto doc = base::parseJsonWithin(payload);
  // Swapping with an empty string releases the buffer, whereas clear() may keep its capacity.
  std::string().swap(payload);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("json: cannot unmarshal into an object");
  base::Json& obj = *doc;
  if (auto it = obj.find("msgType"); it != obj.end() && !blankString(*it)) {
    std::string msgType = it->get<std::string>();
    // Compared untrimmed: any other non-blank "msgType", such as "pong", marks a control message
    // and is refused.
    if (msgType != "settings_update") return base::fail(fmt::format("control websocket message {}", base::goQuote(msgType)));
    obj["type"] = "settings_update";
    obj.erase("msgType");
  }
  if (auto it = obj.find("type"); it == obj.end() || blankString(*it)) obj["type"] = "edge_event";
  // Only a missing timestamp is filled in, as milliseconds since the epoch; one that is present
  // stays as it is, even null.
  if (!obj.contains("timestamp")) {
    obj["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           base::clock().wallNow().time_since_epoch())
                           .count();
  }
  return base::dumpJsonSorted(obj);
}

}  // namespace kavrino::server
