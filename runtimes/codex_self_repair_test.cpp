/*
 * Drives the repair with a shell script as the managed executable and a version record whose
 * digest either matches it or does not. Since the release host is a closed port, a reinstall is
 * attempted but fails, and the tests read the path taken from the log and from which files remain.
 * The budgets last for the whole process, so a test that calls the repair resets them first.
 */
#include "runtimes/codex_self_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.h"
#include "base/process.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_self_repair_test {

using testing::LogCapture;
using testing::ManagedRuntime;

// Records the executable's digest (or a wrong one) and size.
void recordMain(ManagedRuntime& rt, bool matching) {
  rt.writeHost("host");
  // Sixty-four letters a have the length of a SHA-256 in hex but do not match the script. The host
  // digest is right in both cases, so a corrupt verdict comes from the main file alone.
  std::string digest = matching ? *codexFileSHA256(rt.P) : std::string(64, 'a');
  rt.record("rust-v0.160.0", true, base::hexEncode(base::sha256("host")), digest);
}

TEST(CodexSelfRepair, ExecFormatErrorComesFromTheStartItself) {
  testing::TempDir dir;
  base::SpawnOptions opts;
  // Executable by mode, but with neither a #! line nor an ELF header, so exec itself fails with
  // ENOEXEC; the missing file below fails differently.
  opts.path = dir.put("codex", "\x01\x02 not a program\n", 0755);
  auto started = base::Process::spawn(opts);
  ASSERT_FALSE(started);
  EXPECT_TRUE(isCodexExecFormatError(started.error())) << started.error().text();
  EXPECT_NE(started.error().text().find("Exec format error"), std::string::npos);
  opts.path = dir.path() + "/missing";
  auto missing = base::Process::spawn(opts);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(isCodexExecFormatError(missing.error()));
}

TEST(CodexSelfRepair, ExecFormatWithASoundCanonicalFileRestagesOncePerProcess) {
  resetCodexSelfRepairForTesting();
  ManagedRuntime rt;
  recordMain(rt, true);
  std::string folder = *codexRuntimeCopyDir(rt.P);
  // put takes a path relative to the temporary folder, so its prefix and the slash are cut off:
  // with /tmp/x, /tmp/x/a becomes a.
  rt.dir.put(folder.substr(rt.dir.path().size() + 1) + "/codex", "copy", 0755);
  LogCapture log;
  EXPECT_TRUE(repairCorruptManagedCodexRuntime(rt.P, "exec_format", "start x: Exec format error"));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the launch copy is dropped";
  EXPECT_TRUE(std::filesystem::exists(rt.P)) << "the canonical file stays";
  EXPECT_TRUE(log.has("reason=codex_runtime_corrupt_repaired trigger=exec_format detail=start x: Exec format error "
                      "action=restage_copy why=canonical_verified ok=true"))
      << log.text();
  // The executable still verifies, so the same branch is taken and only the spent restage flag
  // refuses.
  EXPECT_FALSE(repairCorruptManagedCodexRuntime(rt.P, "exec_format", "again"));
  EXPECT_TRUE(log.has("Launch copy restage already used this process (exec_format: again)"));
}

TEST(CodexSelfRepair, CorruptRuntimeIsReinstalledOncePerProcess) {
  resetCodexSelfRepairForTesting();
  ManagedRuntime rt;
  recordMain(rt, false);
  LogCapture log;
  verifyManagedCodexRuntimeBeforeLaunch(rt.P);
  EXPECT_TRUE(log.has("Corrupt Codex runtime at \"" + rt.P + "\" (integrity_check: sha256_mismatch); repairing"))
      << log.text();
  // The file was deleted and the reinstall tried, but the download could not succeed, hence
  // ok=false.
  EXPECT_TRUE(log.has("trigger=integrity_check detail=sha256_mismatch action=reinstall ok=false")) << log.text();
  EXPECT_FALSE(std::filesystem::exists(rt.P)) << "the corrupt executable was removed before the reinstall";

  rt.writeMain("0.160.0");
  recordMain(rt, false);
  // The failed reinstall still spent the budget, so this call returns before the deletion and the
  // rewritten executable stays.
  EXPECT_FALSE(repairCorruptManagedCodexRuntime(rt.P, "integrity_check", "sha256_mismatch"));
  EXPECT_TRUE(log.has("(integrity_check: sha256_mismatch) but the one reinstall per process was already used"));
  EXPECT_TRUE(std::filesystem::exists(rt.P));
}

TEST(CodexSelfRepair, SwitchAndForeignExecutables) {
  resetCodexSelfRepairForTesting();
  ManagedRuntime rt;
  recordMain(rt, false);
  LogCapture log;
  rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", "1");
  verifyManagedCodexRuntimeBeforeLaunch(rt.P);
  EXPECT_EQ(log.text(), "") << "the check before launch is off without a word";
  EXPECT_FALSE(repairCorruptManagedCodexRuntime(rt.P, "exec_format", "d"));
  EXPECT_TRUE(log.has("Corrupt Codex runtime (exec_format: d); repair disabled via KAVRINO_DISABLE_AUTO_UPGRADE=1"));
  rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", " 1");
  std::string other = rt.dir.put("elsewhere/codex", "#!/bin/sh\n", 0755);
  // An executable that is not the managed one is turned away before the switch is even consulted.
  EXPECT_FALSE(repairCorruptManagedCodexRuntime(other, "exec_format", "d"));
  EXPECT_TRUE(std::filesystem::exists(rt.P));
}

}  // namespace codex_self_repair_test
}  // namespace kavrino::runtimes
