#include "server/handlers.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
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

std::once_flag gHashOnce;
std::atomic<std::shared_ptr<const std::string>> gHash;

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

std::string helperExecutableHash() {
  std::call_once(gHashOnce, [] {
    std::thread([] {
      auto exe = platform::executablePath();
      if (!exe) return;
      auto md5 = base::md5FileHex(*exe);
      if (md5) gHash.store(std::make_shared<const std::string>(*md5));
    }).detach();
  });
  auto h = gHash.load();
  return h ? *h : std::string();
}

void handleHealth(base::net::ResponseWriter& w, base::net::Request& r) {
  auto [authenticated, mode] = localapi::localAPIRequestAuthentication(&r);
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(base::clock().steadyNow() - base::processStartTime());
  base::Json features = base::Json::array();
  for (auto& f : mcp::currentKavrinoClientFeatures()) features.push_back(f);
  features.push_back("background_wait_release_v1");

  base::Json reply = base::Json::object();
  reply["status"] = "healthy";
  reply["ready"] = true;
  reply["version"] = "1.0.0";
  reply["local_auth_version"] = 1;
  reply["local_auth_mode"] = mode;
  reply["uptime_sec"] = uptime.count();
  reply["active_sessions"] = hooks().activeSessionCount();
  reply["studio"] = studioObject();
  reply["executable_md5"] = helperExecutableHash();
  reply["identity"] = procidentity::toJson(currentServerIdentity());
  reply["features"] = std::move(features);
  base::net::writeJSON(w, 200, reply);
}

base::Result<std::string> forceForwardedMessageType(std::string_view body, std::string_view messageType) {
  auto members = base::rawObjectMembers(body);
  if (!members) return base::fail(members.error());
  std::string typeValue = base::jsonQuote(messageType);
  bool replaced = false;
  for (auto& [name, raw] : *members) {
    if (name == "type") {
      raw = typeValue;
      replaced = true;
    }
  }
  if (!replaced) members->emplace_back("type", typeValue);
  std::sort(members->begin(), members->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members->size(); ++i) {
    if (i > 0) out += ',';
    out += base::jsonQuote((*members)[i].first);
    out += ':';
    out += (*members)[i].second;
  }
  out += '}';
  return out;
}

base::net::Handler forwardToWebSocket(std::string messageType) {
  return [messageType = std::move(messageType)](base::net::ResponseWriter& w, base::net::Request& r) {
    if (r.method != "POST") return base::net::methodNotAllowed(w);
    auto body = r.readBody(kForwardBodyLimit);
    if (!body) return base::net::writeText(w, 400, "Failed to read body");
    auto forced = forceForwardedMessageType(*body, messageType);
    if (!forced) return base::net::writeText(w, 400, "Invalid JSON object");
    if (auto sent = hooks().safeWriteToActiveWS(*forced); sent) {
      KLOG("Sent {} to UI ({} bytes)", messageType, forced->size());
    } else {
      KLOG("Failed to send {} to WebSocket: {}", messageType, sent.error().text());
    }
    w.writeHeader(200);
  };
}

}  // namespace kavrino::server
