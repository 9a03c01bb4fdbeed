/*
 * Tests digest checking and archive extraction on real files in temporary folders. writeArchive
 * builds each tar.gz from a list of entries, including names and links that a normal packer would
 * not produce, and treeOf lists what is on disk afterwards. The extraction tests therefore check
 * both the installed content and that no other file has appeared.
 */
#include "runtimes/codex_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/hash.h"
#include "base/strings.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

using testing::TempDir;

constexpr const char* kAsset = "codex-x86_64-unknown-linux-musl.tar.gz";
// Must stay kAsset without ".tar.gz", as this is the base name that extraction looks for.
constexpr const char* kMember = "codex-x86_64-unknown-linux-musl";

// One archive entry. The meaning of link depends on type: with AE_IFREG, a non-empty link makes a
// hard link and data is not written; with AE_IFLNK it is the symlink's target.
struct Entry {
  std::string name{};
  mode_t type = AE_IFREG;
  std::string data{};
  std::string link{};  // symlink target or hard-link source
};

// Writes a tar.gz with the entries as given, names unchecked, as a hostile host could.
void writeArchive(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A fatal assertion returns only from this helper; the calling test goes on and then fails at
  // its own checks.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) {
      archive_entry_set_hardlink(en, e.link.c_str());
      // A hard link carries no content of its own, so its size is 0 and no data follows its
      // header.
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    archive_write_header(a, en);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Paths are relative to dir and sorted, because directory iteration has no fixed order and the
// tests compare whole lists. Folders are listed as well as files.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& p : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(p.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through accepted spellings of the digest, each kind of malformed one, and a well-formed one
// that does not match. The rows using missingFile would end in a file error if the digest were not
// refused first.
TEST(VerifyCodexAssetDigest, DigestFormsAndMismatch) {
  TempDir dir;
  std::string file = dir.put("asset", "archive bytes");
  std::string sum = base::hexEncode(base::sha256("archive bytes"));
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string missingFile = dir.path() + "/gone";
  struct Case {
    std::string digest;
    std::string path;
    std::string text;  // empty: proven
  };
  for (const Case& c : std::vector<Case>{
           {"sha256:" + sum, file, ""},
           {"  sha256:" + upper + "\n", file, ""},
           {"SHA256:" + sum, file, "missing SHA-256 digest for a.tar.gz"},
           {"", file, "missing SHA-256 digest for a.tar.gz"},
           // Bad lengths are refused before the file is read: it does not even exist.
           {"sha256:" + sum.substr(1), missingFile, "invalid SHA-256 digest for a.tar.gz"},
           {"sha256:" + sum + "0", missingFile, "invalid SHA-256 digest for a.tar.gz"},
           {"sha256:" + std::string(63, 'a') + "g", missingFile,
            "invalid SHA-256 digest for a.tar.gz: encoding/hex: invalid byte: U+0067 'g'"},
           {"sha256:" + std::string(64, '0'), file, "checksum mismatch for a.tar.gz"},
       }) {
    auto st = verifyCodexAssetDigest({.Name = "a.tar.gz", .Digest = c.digest}, c.path);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.digest << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.digest;
      EXPECT_EQ(st.error().text(), c.text);
      EXPECT_TRUE(st.error().hasKind("checksum"));
    }
  }
  // A valid digest with an unreadable file must give an error without the "checksum" kind, so that
  // callers can tell a failed read from wrong content.
  auto unreadable = verifyCodexAssetDigest({.Name = "a", .Digest = "sha256:" + sum}, missingFile);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().hasKind("checksum"));
}

// Follows a normal install over an existing executable, with the member below a folder and after
// an unrelated file.
TEST(ExtractCodexArchive, TheMemberFromASubfolderBecomesTheExecutable) {
  TempDir dir;
  std::string archive = dir.path() + "/a.tar.gz";
  writeArchive(archive, {{.name = "dist/", .type = AE_IFDIR},
                         {.name = "dist/README", .data = "readme"},
                         {.name = std::string("dist/") + kMember, .data = "#!/bin/sh\necho codex-cli 0.170.0\n"}});
  base::makeDirs(dir.path() + "/codex", 0755);
  std::string target = dir.path() + "/codex/codex";
  // The old file makes this a replacement, so the content check below also shows that the rename
  // went over it.
  dir.put("codex/codex", "old");
  auto st = extractCodexArchive(archive, target, kAsset);
  ASSERT_TRUE(st) << st.error().text();
  auto got = base::readFile(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "#!/bin/sh\necho codex-cli 0.170.0\n");
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  // Compares all nine permission bits, so a mode narrowed by the umask would fail here.
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  // Only the executable may remain, which also shows that the ".download" temporary was renamed
  // away.
  EXPECT_EQ(treeOf(dir.path() + "/codex"), std::vector<std::string>{"codex"});
}

// Entry names are never paths and links are never the executable: whatever the archive
// says, nothing is written but the target.
TEST(ExtractCodexArchive, HostileEntriesWriteNothingElse) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    bool installs;  // a real member follows the hostile entries
  };
  std::string m = kMember;
  // In the first four rows nothing qualifies as the member, so extraction must fail. In the others
  // a regular file with the right base name is present, and its folders, absolute or leading
  // upwards, must have no effect on where it lands.
  std::vector<Case> cases = {
      {"symlink", {{.name = m, .type = AE_IFLNK, .link = "/etc/passwd"}}, false},
      {"hard link", {{.name = "other", .data = "x"}, {.name = m, .link = "other"}}, false},
      {"folder", {{.name = m, .type = AE_IFDIR}}, false},
      {"nothing of that name", {{.name = "codex", .data = "x"}}, false},
      {"parent path", {{.name = "../../" + m, .data = "payload"}}, true},
      {"absolute path", {{.name = "/tmp/" + m, .data = "payload"}}, true},
      {"link then member", {{.name = m, .type = AE_IFLNK, .link = "../../escape"}, {.name = "x/" + m, .data = "payload"}},
       true},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh folder, so the tree found afterwards comes from that row alone.
    TempDir dir;
    std::string archive = dir.path() + "/a.tar.gz";
    writeArchive(archive, c.entries);
    // Two levels below the temporary folder, so an entry written as "../../" plus the member name
    // would land directly in dir and show up in treeOf.
    std::string folder = dir.path() + "/user/codex";
    base::makeDirs(folder, 0755);
    auto st = extractCodexArchive(archive, folder + "/codex", kAsset);
    if (c.installs) {
      ASSERT_TRUE(st) << c.label << ": " << st.error().text();
      EXPECT_EQ(*base::readFile(folder + "/codex"), "payload") << c.label;
      EXPECT_EQ(treeOf(dir.path()), (std::vector<std::string>{"a.tar.gz", "user", "user/codex", "user/codex/codex"}))
          << c.label;
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().text(), "downloaded archive did not contain expected codex binary") << c.label;
      // The tree is just as it was before the call, without even a temporary, because the member
      // is looked up before any output file is created.
      EXPECT_EQ(treeOf(dir.path()), (std::vector<std::string>{"a.tar.gz", "user", "user/codex"})) << c.label;
    }
  }
}

// Covers two cases: an archive that cannot be read, and a link waiting at the temporary's name.
// The first must keep the old executable, and the second must still install the new one.
TEST(ExtractCodexArchive, NotGzipOrAPlantedTemporaryLinkLeavesTheTargetAlone) {
  TempDir dir;
  std::string target = dir.put("codex/codex", "old");
  std::string junk = dir.put("junk.tar.gz", "this is not gzip data at all, just text");
  auto st = extractCodexArchive(junk, target, kAsset);
  ASSERT_FALSE(st);
  // Reading fails before the temporary is created, so the rename that would replace the target is
  // not reached.
  EXPECT_EQ(*base::readFile(target), "old");

  // A link where the temporary goes is removed, not written through.
  std::string victim = dir.put("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".download").c_str()), 0);
  std::string archive = dir.path() + "/a.tar.gz";
  writeArchive(archive, {{.name = kMember, .data = "new"}});
  st = extractCodexArchive(archive, target, kAsset);
  ASSERT_TRUE(st) << st.error().text();
  // Had the temporary been opened through the link, "new" would have ended up in this file.
  EXPECT_EQ(*base::readFile(victim), "keep");
  EXPECT_EQ(*base::readFile(target), "new");
}

}  // namespace
}  // namespace kavrino::runtimes
