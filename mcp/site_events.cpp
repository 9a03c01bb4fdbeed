/*
 * Sends one analytics event to the site API base chosen by the trimmed key, as a single POST that
 * is not to be resent.
 */
#include "mcp/site_events.h"

#include "base/net/http_client.h"
#include "base/strings.h"
#include "mcp/host_settings.h"

namespace kavrino::mcp {

base::Result<int> postSiteAnalyticsEvent(const std::string& apiKey, const std::string& jsonBody) {
  std::string key = base::trimSpaceCopy(apiKey);
  if (key.empty()) return base::fail("no Kavrino API key");
  base::net::ClientRequest req;
  req.method = "POST";
  req.url = codexSpendCheckpointSiteAPIBase(key) + "/analytics/ai-provider-event";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Kavrino-API-Key", key);
  req.body = jsonBody;
  req.timeout = std::chrono::seconds(8);
  req.maxBodyBytes = 64 << 10;  // the answer is not used
  req.mayResend = false;
  auto resp = base::net::fetch(req);
  if (!resp) return base::fail(resp.error());
  // An HTTP error status is returned as a success too; only a blank key or a failed exchange gives
  // an error.
  return resp->status;
}

}  // namespace kavrino::mcp
