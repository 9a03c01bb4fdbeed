// The one POST of an analytics event to the service's site API, shared by every poster
// (helper health, the no-UI report, the Codex supervision events).
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::mcp {

// POSTs the JSON body to the site API base of the key plus "/analytics/ai-provider-event"
// with Content-Type "application/json" and X-Kavrino-API-Key (the trimmed key), within
// 8 s. The answer's body is not read. Returns the answer's status; an empty key fails
// without sending.
base::Result<int> postSiteAnalyticsEvent(const std::string& apiKey, const std::string& jsonBody);

}  // namespace kavrino::mcp
