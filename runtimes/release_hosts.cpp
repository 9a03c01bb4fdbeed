/*
 * Puts together the addresses used to look up and download Codex releases from a host setting, a
 * fixed repository path and caller text that has passed through escapePathSegment. Nothing is
 * cached, so a changed environment variable shows in the next address built.
 */
#include "runtimes/release_hosts.h"

#include <fmt/format.h>

#include "base/env.h"

namespace kavrino::runtimes {
namespace {

std::string hostSetting(std::string_view name, std::string_view fallback) {
  std::string v = base::env::trimmed(name);
  if (v.empty()) v = fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

std::string githubAPIBaseURL() { return hostSetting("KAVRINO_GITHUB_API_URL", "https://api.github.com"); }
std::string githubWebBaseURL() { return hostSetting("KAVRINO_GITHUB_URL", "https://github.com"); }

// For example "v1/a b" becomes "v1%2Fa%20b", and ".." becomes "%2E%2E", while the dots in "v1.2"
// stay as they are.
std::string escapePathSegment(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 0x7F formats as exactly two hex digits: "é" in UTF-8 gives
  // "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    // "." and ".." alone would still name a folder step.
    if (unreserved && !(c == '.' && (text == "." || text == ".."))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string codexLatestReleaseAPIURL() { return githubAPIBaseURL() + "/repos/openai/codex/releases/latest"; }

std::string codexReleaseByTagAPIURL(std::string_view tag) {
  return githubAPIBaseURL() + "/repos/openai/codex/releases/tags/" + escapePathSegment(tag);
}

std::string codexReleaseDownloadURL(std::string_view tag, std::string_view assetName) {
  return githubWebBaseURL() + "/openai/codex/releases/download/" + escapePathSegment(tag) + "/" +
         escapePathSegment(assetName);
}

}  // namespace kavrino::runtimes
