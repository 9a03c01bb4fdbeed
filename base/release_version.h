// Release version strings of the agent CLIs ("rust-v0.153.3", "codex-cli 0.177.3",
// "2.1.346 (Claude Code)"): parse, normalise and compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrino::base {

struct ReleaseVersion {
  int major = 0, minor = 0, patch = 0;
  bool prerelease = false;
};

// Lower-cased and trimmed; the prefixes "codex-cli ", "rust-v" and "v" are removed once
// each, in that order. The text is cut at the first "-" (a pre-release) or "+" (build
// metadata); then at least two dot-separated decimal parts; parts after the third are
// not checked.
std::optional<ReleaseVersion> parseCodexReleaseVersion(std::string_view text);

// "rust-v" followed by the first word after the prefixes, when that word parses; else
// empty. A pre-release or build suffix stays.
std::string normalizeCodexReleaseVersion(std::string_view text);

// (order, ok): order -1, 0 or 1 as a is lower, equal or higher; a pre-release is lower
// than the release of the same numbers; labels are never compared. ok false when
// either side does not parse.
std::pair<int, bool> compareCodexReleaseVersions(std::string_view a, std::string_view b);

}  // namespace kavrino::base
