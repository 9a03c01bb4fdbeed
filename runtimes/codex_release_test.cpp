/*
 * Checks release parsing, asset lookup, the pinned release and the addresses built for GitHub,
 * using JSON made by releaseJson and, for the fetch, a loopback HTTP server. Several tests
 * redirect hosts or replace the pinned release through environment variables. Those are shared by
 * the whole process, so each such test unsets them at its end, and a test that stops early on an
 * ASSERT can leave one set for the next.
 */
#include "runtimes/codex_release.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/net/http_server.h"
#include "base/net/loopback_fakes_test.h"
#include "runtimes/codex_binary.h"
#include "runtimes/release_hosts.h"

namespace kavrino::runtimes {
namespace {

// Doubled braces are literal braces to fmt. An asset for a fixed platform comes first, so the main
// archive is at index 1 and the host at index 2; the host has no digest, and id, draft, uploader
// are keys the parser does not know.
std::string releaseJson(const std::string& tag, const CodexAssetNames& n) {
  return fmt::format(R"({{"tag_name":"{}","id":7,"draft":false,"assets":[
    {{"name":"codex-aarch64-apple-darwin.tar.gz","browser_download_url":"https://x/a","size":1}},
    {{"name":"{}","browser_download_url":"https://x/main","digest":"sha256:{}","size":1000,"uploader":{{}}}},
    {{"name":"{}","browser_download_url":"https://x/host","size":20}}]}})",
                     tag, n.main, std::string(64, 'a'), n.host);
}

TEST(CodexRelease, RuntimeAssetsAreFoundByExactNameInAnAnswerWithExtras) {
  CodexAssetNames n = codexAssetNames();
  auto r = parseCodexRelease(releaseJson("rust-v0.170.0", n));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TagName, "rust-v0.170.0");
  auto assets = resolveCodexReleaseRuntimeAssets(*r);
  ASSERT_TRUE(assets) << assets.error().text();
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0].BrowserDownloadURL, "https://x/main");
  EXPECT_EQ((*assets)[0].Size, 1000);
  EXPECT_EQ((*assets)[1].Name, n.host);
  EXPECT_EQ((*assets)[1].Digest, "");  // accepted here; verification refuses it later

  // Index 2 is the host archive in releaseJson's order. Changing the case of one letter must be
  // enough to lose it, and the error must name the archive that was asked for.
  std::string upper = n.host;
  upper[0] = 'C';
  r->Assets[2].Name = upper;
  auto missing = resolveCodexReleaseRuntimeAssets(*r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "codex release asset not found for " + n.host);
}

TEST(CodexRelease, MalformedAnswersFail) {
  CodexAssetNames n = codexAssetNames();
  struct Case {
    std::string body;
    // An empty text means that only the failure is checked, not its wording, which for these
    // bodies comes from the JSON decoding.
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {releaseJson("  ", n), "github release api returned no tag_name"},
           {R"({"assets":[]})", "github release api returned no tag_name"},
           {R"({"tag_name":5})", ""},
           {R"({"tag_name":"t","assets":[{"name":"a","size":"big"}]})", ""},
           {"[1]", ""},
           {"not json", ""},
       }) {
    auto r = parseCodexRelease(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(CodexRelease, PinnedReleaseIsAFreshCopyWithoutMadeUpDigests) {
  // A value left in the environment would replace the pinned release and break the checks below.
  base::env::unset("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING");
  codexRelease a = codexFallbackRelease();
  // The changes to a must not show up in b, which proves that the two calls share no data.
  a.Assets[0].Digest = "sha256:changed";
  a.TagName = "other";
  codexRelease b = codexFallbackRelease();
  EXPECT_EQ(b.TagName, "rust-v0.153.3");
  ASSERT_EQ(b.Assets.size(), 2u);
  EXPECT_EQ(b.Assets[0].Name, codexAssetNames().main);
  EXPECT_EQ(b.Assets[0].Digest, "");
  EXPECT_EQ(b.Assets[1].BrowserDownloadURL,
            githubWebBaseURL() + "/openai/codex/releases/download/rust-v0.153.3/" + codexAssetNames().host);
  EXPECT_TRUE(codexPinnedFallbackAsset(codexAssetNames().host).has_value());
  EXPECT_FALSE(codexPinnedFallbackAsset("codex.exe").has_value());

  // The same call now answers from the variable, so it is read on each call and not cached.
  base::env::set("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING", releaseJson("rust-v0.1.0", codexAssetNames()));
  EXPECT_EQ(codexFallbackRelease().TagName, "rust-v0.1.0");
  base::env::unset("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING");
}

TEST(ReleaseHosts, HostsAreSettingsAndNamesStayOneSegment) {
  // One base address ends in a slash and the other does not; the expected addresses have a single
  // slash at the join either way.
  base::env::set("KAVRINO_GITHUB_API_URL", "http://127.0.0.1:9/api/");
  base::env::set("KAVRINO_GITHUB_URL", "http://127.0.0.1:9");
  // Slashes, "?" and "#" inside a tag must be escaped, or the tag would reach another path or
  // start a query. With its slashes escaped, "../../x" is one segment and its dots can stay; a
  // name that is just ".." would still mean the parent folder, so below its dots become %2E%2E.
  EXPECT_EQ(codexReleaseByTagAPIURL("../../x?y#z"),
            "http://127.0.0.1:9/api/repos/openai/codex/releases/tags/..%2F..%2Fx%3Fy%23z");
  EXPECT_EQ(codexReleaseDownloadURL("..", "a b.tar.gz"),
            "http://127.0.0.1:9/openai/codex/releases/download/%2E%2E/a%20b.tar.gz");
  base::env::unset("KAVRINO_GITHUB_API_URL");
  base::env::unset("KAVRINO_GITHUB_URL");
  // With both variables gone, the public API host is the default.
  EXPECT_EQ(codexLatestReleaseAPIURL(), "https://api.github.com/repos/openai/codex/releases/latest");
}

TEST(CodexRelease, LookupAsksTheAPIAndReportsItsStatus) {
  std::string seenAccept;
  // Guards seenAccept, which the server's handler writes and the test body reads.
  std::mutex mu;
  base::net::testing_support::LoopbackServer server([&](base::net::ResponseWriter& w, base::net::Request& r) {
    {
      std::lock_guard lock(mu);
      seenAccept = r.headers.get("Accept") + "|" + r.headers.get("User-Agent");
    }
    // Only the latest-release path gets an answer; a lookup by tag falls through to the 503.
    if (r.path == "/repos/openai/codex/releases/latest") return w.write(releaseJson("rust-v0.170.0", codexAssetNames()));
    w.writeHeader(503);
    w.write("busy");
  });
  base::env::set("KAVRINO_GITHUB_API_URL", "http://" + server.address());
  auto r = fetchLatestCodexRelease(base::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TagName, "rust-v0.170.0");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seenAccept, "application/vnd.github+json|kavrino-ruroz");
  }
  // The body "busy" must not matter: the error is made from the status alone.
  auto bad = fetchCodexReleaseFromURL(base::Context::background(), codexReleaseByTagAPIURL("rust-v1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "github release api returned HTTP 503");
  EXPECT_TRUE(bad.error().hasKind("release_lookup_http"));
  EXPECT_EQ(bad.error().code(), 503);
  base::env::unset("KAVRINO_GITHUB_API_URL");
}

}  // namespace
}  // namespace kavrino::runtimes
