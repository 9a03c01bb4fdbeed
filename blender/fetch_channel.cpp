/*
 * Carries out HTTP GETs for a process at the other end of a socket pair. newBlenderRobloxFetchConn
 * starts a detached task that serves one end; each request goes through answerBlenderFetchRaw,
 * which checks the JSON, fetches under one deadline and follows permitted redirects, and
 * blenderFetchAnswerText then joins the record and the raw body into JSON text. Refused requests
 * and failed fetches become normal answers with status 0, built by fetchFailure.
 */
#include "blender/fetch_channel.h"

#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/socket_http.h"
#include "base/net/url.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFetchMaxBytes = 64u << 20;
constexpr size_t kFetchRequestMax = 1u << 20;
constexpr int kFetchMaxRedirects = 5;
constexpr auto kFetchDefaultTimeout = 30s;
constexpr auto kFetchLongestTimeout = 60s;

// Holds the same five members as a success, so the reader needs no second shape. Status 0 can't be
// mistaken for an HTTP status, and headers is null rather than an object.
base::Json fetchFailure(const std::string& text) {
  base::Json r = base::Json::object();
  r["status"] = 0;
  r["reason"] = "";
  r["headers"] = nullptr;
  r["body"] = "";
  r["error"] = text;
  return r;
}

bool allowedURL(const base::net::URL& u) {
  return (u.scheme == "http" || u.scheme == "https") && u.hasAuthority && blenderRobloxHostAllowed(u.hostName());
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The Location of a redirect against the URL it came from.
base::Result<base::net::URL> resolveLocation(const base::net::URL& from, const std::string& location) {
  std::string loc = base::trimSpaceCopy(location);
  std::string absolute;
  // Tested before the single slash, which would also match "//host/x" and turn another host's name
  // into a path on this one.
  if (base::startsWith(loc, "//")) {
    absolute = from.scheme + ":" + loc;
  } else if (base::startsWith(loc, "/")) {
    absolute = from.scheme + "://" + from.hostPort() + loc;
  } else if (auto parsed = base::net::parseURL(loc); parsed && !parsed->scheme.empty()) {
    absolute = loc;
  } else {
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so dir is empty and
    // "/" is used. Otherwise the last segment is dropped: "/a/b" with Location "c" gives "/a/c".
    std::string dir = from.path.substr(0, from.path.rfind('/') + 1);
    absolute = from.scheme + "://" + from.hostPort() + (dir.empty() ? "/" : dir) + loc;
  }
  return base::net::parseURL(absolute);
}

// A line break inside a header name or value would end the header early and let the rest pass as
// further headers; NUL is refused with them.
bool hasControlBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

}  // namespace

std::vector<std::string> blenderFetchDomains() {
  std::string forTesting = base::env::trimmed("KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING");
  if (forTesting.empty()) return {"roblox.com", "rbxcdn.com"};
  std::vector<std::string> out;
  for (auto d : base::split(forTesting, ','))
    if (auto t = base::toLowerAscii(base::trimSpaceCopy(d)); !t.empty()) out.push_back(t);
  return out;
}

bool blenderRobloxHostAllowed(const std::string& rawHost) {
  std::string host = base::toLowerAscii(rawHost);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  for (const auto& d : blenderFetchDomains()) {
    if (host == d || (host.size() > d.size() && base::endsWith(host, d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

base::Json answerBlenderFetch(const std::string& method, const std::string& target, const std::string& body) {
  auto answer = answerBlenderFetchRaw(method, target, body);
  if (answer.record.contains("body")) answer.record["body"] = base::base64Encode(answer.body);
  return std::move(answer.record);
}

BlenderFetchAnswer answerBlenderFetchRaw(const std::string& method, const std::string& target, const std::string& body) {
  if (method != "POST" || target != "/fetch") return {fetchFailure("bad request"), ""};
  if (body.size() > kFetchRequestMax) return {fetchFailure("bad json: request body too large"), ""};
  base::Json req;
  try {
    req = base::Json::parse(body);
  } catch (const std::exception& e) {
    return {fetchFailure(std::string("bad json: ") + e.what()), ""};
  }
  if (!req.is_object()) return {fetchFailure("bad json: not an object"), ""};
  std::string rawURL = req.contains("url") && req["url"].is_string() ? req["url"].get<std::string>() : "";
  auto url = base::net::parseURL(base::trimSpaceCopy(rawURL));
  if (!url || !allowedURL(*url)) return {fetchFailure(fmt::format("host not allowed: {}", base::goQuote(rawURL))), ""};

  base::net::Headers headers;
  if (req.contains("headers") && req["headers"].is_object()) {
    for (const auto& [name, value] : req["headers"].items()) {
      std::string v = value.is_string() ? value.get<std::string>() : std::string();
      if (hasControlBreak(name) || hasControlBreak(v)) return {fetchFailure(fmt::format("bad header {}", base::goQuote(name))), ""};
      std::string lower = base::toLowerAscii(name);
      // The URL alone must decide which server is addressed, also after a redirect, so a Host from
      // the request is dropped.
      if (lower == "accept-encoding" || lower == "host") continue;
      headers.set(name, v);
    }
  }
  // Asks for an uncompressed body, so the size limit applies to the content itself and the
  // requester has nothing to unpack.
  headers.set("Accept-Encoding", "identity");
  const bool follow = req.contains("follow") && req["follow"].is_boolean() && req["follow"].get<bool>();
  int64_t maxBytes = req.contains("max_bytes") && req["max_bytes"].is_number_integer() ? req["max_bytes"].get<int64_t>() : 0;
  // A missing or out-of-range limit becomes the 64 MiB maximum instead of an error: 0, -1 and
  // 100000000 all give 67108864.
  if (maxBytes < 1 || maxBytes > static_cast<int64_t>(kFetchMaxBytes)) maxBytes = kFetchMaxBytes;
  int64_t timeoutMs =
      req.contains("timeout_ms") && req["timeout_ms"].is_number_integer() ? req["timeout_ms"].get<int64_t>() : 0;
  std::chrono::milliseconds timeout = kFetchDefaultTimeout;
  // An out-of-range time isn't clamped but leaves the default: 60000 stands, 60001 gives 30 s.
  if (timeoutMs >= 1 && timeoutMs <= std::chrono::milliseconds(kFetchLongestTimeout).count()) {
    timeout = std::chrono::milliseconds(timeoutMs);
  }
  // One deadline covers the whole redirect chain. With 30 s and a first answer after 12 s, the
  // next hop gets 18 s; a fresh time-out for each hop would let a chain run several times as long
  // as asked.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  base::net::URL current = *url;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {fetchFailure("timeout"), ""};
    base::net::ClientRequest get;
    get.url = current.string();
    get.headers = headers;
    get.timeout = left;
    get.maxBodyBytes = static_cast<size_t>(maxBytes);
    auto resp = base::net::fetch(get);
    if (!resp) {
      if (resp.error().hasKind("too_large")) return {fetchFailure("asset response exceeds import safety limit"), ""};
      return {fetchFailure(resp.error().text()), ""};
    }
    if (follow && isRedirect(resp->status) && resp->headers.has("Location")) {
      // The counter holds the hops already followed, so five are followed and a sixth redirect is
      // refused. Without follow or a Location header, a redirect status is returned as the answer
      // itself.
      if (redirects >= kFetchMaxRedirects) return {fetchFailure("too many redirects"), ""};
      auto next = resolveLocation(current, resp->headers.get("Location"));
      if (!next || !allowedURL(*next)) {
        return {fetchFailure(fmt::format("redirect to a non-Roblox host {} refused",
                                         base::goQuote(next ? next->hostName() : std::string()))),
                ""};
      }
      current = *next;
      continue;
    }
    base::Json answer = base::Json::object();
    answer["status"] = resp->status;
    answer["reason"] = std::string(base::net::statusText(resp->status));
    base::Json h = base::Json::object();
    // The JSON object has one value per name, so the first of repeated headers is kept and later
    // ones are dropped.
    for (const auto& [name, value] : resp->headers.entries())
      if (!h.contains(name)) h[name] = value;
    answer["headers"] = h;
    answer["body"] = "";  // the raw body travels beside the record; encoded where it is sent
    answer["error"] = "";
    return {std::move(answer), std::move(resp->body)};
  }
}

std::string blenderFetchAnswerText(const BlenderFetchAnswer& answer) {
  // The base64 body needs no escaping: it is encoded straight into the answer instead of
  // passing tens of megabytes through the JSON writer, which checks every character.
  const auto& r = answer.record;
  std::string out;
  // Base64 turns 3 bytes into 4 characters, so a body of 3000000 bytes needs 4000000. The extra
  // 1024 is for padding and the other members; longer headers only make the string grow again.
  out.reserve(answer.body.size() / 3 * 4 + 1024);
  out += "{\"status\":";
  out += base::dumpJson(r.value("status", base::Json(0)));
  out += ",\"reason\":";
  out += base::dumpJson(r.value("reason", base::Json("")));
  out += ",\"headers\":";
  out += base::dumpJson(r.contains("headers") ? r["headers"] : base::Json());
  out += ",\"body\":\"";
  base::base64EncodeAppend(out, answer.body);
  out += "\",\"error\":";
  out += base::dumpJson(r.value("error", base::Json("")));
  out += "}";
  return out;
}

std::optional<base::UniqueFd> newBlenderRobloxFetchConn() {
  int fds[2];
  // SOCK_CLOEXEC closes both ends in programs this process starts, so the returned end must be
  // passed on deliberately to reach Blender.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    KLOG("[BLENDER][SANDBOX] fetch socketpair: {}", std::strerror(errno));
    return std::nullopt;
  }
  auto serving = base::startDetached("the Blender fetch channel", [fd = fds[0]] {
    base::net::serveHTTPOnSocket(fd, kFetchRequestMax, [](const base::net::SocketRequest& r) {
      base::net::SocketResponse res;
      res.headers.set("Content-Type", "application/json");
      res.body = blenderFetchAnswerText(answerBlenderFetchRaw(r.method, r.target, r.body));
      return res;
    });
  });
  // The task never started, so both descriptors are still owned here and must be closed. Once it
  // runs, it works on fds[0], and the caller gets only fds[1], owned by the UniqueFd.
  if (!serving) {
    KLOG("[BLENDER][SANDBOX] fetch channel: {}", serving.error().text());
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  return base::UniqueFd(fds[1]);
}

}  // namespace kavrino::blender
