// The first-output switch: three Codex features that make a turn's first output appear
// sooner ("stream": live agent text; "startup": launch shortcuts; "timeline": turn timeline
// telemetry) are turned off remotely by the site of the user's key. It fails closed: a
// feature is on only while the site's last confirmation (fetched, or read from the cache
// file) is at most 900 s old and does not name it. KAVRINO_HELPER_FIRST_OUTPUT_DISABLED,
// when set (even empty), replaces the site entirely.
//
// One refresher task per site base fetches "/desktop-runtime-config" at once and then every
// 300 s, and keeps the last answer in <KAVRINO_USERDATA>/state/helper-first-output-switch.json.
//
// Threading: every function may be called from any task. One lock guards the site table;
// fetches and cache writes run outside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

// The features that are switched off.
struct firstOutputDisabledSet {
  bool stream = false;
  bool startup = false;
  bool timeline = false;
  bool operator==(const firstOutputDisabledSet&) const = default;
  static firstOutputDisabledSet all() { return {true, true, true}; }
};

// Comma-separated words, trimmed and lower-cased: "stream", "startup", "timeline" turn off
// one feature; "*", "1", "on", "all", "yes", "true" turn off all three; others are ignored.
firstOutputDisabledSet parseFirstOutputDisabled(std::string_view text);

// The site's answer: the "helper_first_output_disabled" text ("" when absent or null), or
// nullopt when the fetch failed. Replaceable for tests (setFetchRemoteFirstOutputSwitch).
using FirstOutputSwitchFetch = std::function<std::optional<std::string>(const std::string& siteBase)>;
std::optional<std::string> fetchRemoteFirstOutputSwitch(const std::string& siteBase);
// nullptr restores the HTTP fetch. Returns the previous value.
FirstOutputSwitchFetch setFetchRemoteFirstOutputSwitch(FirstOutputSwitchFetch fn);
// The HTTP fetch's reading of a runtime configuration document: the disabled text, or
// nullopt when the key holds anything but a string or null.
std::optional<std::string> firstOutputDisabledFromConfig(const base::Json& config);

// Cache file: empty path when KAVRINO_USERDATA is unset or blank.
std::string firstOutputSwitchCachePath();
base::Status saveFirstOutputSwitch(const std::string& siteBase, const std::string& disabledText,
                                   std::chrono::system_clock::time_point at);
struct firstOutputSwitchRecord {
  std::string disabledText;
  std::chrono::system_clock::time_point at;
};
// The cached record when it was written for exactly this base.
std::optional<firstOutputSwitchRecord> loadFirstOutputSwitchAt(const std::string& siteBase);

// The disabled set in force now for a key: the environment variable, else all off without
// a key, else the site's confirmed set while fresh. Starts the site's refresher when none
// runs.
firstOutputDisabledSet firstOutputDisabledNow(const std::string& apiKey);
// Waits until the site's refresher finished its first attempt, the time-out passes or
// cancel ends (nullptr: no cancel). Returns at once with the environment variable set or
// no key.
void waitFirstOutputSwitch(const std::string& apiKey, std::chrono::nanoseconds timeout,
                           const base::ContextPtr& cancel = nullptr);
// Stops every refresher; with forbidNew none starts again in this process. True when all
// ended within the time-out. A refresher stopped mid-fetch drops its answer.
bool stopFirstOutputSwitchRefreshers(std::chrono::nanoseconds timeout, bool forbidNew);

// Evaluates the switch for the session's key and freezes it on the session for the prompt.
session::firstOutputSwitchSnapshot snapshotFirstOutputSwitch(session::ClaudeSession& s);
// The flags frozen by the last snapshot.
session::firstOutputSwitchSnapshot currentFirstOutputSwitch(session::ClaudeSession& s);

// Site bases with an entry, sorted.
std::vector<std::string> firstOutputSwitchSitesForTesting();
// Stops the refreshers (waiting for them), forgets every entry and allows refreshers again.
void resetFirstOutputSwitchForTesting();
// Period between a refresher's attempts (300 s unless changed).
void setFirstOutputSwitchRefreshPeriodForTesting(std::chrono::nanoseconds period);

}  // namespace kavrino::codex
