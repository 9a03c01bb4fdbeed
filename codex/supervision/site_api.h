// The service's site API as the Codex supervision uses it: the spend checkpoint's mode
// (an environment override, else the site's runtime configuration, cached per site base)
// and the background poster of analytics events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::codex::supervision {

// "off", "shadow" or "enforce" for a mode word (trimmed, any case); nullopt otherwise.
std::optional<std::string> normalizeCodexSpendCheckpointMode(std::string_view word);

// The spend checkpoint's mode for a key. KAVRINO_SPEND_CHECKPOINT_MODE decides when it
// holds a mode word; else the cached mode of the key's configured site base, before any
// host failover ("shadow" until the site said otherwise; "enforce" only within 15 minutes
// of the last successful fetch). Starts a background refetch when none runs, the key is
// not blank and 5 minutes have passed since the last fetch ended. Never waits for the
// network, nor for a thread to start.
std::string codexSpendCheckpointModeFor(const std::string& apiKey);

// Reads the mode from the site: GET base + "/desktop-runtime-config" on the host the
// service failover chooses (its health probes run here, on the fetch's task) within 5 s,
// status 200, a JSON object in the first 16 KiB with a recognised "spend_checkpoint_mode".
// nullopt on any failure. Replaceable as a whole, before use.
extern std::function<std::optional<std::string>(const std::string& siteBase)> codexSpendModeSiteFetch;

// Posts one analytics event for the key on a task of its own and returns at once; a blank
// key drops it. Failures and non-200 answers are logged, never retried. Replaceable as a
// whole, before use.
extern std::function<void(const std::string& apiKey, const base::Json& event)> codexAnalyticsEventPoster;

// Returns once no mode fetch is running (tests).
void waitCodexSpendModeFetchesForTesting();
// Forgets every cached mode (tests).
void resetCodexSpendCheckpointModesForTesting();

}  // namespace kavrino::codex::supervision
