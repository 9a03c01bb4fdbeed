// Which Codex release to install: a release as the GitHub releases API describes it, the
// two runtime assets of this platform in it, and the built-in pinned release used when
// the lookup fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::runtimes {

struct codexReleaseAsset {
  std::string Name{};
  std::string BrowserDownloadURL{};
  // Further addresses tried after the primary one; never read from or written to JSON.
  std::vector<std::string> AlternateDownloadURLs{};
  std::string Digest{};  // "sha256:<64 hex>", may be empty
  int64_t Size = 0;      // 0 when unknown
};

struct codexRelease {
  std::string TagName;
  std::vector<codexReleaseAsset> Assets;
};

// The pinned release's tag.
inline constexpr std::string_view kCodexPinnedReleaseTag = "rust-v0.153.3";

// Decodes one API answer; extra keys are ignored. Errors: not JSON, a key of the wrong
// type, "github release api returned no tag_name".
base::Result<codexRelease> parseCodexRelease(std::string_view body);

// GET of an API address (User-Agent "kavrino-ruroz", Accept "application/vnd.github+json")
// under ctx. A status other than 200 fails with "github release api returned HTTP %d",
// kind "release_lookup_http" and code() the status; transport errors come unchanged.
base::Result<codexRelease> fetchCodexReleaseFromURL(const base::ContextPtr& ctx, const std::string& address);
base::Result<codexRelease> fetchLatestCodexRelease(const base::ContextPtr& ctx);

// "codex release asset not found for %s" when no asset has exactly that name.
base::Result<codexReleaseAsset> resolveCodexReleaseAssetByName(const codexRelease& release, std::string_view name);
// Main executable's archive first, then the code-mode host's; the first lookup error.
base::Result<std::vector<codexReleaseAsset>> resolveCodexReleaseRuntimeAssets(const codexRelease& release);

// A fresh copy of the pinned release on each call. The digests of the pinned archives are
// not known to this build, so its assets carry none and fail verification before anything
// is installed. KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING (an API answer as JSON) replaces
// it in tests.
codexRelease codexFallbackRelease();
std::optional<codexReleaseAsset> codexPinnedFallbackAsset(std::string_view name);

}  // namespace kavrino::runtimes
