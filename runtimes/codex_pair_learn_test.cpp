/*
 * Runs the learning against a loopback server that plays the release host, with archives made by
 * the system's tar, and reads the result back from the files beside a test runtime. TagHost needs
 * the ManagedRuntime first, since it points that runtime's environment at its server, and a
 * release must be published before the lookup. The failure time and the generation are
 * process-wide, so tests reset the first and compare the second with a value taken beforehand.
 */
#include "runtimes/codex_pair_learn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/hash.h"
#include "base/net/loopback_fakes_test.h"
#include "runtimes/codex_archive.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_pair.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_pair_learn_test {

using testing::LogCapture;
using testing::ManagedRuntime;
using testing::TempDir;

// A tar.gz made by the system's tar from the given files (name → content).
std::string tarGz(TempDir& dir, const std::map<std::string, std::string>& files) {
  // Numbers the folders so that several archives made in one test do not mix their files.
  static int n = 0;
  std::string work = dir.path() + "/tar-" + std::to_string(++n);
  std::string names;
  for (const auto& [name, content] : files) {
    dir.put(work.substr(dir.path().size() + 1) + "/" + name, content, 0755);
    names += " '" + name + "'";
  }
  EXPECT_EQ(std::system(("tar -czf '" + work + ".tgz' -C '" + work + "'" + names).c_str()), 0);
  return *base::readFile(work + ".tgz");
}

// The release host: one release by tag whose host asset is the given archive, published
// with the given digest text.
class TagHost {
 public:
  explicit TagHost(ManagedRuntime& rt)
      : server_([this](base::net::ResponseWriter& w, base::net::Request& r) {
          // A request may be served while the test calls publish, so both take the lock.
          std::lock_guard lock(mu_);
          auto it = files_.find(r.path);
          if (it == files_.end()) return w.writeHeader(404);
          w.write(it->second);
        }) {
    rt.env.set("KAVRINO_GITHUB_API_URL", "http://" + server_.address());
  }
  void publish(const std::string& tag, const std::string& archive, const std::string& digest) {
    std::string name = codexAssetNames().host;
    std::lock_guard lock(mu_);
    files_["/download/" + name] = archive;
    // The doubled braces are fmt's escape for literal ones. The asset's download address leads
    // back to this same server.
    files_["/repos/openai/codex/releases/tags/" + tag] = fmt::format(
        R"({{"tag_name":"{}","assets":[{{"name":"{}","browser_download_url":"http://{}/download/{}","digest":"{}"}}]}})",
        tag, name, server_.address(), name, digest);
  }

 private:
  // Declared before server_, so the lock and the map exist before the first request and outlive
  // the server.
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  base::net::testing_support::LoopbackServer server_;
};

std::string hexOf(const std::string& s) { return base::hexEncode(base::sha256(s)); }
std::string member() { return codexArchiveMemberName(codexAssetNames().host); }

TEST(CodexPairLearn, LearnsTheHostDigestFromTheReleaseArchive) {
  // A failure time left by an earlier test would make the backoff skip this attempt.
  resetCodexPairLearnForTesting();
  ManagedRuntime rt("0.170.1");
  rt.writeHost("installed host");
  rt.record("rust-v0.170.1", true);
  TagHost host(rt);
  // README sits beside the member to show that the reader picks by name; the digest learned is the
  // member's, the one published the archive's.
  std::string archive = tarGz(rt.dir, {{"README", "x"}, {member(), "released host"}});
  host.publish("rust-v0.170.1", archive, "sha256:" + hexOf(archive));
  ASSERT_TRUE(codexPairLearnNeeded(rt.P));
  uint64_t generation = codexRuntimePairGeneration();
  learnCodexRuntimePair(rt.P);
  EXPECT_EQ(codexRuntimePairGeneration(), generation + 1);
  EXPECT_EQ(base::readFile(codexLearnedHostDigestsPath(rt.P)).value_or(""),
            "{\"rust-v0.170.1\":\"" + hexOf("released host") + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(codexLearnedHostDigestsPath(rt.P).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(codexPairLearnNeeded(rt.P));
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 2) << "the installed host is not the release's";
  EXPECT_TRUE(codexWarmClientPairStale(generation, false));
  EXPECT_FALSE(codexWarmClientPairStale(generation, true)) << "launched with code mode off";
  // Nothing learned since this launch: the generations are equal, so the mismatch is not even
  // looked at.
  EXPECT_FALSE(codexWarmClientPairStale(generation + 1, false));
}

// The four cases fail at different steps: the upper-case prefix before any download, the wrong
// digest after a full read, the archive without the member after its checksum passes, and the
// plain text in unpacking.
TEST(CodexPairLearn, ArchiveAndDigestFailures) {
  ManagedRuntime rt("0.170.2");
  TagHost host(rt);
  std::string good = tarGz(rt.dir, {{member(), "released host"}});
  std::string without = tarGz(rt.dir, {{"other", "released host"}});
  struct Case {
    std::string archive, digest, error;
  } cases[] = {
      {good, "SHA256:" + hexOf(good), "missing SHA-256 digest for " + codexAssetNames().host},
      {good, "sha256:" + hexOf("something else"), "checksum mismatch for " + codexAssetNames().host},
      {without, "sha256:" + hexOf(without), codexAssetNames().host + " did not contain " + member()},
      {"not gzip at all", "sha256:" + hexOf("not gzip at all"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    host.publish("rust-v0.170.2", c.archive, c.digest);
    auto digest = learnCodexHostDigest(base::Context::background(), "rust-v0.170.2");
    ASSERT_FALSE(digest);
    if (!c.error.empty()) {
      EXPECT_EQ(digest.error().text(), c.error);
    }
  }
  host.publish("rust-v0.170.2", good, "sha256:" + hexOf(good));
  EXPECT_EQ(learnCodexHostDigest(base::Context::background(), "rust-v0.170.2").value_or(""), hexOf("released host"));
}

TEST(CodexPairLearn, FailureLeavesAMarkerThatBacksOffForFifteenMinutesAcrossRestarts) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  resetCodexPairLearnForTesting();
  ManagedRuntime rt("0.170.3");
  rt.writeHost("installed host");
  rt.record("rust-v0.170.3", true);
  TagHost host(rt);  // publishes nothing: the lookup answers 404
  LogCapture log;
  learnCodexRuntimePair(rt.P);
  EXPECT_TRUE(log.has("Could not learn the code-mode host digest for rust-v0.170.3 (pair check skipped): "))
      << log.text();
  EXPECT_TRUE(std::filesystem::exists(codexPairLearnFailedMarkerPath(rt.P)));
  resetCodexPairLearnForTesting();  // a restart: only the marker remains
  EXPECT_TRUE(codexPairLearnBackedOff(rt.P));
  // 16 minutes lie beyond the 15 of the backoff; the marker file still exists but no longer
  // counts.
  clock.advance(std::chrono::minutes(16));
  EXPECT_FALSE(codexPairLearnBackedOff(rt.P));
  std::string archive = tarGz(rt.dir, {{member(), "released host"}});
  host.publish("rust-v0.170.3", archive, "sha256:" + hexOf(archive));
  learnCodexRuntimePairBeforeLaunch(rt.P);
  // Joins the task begun above, or starts another if that one has ended, which then finds the
  // digest on file and returns at once.
  EXPECT_TRUE(startCodexPairLearn(rt.P)->waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(codexPairLearnFailedMarkerPath(rt.P))) << "a success removes it";
  // clock is a local, so the process must let go of it before the test returns.
  base::setClockForTesting(nullptr);
}

}  // namespace codex_pair_learn_test
}  // namespace kavrino::runtimes
