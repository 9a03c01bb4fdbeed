// Whether Blender may be confined, as far as the user and the service say. The words of
// KAVRINO_BLENDER_SANDBOX decide first ("0", "no", "off", "false" / "1", "on", "yes",
// "true", trimmed, any case); else the service's runtime configuration, whose
// `blender_os_sandbox_disabled` lists the systems where the sandbox is off. The answer is
// fetched afresh per decision, kept per site base for this run and on disk
// (sandbox-flag.json) for a later run whose fetch fails; with no key and nothing known the
// sandbox stays off (fail open), which the session is told.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kavrino::blender {

using SandboxSystems = std::set<std::string>;

// Comma-separated words: "*"/"all" every system, "linux", "macos"/"darwin", "win"/"windows";
// others ignored.
SandboxSystems parseBlenderSandboxDisabled(const std::string& text);

// The override word of KAVRINO_BLENDER_SANDBOX: true (on), false (off) or none.
std::optional<bool> blenderSandboxOverride();

// Why the switch keeps the sandbox off, for the session's notice: "" when it does not, or
// when the user or the service switched it off on purpose (no notice then).
struct SandboxSwitch {
  bool disabled = false;
  std::string unknownReason;  // set when off only because nothing is known
};
SandboxSwitch blenderSandboxSwitch(const std::string& apiKey);
inline bool blenderSandboxDisabled(const std::string& apiKey) { return blenderSandboxSwitch(apiKey).disabled; }

// Without a network call: the override, else this run's last successful fetch.
bool blenderSandboxMaybeOn();

void saveBlenderSandboxKill(const std::string& base, const SandboxSystems& disabled);
std::optional<SandboxSystems> loadBlenderSandboxKill(const std::string& base);
std::string blenderSandboxKillCachePath();

// GET {site base}/desktop-runtime-config within 4 s; the set when the field is a string.
extern std::function<std::optional<SandboxSystems>(const std::string& siteBase)> fetchBlenderSandboxKillSwitch;
// The site API base of a key; replaceable in tests.
extern std::function<std::string(const std::string& apiKey)> blenderSandboxSiteBase;

void resetBlenderSandboxSwitchForTesting();

}  // namespace kavrino::blender
