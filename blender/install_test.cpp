/*
 * Exercises the install code piece by piece, from texts and throttling through unpacking,
 * download, lock and clean-up to the rules for joining and retrying an attempt. Archives are built
 * with libarchive's writer and HTTP replies are written raw by a loopback server, so malformed
 * input can be fed byte for byte. File tests work in temporary folders and check what is left on
 * disk as well as the returned status. Some tests replace process-wide state (the clock,
 * environment variables, the desktop sender) and reset it at their end, so they must not run side
 * by side in one process.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <set>

#include "base/clock.h"
#include "base/env.h"
#include "base/net/loopback_fakes_test.h"
#include "base/testing_eventually.h"
#include "blender/archive.h"
#include "blender/install.h"
#include "blender/install_download.h"
#include "blender/install_hygiene.h"
#include "blender/install_manager.h"
#include "blender/pillow.h"
#include "blender/release.h"

namespace kavrino::blender {
namespace install_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::net::testing_support::ScriptedServer;
using base::net::testing_support::send;

// mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. The caller owns the
// folder and removes it.
std::string tempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "blender-install-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A missing file reads as an empty string, which lets the download cases expect "" where no part
// file is left.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, std::string_view data) {
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next line reads it.
  std::ofstream(path, std::ios::binary) << data;
}

// Cases fill this by position, so a link entry gives empty data before its target. A hard link
// keeps the regular file type and sets only the last field.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string symlink;
  std::string hardlink;
};

// Writes entries with libarchive's writer: a tar.xz file, or a zip into memory or a file.
std::string writeArchive(const std::vector<Entry>& entries, bool zip, const std::string& path = "") {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  // The memory writer cannot grow its buffer, so room is reserved up front: 1 MiB plus, for each
  // entry, its data and 1024 bytes for headers. The oversized Pillow entry needs more than the
  // fixed part.
  size_t room = 1 << 20;
  for (const auto& e : entries) room += e.data.size() + 1024;
  std::string memory(room, '\0');
  size_t used = 0;
  if (path.empty()) {
    archive_write_open_memory(a, memory.data(), memory.size(), &used);
  } else {
    archive_write_open_filename(a, path.c_str());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // Only a regular file that is not a hard link has a body; for the others the header must
    // announce 0 bytes.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.data.size() : 0);
    // An entry the format cannot hold shows up here as a broken fixture, not later as a puzzling
    // unpacking result.
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // The used count is complete only after the close above. When writing to a file it stays 0, so
  // the returned string is empty.
  memory.resize(used);
  return memory;
}

TEST(BlenderInstallTexts, StatusLinesWaitBudgetAndProgressMessage) {
  struct Line {
    blenderInstallProgress record;
    std::string want;
  };
  // 145000000 of 346264899 bytes is 41.87 %, shown cut to 41%, and an MB here is a million bytes.
  // A total of 0 allows no percentage, so only the state is shown.
  for (const auto& [record, want] : std::vector<Line>{
           {{"downloading", "5.2.1", 145000000, 346264899}, "41% \u00b7 145 MB of 346 MB"},
           {{"downloading", "5.2.1", 5, 0}, "downloading"},
           {{}, "starting"},
           {{"verifying"}, "verifying download"},
           {{"extracting"}, "unpacking"},
           {{"ready", "5.2.1"}, "5.2.1"},
           {{"error", "5.2.1", 0, 0, "HTTP 404"}, "failed: HTTP 404"},
       }) {
    EXPECT_EQ(record.describe(), want);
  }
  EXPECT_EQ(blenderInstallingText({}),
            "Blender is still being installed for Kavrino (starting). The install continues in the background: wait "
            "about 30 seconds, then call the Blender tool again.");

  // 600000 ms less 60 s is exactly the upper bound of 540 s. 90000 ms leaves 30 s and is raised to
  // 45 s, while 9999999 ms is cut to 540 s. Zero, negative and unparsable values count as unset.
  for (const auto& [value, seconds] : std::vector<std::pair<std::optional<std::string>, int>>{
           {"600000", 540}, {"90000", 45}, {"200000", 140}, {" 120000 ", 60}, {"0", 45}, {"-5", 45},
           {"junk", 45}, {"100000ms", 45}, {"9999999", 540}, {std::nullopt, 45}}) {
    if (value) {
      base::env::set("MCP_TOOL_TIMEOUT", *value);
    } else {
      base::env::unset("MCP_TOOL_TIMEOUT");
    }
    EXPECT_EQ(blenderInstallWaitBudget(), std::chrono::seconds(seconds)) << value.value_or("unset");
  }
  base::env::unset("MCP_TOOL_TIMEOUT");

  // Comparing the whole text pins the key order and shows that the record's time is not part of
  // the message.
  EXPECT_EQ(blenderInstallMessage({"downloading", "5.2.1", 10, 20, "", "2026-01-01T00:00:00Z"}),
            R"({"type":"blender_install","content":{"error":"","received":10,"state":"downloading","total":20,)"
            R"("version":"5.2.1"}})");
  // The folder name keeps the first two parts of the version and drops the patch number.
  EXPECT_EQ(blenderRelease({"4.5.14"}).seriesDir(), "Blender4.5");
}

TEST(BlenderInstallTexts, ProgressIsThrottledWithinAStateOnly) {
  // Time moves only through advance(), so the five calls fall at exactly 0, 100, 100, 200 and 400
  // ms.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  std::vector<std::string> sent;
  // The replacement refers to the local vector, so the saved sender must be back before this test
  // returns.
  auto saved = sendBlenderInstallMessage;
  sendBlenderInstallMessage = [&](const std::string& m) {
    sent.push_back(m);
    return base::Status{};
  };
  // A manager of its own starts with no record sent, unlike the process-wide one, which other code
  // may have used.
  blenderInstallManager manager;
  manager.onProgress({"downloading", "5.2.1", 1, 10});
  clock.advance(100ms);
  manager.onProgress({"downloading", "5.2.1", 2, 10});  // dropped
  manager.onProgress({"verifying", "5.2.1", 10, 10});   // a new state goes at once
  clock.advance(100ms);
  manager.onProgress({"verifying", "5.2.1", 10, 10});  // dropped
  clock.advance(200ms);
  // 300 ms after the last message that went out. The one dropped at 200 ms did not restart the
  // interval; had it done so, only 200 ms would have passed and this one would be dropped too.
  manager.onProgress({"verifying", "5.2.1", 10, 10});
  sendBlenderInstallMessage = saved;
  base::setClockForTesting(nullptr);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("\"received\":1,"), std::string::npos);
  EXPECT_NE(sent[1].find("\"verifying\""), std::string::npos);
}

// The staging folder lies one level inside the test folder, so an entry that climbs out by one
// step lands where tree() can see it.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tempFolder();
    stage_ = top_ + "/stage";
    fs::create_directory(stage_);
  }
  void TearDown() override { fs::remove_all(top_); }
  base::Status extract(const std::vector<Entry>& entries, bool zip, const ArchiveSkip& skip = {}) {
    // The fixture sits beside the staging folder and is overwritten by the next call for the same
    // format.
    std::string file = top_ + (zip ? "/fixture.zip" : "/fixture.tar.xz");
    writeArchive(entries, zip, file);
    return extractArchiveStrippingTopDir(file, stage_, skip);
  }
  // Every path below the test folder, except the fixture itself.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(top_)) {
      std::string rel = fs::relative(e.path(), top_).string();
      // rfind at position 0 is a starts-with test.
      if (rel.rfind("fixture", 0) != 0) out.insert(rel);
    }
    return out;
  }
  std::string top_, stage_;
};

TEST_F(ArchiveTest, ReleaseArchiveUnpacksWithoutItsTopFolderKeepingLinksInside) {
  // The link "lib/up" climbs with ".." but ends inside the staging folder, so it is allowed. The
  // hard link names its target with the top folder in front, which has to be stripped from the
  // target just as from the entry names.
  std::vector<Entry> entries = {
      {"blender-5.2.1-linux-x64/", AE_IFDIR, 0755},
      {"blender-5.2.1-linux-x64/blender", AE_IFREG, 0755, "#!/bin/sh\n"},
      {"blender-5.2.1-linux-x64/lib/libx.so.1", AE_IFREG, 0400, "lib"},
      {"blender-5.2.1-linux-x64/lib/libx.so", AE_IFLNK, 0777, "", "libx.so.1"},
      {"blender-5.2.1-linux-x64/lib/up", AE_IFLNK, 0777, "", "../blender"},
      {"blender-5.2.1-linux-x64/blender-copy", AE_IFREG, 0755, "", "", "blender-5.2.1-linux-x64/blender"},
      {"stray-top-level-file", AE_IFREG, 0644, "x"},
  };
  // The text after << is evaluated only on failure, so the second extract does not run when the
  // first succeeds.
  ASSERT_TRUE(extract(entries, false)) << extract(entries, false).error().text();
  EXPECT_EQ(slurp(stage_ + "/blender"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(stage_ + "/blender").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(stage_ + "/lib/libx.so.1").permissions() & fs::perms::all, fs::perms(0600));  // owner rw added
  EXPECT_EQ(fs::read_symlink(stage_ + "/lib/libx.so"), "libx.so.1");
  // Reading through the link reaches the blender script, so the relative target still fits after
  // the top folder is gone.
  EXPECT_EQ(slurp(stage_ + "/lib/up"), "#!/bin/sh\n");
  // A count of 2 proves a real hard link; a copy would leave it at 1.
  EXPECT_EQ(fs::hard_link_count(stage_ + "/blender"), 2u);
  EXPECT_FALSE(fs::exists(stage_ + "/stray-top-level-file"));

  // A zip keeps a top-level file, skips what the filter names, and makes links plain files.
  fs::remove_all(stage_);
  fs::create_directory(stage_);
  // The filter compares whole paths, so this library matches only if it is asked about the name
  // without "top/". The upper-case spelling checks that case is ignored as well.
  ASSERT_TRUE(extract({{"top/", AE_IFDIR, 0755},
                       {"top/blender.shared/UR_ADAPTER_LEVEL_ZERO.dll", AE_IFREG, 0644, "gpu"},
                       {"top/blender.exe", AE_IFREG, 0644, "exe"},
                       {"top/link", AE_IFLNK, 0777, "", "/etc/passwd"},
                       {"readme.txt", AE_IFREG, 0644, "hi"}},
                      true, blenderInstallSkip("windows")));
  EXPECT_EQ(slurp(stage_ + "/blender.exe"), "exe");
  EXPECT_EQ(slurp(stage_ + "/readme.txt"), "hi");
  EXPECT_FALSE(fs::exists(stage_ + "/blender.shared/UR_ADAPTER_LEVEL_ZERO.dll"));
  // symlink_status does not follow links, so a link to /etc/passwd would be reported as a link and
  // fail here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stage_ + "/link")));
}

TEST_F(ArchiveTest, HostileEntriesFailWithoutTouchingAnythingOutsideTheStaging) {
  struct Case {
    std::vector<Entry> entries;
    std::string unsafe;
  };
  // The error quotes the entry name as the archive has it, for a bad link the link's own name
  // rather than its target. The target "../a/../../.." read from "sub" goes to the staging folder,
  // into "a", back, and then two levels above the staging folder.
  const std::vector<Case> cases = {
      {{{"../x", AE_IFREG, 0644, "x"}}, "../x"},
      {{{"top/../../x", AE_IFREG, 0644, "x"}}, "top/../../x"},
      {{{"top/a/../../../x", AE_IFREG, 0644, "x"}}, "top/a/../../../x"},
      {{{"/abs/x", AE_IFREG, 0644, "x"}}, "/abs/x"},
      {{{"top/.", AE_IFREG, 0644, "x"}}, "top/."},
      {{{"top/etc", AE_IFLNK, 0777, "", "/etc"}}, "top/etc"},
      {{{"top/up", AE_IFLNK, 0777, "", "../../x"}}, "top/up"},
      {{{"top/sub/l", AE_IFLNK, 0777, "", "../a/../../.."}}, "top/sub/l"},
      // A link that stays inside cannot carry a later entry out through it.
      {{{"top/l", AE_IFLNK, 0777, "", "."}, {"top/l/x", AE_IFREG, 0644, "x"}}, "top/l/x"},
      {{{"top/hard", AE_IFREG, 0644, "", "", "../outside"}}, "top/hard"},
      {{{"top/hard", AE_IFREG, 0644, "", "", "top/../../outside"}}, "top/hard"},
  };
  // This is the file the hard link cases aim at: "../outside" seen from the staging folder. Its
  // content must survive each case.
  spit(top_ + "/outside", "keep");
  for (const auto& c : cases) {
    for (bool zip : {false, true}) {
      bool linky = false;
      for (const auto& e : c.entries) linky = linky || e.type == AE_IFLNK || !e.hardlink.empty();
      if (zip && linky) continue;  // zip entries are only files and folders
      // A fresh staging folder per case and format, so that a link or file left by one case cannot
      // decide the next.
      fs::remove_all(stage_);
      fs::create_directory(stage_);
      auto s = extract(c.entries, zip);
      ASSERT_FALSE(s) << c.unsafe;
      EXPECT_EQ(s.error().text(), "unsafe path in archive: " + c.unsafe);
      // Paths in tree() are relative to the test folder, so a plain "x" would be a file written
      // beside the staging folder.
      EXPECT_EQ(tree().count("x"), 0u) << c.unsafe;
      EXPECT_EQ(slurp(top_ + "/outside"), "keep");
    }
  }
  fs::remove_all(stage_);
  fs::create_directory(stage_);
  // Setuid, setgid and sticky bits are dropped: 07755 becomes 0755 and 01777 becomes 0777. The
  // checks use perms::mask because perms::all covers only 0777 and would hide a special bit that
  // got through.
  ASSERT_TRUE(extract({{"top/setuid", AE_IFREG, 06755 | 01000, "x"}, {"top/dir/", AE_IFDIR, 01777}}, false));
  EXPECT_EQ(fs::status(stage_ + "/setuid").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(stage_ + "/dir").permissions() & fs::perms::mask, fs::perms(0777));
}

TEST_F(ArchiveTest, PillowWheelEntriesStayInTheFolderAndWithinTheSizeLimit) {
  // The modes 0600 and 0777 both come out as 0644, so the archive's own modes do not count. An
  // absolute name is taken as relative to the folder, and the folder entry "PIL/.." causes no
  // failure.
  auto wheel = writeArchive({{"PIL/", AE_IFDIR, 0700},
                             {"PIL/__init__.py", AE_IFREG, 0600, "# pil"},
                             {"/pillow-12.3.0.dist-info/RECORD", AE_IFREG, 0777, "r"},
                             {"PIL/..", AE_IFDIR, 0755}},
                            true);
  ASSERT_TRUE(extractBlenderPillowWheel(wheel, stage_));
  EXPECT_EQ(slurp(stage_ + "/PIL/__init__.py"), "# pil");
  EXPECT_EQ(fs::status(stage_ + "/PIL/__init__.py").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(stage_ + "/pillow-12.3.0.dist-info/RECORD").permissions() & fs::perms::all, fs::perms(0644));

  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // The big entry is one byte over the limit, the smallest size that must be refused. The last
  // wheel has only harmless paths and fails because PIL/__init__.py is absent.
  for (const auto& c : std::vector<Case>{
           {{{"../evil", AE_IFREG, 0644, "x"}}, "unexpected path in the Pillow wheel: ../evil"},
           {{{"PIL/../../evil", AE_IFREG, 0644, "x"}}, "unexpected path in the Pillow wheel: PIL/../../evil"},
           {{{"PIL/big.so", AE_IFREG, 0644, std::string(kPillowMaxEntryBytes + 1, 'z')}},
            "the Pillow wheel entry PIL/big.so is larger than 32 MiB"},
           {{{"other/__init__.py", AE_IFREG, 0644, ""}}, "the Pillow wheel has no PIL/__init__.py"},
       }) {
    std::string folder = tempFolder();
    auto s = extractBlenderPillowWheel(writeArchive(c.entries, true), folder);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    // Both climbing names, "../evil" and "PIL/../../evil", would end up in the parent of the
    // folder.
    EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "evil"));
    fs::remove_all(folder);
  }
}

// The resumable download against one misbehaving host per case; the part file shows what
// was kept.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempFolder();
    part_ = dir_ + "/blender.tar.xz.part";
    // The letters repeat every 26 bytes and 400 is no multiple of 26, so a body appended from the
    // wrong offset gives a visibly different file.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::Status get(const ScriptedServer& server, std::vector<int64_t>* reports = nullptr) {
    std::vector<int64_t> local;
    auto& r = reports ? *reports : local;
    // The empty deadline is the epoch, which means no time limit; 1000 is the full length of
    // content_.
    return downloadWithResumeBy(server.url(), part_, 1000, {}, [&](int64_t n) { r.push_back(n); });
  }
  std::string dir_, part_, content_;
};

TEST_F(ResumeTest, MirrorAnswersDecideWhetherBytesAreAppendedRestartedOrRefused) {
  using Reply = std::function<std::string(const std::string& content)>;
  // The first number picks the bytes really sent, the second the start that Content-Range claims.
  // partial(0, 0) against a part of 400 bytes is therefore a whole body offered where the rest was
  // asked for.
  auto partial = [](int64_t from, int64_t start) {
    // Captured by value, because the reply is built long after partial() has returned.
    return [=](const std::string& c) {
      return fmt::format("HTTP/1.1 206 X\r\nContent-Range: bytes {}-999/1000\r\nContent-Length: {}\r\n\r\n{}", start,
                         1000 - from, c.substr(static_cast<size_t>(from)));
    };
  };
  struct Case {
    std::string name;
    size_t partBefore;
    Reply reply;
    std::string error;  // empty: success
    std::string partAfter;
  };
  const std::string c = content_;
  // Refused answers leave the 400 bytes for a later resume, and a body that ends early keeps its
  // 600 bytes. A body past the size leaves nothing, since its bytes cannot belong to the expected
  // file. The sizes read "0 MB" because 600 and 1000 bytes are far below one MB.
  const std::vector<Case> cases = {
      {"resume", 400, partial(400, 400), "", c},
      {"200 to a range restarts", 400,
       [](const std::string& c) { return fmt::format("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n{}", c); }, "", c},
      {"web page", 400,
       [](const std::string&) {
         return std::string("HTTP/1.1 200 X\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi");
       },
       "mirror returned a web page instead of the download", c.substr(0, 400)},
      {"206 unasked", 0, partial(0, 0), "HTTP 206", ""},
      {"206 misplaced", 400, partial(0, 0), "HTTP 206", c.substr(0, 400)},
      {"404", 400, [](const std::string&) { return std::string("HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n"); },
       "HTTP 404", c.substr(0, 400)},
      {"body past the size", 0,
       [](const std::string& c) { return fmt::format("HTTP/1.1 200 X\r\nContent-Length: 1200\r\n\r\n{}{}", c, c.substr(0, 200)); },
       "the download is larger than the expected 0 MB", ""},
      {"short body", 0,
       [](const std::string& c) { return fmt::format("HTTP/1.1 200 X\r\nContent-Length: 600\r\n\r\n{}", c.substr(0, 600)); },
       "download ended at 0 MB of 0 MB", c.substr(0, 600)},
      {"connection cut", 0,
       [](const std::string& c) { return fmt::format("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n{}", c.substr(0, 600)); },
       "download ended at 0 MB of 0 MB", c.substr(0, 600)},
  };
  for (const auto& tc : cases) {
    spit(part_, c.substr(0, tc.partBefore));
    // Zero means no part file at all, not an empty one.
    if (tc.partBefore == 0) fs::remove(part_);
    ScriptedServer server([&](int fd, const std::string&) { send(fd, tc.reply(c)); });
    auto s = get(server);
    EXPECT_EQ(s ? "" : s.error().text(), tc.error) << tc.name;
    EXPECT_EQ(slurp(part_), tc.partAfter) << tc.name;
    auto heads = server.heads();
    // One request per call: the download itself does not try again after a failure.
    ASSERT_EQ(heads.size(), 1u) << tc.name;
    EXPECT_NE(heads[0].find("User-Agent: Kavrino-Blender-Installer/1.0"), std::string::npos);
    // Comparing two truths catches a Range header that is missing with 400 bytes on disk and also
    // one sent with nothing on disk.
    EXPECT_EQ(heads[0].find("Range: bytes=400-") != std::string::npos, tc.partBefore == 400) << tc.name;
  }

  // A complete part is reported without a request; a longer one starts over.
  ScriptedServer full([&](int fd, const std::string&) {
    send(fd, fmt::format("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n{}", c));
  });
  spit(part_, c);
  std::vector<int64_t> reports;
  ASSERT_TRUE(get(full, &reports));
  // The count is reported once, although no byte was transferred.
  EXPECT_EQ(reports, std::vector<int64_t>{1000});
  EXPECT_TRUE(full.heads().empty());
  // 1005 bytes cannot be the beginning of a 1000-byte file, so the request goes out without a
  // Range and the file is written anew.
  spit(part_, c + "extra");
  ASSERT_TRUE(get(full));
  EXPECT_EQ(slurp(part_), c);
  ASSERT_EQ(full.heads().size(), 1u);
  EXPECT_EQ(full.heads()[0].find("Range:"), std::string::npos);
}

TEST_F(ResumeTest, SilentBodyStallsAndKeepsTheBytes) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  // The host promises 1000 bytes, sends 300 and then keeps the connection open. If it closed
  // instead, the result would be the "download ended" error and not a stall.
  ScriptedServer server([&](int fd, const std::string&) {
    send(fd, fmt::format("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n{}", content_.substr(0, 300)));
    server.waiting.fire();
    server.release.waitFor(30s);
  });
  std::vector<int64_t> reports;
  // get() blocks until the stall is noticed, so it runs on another thread while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return get(server, &reports); });
  ASSERT_TRUE(server.waiting.waitFor(10s));
  // Let the client take the first bytes before time jumps.
  base::eventually([&] { return fs::exists(part_) && !reports.empty(); });
  // One second past the one-minute limit; no real minute has to pass.
  clock.advance(61s);
  auto s = pending.get();
  // Only after pending.get(), because the download thread reads the manual clock until then.
  base::setClockForTesting(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "download stalled for 1m0s");
  EXPECT_EQ(slurp(part_), content_.substr(0, 300));
}

TEST(BlenderInstallLock, OneHolderAndAProbeThatNeverTakesIt) {
  std::string dir = tempFolder();
  // Points the managed install at the temporary folder, so a real install on the machine is not
  // touched.
  base::env::set("KAVRINO_USERDATA", dir);
  fs::create_directories(blenderManagedInstallDir());
  EXPECT_FALSE(blenderInstallLockHeld());
  auto first = tryBlenderInstallLock();
  ASSERT_TRUE(first);
  // The holder's process id is in the lock file, followed by a newline.
  EXPECT_EQ(slurp(blenderInstallLockPath()), fmt::format("{}\n", ::getpid()));
  EXPECT_EQ(fs::status(blenderInstallLockPath()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(blenderInstallLockHeld());
  // The second try comes from the same process, so the lock also keeps two holders apart within
  // one process.
  EXPECT_FALSE(tryBlenderInstallLock());
  first->release();
  EXPECT_FALSE(blenderInstallLockHeld());
  // The probe on the line before did not keep the lock, so it can be taken again.
  EXPECT_TRUE(tryBlenderInstallLock());

  // Progress goes through a unique temporary name; readers never see a part.
  writeBlenderProgress({"downloading", "5.2.1", 1, 2});
  auto read = readBlenderProgress();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "downloading");
  // The record was written without a time, so the writer fills it in.
  EXPECT_FALSE(read->updatedAt.empty());
  // A damaged record reads as no record instead of raising an error.
  spit(blenderProgressPath(), "{not json");
  EXPECT_FALSE(readBlenderProgress());
  base::env::unset("KAVRINO_USERDATA");
  fs::remove_all(dir);
}

TEST(BlenderInstallHygiene, WindowsOnlyTablesAndPlainFolders) {
  struct Skip {
    std::string system, path;
    bool skipped;
  };
  // The whole path has to match, so the same library below "x/" is kept.
  for (const auto& [system, path, skipped] : std::vector<Skip>{
           {"windows", "blender.shared/ur_adapter_level_zero.dll", true},
           {"windows", "\\Blender.Shared\\UR_Adapter_Level_Zero_V2.DLL/", true},
           {"windows", "/blender.shared/ur_adapter_level_zero.dll/", true},
           {"windows", "blender.shared/other.dll", false},
           {"windows", "x/blender.shared/ur_adapter_level_zero.dll", false},
           {"linux", "blender.shared/ur_adapter_level_zero.dll", false},
           {"darwin", "blender.shared/ur_adapter_level_zero.dll", false},
       }) {
    EXPECT_EQ(blenderInstallSkipsFile(system, path), skipped) << system << " " << path;
  }
  // A filter counts as true only when it holds a function; an empty one means unpack everything.
  EXPECT_TRUE(blenderInstallSkip("windows"));
  EXPECT_FALSE(blenderInstallSkip("linux"));
  base::env::set("KAVRINO_BLENDER_KEEP_ALL_FILES", " 1 ");
  EXPECT_FALSE(blenderInstallSkip("windows"));
  base::env::unset("KAVRINO_BLENDER_KEEP_ALL_FILES");

  // The code becomes a negative int here and must still match. The wrapped form puts it one level
  // down, so the chain of causes has to be searched.
  base::Error blocked = base::Error("exit").withCode(static_cast<int>(0xC0E90002u));
  EXPECT_TRUE(blenderBlockedByAppControl("windows", base::wrap(blocked, "start")));
  EXPECT_TRUE(blenderBlockedByAppControl("windows", base::Error("spawn").withErrno(4551)));
  EXPECT_FALSE(blenderBlockedByAppControl("linux", blocked));
  // Errno 2 is an ordinary missing file and must not be blamed on application control.
  EXPECT_FALSE(blenderBlockedByAppControl("windows", base::Error("spawn").withErrno(2)));

  std::string root = tempFolder();
  std::string folder = root + "/5.2.1";
  fs::create_directories(folder + "/blender.shared");
  spit(folder + "/blender.shared/ur_adapter_level_zero.dll", "gpu");
  spit(folder + "/blender.shared/keep.dll", "keep");
  // The Linux call comes first, while the file is still there to be wrongly removed.
  EXPECT_EQ(removeBlenderUnusedFiles("linux", root, folder), 0);
  EXPECT_TRUE(fs::exists(folder + "/blender.shared/ur_adapter_level_zero.dll"));
  // Only one of the two listed files exists; the missing one is passed over and not counted.
  EXPECT_EQ(removeBlenderUnusedFiles("windows", root, folder), 1);
  EXPECT_FALSE(fs::exists(folder + "/blender.shared/ur_adapter_level_zero.dll"));
  EXPECT_TRUE(fs::exists(folder + "/blender.shared/keep.dll"));

  // A linked folder on the way is refused, and its files are left alone.
  std::string elsewhere = tempFolder();
  spit(elsewhere + "/ur_adapter_level_zero.dll", "theirs");
  fs::remove_all(folder + "/blender.shared");
  fs::create_directory_symlink(elsewhere, folder + "/blender.shared");
  auto plain = blenderInstallFolderIsPlain(root, folder + "/blender.shared");
  ASSERT_FALSE(plain);
  // The message names just the offending part, not the full path.
  EXPECT_EQ(plain.error().text(), "blender.shared is a link or not a plain folder");
  // Rejected on the cleaned text alone, so "x" does not need to exist.
  EXPECT_EQ(blenderInstallFolderIsPlain(root, root + "/../x").error().text(),
            "the folder is outside Kavrino's Blender install");
  EXPECT_EQ(removeBlenderUnusedFiles("windows", root, folder), 0);
  EXPECT_TRUE(fs::exists(elsewhere + "/ur_adapter_level_zero.dll"));
  fs::remove_all(root);
  fs::remove_all(elsewhere);
}

TEST(BlenderPillow, WheelNamesTagsAndPlatforms) {
  // Versions on either side of the supported series give an empty tag, and so does an empty
  // version.
  for (const auto& [version, tag] : std::vector<std::pair<std::string, std::string>>{
           {"5.2.1", "cp313"}, {"5.3.0", "cp313"}, {"4.5.14", "cp311"}, {"4.2.0", "cp311"}, {"4.1.1", ""}, {"6.0", ""},
           {"", ""}}) {
    EXPECT_EQ(blenderPythonTagForVersion(version), tag) << version;
  }
  EXPECT_EQ(blenderPillowPlatformKey("darwin", "amd64", false), "darwin-x86_64");
  // On darwin the flag overrides the given architecture: amd64 with true yields arm64.
  EXPECT_EQ(blenderPillowPlatformKey("darwin", "amd64", true), "darwin-arm64");
  EXPECT_EQ(blenderPillowPlatformKey("linux", "amd64", false), "linux-x86_64");
  EXPECT_EQ(blenderPillowPlatformKey("linux", "arm64", false), "linux-aarch64");
  // For Intel Macs the lowest macOS version in the tag depends on the Python tag: 10.10, 10.13 and
  // 10.15 for cp311, cp313 and cp314.
  EXPECT_EQ(blenderPillowWheelPlatformTag("cp311", "darwin-x86_64"), "macosx_10_10_x86_64");
  EXPECT_EQ(blenderPillowWheelPlatformTag("cp313", "darwin-x86_64"), "macosx_10_13_x86_64");
  EXPECT_EQ(blenderPillowWheelPlatformTag("cp314", "darwin-x86_64"), "macosx_10_15_x86_64");
  EXPECT_EQ(blenderPillowWheelPlatformTag("cp313", "darwin-arm64"), "macosx_11_0_arm64");
  EXPECT_EQ(blenderPillowWheelPlatformTag("cp313", "linux-x86_64"), "manylinux_2_27_x86_64.manylinux_2_28_x86_64");
  // The key has to be spelled as blenderPillowPlatformKey makes it; "linux-amd64" yields no tag.
  EXPECT_FALSE(blenderPillowWheelPlatformTag("cp313", "linux-amd64"));
  EXPECT_EQ(mirrorHost("https://files.example/packages/"), "files.example");
  // A port stays part of the host.
  EXPECT_EQ(mirrorHost("http://127.0.0.1:8/pypi/packages/"), "127.0.0.1:8");
  EXPECT_TRUE(codeNamesPIL("from PIL import Image"));
  // PIL must stand as a word of its own in capitals; "PILLOW" and "pil" do not count.
  EXPECT_FALSE(codeNamesPIL("PILLOW = 1; pil = 2"));
}

// A request while an attempt runs joins it. A fresh one made after that attempt reported
// its failure (the user retrying while it winds down) runs one more attempt; a waiter's
// periodic ask at that moment does not.
TEST(InstallTask, ARetryAfterTheFailureIsReportedIsNotLost) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh request" : "a waiter asking again");
    // Guards the three values below, which the attempt's thread and the test thread share.
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool reported = false;
    bool release = false;
    toolInstallTask task({[] { return true; },
                          [&](const BlenderInstallReport& report) {
                            std::unique_lock lock(mu);
                            const int run = ++runs;
                            // Released before the report, so the test's lock is not held while the
                            // record passes through the task.
                            lock.unlock();
                            // Only the first run parks. A second one returns at once, so the loop
                            // further down can see the task end.
                            if (run == 1) {
                              report({"error", "1", 0, 0, "boom", ""});
                              lock.lock();
                              reported = true;
                              cv.notify_all();
                              // Keeps the attempt running after its failure was reported, the very
                              // moment a new request must be judged in.
                              cv.wait(lock, [&] { return release; });
                            }
                            return BlenderInstallAttempt{true, base::fail("boom")};
                          },
                          [] { return false; }, [] { return std::nullopt; },
                          [](const blenderInstallProgress&) {}, [] { return 10ms; }, "[TEST]"});
    task.request();
    {
      std::unique_lock lock(mu);
      // Without this wait the next request could arrive before the failure and simply join the
      // attempt.
      cv.wait(lock, [&] { return reported; });
    }
    task.request(fresh);  // after the failure was reported
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Real time with a limit, so a task that never ends fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (task.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(task.running());
    std::lock_guard lock(mu);
    // The fresh request adds one run to the first; the waiter's adds none.
    EXPECT_EQ(runs, fresh ? 2 : 1);
  }
}

TEST(InstallTask, RequestsDuringARunningAttemptJoinIt) {
  std::promise<void> started;
  std::promise<void> finish;
  // A shared future can be waited on by more than one run, so a wrongly started second attempt
  // would be counted instead of failing on the future.
  auto finished = finish.get_future().share();
  std::atomic<int> runs{0};
  toolInstallTask task({[] { return true; },
                        [&](const BlenderInstallReport& report) {
                          // Only the first run may set the promise, since setting it twice throws.
                          if (++runs == 1) started.set_value();
                          report({"downloading", "1", 1, 2, "", ""});
                          finished.wait();
                          return BlenderInstallAttempt{true, base::fail("boom")};
                        },
                        [] { return false; }, [] { return std::nullopt; }, [](const blenderInstallProgress&) {},
                        [] { return 10ms; }, "[TEST]"});
  task.request();
  started.get_future().wait();
  // The first attempt is certainly inside run() now, so both requests meet a taken slot.
  task.request();
  task.request();
  finish.set_value();
  while (task.running()) std::this_thread::sleep_for(1ms);
  // The attempt returns a failure but never reports an "error" record, so the two requests leave
  // no retry behind.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace install_test
}  // namespace kavrino::blender
