/*
 * Builds the configuration URL from a site base, fetches it under tight limits and returns the
 * body only if it is a JSON object; other outcomes become errors.
 */
#include "mcp/service_endpoints.h"

#include <nlohmann/json.hpp>

#include "base/net/http_client.h"
#include "base/strings.h"

namespace kavrino::mcp {

using namespace std::chrono_literals;

namespace {

std::string endpointURL(const std::string& origin, std::string_view path) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

}  // namespace

base::Result<base::Json> fetchDesktopRuntimeConfig(const std::string& siteAPIBase, const base::ContextPtr& ctx) {
  if (base::trimSpace(siteAPIBase).empty()) return base::fail("no site API base");
  base::net::ClientRequest req;
  req.url = endpointURL(base::trimSpaceCopy(siteAPIBase), "/desktop-runtime-config");
  req.timeout = 4s;
  req.maxBodyBytes = 16384;
  auto r = base::net::fetch(req, ctx);
  if (!r) return base::fail(base::wrap(r.error(), "desktop runtime config"));
  // Only 200 counts, so even another success status is an error.
  if (r->status != 200) return base::fail(fmt::format("desktop runtime config: status {}", r->status));
  auto doc = base::parseJson(r->body);
  if (!doc || !doc->is_object()) return base::fail("desktop runtime config: not a JSON object");
  return *doc;
}

}  // namespace kavrino::mcp
