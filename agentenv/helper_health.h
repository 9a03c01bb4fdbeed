// The helper_health event: this server's report to the product service of a failure it
// recovered from or of a clean-up it did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavrino::agentenv {

// Posts one helper_health event with the saved key, on a task of its own; sends nothing
// without a saved key and reports nothing. Replaceable; also used by the Codex runtime
// clean-up.
using HelperHealthPoster = std::function<void(const std::string& source, const std::string& reason,
                                              const std::string& detail, int64_t durationMs, int64_t thresholdMs)>;
extern HelperHealthPoster helperHealthEventPoster;

// The helper_health event object as JSON text (route_priority trimmed and cut to 150
// bytes on a character boundary).
std::string helperHealthEventJSON(const std::string& source, const std::string& reason, const std::string& detail,
                                  int64_t durationMs, int64_t thresholdMs);

}  // namespace kavrino::agentenv
