// Where Codex releases are looked up and downloaded from. Both hosts are settings so
// that tests can stand a fake release host on loopback:
//   KAVRINO_GITHUB_API_URL  the REST API (default https://api.github.com)
//   KAVRINO_GITHUB_URL      the web host serving release downloads (default https://github.com)
// Read afresh on every call; a trailing "/" is dropped.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::runtimes {

std::string githubAPIBaseURL();
std::string githubWebBaseURL();

// Text percent-encoded as one path segment: a tag or an asset name can never add a
// folder, a query or a fragment to the address it is put in.
std::string escapePathSegment(std::string_view text);

// <API>/repos/openai/codex/releases/latest and .../tags/<tag>.
std::string codexLatestReleaseAPIURL();
std::string codexReleaseByTagAPIURL(std::string_view tag);
// <web>/openai/codex/releases/download/<tag>/<asset>.
std::string codexReleaseDownloadURL(std::string_view tag, std::string_view assetName);

}  // namespace kavrino::runtimes
