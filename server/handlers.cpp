#include "server/handlers.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json_cursor.h"
#include "base/quote.h"
#include "base/net/http_client.h"
#include "base/net/serve_content.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/mcpwire/log_redaction.h"
#include "server/service_hosts.h"
#include "base/hash.h"
#include "base/log.h"
#include "internal/localapi/request_auth.h"
#include "internal/procidentity/procidentity.h"
#include "mcp/client_features.h"
#include "platform/executable.h"
#include "server/hooks.h"
#include "server/port.h"

namespace kavrino::server {
namespace {

constexpr size_t kForwardBodyLimit = 64 << 20;

// The feature list looks ffmpeg and ffprobe up on PATH and the managed install on disk:
// most of a health check's cost, paid on every poll. A list at most a second old still
// offers a pair installed or put on PATH meanwhile, a second later. Kept as its JSON text.
std::shared_ptr<const std::string> healthFeaturesText() {
  static std::mutex mu;
  static std::shared_ptr<const std::string> cached;  // guarded by mu
  static std::chrono::steady_clock::time_point madeAt;
  const auto now = base::clock().steadyNow();
  std::lock_guard lock(mu);
  if (!cached || now - madeAt >= std::chrono::seconds(1) || now < madeAt) {
    base::Json features = base::Json::array();
    for (auto& f : mcp::currentKavrinoClientFeatures()) features.push_back(std::move(f));
    features.push_back("background_wait_release_v1");
    cached = std::make_shared<const std::string>(base::dumpJson(features));
    madeAt = now;
  }
  return cached;
}

// The identity's JSON text, made again only when another identity is remembered.
std::shared_ptr<const std::string> identityText() {
  auto remembered = rememberedServerIdentity();
  if (!remembered) return std::make_shared<const std::string>(base::dumpJson(procidentity::toJson(currentServerIdentity())));
  static std::mutex mu;
  static std::shared_ptr<const procidentity::Identity> madeFrom;  // guarded by mu
  static std::shared_ptr<const std::string> text;                 // guarded by mu
  std::lock_guard lock(mu);
  if (remembered != madeFrom) {
    text = std::make_shared<const std::string>(base::dumpJson(procidentity::toJson(*remembered)));
    madeFrom = remembered;
  }
  return text;
}

base::Json studioObject() {
  base::Json studio;
  if (auto snapshot = hooks().studioStatusSnapshot(); snapshot && snapshot->is_object()) {
    studio = *snapshot;
  } else {
    studio = base::Json::object();
    studio["connected"] = false;
    studio["connection_count"] = 0;
    studio["ready"] = false;
    studio["ready_count"] = 0;
    studio["message_seen"] = false;
    studio["message_count"] = 0;
    studio["last_message_at"] = "";
  }
  if (auto unavailable = hooks().studioProxyUnavailable()) studio["proxy_unavailable"] = *unavailable;
  return studio;
}

}  // namespace


// Any method is answered alike: a peer that checks health with another method than GET
// learns the same.
void handleHealth(base::net::ResponseWriter& w, base::net::Request& r) {
  auto [authenticated, mode] = localapi::localAPIRequestAuthentication(&r);
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(base::clock().steadyNow() - base::processStartTime());
  const auto features = healthFeaturesText();
  const auto identity = identityText();
  // The reply's text is put together around the parts kept as text: building and dumping
  // the whole reply as one value was most of a health check's cost. The same text as
  // dumping {status, ready, version, local_auth_version, local_auth_mode, uptime_sec,
  // active_sessions, studio, executable_md5, identity, features}, in that order.
  std::string body;
  body.reserve(512 + features->size() + identity->size());
  body += R"({"status":"healthy","ready":true,"version":"1.0.0","local_auth_version":1,"local_auth_mode":)";
  body += base::dumpJson(base::Json(mode));
  body += R"(,"uptime_sec":)";
  body += base::dumpJson(base::Json(uptime.count()));
  body += R"(,"active_sessions":)";
  body += base::dumpJson(base::Json(hooks().activeSessionCount()));
  body += R"(,"studio":)";
  body += base::dumpJson(studioObject());
  body += R"(,"executable_md5":)";
  body += base::dumpJson(base::Json(platform::helperExecutableHash()));
  body += R"(,"identity":)";
  body += *identity;
  body += R"(,"features":)";
  body += *features;
  body += "}\n";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

namespace {

// The least room the forwarder's records of one body may take, so that a small body is
// never refused for its shape.
constexpr size_t kForwardRecordFloor = 1 << 20;

// Appends JSON text without the white space between its tokens (strings as they are).
void appendCompactJson(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t from = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text.substr(from, i + 1 - from));
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
}

}  // namespace

// Read by a walk over the body that keeps, per member, its name and where its value lies,
// within a budget of the body's size: the body, those records and the text written from
// them hold about three times the body at most, whatever its shape (a record of every
// member's text took nearly twenty times a body of many small members).
base::Result<std::string> forceForwardedMessageType(std::string_view body, std::string_view messageType) {
  base::JsonCursor c(body);
  if (c.peek() == base::JsonCursor::Kind::Null && c.readNull() && c.finish()) {
    return base::fail(base::Error("payload must be a JSON object", "json"));
  }
  c = base::JsonCursor(body);
  if (!c.beginObject()) return base::fail(c.error());
  struct Member {
    std::string name;
    std::string_view raw;
  };
  base::BuildBudget budget(std::max(body.size(), kForwardRecordFloor));
  std::vector<Member> members;
  std::string name;
  while (c.nextMember(name, &budget)) {
    // The record, and room for the list's growth (old and new blocks while it moves).
    if (!budget.take(3 * sizeof(Member))) {
      c.failTooLarge();
      break;
    }
    c.peek();
    const size_t from = c.offset();
    if (!c.skipValue()) break;
    members.push_back({std::move(name), body.substr(from, c.offset() - from)});
  }
  if (!c.finish()) return base::fail(c.error());
  const std::string typeValue = base::jsonQuote(messageType);
  members.push_back({"type", typeValue});
  // By name; of a repeated name the last is kept, and the route's type is last of its name.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  std::string out;
  out.reserve(body.size() + typeValue.size() + 16);
  out += '{';
  std::string scratch;
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (!first) out += ',';
    first = false;
    out += base::jsonQuote(members[i].name);
    out += ':';
    appendCompactJson(out, base::parseableJsonText(members[i].raw, scratch));
  }
  out += '}';
  return out;
}

base::net::Handler forwardToWebSocket(std::string messageType) {
  return [messageType = std::move(messageType)](base::net::ResponseWriter& w, base::net::Request& r) {
    if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
    auto body = r.readBody(kForwardBodyLimit);
    if (!body) return base::net::writeText(w, 400, "Failed to read body");
    auto forced = forceForwardedMessageType(*body, messageType);
    if (!forced && forced.error().hasKind("too_large")) {
      return base::net::writeText(w, 413, "JSON object with more members than can be forwarded");
    }
    if (!forced) return base::net::writeText(w, 400, "Invalid JSON object");
    auto sent = hooks().safeWriteToActiveWS(*forced);
    if (sent) {
      KLOG("Sent {} to UI ({} bytes)", messageType, forced->size());
      w.writeHeader(200);
      return;
    }
    KLOG("Failed to send {} to WebSocket: {}", messageType, sent.error().text());
    // The poster must be able to tell that the event reached no one.
    base::Json reply = base::Json::object();
    reply["success"] = false;
    reply["error"] = sent.error().text();
    base::net::writeJSON(w, 503, reply);
  };
}

}  // namespace kavrino::server

namespace kavrino::server {
namespace {

constexpr size_t kSmallBodyLimit = 1 << 20;
// The relay has no time-out of its own in the protocol; a stuck service must not hold the
// desktop's request forever.
constexpr auto kOpenScriptTimeout = std::chrono::seconds(30);

void openScriptFailure(base::net::ResponseWriter& w, const std::string& error) {
  base::Json reply = base::Json::object();
  reply["success"] = false;
  reply["error"] = error;
  base::net::writeJSON(w, 200, reply);
}

}  // namespace

void handleEdgeEventsSubscribe(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kSmallBodyLimit);
  auto doc = body ? base::parseJson(*body) : base::Result<base::Json>(base::fail("read failed"));
  if (!doc || !(doc->is_object() || doc->is_null())) return base::net::writeText(w, 400, "Invalid JSON");
  std::string key;
  if (doc->is_object() && doc->contains("api_key")) {
    const auto& v = (*doc)["api_key"];
    if (!v.is_string() && !v.is_null()) return base::net::writeText(w, 400, "Invalid JSON");
    if (v.is_string()) key = base::trimSpaceCopy(v.get<std::string>());
  }
  if (key.empty()) return base::net::writeText(w, 400, "Missing api_key");
  hooks().ensureEventBridge(key);
  base::Json reply = base::Json::object();
  reply["success"] = true;
  base::net::writeJSON(w, 200, reply);
}

void handleOpenScript(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kSmallBodyLimit);
  if (!body) return base::net::writeText(w, 400, "Failed to read body");
  auto doc = base::parseJson(*body);
  std::string path, key;
  base::Json startLine = 0, endLine = 0;
  bool ok = doc && (doc->is_object() || doc->is_null());
  if (ok && doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (k == "path" || k == "api_key") {
        if (v.is_null()) continue;
        if (!v.is_string()) ok = false;
        else (k == "path" ? path : key) = v.get<std::string>();
      } else if (k == "start_line" || k == "end_line") {
        if (v.is_null()) continue;
        if (!v.is_number_integer()) ok = false;
        else (k == "start_line" ? startLine : endLine) = v;
      }
    }
  }
  if (!ok) return openScriptFailure(w, "Invalid request body");
  if (path.empty() || key.empty()) return openScriptFailure(w, "Missing path or api_key");

  base::Json payload = base::Json::object();
  payload["end_line"] = endLine;
  payload["path"] = path;
  payload["start_line"] = startLine;
  base::net::ClientRequest req;
  req.method = "POST";
  // The key is one escaped path segment: nothing in it can change where the request goes.
  req.url = resolveEdgeURLForAPIKey(key) + "/open-script/" + base::net::escapePathSegment(key);
  req.headers.set("Content-Type", "application/json");
  req.body = base::dumpJson(payload);
  req.timeout = kOpenScriptTimeout;
  req.maxBodyBytes = 1 << 20;
  auto resp = base::net::fetch(req, r.ctx);
  if (!resp) {
    return openScriptFailure(w, "Failed to contact edge server: " + mcpwire::scrubKavrinoAPIKeysForLog(resp.error().text()));
  }
  auto answer = base::parseJson(resp->body);
  if (!answer || !answer->is_object()) return openScriptFailure(w, "Failed to parse edge response");
  base::Json reply = base::Json::object();
  reply["success"] = false;
  reply["message"] = "";
  reply["error"] = "";
  for (const char* name : {"success", "message", "error"}) {
    if (!answer->contains(name) || (*answer)[name].is_null()) continue;
    const auto& v = (*answer)[name];
    bool typeOK = std::string_view(name) == "success" ? v.is_boolean() : v.is_string();
    if (!typeOK) return openScriptFailure(w, "Failed to parse edge response");
    reply[name] = v;
  }
  base::net::writeJSON(w, 200, reply);
}

namespace {

// Another local user can make look-alikes of the temporary folder beside it in a shared
// /tmp, so its name is compared exactly where the file system is case-sensitive.
bool sameName(std::string_view a, std::string_view b) {
#ifdef __APPLE__
  return base::toLowerAscii(a) == base::toLowerAscii(b);
#else
  return a == b;
#endif
}

// The path of the cleaned absolute `path` below `root`, compared by whole elements;
// nullopt when it is not below.
std::optional<std::string> relativeBelow(const std::string& root, const std::string& path) {
  auto rootParts = base::split(root, '/');
  auto parts = base::split(path, '/');
  std::erase(rootParts, std::string_view());
  std::erase(parts, std::string_view());
  if (parts.size() <= rootParts.size()) return std::nullopt;
  for (size_t i = 0; i < rootParts.size(); ++i) {
    if (!sameName(rootParts[i], parts[i])) return std::nullopt;
  }
  std::string rel;
  for (size_t i = rootParts.size(); i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

constexpr std::string_view kPlaytestFolderPrefix = "kavrino-run-";

bool isPlaytestImageName(const std::string& clean) {
  std::string ext = base::toLowerAscii(base::extName(clean));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" && ext != ".webp") return false;
  std::string folder = base::baseName(base::dirName(clean));
  return base::startsWith(base::toLowerAscii(folder), kPlaytestFolderPrefix);
}

// Opens an image that isAllowedPlaytestImagePath let through. Files of the temporary
// folder are opened below its real location, other allowed files below "/"; either way
// no link is followed at any element.
base::Result<int> openPlaytestImage(const std::string& path) {
  std::string clean = base::cleanPath(path);
  std::string tmp = base::cleanPath(base::tempDir());
  if (auto rel = relativeBelow(tmp, clean); rel && isPlaytestImageName(clean)) {
    char real[PATH_MAX];
    if (::realpath(tmp.c_str(), real) == nullptr) return base::fail(base::errnoError("resolve " + tmp, errno));
    return base::openRegularBeneath(real, *rel);
  }
  return base::openRegularBeneath("/", clean);
}

}  // namespace

bool isAllowedPlaytestImagePath(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  if (path.empty()) return false;
  // The name is handed to the system as a C string: a NUL would cut it somewhere else.
  if (path.find('\0') != std::string::npos) return false;
  if (hooks().isAllowedChatImagePath(path) || hooks().isAllowedRenderImagePath(path)) return true;
  std::string clean = base::cleanPath(path);
  if (clean.empty() || clean[0] != '/') return false;
  std::string tmp = base::cleanPath(base::tempDir());
  return relativeBelow(tmp, clean).has_value() && isPlaytestImageName(clean);
}

void handlePlaytestImage(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") return base::net::methodNotAllowed(w, "GET, HEAD");
  std::string path = base::trimSpaceCopy(r.queryValue("path"));
  if (!isAllowedPlaytestImagePath(path)) return base::net::writeText(w, 400, "Invalid image path");
  auto fd = openPlaytestImage(path);
  if (!fd) {
    if (fd.error().hasKind("not_found")) return base::net::writeText(w, 404, "Image not found");
    KLOG("[PLAYTEST IMAGE] Failed to open {}: {}", base::goQuote(path), fd.error().text());
    return base::net::writeText(w, 500, "Failed to open image");
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    KLOG("[PLAYTEST IMAGE] Failed to stat {}: {}", base::goQuote(path), base::errnoError("stat", errno).text());
    ::close(*fd);
    return base::net::writeText(w, 500, "Failed to stat image");
  }
  // Every image this route serves (screenshots, chat images, renders) is written by this
  // user's own processes: one of another account's was planted to be shown to the user.
  if (st.st_uid != ::geteuid()) {
    KLOG("[PLAYTEST IMAGE] Refused {}: the file belongs to another user", base::goQuote(path));
    ::close(*fd);
    return base::net::writeText(w, 403, "Image belongs to another user");
  }
  std::string ext = base::toLowerAscii(base::extName(path));
  std::string type = ext == ".png" ? "image/png"
                     : (ext == ".jpg" || ext == ".jpeg") ? "image/jpeg"
                     : ext == ".gif" ? "image/gif"
                     : ext == ".webp" ? "image/webp"
                     : "application/octet-stream";
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "no-store");
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  base::net::serveContent(w, r, *fd, st.st_size, mtime);
  ::close(*fd);
}

}  // namespace kavrino::server
