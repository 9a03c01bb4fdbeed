/*
 * Tests the path from an engine error text to a stored verdict, in three stages. The text and path
 * helpers are called directly, the validator run is driven by small shell scripts that print
 * chosen JSON, and the diagnosis tests use the real Codex executable and are skipped when it isn't
 * installed. The verdict is shared by the whole process, so later steps in a test depend on what
 * earlier ones left as current, and the order of file writes and checks matters.
 */
#include "runtimes/codex_config_diagnosis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtimes/codex_recovery_for_testing.h"

namespace kavrino::runtimes {
namespace codex_config_diagnosis_test {

using recovery_fixture::realCodex;

TEST(CodexEngineConfigText, ParsesOnlyTheFirstLineOfReadAndLoadErrors) {
  struct Row {
    std::string text;
    bool parsed;
    std::string path;
    int line, column;
    std::string reason;
    bool readErr;
  } rows[] = {
      {"thread/start failed: failed to load configuration: /h/.codex/config.toml:3:7: invalid type: string \"x\"",
       true, "/h/.codex/config.toml", 3, 7, "invalid type: string \"x\"", false},
      {"Failed to read configuration layers: failed to read config file /h/config.toml: stream did not contain valid "
       "UTF-8",
       true, "/h/config.toml", 0, 0, "stream did not contain valid UTF-8", true},
      // The last phrase on the first line is the one parsed; the second line never counts.
      {"failed to load configuration: x; failed to load configuration: /a/config.toml:2:1: duplicate key\nmore", true,
       "/a/config.toml", 2, 1, "duplicate key", false},
      {"something else\nfailed to load configuration: /a/config.toml:2:1: duplicate key", false, "", 0, 0, "", false},
      {"failed to load configuration: /a/other.toml:2:1: duplicate key", false, "", 0, 0, "", false},
  };
  for (const auto& r : rows) {
    auto f = parseCodexEngineConfigFailure(r.text);
    // Stops the test on a mismatch, so the field checks below run only for rows that were meant to
    // parse.
    ASSERT_EQ(f.has_value(), r.parsed) << r.text;
    if (!f) continue;
    EXPECT_EQ(f->path, r.path) << r.text;
    EXPECT_EQ(f->line, r.line);
    EXPECT_EQ(f->column, r.column);
    EXPECT_EQ(f->reason, r.reason);
    EXPECT_EQ(f->readErr, r.readErr);
  }
  // Mixed case still matches, and the phrase alone is enough without a path. The shortened "failed
  // to load config" is not.
  base::Error load("thread/start: Failed To Load Configuration: boom");
  base::Error layers("failed to read configuration layers");
  base::Error other("failed to load config");
  EXPECT_TRUE(isCodexEngineConfigLoadError(&load));
  EXPECT_TRUE(isCodexEngineConfigLoadError(&layers));
  EXPECT_FALSE(isCodexEngineConfigLoadError(&other));
  EXPECT_FALSE(isCodexEngineConfigLoadError(nullptr));
}

TEST(CodexEngineConfigText, SamePathCleansLexicallyAndByInode) {
  char tmpl[] = "/tmp/kavrino-samepath-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/config.toml") << "x";
  std::filesystem::create_symlink(dir, dir + "/alias");
  // Exercises the text comparison: trimming comes first, then the prefix is dropped, and cleaning
  // turns "//./" into a single slash.
  EXPECT_TRUE(sameCodexUserConfigPath(dir + "/config.toml", " \\\\?\\" + dir + "//./config.toml "));
  // The texts differ here, so the match comes from device and inode after following the link.
  EXPECT_TRUE(sameCodexUserConfigPath(dir + "/config.toml", dir + "/alias/config.toml"));
  // On Linux another letter case is another file.
  EXPECT_FALSE(sameCodexUserConfigPath(dir + "/config.toml", dir + "/CONFIG.toml"));
  // The second path can't be looked up, so there is no inode to compare and the answer is false.
  EXPECT_FALSE(sameCodexUserConfigPath(dir + "/config.toml", dir + "/missing/config.toml"));
  std::filesystem::remove_all(dir);
}

class Validator : public recovery_fixture::RecoveryWorld {
 protected:
  std::string script(const std::string& body) { return validatorScript(body); }
};

TEST_F(Validator, ReadsOnlyTheLastLineAndNamesEachFailure) {
  // The copy's path is only known inside the run: the script echoes its own CODEX_HOME.
  auto refused = validateCodexUserConfig(
      script("echo 'log: starting'\necho '{\"note\":1}'\n"
             "echo '{\"error\":{\"message\":\"m\",\"data\":{\"reason\":\"configLoad\",\"filePath\":\"'$CODEX_HOME'/"
             "config.toml\",\"line\":4,\"detail\":\"'$CODEX_HOME'/config.toml:4: duplicate key\"}}}'\n"),
      "a = 1\n");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused->refused);
  EXPECT_EQ(refused->line, 4);
  // The JSON has no column, which reads as 0. The path and line in front of the detail are cut
  // off, leaving "duplicate key".
  EXPECT_EQ(refused->column, 0);
  EXPECT_EQ(refused->reason, "duplicate key");

  auto accepted = validateCodexUserConfig(script("echo '{\"appServerVersion\":\"1\"}'\n"), "");
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->refused);

  // A null filePath makes the check fall back to the message, which must contain the copy's path.
  auto nullPath = validateCodexUserConfig(
      script("echo '{\"error\":{\"message\":\"failed: '$CODEX_HOME'/config.toml\",\"data\":{\"reason\":\"configLoad\","
             "\"filePath\":null,\"detail\":\"bad\"}}}'\n"),
      "");
  ASSERT_TRUE(nullPath) << nullPath.error().text();
  EXPECT_TRUE(nullPath->refused);

  // Only the row that must time out gets a short limit: on a loaded machine a shell that
  // answers at once can still take longer than that to start.
  struct Row {
    std::string body, want;
    std::chrono::milliseconds limit = std::chrono::seconds(15);
  } rows[] = {
      {"exit 1\n", "validator gave no JSON"},
      {"echo 'not json'\n", "validator gave no JSON"},
      {"exec sleep 30\n", "validator timed out", std::chrono::milliseconds(300)},
      {"echo '{\"error\":{\"message\":\"x\",\"data\":{\"reason\":\"auth\"}}}'\n", "validator failed for another reason"},
      {"echo '{\"error\":{\"message\":\"x\",\"data\":{\"reason\":\"configLoad\",\"filePath\":\"/etc/config.toml\"}}}'\n",
       "validator refused another config file"},
      {"echo '{\"error\":{\"message\":\"no path here\",\"data\":{\"reason\":\"configLoad\"}}}'\n",
       "validator refused another config file"},
  };
  // The failing rows cover the order of the checks: the time limit, then the JSON, then the
  // reason, and the file name last. "exit 1" prints nothing, so it fails as missing JSON and not
  // because of its status.
  for (const auto& r : rows) {
    setCodexValidatorTimeoutForTesting(r.limit);
    auto got = validateCodexUserConfig(script(r.body), "x = 1\n");
    ASSERT_FALSE(got) << r.body;
    EXPECT_EQ(got.error().text(), r.want) << r.body;
  }
  // The limit is shared by the process, so the usual 15 seconds are put back for later tests.
  setCodexValidatorTimeoutForTesting(std::chrono::seconds(15));
  // Every run's private folder is gone.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/tmp"))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Validator, EnvironmentCarriesNothingOfOursButPath) {
  base::env::set("OPENAI_API_KEY", "sk-secret");
  auto env = codexConfigValidateEnv("/t", "/t/home");
  base::env::unset("OPENAI_API_KEY");
  // Six entries don't depend on our environment: CODEX_HOME and the five home and temporary names,
  // which fill positions 0 to 5.
  ASSERT_GE(env.size(), 6u);
  EXPECT_EQ(env[0], "CODEX_HOME=/t/home");
  EXPECT_EQ(env[1], "HOME=/t");
  EXPECT_EQ(env[5], "TMP=/t");
  for (const auto& e : env) EXPECT_TRUE(e.find('=') != std::string::npos && e.find("sk-secret") == std::string::npos);
  // PATH is copied after those six and comes last as long as none of the Windows names is set
  // here.
  EXPECT_EQ(env.back().rfind("PATH=", 0), 0u);
}

class Diagnosis : public recovery_fixture::RecoveryWorld {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can rely on codex being a real
  // path.
  void SetUp() override {
    RecoveryWorld::SetUp();
    codex = realCodex();
    if (codex.empty()) GTEST_SKIP() << "the pinned Codex CLI is not installed (npm ci in tests/e2e)";
  }
  // Only the path in this text affects the verdict. The line and column are parsed, but the
  // verdict takes its own from the confirming run.
  base::Error engineError() const {
    return base::Error("failed to load configuration: " + configPath() + ":2:1: duplicate key");
  }
  std::string codex;
};

TEST_F(Diagnosis, RealCodexConfirmsADuplicateAndTheVerdictLastsWhileTheBytesDo) {
  const std::string broken = "model = \"a\"\nmodel = \"b\"\n";
  write(configPath(), broken);
  base::Error err = engineError();
  auto v = diagnoseCodexUserConfigFailure(&err, codex);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->reasonClass, "duplicate");
  EXPECT_EQ(v->position(), " at line 2, column 1");
  EXPECT_EQ(v->size, static_cast<int64_t>(broken.size()));
  EXPECT_NE(takeLog().find("[CODEX][CONFIG] Codex can't load the user's config.toml (class=duplicate line=2 col=1)"),
            std::string::npos);

  // Same bytes, new modification time: still judged.
  std::filesystem::last_write_time(configPath(), std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  write(configPath(), broken);
  // Compares pointers, so the same verdict object must still be current and not an equal one made
  // again.
  EXPECT_EQ(currentCodexConfigVerdict(), v);
  // One byte changed: dropped, once.
  write(configPath(), "model = \"a\"\nmodel = \"c\"\n");
  // "b" became "c", so the length is unchanged and only the hash can notice the edit.
  EXPECT_EQ(currentCodexConfigVerdict(), nullptr);
  EXPECT_EQ(peekCodexConfigVerdict(), nullptr);
  EXPECT_NE(takeLog().find("the user's config.toml changed; using it again"), std::string::npos);
}

TEST_F(Diagnosis, OnlyTheUsersOwnBrokenFileGetsAVerdict) {
  base::Error err = engineError();
  // Accepted by the engine: one line, no verdict.
  write(configPath(), "model = \"a\"\n");
  // refused=false with err=false in the log means that the run worked and the engine accepted the
  // file. A failed run would give err=true.
  EXPECT_EQ(diagnoseCodexUserConfigFailure(&err, codex), nullptr);
  EXPECT_NE(takeLog().find("user config not confirmed broken by the engine (refused=false err=false)"),
            std::string::npos);
  // A NUL byte is an encoding fault whatever the engine says.
  write(configPath(), std::string("model = \"a\"\0\n", 13));
  // The length 13 is given because a plain literal would end at the NUL: 11 characters, the NUL
  // and the newline. The engine must still refuse the copy to get a verdict; the NUL then sets the
  // class.
  auto nul = diagnoseCodexUserConfigFailure(&err, codex);
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->reasonClass, "encoding");
  // Another folder's config.toml, or no file at all: nothing is judged.
  base::Error elsewhere("failed to load configuration: " + dir + "/config.toml:2:1: duplicate key");
  write(dir + "/config.toml", "a = 1\na = 2\n");
  // That file is broken too, but its path is not the user's, so it is turned away before anything
  // is read.
  EXPECT_EQ(diagnoseCodexUserConfigFailure(&elsewhere, codex), nullptr);
  std::filesystem::remove(configPath());
  // The path still matches as text, but stat reports that the file is missing, which gives no
  // verdict.
  EXPECT_EQ(diagnoseCodexUserConfigFailure(&err, codex), nullptr);
  // A folder in the file's place cannot be read: unreadable, and it stays so until fixed.
  std::filesystem::create_directory(configPath());
  base::Error readErr("failed to load configuration: failed to read config file " + configPath() + ": Is a directory");
  // Opening a folder for reading succeeds and the read fails, so this verdict is made without
  // running the engine.
  auto unreadable = diagnoseCodexUserConfigFailure(&readErr, codex);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->reasonClass, "unreadable");
  EXPECT_TRUE(unreadable->readErr);
  EXPECT_EQ(currentCodexConfigVerdict(), unreadable);
  std::filesystem::remove(configPath());
  write(configPath(), "");
  // The new file is empty but can be read, and that is enough to end an unreadable verdict.
  EXPECT_EQ(currentCodexConfigVerdict(), nullptr);
}

// The size limit does not depend on the engine (which takes seconds on 64 MiB): a
// stand-in loader refuses every copy at once.
TEST_F(Validator, SixtyFourMebibytesAreDiagnosedOneByteMoreIsNot) {
  const std::string codex = refusingValidator();
  std::string data = "model = \"a\"\nmodel = \"b\"\n";
  // The first two lines take 24 bytes, and "#" fills the rest up to exactly 67108864. The limit
  // itself is still allowed, because the checks ask for more than the limit.
  data.resize(static_cast<size_t>(kCodexUserConfigLimit), '#');  // the rest is one long comment line
  write(configPath(), data);
  base::Error err("failed to load configuration: " + configPath() + ":2:1: duplicate key");
  auto v = diagnoseCodexUserConfigFailure(&err, codex);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->reasonClass, "duplicate");
  EXPECT_TRUE(codexConfigSumMatches(*v));
  write(configPath(), data + "#");
  EXPECT_EQ(diagnoseCodexUserConfigFailure(&err, codex), nullptr);
  EXPECT_NE(takeLog().find("user config larger than 67108864 bytes; not recovered"), std::string::npos);
  // The verdict from the first half was still current. The added byte changes the size, so it is
  // dropped here without hashing.
  EXPECT_EQ(currentCodexConfigVerdict(), nullptr);
}

}  // namespace codex_config_diagnosis_test
}  // namespace kavrino::runtimes
