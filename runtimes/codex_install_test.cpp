/*
 * Runs the managed Codex install from end to end against a local release server. ReleaseHost
 * builds real tar.gz archives holding small shell scripts, serves them with a matching release
 * JSON and logs the requested paths. The tests then compare the installed files, the version
 * record and that log, which shows what was fetched and what was left alone. A release must be
 * published before the update that is to find it.
 */
#include "runtimes/codex_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/http_server.h"
#include "base/net/loopback_fakes_test.h"
#include "base/strings.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_download.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

using testing::TempDir;

// Running the script prints a version line, which is how a test gives a fake executable its
// version.
std::string script(const std::string& version) { return "#!/bin/sh\necho codex-cli " + version + "\n"; }

// A tar.gz holding one executable of the member's name, made by the system's tar.
std::string makeArchive(const TempDir& dir, const std::string& assetName, const std::string& content) {
  std::string work = dir.path() + "/build-" + assetName;
  std::filesystem::create_directories(work);
  // Cuts the 7 characters of ".tar.gz", so "x.tar.gz" holds a member named "x". The asset name
  // must end that way.
  std::string member = assetName.substr(0, assetName.size() - 7);
  EXPECT_TRUE(base::atomicWriteFile(work + "/" + member, content, {.mode = 0755}));
  std::string out = work + ".tar.gz";
  // With -C the archive holds the bare member name and no folder path. The archive is written
  // beside the work folder, not into it.
  EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + work + "' '" + member + "'").c_str()), 0);
  return *base::readFile(out);
}

// The release host: the API's latest release and the archives of any tag. Records the
// paths asked for.
class ReleaseHost {
 public:
  // The environment is set in the body, after server_ has been built and its address is known.
  ReleaseHost()
      : server_([this](base::net::ResponseWriter& w, base::net::Request& r) {
          std::lock_guard lock(mu_);
          // Logged before the lookup, so requests answered with 404 are recorded as well.
          log_.push_back(r.path);
          if (r.path == "/repos/openai/codex/releases/latest") {
            if (latestStatus_ != 200) return w.writeHeader(latestStatus_);
            return w.write(latest_);
          }
          auto it = files_.find(r.path);
          if (it == files_.end()) return w.writeHeader(404);
          w.write(it->second);
        }) {
    base::env::set("KAVRINO_GITHUB_API_URL", "http://" + server_.address());
    base::env::set("KAVRINO_GITHUB_URL", "http://" + server_.address());
  }
  ~ReleaseHost() {
    base::env::unset("KAVRINO_GITHUB_API_URL");
    base::env::unset("KAVRINO_GITHUB_URL");
    base::env::unset("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING");
  }

  // A release of the version whose two archives hold scripts printing it; returns its JSON.
  std::string publish(const TempDir& dir, const std::string& version, bool asLatest) {
    // The tag carries the prefix: version "0.170.0" becomes "rust-v0.170.0", in the download path
    // as in the JSON.
    std::string tag = "rust-v" + version;
    CodexAssetNames n = codexAssetNames();
    std::string assets;
    for (const std::string& name : {n.main, n.host}) {
      // The trailing comment line gives the two scripts different bytes, and so different digests,
      // though both print the same version.
      std::string bytes = makeArchive(dir, name, script(version) + "# " + name + "\n");
      std::string path = "/openai/codex/releases/download/" + tag + "/" + name;
      std::lock_guard lock(mu_);
      files_[path] = bytes;
      // The digest and the size are those of the archive, not of the executable inside it. Doubled
      // braces print as single ones, and the leading {} is the comma before the second asset.
      assets += fmt::format(R"({}{{"name":"{}","browser_download_url":"http://{}{}","digest":"sha256:{}","size":{}}})",
                            assets.empty() ? "" : ",", name, server_.address(), path,
                            base::hexEncode(base::sha256(bytes)), bytes.size());
    }
    std::string json = fmt::format(R"({{"tag_name":"{}","assets":[{}]}})", tag, assets);
    // A release that is not the latest can still be downloaded by its tag, but the latest-release
    // request does not return it. The pinned release is set up that way.
    if (asLatest) {
      std::lock_guard lock(mu_);
      latest_ = json;
    }
    return json;
  }
  void failLatest(int status) {
    std::lock_guard lock(mu_);
    latestStatus_ = status;
  }
  std::vector<std::string> downloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Keeps the archive requests alone and cuts each to its file name. The tag is lost, so two
    // releases can be told apart here only by the number of downloads.
    for (auto& p : log_) {
      if (base::startsWith(p, "/openai/")) out.push_back(p.substr(p.rfind('/') + 1));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string latest_;                        // guarded by mu_
  int latestStatus_ = 200;                    // guarded by mu_
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::vector<std::string> log_;              // guarded by mu_
  // Declared last, so it is built after the fields its handler uses and destroyed before them.
  base::net::testing_support::LoopbackServer server_;
};

struct Runtime {
  TempDir dir;
  // Uses `dir`, which therefore has to be declared before it.
  std::string P = dir.path() + "/codex/codex";
  Runtime() { std::filesystem::create_directories(dir.path() + "/codex"); }
  std::string main() const { return *base::readFile(P); }
};

// Takes one folder through three updates: a fresh install with two downloads, a second call with
// none, and a repair that fetches a single archive.
TEST(CodexInstall, InstallsTheLatestReleaseAndRecordsBothDigests) {
  ReleaseHost host;
  Runtime rt;
  host.publish(rt.dir, "0.170.0", true);
  auto report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  // The text after << is evaluated only when the assertion fails, which is when there is an error
  // to read.
  ASSERT_FALSE(report.error) << report.error->text();
  EXPECT_TRUE(report.updated);
  EXPECT_EQ(host.downloads(), (std::vector<std::string>{codexAssetNames().main, codexAssetNames().host}));
  codexVersionInfo info = readCodexVersionInfo(rt.P);
  EXPECT_EQ(info.Version, "rust-v0.170.0");
  EXPECT_EQ(info.RuntimeAssets, (std::vector<std::string>{codexAssetNames().main, codexAssetNames().host}));
  // The record holds the digest of the installed executable, while the release JSON holds that of
  // the archive.
  EXPECT_EQ(info.SHA256, *codexFileSHA256(rt.P));
  EXPECT_EQ(info.CodeModeHostSHA256, *codexFileSHA256(codexCodeModeHostPath(rt.P)));
  EXPECT_TRUE(codexInstalledRuntimeComplete(rt.P));
  struct stat st {};
  ASSERT_EQ(::stat(rt.P.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing of the install is left: no marker, no temporary, no cache.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(rt.dir.path() + "/codex")) left.push_back(e.path().filename());
  // The directory iterator gives no fixed order, so the names are sorted before they are compared.
  // The lock file is expected to stay.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".runtime-copy.lock", "codex", "codex-code-mode-host", "version.json"}));

  // Up to date: nothing fetched again.
  report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  EXPECT_FALSE(report.updated);
  EXPECT_EQ(host.downloads().size(), 2u);

  // Only the host missing: only its archive is fetched, the main digest is kept.
  std::string mainDigest = info.SHA256;
  std::filesystem::remove(codexCodeModeHostPath(rt.P));
  report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  ASSERT_FALSE(report.error) << report.error->text();
  EXPECT_TRUE(report.updated);
  EXPECT_EQ(host.downloads().back(), codexAssetNames().host);
  // 2 from the first install and 1 now. Had the main archive been fetched again, this would be 4.
  EXPECT_EQ(host.downloads().size(), 3u);
  EXPECT_EQ(readCodexVersionInfo(rt.P).SHA256, mainDigest);
}

TEST(CodexInstall, NeverDowngradesEvenWhenForced) {
  ReleaseHost host;
  Runtime rt;
  host.publish(rt.dir, "0.160.0", true);
  // No version record is written, so 0.170.0 can be learnt only by running the script.
  ASSERT_TRUE(base::atomicWriteFile(rt.P, script("0.170.0"), {.mode = 0755}));
  for (bool force : {false, true}) {
    auto report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, force);
    EXPECT_FALSE(report.updated);
    EXPECT_FALSE(report.error) << report.error->text();
  }
  EXPECT_TRUE(host.downloads().empty());
  // Equal to the last byte: the installed 0.170.0 is newer than the offered 0.160.0 and stays as
  // it was, forced or not.
  EXPECT_EQ(rt.main(), script("0.170.0"));
}

TEST(CodexInstall, LookupFailureFallsBackToThePinnedReleaseOnlyWhereThatIsSafe) {
  ReleaseHost host;
  Runtime rt;
  // Published without becoming the latest, and handed over as the pinned release through the
  // environment.
  base::env::set("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING", host.publish(rt.dir, "0.150.0", false));
  host.failLatest(500);

  // An executable whose version cannot be told: nothing is replaced.
  ASSERT_TRUE(base::atomicWriteFile(rt.P, "#!/bin/sh\nexit 3\n", {.mode = 0755}));
  auto report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(codexInstallStage(*report.error), "lookup");
  EXPECT_TRUE(report.lookupError && report.lookupError->hasKind("release_lookup_http"));
  EXPECT_TRUE(host.downloads().empty());

  // An empty folder gets the pinned release.
  std::filesystem::remove(rt.P);
  report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  ASSERT_FALSE(report.error) << report.error->text();
  EXPECT_TRUE(report.updated);
  // The lookup's error is kept in the report even though the install succeeded, so a caller can
  // see that the pinned release was used for want of an answer.
  EXPECT_EQ(report.lookupError->text(), "github release api returned HTTP 500");
  // The comment line names the main asset, which shows that the host's script did not end up in
  // its place.
  EXPECT_EQ(rt.main(), script("0.150.0") + "# " + codexAssetNames().main + "\n");
}

TEST(CodexInstall, APublishFailureKeepsTheMarkerAndTriesNoFallback) {
  ReleaseHost host;
  Runtime rt;
  // A usable pinned release is on offer, so the missing fallback below is a choice of the code and
  // not a lack of something to install.
  base::env::set("KAVRINO_CODEX_PINNED_RELEASE_FOR_TESTING", host.publish(rt.dir, "0.150.0", false));
  host.publish(rt.dir, "0.170.0", true);
  // A folder where the executable goes: the rename over it fails.
  std::filesystem::create_directories(rt.P + "/in-the-way");
  auto report = updateManagedCodexBinaryReport(base::Context::background(), rt.P, false);
  ASSERT_TRUE(report.error);
  EXPECT_TRUE(report.error->hasKind("publish")) << report.error->text();
  // The marker tells later readers of the folder that an update began and did not finish.
  EXPECT_TRUE(std::filesystem::exists(rt.P + ".update-in-progress"));
  // The 2 are the archives of the latest release; a fallback would have added the pinned ones.
  EXPECT_EQ(host.downloads().size(), 2u) << "no pinned fallback after a publish failure";
}

// The same release is checked twice, first against its own untouched files and then against a
// changed host executable.
TEST(CodexInstall, MetadataIsRestoredOnlyByProvingTheFilesAgainstTheRelease) {
  ReleaseHost host;
  Runtime rt;
  std::string json = host.publish(rt.dir, "0.150.0", false);
  codexRelease release = *parseCodexRelease(json);
  // The runtime of that release, installed by hand, without a version record.
  ASSERT_TRUE(installCodexRelease(base::Context::background(), release, rt.P));
  std::filesystem::remove(codexVersionFilePath(rt.P));
  auto [version, restored] = repairCodexRuntimeMetadataFromRelease(base::Context::background(), rt.P, release);
  EXPECT_TRUE(restored);
  EXPECT_EQ(version, "rust-v0.150.0");
  EXPECT_TRUE(codexInstalledRuntimeComplete(rt.P));

  // Same version text, other bytes: no proof, nothing written.
  std::filesystem::remove(codexVersionFilePath(rt.P));
  // The changed file still prints 0.150.0, so a check of the version alone would accept it. Only
  // its bytes differ.
  ASSERT_TRUE(base::atomicWriteFile(codexCodeModeHostPath(rt.P), script("0.150.0") + "# tampered\n", {.mode = 0755}));
  EXPECT_FALSE(repairCodexRuntimeMetadataFromRelease(base::Context::background(), rt.P, release).second);
  // The record was deleted above, so an empty digest shows that the refused repair did not write a
  // new one.
  EXPECT_TRUE(readCodexVersionInfo(rt.P).CodeModeHostSHA256.empty());
}

}  // namespace
}  // namespace kavrino::runtimes
