/*
 * Looks up a Codex release over HTTP, decodes the JSON answer into a codexRelease and picks this
 * platform's two archives out of it by name. A fetch gathers the body in memory and hands it to
 * parseCodexRelease once the download has succeeded. The pinned release is built from constants in
 * the same shape, so the same name lookup serves both. Nothing here switches from a failed fetch
 * to the pinned release; that choice is the caller's.
 */
#include "runtimes/codex_release.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/net/download.h"
#include "base/strings.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_binary.h"
#include "runtimes/release_hosts.h"

namespace kavrino::runtimes {
namespace {

// Far above any real release description; a host that sends more is not one.
constexpr uint64_t kMaxReleaseAnswerBytes = 16 << 20;

// A missing key and an explicit null both give an empty string, so optional keys such as digest
// need no special case; a value of another type, such as the number 5, is an error.
base::Result<std::string> stringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::fail(fmt::format("json: cannot decode {} of type {} as text", key, it->type_name()));
  return it->get<std::string>();
}

}  // namespace

base::Result<codexRelease> parseCodexRelease(std::string_view body) {
  auto doc = base::parseJson(body);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail(fmt::format("json: cannot decode {} as a release", doc->type_name()));
  codexRelease release;
  auto tag = stringMember(*doc, "tag_name");
  if (!tag) return base::fail(tag.error());
  release.TagName = *tag;
  // Missing or null assets leave the list empty and the release still parses; the lookup by name
  // then reports what is absent.
  if (auto it = doc->find("assets"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("json: cannot decode assets as a list");
    for (const auto& a : *it) {
      if (!a.is_object()) return base::fail("json: cannot decode an asset of type " + std::string(a.type_name()));
      codexReleaseAsset asset;
      for (auto [key, field] : {std::pair{"name", &asset.Name}, std::pair{"browser_download_url", &asset.BrowserDownloadURL},
                                std::pair{"digest", &asset.Digest}}) {
        auto v = stringMember(a, key);
        if (!v) return base::fail(v.error());
        *field = *v;
      }
      if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
        // A float such as 1000.0 is refused as well as text; a missing or null size leaves 0.
        if (!s->is_number_integer()) return base::fail("json: cannot decode size as an integer");
        asset.Size = s->get<int64_t>();
      }
      release.Assets.push_back(std::move(asset));
    }
  }
  // Only the check trims: a tag of two spaces fails, while " v1" passes and is stored with its
  // space.
  if (base::trimSpace(release.TagName).empty()) return base::fail("github release api returned no tag_name");
  return release;
}

base::Result<codexRelease> fetchCodexReleaseFromURL(const base::ContextPtr& ctx, const std::string& address) {
  base::net::DownloadRequest req;
  req.url = address;
  req.headers.set("User-Agent", "kavrino-ruroz");
  req.headers.set("Accept", "application/vnd.github+json");
  req.maxBodyBytes = kMaxReleaseAnswerBytes;
  std::string body;
  int status = 0;
  base::net::DownloadSink sink{
      [&](const base::net::DownloadResponse& r) -> base::Status {
        // Kept outside the callback so that the code after the download can tell a refused status
        // from a broken transfer.
        status = r.status;
        // The body of a failed lookup is not read.
        if (r.status != 200) {
          return base::fail(
              base::Error(fmt::format("github release api returned HTTP {}", r.status), "release_lookup_http")
                  .withCode(r.status));
        }
        return {};
      },
      [&](std::string_view piece) -> base::Status {
        body.append(piece);
        return {};
      }};
  auto r = base::net::download(req, sink, ctx);
  if (!r) {
    // Builds the status error again from the saved number, so text, kind and code are the same
    // whatever error download hands back after the sink refused. With status 0 (no answer seen) or
    // a failure after a 200, download's own error is passed on.
    if (status != 0 && status != 200) {
      return base::fail(base::Error(fmt::format("github release api returned HTTP {}", status), "release_lookup_http")
                            .withCode(status));
    }
    return base::fail(r.error());
  }
  return parseCodexRelease(body);
}

base::Result<codexRelease> fetchLatestCodexRelease(const base::ContextPtr& ctx) {
  return fetchCodexReleaseFromURL(ctx, codexLatestReleaseAPIURL());
}

base::Result<codexReleaseAsset> resolveCodexReleaseAssetByName(const codexRelease& release, std::string_view name) {
  for (const auto& a : release.Assets) {
    // Case counts here, and of two assets with the same name the first wins.
    if (a.Name == name) return a;
  }
  return base::fail(fmt::format("codex release asset not found for {}", name));
}

base::Result<std::vector<codexReleaseAsset>> resolveCodexReleaseRuntimeAssets(const codexRelease& release) {
  CodexAssetNames names = codexAssetNames();
  std::vector<codexReleaseAsset> out;
  // All or nothing: if the second archive is missing, the first one already found is dropped with
  // the error.
  for (const std::string& name : {names.main, names.host}) {
    auto a = resolveCodexReleaseAssetByName(release, name);
    if (!a) return base::fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

codexRelease codexFallbackRelease() {
  if (std::string forTesting = base::env::trimmed("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING"); !forTesting.empty()) {
    // A value that does not parse is passed over without a message, and the pinned release is
    // built instead.
    if (auto r = parseCodexRelease(forTesting)) return *r;
  }
  CodexAssetNames names = codexAssetNames();
  bool darwinX64 = platform::osName() == "darwin" && platform::archName() == "amd64";
  codexRelease release{std::string(kCodexPinnedReleaseTag), {}};
  for (const std::string& name : {names.main, names.host}) {
    codexReleaseAsset a;
    a.Name = name;
    a.BrowserDownloadURL = codexReleaseDownloadURL(kCodexPinnedReleaseTag, name);
    // Only the sizes of the macOS x86-64 archives are known; no digest is, and none is
    // made up: without one the archive fails verification and nothing is installed.
    if (darwinX64) a.Size = name == names.main ? 95187025 : 24323665;
    release.Assets.push_back(std::move(a));
  }
  return release;
}

std::optional<codexReleaseAsset> codexPinnedFallbackAsset(std::string_view name) {
  // The lookup returns a copy of the asset, so the result outlives the temporary release it came
  // from.
  auto a = resolveCodexReleaseAssetByName(codexFallbackRelease(), name);
  if (!a) return std::nullopt;
  return *a;
}

}  // namespace kavrino::runtimes
