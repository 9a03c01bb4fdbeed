/*
 * Fetches plugin data and runtime configuration over HTTP and turns each unusable answer into an
 * error that says which request failed. The two plugin calls share a loop over origins that
 * settles which server answers, and then judge the status and body themselves. The runtime
 * configuration is asked of one base only, so there a gateway failure is final.
 */
#include "codex/service_endpoints.h"

#include <nlohmann/json.hpp>

#include "base/net/http_client.h"
#include "base/strings.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

std::string joinURL(const std::string& origin, std::string_view path) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// The first origin whose answer is not a gateway failure; transport failures and 502-504
// move on.
base::Result<base::net::ClientResponse> fetchFromOrigins(const std::vector<std::string>& origins,
                                                         std::string_view path, size_t maxBody,
                                                         const base::ContextPtr& ctx) {
  std::string failures;
  std::optional<base::Error> last;
  for (const auto& origin : origins) {
    // Blank entries leave no failure behind, so a list holding nothing else ends in "no service
    // origin to ask".
    if (base::trimSpace(origin).empty()) continue;
    base::net::ClientRequest req;
    req.url = joinURL(origin, path);
    req.timeout = 10s;
    req.maxBodyBytes = maxBody;
    auto r = base::net::fetch(req, ctx);
    // Success here means only that an origin decided: a 404 or 500 is returned too, so callers
    // must still check for 200.
    if (r && (r->status < 502 || r->status > 504)) return r;
    base::Error e = r ? base::Error(fmt::format("{}: status {}", req.url, r->status))
                      : base::wrap(r.error(), req.url);
    // A cancelled request ends the loop at once, since the remaining origins would be asked under
    // the same context.
    if (!r && r.error().kind() == "canceled") return base::fail(e);
    failures += (failures.empty() ? "" : "; ") + e.text();
    last = e;
  }
  if (!last) return base::fail("no service origin to ask");
  // The text joins the failures in the order asked, but the error's kind is that of the last one.
  return base::fail(base::Error("every service origin failed: " + failures, last->kind()));
}

}  // namespace

base::Result<PluginVersionInfo> fetchPluginVersion(const std::vector<std::string>& origins,
                                                   const base::ContextPtr& ctx) {
  auto r = fetchFromOrigins(origins, "/plugin/version", 16384, ctx);
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::fail(fmt::format("plugin version: status {}", r->status));
  auto doc = base::parseJson(r->body);
  if (!doc || !doc->is_object()) return base::fail("plugin version: not a JSON object");
  // An absent member, one that is not a string and a blank one all read as empty, so the single
  // check below covers all three.
  auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? base::trimSpaceCopy(it->get<std::string>()) : "";
  };
  PluginVersionInfo info{text("version"), text("hash")};
  if (info.version.empty() || info.hash.empty()) return base::fail("plugin version: version or hash missing");
  return info;
}

base::Result<std::string> fetchPluginSource(const std::vector<std::string>& origins, const base::ContextPtr& ctx) {
  auto r = fetchFromOrigins(origins, "/plugin/StudioPlugin.lua", 8 << 20, ctx);
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::fail(fmt::format("plugin source: status {}", r->status));
  // The body can be 8 MiB, and returning a member of r without the move would copy it.
  return std::move(r->body);
}

base::Result<base::Json> fetchDesktopRuntimeConfig(const std::string& siteAPIBase, const base::ContextPtr& ctx) {
  if (base::trimSpace(siteAPIBase).empty()) return base::fail("no site API base");
  base::net::ClientRequest req;
  req.url = joinURL(base::trimSpaceCopy(siteAPIBase), "/desktop-runtime-config");
  req.timeout = 4s;
  req.maxBodyBytes = 16384;
  auto r = base::net::fetch(req, ctx);
  if (!r) return base::fail(base::wrap(r.error(), "desktop runtime config"));
  if (r->status != 200) return base::fail(fmt::format("desktop runtime config: status {}", r->status));
  auto doc = base::parseJson(r->body);
  if (!doc || !doc->is_object()) return base::fail("desktop runtime config: not a JSON object");
  return *doc;
}

}  // namespace kavrino::codex
