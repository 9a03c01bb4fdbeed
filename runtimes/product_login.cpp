/*
 * Connects a browser tab and a polling desktop application that share nothing but a login state.
 * The callback handler checks its query, redeems the exchange code through callSite and stores the
 * key under the state. The status handler either takes that entry or, when given a site address,
 * asks the site itself and leaves the store alone. Outgoing addresses are built from
 * normalizeKavrinoLoginSiteURL, so no request leaves before its origin has passed. Two maps, each
 * with its own mutex, hold the keys and the recently polled states, and both shed expired entries
 * when something is added. The second map affects only how callbacks are logged.
 */
#include "runtimes/product_login.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/quote.h"
#include "base/hash.h"
#include "base/log_limiter.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "mcp/host_settings.h"
#include "mcp/service_origin.h"

namespace kavrino::runtimes {

namespace {

// Age limit for stored keys and for remembered states alike. An entry exactly 600 s old still
// counts; one of 601 s does not.
constexpr std::chrono::seconds kResultLifetime{600};
constexpr std::chrono::seconds kSiteTimeout{10};
constexpr size_t kSiteAnswerLimit = 1 << 20;

struct kavrinoLoginResult {
  std::string apiKey;
  std::chrono::system_clock::time_point receivedAt;
};

struct ResultStore {
  std::mutex mu;
  std::map<std::string, kavrinoLoginResult> results;  // guarded by mu
};

// Allocated on first use and never deleted, so a request thread still running at process exit
// cannot meet a destroyed mutex or map.
ResultStore& store() {
  static ResultStore* s = new ResultStore;
  return *s;
}

// The product's main domain, from its web site's address.
std::string mainDomain() {
  auto u = base::net::parseURL(mcp::kavrinoWebsiteURL());
  // An address that does not parse gives an empty domain, which normalizeKavrinoLoginSiteURL must
  // treat as matching no host.
  return u ? base::toLowerAscii(u->hostName()) : "";
}

// At most 8 characters of a state for a log line, quoted with its control characters
// escaped: enough to tell logins apart, and no line of the caller's making.
std::string statePreview(const std::string& state) {
  return base::goQuote(state.size() <= 8 ? state : state.substr(0, 8) + "...");
}

// States the desktop has asked about on the status route lately. The server hands out no
// login states itself; a state the desktop never polled is not one of its logins, and a
// callback for it came from some page, not from a login.
constexpr size_t kSeenStatesMax = 256;
struct SeenStates {
  std::mutex mu;
  std::map<std::string, std::chrono::system_clock::time_point> seen;  // guarded by mu
};

SeenStates& seenStates() {
  static SeenStates* s = new SeenStates;
  return *s;
}

void noteDesktopLoginState(const std::string& state) {
  auto now = base::clock().wallNow();
  auto& s = seenStates();
  std::lock_guard lock(s.mu);
  std::erase_if(s.seen, [&](const auto& e) { return now - e.second > kResultLifetime; });
  // Keeps the map at 256 states at most: with 256 present, a new state pushes out the one polled
  // longest ago. A state already present is only refreshed below and pushes nothing out.
  if (s.seen.size() >= kSeenStatesMax && !s.seen.contains(state)) {
    auto oldest = std::min_element(s.seen.begin(), s.seen.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    s.seen.erase(oldest);
  }
  s.seen[state] = now;
}

// Checks the age itself, because an expired entry stays in the map until the next
// noteDesktopLoginState sweeps it. Asking does not renew the entry.
bool desktopAskedAbout(const std::string& state) {
  auto& s = seenStates();
  std::lock_guard lock(s.mu);
  auto it = s.seen.find(state);
  return it != s.seen.end() && base::clock().wallNow() - it->second <= kResultLifetime;
}

// Any web page can reach the callback, so its lines pass the process-wide limiter of
// request-caused lines: per login and outcome for a state the desktop polled, under one
// key for all other states.
void logCallback(const std::string& state, std::string_view outcome, const std::function<std::string()>& line) {
  // The cut to 64 characters bounds the key's length. Invented states fall under a single key per
  // outcome, so a page that keeps changing the state gains no further keys.
  std::string key = desktopAskedAbout(state) ? fmt::format("login callback {} {}", outcome, state.substr(0, 64))
                                             : fmt::format("login callback {} for an unknown state", outcome);
  base::logRequestCaused(key, line);
}

// Works character by character on the input, so the "&" of an entity just written is not escaped
// again: "<b>" becomes "&lt;b&gt;".
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kPageStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#09090b;"
    "color:#fafafa;font-family:Inter,-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,"
    "sans-serif}.box{max-width:520px;padding:40px;text-align:center}h1{font-size:28px;margin:0 0 16px}"
    "p{font-size:16px;line-height:1.5;margin:0}.note{color:#a1a1aa}.error{color:#fca5a5}";
constexpr std::string_view kCloseScript = "setTimeout(function(){window.close();},1200);";

// A CSP source for exactly this inline text.
std::string cspHash(std::string_view text) {
  return "'sha256-" + base::base64Encode(base::sha256(text)) + "'";
}

void writePage(base::net::ResponseWriter& w, int status, const std::string& title, const std::string& heading,
               const std::string& paragraphClass, const std::string& paragraph, bool closeScript) {
  // The hashes admit the inline style and script only if the bytes between their tags are the same
  // as those hashed. Even a line break added inside the style or script element below would make
  // the browser refuse it.
  std::string csp = "default-src 'none'; style-src " + cspHash(kPageStyle) +
                    (closeScript ? "; script-src " + cspHash(kCloseScript) : "") +
                    "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Content-Security-Policy", csp);
  // Only the paragraph is escaped. The title, heading and paragraph class go in as they are, so
  // callers must pass fixed text there; anything from a request or from the site belongs in the
  // paragraph.
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                     title + "</title>\n<style>" + std::string(kPageStyle) + "</style>\n</head>\n<body>\n" +
                     "<div class=\"box\">\n<h1>" + heading + "</h1>\n<p class=\"" + paragraphClass + "\">" +
                     escapeHTML(paragraph) + "</p>\n</div>\n" +
                     (closeScript ? "<script>" + std::string(kCloseScript) + "</script>\n" : "") + "</body>\n</html>\n";
  w.writeHeader(status);
  w.write(page);
}

struct SiteAnswer {
  int status = 0;
  base::Json doc;  // an object, or empty when the answer did not decode
};

// Sends one request to the site under the limits shared by redeeming and polling. It fails only
// when the fetch fails: an HTTP error status is a normal answer, which the caller must check.
base::Result<SiteAnswer> callSite(const base::ContextPtr& ctx, base::net::ClientRequest req) {
  req.timeout = kSiteTimeout;
  req.maxBodyBytes = kSiteAnswerLimit;
  req.truncate = true;
  // A redirect could lead to a host that never passed the origin check. With this off, a 302 comes
  // back as an ordinary answer and ends in the caller's failure branch.
  req.followRedirects = false;
  // An exchange code works once, so a repeated POST could use it up while its answer is lost.
  req.mayResend = false;
  auto resp = base::net::fetch(req, ctx);
  if (!resp) return base::fail(resp.error());
  SiteAnswer answer{resp->status, base::Json::object()};
  // A body that is not a JSON object leaves the document empty, so each field reads as "". With
  // status 200, redeeming then reports an invalid key, while polling reports "pending".
  if (auto doc = base::parseJson(resp->body); doc && doc->is_object()) answer.doc = std::move(*doc);
  return answer;
}

// A missing field and one of another type both give "", so callers need no type checks on what the
// site sends.
std::string field(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Looks at the prefix alone, after trimming: "sk-not-ours" is refused. Callers that keep the key
// trim it themselves.
bool isValidKavrinoSetupAPIKey(const std::string& key) {
  return base::startsWith(base::trimSpace(key), "kavrino_");
}

// Accepts exactly 64 hexadecimal digits in either letter case, ignoring blanks around them; 63 or
// 65 digits fail. It does not change its argument, so callers must send a trimmed copy.
bool isValidKavrinoLoginExchangeCode(const std::string& code) {
  std::string_view c = base::trimSpace(code);
  if (c.size() != 64) return false;
  // The cast is needed because isxdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char ch : c)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

base::Result<std::string> normalizeKavrinoLoginSiteURL(const std::string& siteURL) {
  std::string text = base::trimSpaceCopy(siteURL);
  if (text.empty()) text = mcp::kavrinoWebsiteURL();
  auto u = base::net::parseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) return base::fail("invalid Kavrino login origin");
  std::string host = base::toLowerAscii(u->hostName()), domain = mainDomain();
  // The dot before the domain matters: with main domain "kavrino.com", "eu.app.kavrino.com" passes
  // but "evilkavrino.com" does not. An empty domain must match nothing, or the suffix would shrink
  // to "." and admit any host ending in a dot.
  bool productHost = !domain.empty() && (host == domain || host == "test." + domain || base::endsWith(host, "." + domain));
  // User information has no place in a login origin; with it a host may be read two ways.
  bool trusted = !u->hasUserinfo && ((u->scheme == "https" && productHost) || mcp::isKavrinoPagesOrigin(text));
  if (!trusted) return base::fail("untrusted Kavrino login origin");
  std::string origin = u->scheme + "://" + u->hostPort();
  while (base::endsWith(origin, "/")) origin.pop_back();
  return mcp::resolveKavrinoServiceURL(origin);
}

// Checks the origin and then the code's shape before anything is sent, so a malformed code causes
// no traffic. Success means a trimmed key with the expected prefix, whatever else the site
// answered.
base::Result<std::string> redeemKavrinoLoginExchangeCode(const base::ContextPtr& ctx, const std::string& siteURL,
                                                        const std::string& code) {
  auto origin = normalizeKavrinoLoginSiteURL(siteURL);
  if (!origin) return base::fail(origin.error());
  std::string trimmed = base::trimSpaceCopy(code);
  if (!isValidKavrinoLoginExchangeCode(trimmed)) return base::fail("invalid Kavrino login code");
  base::net::ClientRequest req{.method = "POST", .url = *origin + "/api/desktop-login/redeem"};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  req.body = base::dumpJson(base::Json{{"exchange_code", trimmed}});
  auto answer = callSite(ctx, std::move(req));
  if (!answer) return base::fail(base::wrap(answer.error(), "failed to redeem Kavrino login code"));
  if (answer->status >= 200 && answer->status <= 299) {
    std::string key = base::trimSpaceCopy(field(answer->doc, "api_key"));
    if (!isValidKavrinoSetupAPIKey(key)) return base::fail("Kavrino login code returned an invalid key");
    return key;
  }
  // The site's own message is preferred when it holds more than blanks. It is foreign text and
  // must be escaped or quoted wherever it is shown. An error of "  " with status 500 gives
  // "Kavrino login code redeem failed (500)" instead.
  if (std::string error = field(answer->doc, "error"); !base::trimSpace(error).empty()) return base::fail(error);
  return base::fail(fmt::format("Kavrino login code redeem failed ({})", answer->status));
}

// Asks the site how a login stands, without touching the in-memory store. Statuses other than an
// empty one are passed on as the site sent them, so the caller decides what an unfamiliar one
// means.
base::Result<kavrinoLoginBackendStatus> pollKavrinoLoginBackendStatus(const base::ContextPtr& ctx,
                                                                      const std::string& siteURL,
                                                                      const std::string& state) {
  auto origin = normalizeKavrinoLoginSiteURL(siteURL);
  if (!origin) return base::fail(origin.error());
  std::string trimmed = base::trimSpaceCopy(state);
  if (trimmed.empty()) return base::fail("missing login state");
  base::net::ClientRequest req{.url = *origin + "/api/desktop-login/status?state=" + base::net::queryEscape(trimmed)};
  req.headers.set("Accept", "application/json");
  auto answer = callSite(ctx, std::move(req));
  if (!answer) return base::fail(base::wrap(answer.error(), "failed to check Kavrino login status"));
  if (answer->status >= 200 && answer->status <= 299) {
    kavrinoLoginBackendStatus out{base::trimSpaceCopy(field(answer->doc, "status")),
                                  base::trimSpaceCopy(field(answer->doc, "api_key")), field(answer->doc, "error")};
    // A "complete" without a usable key must fail here, since the status handler passes the key on
    // without checking it again.
    if (out.status == "complete" && !isValidKavrinoSetupAPIKey(out.apiKey))
      return base::fail("Kavrino login returned an invalid key");
    if (out.status.empty()) out.status = "pending";
    return out;
  }
  if (std::string error = field(answer->doc, "error"); !base::trimSpace(error).empty()) return base::fail(error);
  return base::fail(fmt::format("Kavrino login status failed ({})", answer->status));
}

void putKavrinoLoginResult(const std::string& state, const std::string& key) {
  auto now = base::clock().wallNow();
  auto& s = store();
  std::lock_guard lock(s.mu);
  // Expired keys are swept only here and leave one by one through a take, so a key nobody collects
  // stays in memory until the next login is stored.
  std::erase_if(s.results, [&](const auto& entry) { return now - entry.second.receivedAt > kResultLifetime; });
  // A second key for the same state replaces the first and restarts its 600 s. The state is
  // trimmed here and in the take, so " s4 " finds "s4".
  s.results[base::trimSpaceCopy(state)] = {base::trimSpaceCopy(key), now};
}

std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> takeKavrinoLoginResult(
    const std::string& state) {
  auto now = base::clock().wallNow();
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.results.find(base::trimSpaceCopy(state));
  if (it == s.results.end()) return std::nullopt;
  kavrinoLoginResult result = std::move(it->second);
  // Erased before the age check, so an expired key is removed as well as refused. Finding and
  // erasing under one lock is what lets just one of several simultaneous polls get the key.
  s.results.erase(it);
  if (now - result.receivedAt > kResultLifetime) return std::nullopt;
  return std::pair{std::move(result.apiKey), result.receivedAt};
}

void resetKavrinoLoginResultsForTesting() {
  {
    auto& s = store();
    std::lock_guard lock(s.mu);
    s.results.clear();
  }
  // The block above has released the store's mutex by now, so the two locks are never held
  // together and need no fixed order.
  auto& seen = seenStates();
  std::lock_guard lock(seen.mu);
  seen.seen.clear();
}

void handleSetupKavrinoLoginCallbackError(base::net::ResponseWriter& w, const std::string& message, int status) {
  writePage(w, status, "Kavrino Login Failed", "Kavrino login failed", "error", message, false);
}

void handleSetupKavrinoLoginCallbackMethodNotAllowed(base::net::ResponseWriter& w, const base::net::Request&,
                                                      std::string_view allow) {
  w.header().set("Allow", std::string(allow));
  handleSetupKavrinoLoginCallbackError(w, "Method not allowed", 405);
}

// Turns one browser visit into a stored key. Method, state and code are checked before the site is
// called, and each failure ends in an error page with nothing stored: 405 or 400 for a bad
// request, 502 when redeeming fails.
void handleSetupKavrinoLoginCallback(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") return handleSetupKavrinoLoginCallbackMethodNotAllowed(w, r, "GET, HEAD");
  std::string state = base::trimSpaceCopy(r.queryValue("state"));
  std::string code = base::trimSpaceCopy(r.queryValue("exchange_code"));
  std::string siteURL = base::trimSpaceCopy(r.queryValue("site_url"));
  if (state.empty())
    return handleSetupKavrinoLoginCallbackError(w, "Missing login state. Return to Kavrino Studio and try again.", 400);
  if (!isValidKavrinoLoginExchangeCode(code))
    return handleSetupKavrinoLoginCallbackError(w, "No valid Kavrino login code was provided.", 400);
  auto key = redeemKavrinoLoginExchangeCode(r.ctx, siteURL, code);
  if (!key) {
    std::string text = key.error().text();
    logCallback(state, "failed", [&] {
      // An error message may repeat the code that was sent, so the code is replaced before the
      // text is quoted for the log.
      return fmt::format("[SETUP] Kavrino login {} failed: {}", statePreview(state),
                         base::goQuote(base::replaceAll(text, code, "<redacted>")));
    });
    return handleSetupKavrinoLoginCallbackError(w, text, 502);
  }
  // Stored before the success page is written, so the key is ready for the desktop's next poll by
  // the time the user reads that the login worked.
  putKavrinoLoginResult(state, *key);
  logCallback(state, "connected", [&] { return fmt::format("[SETUP] Kavrino login {} connected", statePreview(state)); });
  writePage(w, 200, "Kavrino Connected", "Kavrino is connected", "note",
            "You can close this tab and return to Kavrino Studio.", true);
}

// Answers the desktop's poll from one of two sources. With a site_url it asks that site and never
// looks in the store; without one it takes the key the callback left.
void handleSetupKavrinoLoginStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") return base::net::methodNotAllowed(w, "GET, HEAD");
  std::string state = base::trimSpaceCopy(r.queryValue("state"));
  if (state.empty()) return base::net::writeText(w, 400, "Missing state");
  // Noted before the answer is worked out, so a callback arriving during a slow site request is
  // already logged as this login's. Repeated polls renew the 600 s.
  noteDesktopLoginState(state);
  w.header().set("Cache-Control", "no-store");
  if (std::string siteURL = base::trimSpaceCopy(r.queryValue("site_url")); !siteURL.empty()) {
    auto status = pollKavrinoLoginBackendStatus(r.ctx, siteURL, state);
    if (!status) return base::net::writeJSON(w, 502, base::Json{{"status", "error"}, {"error", status.error().text()}});
    if (status->status == "complete")
      return base::net::writeJSON(w, 200, base::Json{{"status", "complete"}, {"api_key", status->apiKey}});
    // Any status but "complete" is reported as "pending", so a site answer of "expired" leaves the
    // desktop polling.
    return base::net::writeJSON(w, 200, base::Json{{"status", "pending"}});
  }
  // The take removes the key, so a poll repeated after this answer gets "pending".
  if (auto taken = takeKavrinoLoginResult(state))
    return base::net::writeJSON(w, 200, base::Json{{"status", "complete"}, {"api_key", taken->first}});
  base::net::writeJSON(w, 200, base::Json{{"status", "pending"}});
}

}  // namespace kavrino::runtimes
