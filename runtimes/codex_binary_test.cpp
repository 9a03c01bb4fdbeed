/*
 * Checks how the codex executable is located and how an installed runtime is judged complete,
 * labelled, given a copy folder and asked for its version. The tests build small fake installs in
 * temporary folders and steer the lookups through environment variables. The environment, the
 * working directory and the cached binary path belong to the whole process, so a test that changes
 * them has to put them back. The cache must also be cleared after the environment is set, or a
 * lookup may answer from an earlier one.
 */
#include "runtimes/codex_binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "runtimes/temp_dir_for_testing.h"
#include "base/json.h"

namespace kavrino::runtimes {
namespace {

using testing::TempDir;

// Restores the variables a test changes.
class EnvGuard {
 public:
  // Must be built before the test changes a named variable, because the values seen here are the
  // ones put back. A variable without a value leaves an empty optional, so the destructor unsets
  // it instead of setting it.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (auto& n : names_) old_.push_back(base::env::lookup(n));
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (old_[i]) base::env::set(names_[i], *old_[i]);
      else base::env::unset(names_[i]);
    }
    // The cached path may point into the test's temporary folder, so it must not outlive the test.
    setCodexBinaryPathCache("");
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> old_;
};

TEST(FindCodexBinary, ManagedThenPathAndCachesTheHit) {
  EnvGuard guard({"KAVRINO_USERDATA", "PATH"});
  TempDir dir;
  std::string onPath = dir.put("bin/codex", "#!/bin/sh\n", 0755);
  base::env::set("PATH", "relative/bin:" + dir.path() + "/bin");
  base::env::set("KAVRINO_USERDATA", dir.path() + "/userdata");
  setCodexBinaryPathCache("");
  // The relative folder has no codex; the absolute one does.
  EXPECT_EQ(FindCodexBinary().value_or(""), onPath);
  // The managed copy now exists too, but the next lookup still answers from the cache. After the
  // cache is cleared the managed copy wins over PATH.
  std::string managed = dir.put("userdata/codex/codex", "x");
  EXPECT_EQ(FindCodexBinary().value_or(""), onPath) << "a found path stays cached";
  setCodexBinaryPathCache("");
  EXPECT_EQ(FindCodexBinary().value_or(""), managed);
}

TEST(FindCodexBinary, RelativeFirstHitGivesNoPathResult) {
  EnvGuard guard({"KAVRINO_USERDATA", "PATH", "HOME"});
  TempDir dir;
  dir.put("bin/codex", "#!/bin/sh\n", 0755);
  // The relative entry "bin" can only lead to the fake codex when the working directory is the
  // temporary folder.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  base::env::set("PATH", "bin:/nonexistent");
  base::env::set("KAVRINO_USERDATA", "");
  base::env::set("HOME", dir.path() + "/home");
  setCodexBinaryPathCache("");
  auto r = FindCodexBinary();
  if (r) EXPECT_NE(*r, "bin/codex");  // a fixed location may exist on this machine
  else EXPECT_EQ(r.error().text(), "codex CLI not found. Install from: https://github.com/openai/codex/releases");
  // Leaves the temporary folder before its owner goes out of scope, so later tests don't run in a
  // removed directory.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(CodexRuntime, CompletenessAndVersionRecord) {
  TempDir dir;
  std::string P = dir.put("codex/codex", "main");
  auto assets = codexAssetNames();
  EXPECT_EQ(assets.main, "codex-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_FALSE(codexInstalledRuntimeComplete(P)) << "no host";
  dir.put("codex/codex-code-mode-host", "host");
  EXPECT_FALSE(codexInstalledRuntimeComplete(P)) << "no record";
  // The digest " AB " is stored trimmed and in lower case, as "ab". The empty host digest leaves
  // its key out of the record, and the size 4 is the length of "main".
  ASSERT_TRUE(writeCodexVersionInfoWithDigests(P, "rust-v0.177.3", assets.main, {assets.main, assets.host}, " AB ", ""));
  EXPECT_TRUE(codexInstalledRuntimeComplete(P));
  auto info = readCodexVersionInfo(P);
  EXPECT_EQ(info.Version, "rust-v0.177.3");
  EXPECT_EQ(info.SHA256, "ab");
  EXPECT_EQ(info.Size, 4);
  EXPECT_TRUE(info.CodeModeHostSHA256.empty());
  // Key order and omitted members of the stored record.
  auto stored = base::parseJson(*base::readFile(codexVersionFilePath(P)));
  std::vector<std::string> keys;
  for (auto& [k, v] : stored->items()) keys.push_back(k);
  // Comparing in order works because the parsed object keeps the file's order; sorted keys would
  // put "asset" before "version".
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "asset", "runtimeAssets", "downloadedAt", "sha256", "size"}));

  std::string marker = dir.put("codex/codex.update-in-progress", "rust-v0.177.3\n", 0600);
  EXPECT_FALSE(codexInstalledRuntimeComplete(P)) << "a publish is in progress";
  ::unlink(marker.c_str());
  // The marker is gone by now and the record is still valid, so the empty host is the one reason
  // left for failure.
  dir.put("codex/codex-code-mode-host", "");
  EXPECT_FALSE(codexInstalledRuntimeComplete(P)) << "empty host";
  dir.put("codex/version.json", "{\"version\":1}");
  EXPECT_EQ(readCodexVersionInfo(P).Version, "") << "a malformed record reads empty";
}

TEST(CodexRuntime, CopyFolderFollowsRecordAndFiles) {
  TempDir dir;
  std::string P = dir.put("codex/codex", "main");
  ASSERT_TRUE(writeCodexVersionInfoWithDigests(P, "rust-v0.177.3", "a", {"a"}, "", ""));
  auto first = codexRuntimeCopyDir(P);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->substr(0, first->rfind('/')), dir.path() + "/codex/runtime");
  EXPECT_EQ(first->substr(first->rfind('/') + 1, 8), "0.177.3-");
  EXPECT_EQ(codexRuntimeCopyDir(P).value_or(""), *first);
  dir.put("codex/codex-code-mode-host", "host");
  // Adding the host changes the folder name although the record is the same, so an old copy is not
  // taken for the new set of files.
  EXPECT_NE(codexRuntimeCopyDir(P).value_or(""), *first);
  EXPECT_FALSE(codexRuntimeCopyDir(dir.path() + "/none/codex"));
}

TEST(CodexRuntime, LabelsAndStatePath) {
  EXPECT_EQ(sanitizeCodexRuntimeLabel("rust-v0.153.3"), "0.153.3");
  EXPECT_EQ(sanitizeCodexRuntimeLabel(" a b/c "), "a-b-c");
  EXPECT_EQ(sanitizeCodexRuntimeLabel("rust-"), "rust-");
  EnvGuard guard({"KAVRINO_USERDATA", "XDG_CONFIG_HOME"});
  base::env::set("KAVRINO_USERDATA", "/u");
  EXPECT_EQ(codexAutoUpgradeStatePath(), "/u/state/codex-upgrade-last-check.json");
  // A blank value counts as unset, and the path then falls back to the XDG folder, without the
  // "state" part.
  base::env::set("KAVRINO_USERDATA", " ");
  base::env::set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(codexAutoUpgradeStatePath(), "/cfg/kavrino/codex-upgrade-last-check.json");
}

TEST(CodexRuntime, InstalledVersionAsksTheExecutable) {
  TempDir dir;
  std::string P = dir.put("codex/codex", "#!/bin/sh\necho 'codex-cli 0.177.3'\n", 0755);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(resolveCodexInstalledVersion(deadline, P, false), "rust-v0.177.3");
  EXPECT_EQ(readCodexInstalledVersion(P), "") << "no repair asked";
  EXPECT_EQ(resolveCodexInstalledVersion(deadline, P, true), "rust-v0.177.3");
  EXPECT_EQ(readCodexInstalledVersion(P), "rust-v0.177.3");
  // The fake install has no host file, so the repaired record lists the main asset alone.
  EXPECT_EQ(readCodexVersionInfo(P).RuntimeAssets, std::vector<std::string>{codexAssetNames().main});
}

}  // namespace
}  // namespace kavrino::runtimes
