/*
 * Runs the integrity verdicts and the removal of a corrupt runtime on real files in a temporary
 * directory. File times are set by hand, because a verdict depends on whether the executable is
 * newer than its version record. The second test covers a file that changes between the judgement
 * and the removal.
 */
#include "runtimes/codex_integrity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "runtimes/codex_binary.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

void setMtime(const std::string& path, int64_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CodexIntegrity, JudgesAgainstTheRecordOnlyWhileTheRecordDescribesTheFile) {
  testing::TempDir dir;
  std::string P = dir.put("codex/codex", "#!/bin/sh\necho codex-cli 0.170.0\n", 0755);
  auto names = codexAssetNames();
  ASSERT_TRUE(writeCodexVersionInfoWithDigests(P, "rust-v0.170.0", names.main, {names.main}, *codexFileSHA256(P), ""));
  setMtime(P, 1000);
  // The record at 2000 s is newer than the executable at 1000 s, so its digest may be used.
  setMtime(codexVersionFilePath(P), 2000);
  EXPECT_EQ(codexManagedRuntimeIntegrity(P).status, codexIntegrityVerified);

  // Same size, other bytes, not newer than the record: corrupt.
  std::string garbage(std::filesystem::file_size(P), 'x');
  // The garbage has the old file's length, so the size agrees and the digest alone gives it away.
  ASSERT_TRUE(base::atomicWriteFile(P, garbage, {.mode = 0755}));
  setMtime(P, 1500);
  auto v = codexManagedRuntimeIntegrity(P);
  EXPECT_EQ(v.status, codexIntegrityCorrupt);
  EXPECT_EQ(v.reason, "sha256_mismatch");
  // Written after its record: it may be a new install's file; no verdict.
  setMtime(P, 3000);
  EXPECT_EQ(codexManagedRuntimeIntegrity(P).status, codexIntegrityUnknown);
  ASSERT_TRUE(base::atomicWriteFile(P, "", {.mode = 0755}));
  EXPECT_EQ(checkCodexRuntimeIntegrity(P).reason, "empty");

  // Removal deletes the executable and its record, and keeps the code-mode host.
  std::string host = dir.put("codex/codex-code-mode-host", "host", 0755);
  // Taken after the last write; an older identity would describe a file that is no longer there.
  CodexFileIdentity id = codexStatIdentity(P);
  EXPECT_TRUE(removeCorruptCodexRuntimeFilesIfUnchanged(P, id.size, id.modTimeNs));
  EXPECT_FALSE(std::filesystem::exists(P));
  EXPECT_FALSE(std::filesystem::exists(codexVersionFilePath(P)));
  EXPECT_TRUE(std::filesystem::exists(host));
}

TEST(CodexIntegrity, AFileThatChangedIntoAGoodOneIsKept) {
  testing::TempDir dir;
  std::string P = dir.put("codex/codex", "one", 0755);
  CodexFileIdentity judged = codexStatIdentity(P);
  ASSERT_TRUE(base::atomicWriteFile(P, "a longer new file", {.mode = 0755}));  // no record: not corrupt
  // The judged size was 3 bytes and the file now has 17, so the earlier judgement no longer
  // applies to it.
  EXPECT_FALSE(removeCorruptCodexRuntimeFilesIfUnchanged(P, judged.size, judged.modTimeNs));
  EXPECT_TRUE(std::filesystem::exists(P));
}

}  // namespace
}  // namespace kavrino::runtimes
