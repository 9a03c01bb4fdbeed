/*
 * Checks the verdict on small files that stand for the two executables, counting runs of the main
 * one to show when a probe is repeated. Probes and hashes are cached by file identity, so the
 * tests rewrite a file to get a fresh judgement and advance a manual clock to end the wait after a
 * failed probe. The expected digest comes from version.json or from the learned file.
 */
#include "runtimes/codex_pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/strings.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_pair_learn.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_pair_test {

using testing::LogCapture;
using testing::ManagedRuntime;

std::string hexOf(const std::string& s) { return base::hexEncode(base::sha256(s)); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CodexPairVerdict, WithoutAnyRecordedDigestNothingIsProbed) {
  ManagedRuntime rt;
  rt.writeHost("host-a");
  // The pair is listed but no digest given, so the verdict is settled before the executable is
  // asked.
  rt.record("rust-v0.160.0", true);
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 0);
  EXPECT_EQ(rt.runs(), 0) << "no digest to compare with: --version is not run";
  EXPECT_TRUE(codexInstalledRuntimeComplete(rt.P)) << "cannot tell passes the completeness test";
}

TEST(CodexPairVerdict, MatchMismatchAndTheLearnedDigestFirst) {
  ManagedRuntime rt;
  rt.writeHost("host-match-1");
  rt.record("rust-v0.160.0", true, hexOf("host-match-1"));
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 1);
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 1);
  EXPECT_EQ(rt.runs(), 1) << "one probe per file identity";

  // A learned digest for the tag beats version.json's.
  ASSERT_TRUE(recordCodexLearnedHostDigest(rt.P, "rust-v0.160.0", upper(hexOf("host-other-longer"))));
  {
    LogCapture log;
    EXPECT_EQ(codexRuntimePairVerdict(rt.P), 2);
    EXPECT_EQ(codexRuntimePairVerdict(rt.P), 2);
    // One line for two verdicts: an unchanged mismatch is not logged again.
    EXPECT_EQ(log.count("Codex runtime pair mismatch: codex rust-v0.160.0"), 1u) << log.text();
    EXPECT_TRUE(log.has("(sha256 " + hexOf("host-match-1").substr(0, 12) + ", expected " +
                        hexOf("host-other-longer").substr(0, 12) + ")"));
  }
  EXPECT_FALSE(codexInstalledRuntimeComplete(rt.P)) << "a mismatch makes the runtime incomplete";
  // The content grows from 12 to 17 bytes, so the identity changes even under an equal
  // modification time and the host is hashed anew.
  rt.writeHost("host-other-longer");
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 1);
  struct stat st {};
  ASSERT_EQ(::stat(codexLearnedHostDigestsPath(rt.P).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The digest was recorded in upper case; the file holds it in lower case.
  EXPECT_EQ(base::readFile(codexLearnedHostDigestsPath(rt.P)).value_or(""),
            "{\"rust-v0.160.0\":\"" + hexOf("host-other-longer") + "\"}");
}

TEST(CodexPairVerdict, RecordedDigestCountsOnlyForItsOwnVersion) {
  ManagedRuntime rt("0.161.0");
  rt.writeHost("host-v");
  // The host's digest is the recorded one, so a comparison blind to the version would give 1.
  rt.record("rust-v0.160.0", true, hexOf("host-v"));
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 0) << "the executable reports another release";
}

TEST(CodexPairVerdict, FailedProbeIsNotRepeatedWithin30sButAChangedFileRetriesAtOnce) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  ManagedRuntime rt;
  // With this second argument the probe yields no tag, so the verdict is 0 although the host
  // matches its record.
  rt.writeMain("0.160.0", 1);
  rt.writeHost("host-f");
  rt.record("rust-v0.160.0", true, hexOf("host-f"));
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 0);
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 0);
  EXPECT_EQ(rt.runs(), 1);
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 0);
  EXPECT_EQ(rt.runs(), 2) << "retried after 30 s";
  // No time passes here: the third run comes from the new identity, not from the 30 s.
  rt.writeMain("0.160.0");  // a new identity
  EXPECT_EQ(codexRuntimePairVerdict(rt.P), 1);
  EXPECT_EQ(rt.runs(), 3);
  base::setClockForTesting(nullptr);
}

TEST(CodexPairVerdict, StagedPairMustStillBeTheJudgedOne) {
  ManagedRuntime rt;
  rt.writeHost("host-s");
  CodexFileIdentity main = codexStatIdentity(rt.P), host = codexStatIdentity(rt.host);
  // The staged main file differs in content from the canonical one and still passes: its content
  // is not compared.
  std::string staged = rt.dir.put("copy/codex", "x", 0755);
  rt.dir.put("copy/codex-code-mode-host", "host-s", 0755);
  const std::string digest = hexOf("host-s");
  EXPECT_TRUE(codexStagedPairMatchesJudged(rt.P, staged, main.size, main.modTimeNs, host.size, host.modTimeNs, digest));
  EXPECT_FALSE(codexStagedPairMatchesJudged(rt.P, staged, main.size, main.modTimeNs, host.size, host.modTimeNs,
                                            hexOf("other")));
  EXPECT_TRUE(codexStagedPairMatchesJudged(rt.P, staged, main.size, main.modTimeNs, host.size, host.modTimeNs, ""));
  // Grows from 6 to 15 bytes. The staged copy is untouched and the digest skipped, so the host's
  // identity alone refuses.
  rt.writeHost("host-s-replaced");
  EXPECT_FALSE(codexStagedPairMatchesJudged(rt.P, staged, main.size, main.modTimeNs, host.size, host.modTimeNs, ""));
}

}  // namespace codex_pair_test
}  // namespace kavrino::runtimes
