/*
 * Wraps a handler so that replies carry the CORS headers the options allow. A preflight is
 * answered here with 204 and never reaches the wrapped handler; any other request gets its headers
 * first and is then passed on, whatever its origin. A refusal shows only as missing
 * Access-Control-Allow headers, which makes the browser withhold the reply from the page.
 */
#include "base/net/cors.h"

#include "base/strings.h"

namespace kavrino::base::net {
namespace {

bool methodAllowed(const CorsOptions& o, std::string_view method) {
  if (method == "OPTIONS") return true;
  for (const auto& m : o.allowedMethods) {
    if (m == method) return true;
  }
  return false;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void handlePreflight(const CorsOptions& o, ResponseWriter& w, const Request& r) {
  Headers& h = w.header();
  // Vary is added before any return, so caches keep refused and granted answers apart too.
  h.add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  if (o.allowPrivateNetwork) h.add("Vary", "Access-Control-Request-Private-Network");
  std::string origin = r.headers.get("Origin");
  // An unset originAllowed refuses every origin.
  if (origin.empty() || !o.originAllowed || !o.originAllowed(r)) return;
  // A method asked for as "patch" is compared as "PATCH", so allowedMethods must hold uppercase
  // names.
  std::string method = upperAscii(r.headers.get("Access-Control-Request-Method"));
  if (!methodAllowed(o, method)) return;
  std::string reqHeaders = r.headers.get("Access-Control-Request-Headers");
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Methods", method);
  if (!trimSpace(reqHeaders).empty() && o.allowAnyHeader) h.set("Access-Control-Allow-Headers", reqHeaders);
  if (o.allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
  if (o.allowPrivateNetwork && r.headers.get("Access-Control-Request-Private-Network") == "true") {
    h.set("Access-Control-Allow-Private-Network", "true");
  }
}

void addActualHeaders(const CorsOptions& o, ResponseWriter& w, const Request& r) {
  Headers& h = w.header();
  h.add("Vary", "Origin");
  std::string origin = r.headers.get("Origin");
  if (origin.empty() || !o.originAllowed || !o.originAllowed(r)) return;
  if (!methodAllowed(o, r.method)) return;
  // The origin is echoed rather than "*", which browsers reject for requests with credentials.
  h.set("Access-Control-Allow-Origin", origin);
  if (o.allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
}

}  // namespace

bool isPreflight(const Request& r) { return r.method == "OPTIONS" && r.headers.has("Access-Control-Request-Method"); }

Handler corsHandler(CorsOptions options, Handler next) {
  // Copies of the returned handler share this one set of options.
  auto o = std::make_shared<CorsOptions>(std::move(options));
  return [o, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (isPreflight(r)) {
      handlePreflight(*o, w, r);
      w.writeHeader(204);
      return;
    }
    addActualHeaders(*o, w, r);
    next(w, r);
  };
}

}  // namespace kavrino::base::net
