#include "server/local_api_security.h"

#include <unistd.h>

#include <array>

#include "base/log.h"
#include "base/log_limiter.h"
#include "base/net/cors.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/request_auth.h"
#include "platform/process_inspect.h"

namespace kavrino::server {
namespace {

using base::net::Request;
using base::net::ResponseWriter;

constexpr std::array<std::string_view, 15> kNativeOnly = {
    "/chat-image",      "/path-mapping",     "/command-output",       "/playtest-event",
    "/render-gallery",  "/blender-preview",  "/blender/install",      "/harness/execute",
    "/playtest-script", "/sourcecontrol-state", "/kavrino-actions-cost", "/tools/ffmpeg/install",
    "/studio/restart-needed", "/playtest-script-update", "/diff",
};

// Set-up routes that run a program, change files or hand out the product key: the token
// in every auth mode.
constexpr std::string_view kTokenAlways[] = {
    "/setup/claude-account/status", "/setup/claude-logout",    "/setup/open-claude-login-terminal",
    "/setup/claude-auth/check",     "/setup/enable-studio-mcp", "/setup/install-plugin",
    "/setup/close-roblox-studio",   "/setup/start-codex-login", "/setup/codex-logout",
    "/setup/kavrino-login/status",  "/setup/codex-account/status", "/setup/codex-login/status",
    // They change scripts in Studio, the chat's transcript or where service events go.
    "/add-diff-history",            "/rollback",                "/edge-events/subscribe",
};

bool contains(std::span<const std::string_view> list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

bool isGetOrHead(std::string_view m) { return m == "GET" || m == "HEAD"; }

bool browserWithoutOriginAllowed(const Request& r) {
  return isGetOrHead(r.method) && (r.path == "/playtest-image" || r.path == "/setup/kavrino-login/callback");
}

bool isPublic(const Request& r) {
  if (r.path == "/health") return true;
  if ((r.path == "/playtest-image" || r.path == "/blender-preview-file") && isGetOrHead(r.method)) return true;
  return r.path == "/setup/kavrino-login/callback" && isGetOrHead(r.method);
}

bool isStoragePath(std::string_view p) { return p == "/storage/v1" || base::startsWith(p, "/storage/v1/"); }

// They read agent transcripts, and a push sends any readable folder to any URL.
bool isChatSyncPath(std::string_view p) {
  return p == "/chat-sync/push" || p == "/chat-sync/resolve" || p == "/chat-sync/read";
}

// Paths and header values come from whoever sent the request: lines and keys hold a
// bounded part of them.
constexpr size_t kLoggedValueBytes = 256;
constexpr size_t kKeyPathBytes = 64;

std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

// The connection's peer socket belongs to this user. An owner that cannot be read counts
// as another user's.
bool peerIsThisUser(const Request& r) {
  auto uid = peerUIDLookup()(r.localAddr, r.remoteAddr);
  return uid && *uid == static_cast<uint32_t>(::getuid());
}

}  // namespace

PeerUIDLookup& peerUIDLookup() {
  static PeerUIDLookup lookup = platform::loopbackPeerUID;
  return lookup;
}

void localAPISecurity::logOnce(const std::string& key, const std::function<std::string()>& format) const {
  base::logRequestCaused(key, format);
}

localAPISecurity::localAPISecurity(std::string port, localapi::AuthenticatorPtr auth)
    : port_(std::move(port)), auth_(std::move(auth)) {}

std::shared_ptr<localAPISecurity> newLocalAPISecurity(const std::string& port) {
  auto loaded = localapi::LoadOrCreateAuthenticator();
  auto mode = localapi::authModeName(localapi::Mode(loaded.auth));
  if (loaded.error) {
    KLOG("[LOCAL API] Token unavailable; mode={}: {}", mode, loaded.error->text());
  } else if (localapi::Available(loaded.auth)) {
    KLOG("[LOCAL API] Local client authentication ready; mode={}", mode);
  }
  return std::make_shared<localAPISecurity>(port, loaded.auth);
}

bool localAPISecurity::requestAuthenticated(const Request& r) const {
  if (r.path == "/ws") return localapi::WebSocketAuthenticated(auth_, r);
  return localapi::HTTPAuthenticated(auth_, r);
}

void localAPISecurity::reject(ResponseWriter& w, const Request& r, std::string_view reason,
                              std::string_view message) const {
  std::string key = fmt::format("rejected {} {} {}", reason, cut(r.method, 16), cut(r.path, kKeyPathBytes));
  logOnce(key, [&] {
    return fmt::format(
        "[LOCAL API] Rejected request reason={} method={} path={} host={} origin={} user_agent={} sec_fetch_site={}",
        reason, cut(r.method, 16), cut(r.path, kLoggedValueBytes), base::goQuote(cut(r.host, kLoggedValueBytes)),
        base::goQuote(cut(r.headers.get("Origin"), kLoggedValueBytes)),
        base::goQuote(cut(r.headers.get("User-Agent"), kLoggedValueBytes)),
        base::goQuote(cut(r.headers.get("Sec-Fetch-Site"), kLoggedValueBytes)));
  });
  base::net::writeText(w, 403, message);
}

void localAPISecurity::serve(ResponseWriter& w, Request& r, const base::net::Handler& cors) const {
  if (!localapi::IsAllowedHost(r.host, port_)) return reject(w, r, "host", "forbidden host");
  auto origin = localapi::requestOrigin(r);
  if (!origin.wellFormed) return reject(w, r, "invalid_origin", "forbidden origin");
  if (!origin.value.empty() && !localapi::IsAllowedBrowserOrigin(r)) return reject(w, r, "origin", "forbidden origin");
  if (contains(kNativeOnly, r.path) && !origin.value.empty()) {
    return reject(w, r, "native_only", "browser access forbidden");
  }
  if (localapi::IsBrowserRequestWithoutOrigin(r) && !browserWithoutOriginAllowed(r)) {
    return reject(w, r, "browser_without_origin", "forbidden browser request");
  }

  bool authenticated = requestAuthenticated(r);
  localapi::AuthMode mode = localapi::Mode(auth_);
  bool publicRoute = isPublic(r);
  // A preflight is answered by the cross-origin layer and never reaches a route, and a
  // browser cannot attach the token to it; any other OPTIONS reaches the route like any
  // other method and proves itself like one.
  bool preflight = base::net::isPreflight(r);
  bool needsAuth = !publicRoute && (localapi::Required(auth_) ||
                                    (isStoragePath(r.path) && mode != localapi::AuthMode::Disabled) ||
                                    r.path == "/attachments/upload" || r.path == "/chat-media" ||
                                    r.path == "/setup/install-codex" || r.path == "/upgrade-claude" ||
                                    r.path == "/setup/reinstall-claude" || r.path == "/blender/install" ||
                                    r.path == "/tools/ffmpeg/install" ||
                                    // runs a program named in its body: the token in every mode
                                    r.path == "/setup/mcp/test" || contains(kTokenAlways, r.path) ||
                                    isChatSyncPath(r.path));

  // Without the token, the modes that let local clients in unproven stop at the account
  // boundary: a connection from another user's process gets nothing it would not get with
  // the token required.
  if (!authenticated && !publicRoute && !needsAuth && mode != localapi::AuthMode::Required &&
      !peerIsThisUser(r)) {
    return reject(w, r, "other_user", "forbidden for another local account");
  }
  if (preflight || !needsAuth || authenticated) {
    if (!preflight && !publicRoute && !authenticated && mode == localapi::AuthMode::Observe) {
      std::string key = cut(r.method, 16) + " " + cut(r.path, kKeyPathBytes);
      logOnce(key, [&] { return "[LOCAL API] Legacy unauthenticated client accepted in observe mode: " + key; });
    }
    r.setValue<localapi::localAPIRequestAuth>(&localapi::localAPIAuthContextKey,
                                              std::make_shared<const localapi::localAPIRequestAuth>(
                                                  localapi::localAPIRequestAuth{authenticated, mode}));
    cors(w, r);
    return;
  }
  w.header().set("WWW-Authenticate", "KavrinoLocal");
  base::net::writeText(w, 401, "local authentication required");
}

base::net::Handler localAPISecurity::handler(base::net::Handler next) const {
  base::net::CorsOptions options;
  options.originAllowed = [](const Request& r) { return localapi::IsAllowedBrowserOrigin(r); };
  auto cors = std::make_shared<base::net::Handler>(base::net::corsHandler(std::move(options), std::move(next)));
  return [this, cors](ResponseWriter& w, Request& r) { serve(w, r, *cors); };
}

}  // namespace kavrino::server
