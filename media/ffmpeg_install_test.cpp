/*
 * Exercises the building blocks of an install without any download: the lock, the progress record,
 * unpacking, digest checks and the spacing of desktop messages. The fixture puts the install root
 * in a fresh temporary folder and swaps in a clock moved by hand, so lock ages and message gaps
 * are set by the test and not by real time. Lock tests write install.lock themselves to play the
 * other process. The unpacking test builds its own zip files and compares what lands in a staging
 * folder.
 */
#include "media/ffmpeg_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "media/ffmpeg_manager.h"

namespace ffmpeg_install_test {

using namespace kavrino;
using namespace kavrino::media;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// rather than throws.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user data folder of its own and a clock that moves only when told.
class FFmpegInstallFixture : public ::testing::Test {
 protected:
  // The variable has to be set before ffmpegInstallRoot() is asked, since the root lies below the
  // user data folder. mkdtemp() fills in the X's inside tmpl itself, which is why it gets a
  // writable buffer.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffmpeg-install-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    base::env::set("KAVRINO_USERDATA", dir);
    fs::create_directories(ffmpegInstallRoot());
    base::setClockForTesting(&clock);
  }
  // The clock is taken back first: it is a member of the fixture and dies with it, while the
  // global setting would live on.
  void TearDown() override {
    base::setClockForTesting(nullptr);
    base::env::unset("KAVRINO_USERDATA");
    fs::remove_all(dir);
  }
  std::string lockFile() const { return ffmpegInstallRoot() + "/install.lock"; }
  // Keeps the nanoseconds of the file time; cut to whole seconds, a beat could look older than the
  // clock value it is compared with.
  std::chrono::system_clock::time_point mtime(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  // Another process's lock, last beating `age` ago.
  void foreignLock(std::chrono::seconds age) const {
    // The stream is a temporary and closes at the end of this statement, before the time is set. A
    // write flushed later would replace the planted mtime with the real time.
    std::ofstream(lockFile()) << "999999\n";
    auto t = clock.wallNow() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // utimensat() takes the access time and then the modification time, each split into seconds
    // and nanoseconds: 1500000000 ns becomes {1, 500000000}.
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lockFile().c_str(), times, 0), 0);
  }

  std::string dir;
  base::ManualClock clock;
};

TEST_F(FFmpegInstallFixture, StaleLockIsBrokenFreshOneKept) {
  // Ages of 119 s here and 121 s after the step below fall on either side of the stale limit. The
  // refused attempt in between must leave the owner's pid in the file.
  foreignLock(119s);
  EXPECT_TRUE(ffmpegInstallLockHeld());
  EXPECT_EQ(tryFFmpegInstallLock(), nullptr);
  EXPECT_EQ(slurp(lockFile()), "999999\n");

  clock.advance(2s);  // now 121 s since its last beat
  EXPECT_FALSE(ffmpegInstallLockHeld());
  auto lock = tryFFmpegInstallLock();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(slurp(lockFile()), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(ffmpegInstallLockHeld());
  EXPECT_EQ(tryFFmpegInstallLock(), nullptr);  // held by this very process counts too
  lock->release();
  EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(FFmpegInstallFixture, HeartbeatKeepsTheLockFreshOnTheClock) {
  auto lock = tryFFmpegInstallLock();
  ASSERT_NE(lock, nullptr);
  // Six beats: the lock stays held although far more than 120 s pass.
  for (int i = 0; i < 6; i++) {
    clock.advance(20s);
    const auto want = clock.wallNow();
    // The clock jumps at once, but the beat comes from a task running in real time, so this polls
    // for up to 400 x 10 ms = 4 s until the mtime catches up. Stepping on without waiting would
    // let the lock age by several steps between beats.
    for (int tries = 0; tries < 400 && mtime(lockFile()) < want; tries++) std::this_thread::sleep_for(10ms);
    EXPECT_GE(mtime(lockFile()), want) << "beat " << i;
  }
  EXPECT_TRUE(ffmpegInstallLockHeld());
  EXPECT_EQ(tryFFmpegInstallLock(), nullptr);

  // Once broken as stale and taken by another process, the file is not ours to remove.
  ::unlink(lockFile().c_str());
  // Only the content tells the two owners apart, as the path is the same; a release() that removed
  // by path alone would free the other process's lock.
  foreignLock(0s);
  lock->release();
  EXPECT_EQ(slurp(lockFile()), "999999\n");
}

TEST_F(FFmpegInstallFixture, ProgressFileRoundTripsPrivately) {
  writeFFmpegProgress({"downloading", managedFFmpegVersion, 5, 10, "", ""});
  auto got = readFFmpegProgress();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "downloading");
  EXPECT_EQ(got->received, 5);
  EXPECT_EQ(got->total, 10);
  // The record went in with its last texts empty, so a filled updatedAt must come from the writer.
  EXPECT_FALSE(got->updatedAt.empty());
  struct stat st {};
  ASSERT_EQ(::stat(ffmpegProgressPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ffmpegInstallRoot())) names.push_back(e.path().filename());
  // Finding this one name also shows that the temporary file used for the replacement is gone.
  EXPECT_EQ(names, std::vector<std::string>{"progress.json"});
  // An unreadable record counts as no record, not as an exception.
  std::ofstream(ffmpegProgressPath()) << "{not json";
  EXPECT_FALSE(readFFmpegProgress());
}

struct Entry {
  std::string name{};
  std::string data{};
  mode_t type = AE_IFREG;
  std::string link{};
};

// Builds a zip from the entries in the given order, which matters because extraction takes the
// first match. Returns path so that the call can be nested in the extraction call.
std::string writeZip(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    // Entries are stored as 0644, so the 0755 checked after unpacking must be set by the extractor
    // and not copied from the archive.
    archive_entry_set_perm(entry, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    // The size has to be known before the header is written; links and folders carry no data and
    // get 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? e.data.size() : 0);
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

TEST_F(FFmpegInstallFixture, UnpacksOnlyTheTwoProgramsAsPlainFiles) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: unpacked
  };
  // In the first case the link named ffprobe comes before the real one and must not use up the
  // "first" match, while the later other/ffmpeg must not replace FFMPEG. The other two cases offer
  // only a folder or a link under a wanted name, which counts as not found.
  const std::vector<Case> cases = {
      {"nested, with junk, links and a second copy",
       {{"ffmpeg-9/", "", AE_IFDIR},
        {"ffmpeg-9/bin/ffprobe", "", AE_IFLNK, "/etc/passwd"},
        {"ffmpeg-9/bin/ffmpeg", "FFMPEG"},
        {"ffmpeg-9/README", "junk"},
        {"ffmpeg-9/bin/ffprobe", "FFPROBE"},
        {"other/ffmpeg", "SECOND"}},
       ""},
      {"no ffprobe", {{"bin/ffmpeg", "FFMPEG"}, {"bin/ffprobe/", "", AE_IFDIR}}, "the archive did not contain ffprobe"},
      {"only a link for ffmpeg",
       {{"ffmpeg", "", AE_IFLNK, "/usr/bin/ffmpeg"}, {"ffprobe", "FFPROBE"}},
       "the archive did not contain ffmpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staging = dir + "/staging";
    // Each case needs an empty folder: names left by the case before would make extraction fail.
    fs::remove_all(staging);
    fs::create_directory(staging);
    auto s = extractFFmpegArchive(writeZip(dir + "/a.zip", c.entries), staging);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_EQ(slurp(staging + "/ffmpeg"), "FFMPEG");
    EXPECT_EQ(slurp(staging + "/ffprobe"), "FFPROBE");
    struct stat st {};
    // lstat() looks at the entry itself, so a link to a regular file would not pass. The mask
    // 07777 also covers the set-id and sticky bits.
    ASSERT_EQ(::lstat((staging + "/ffprobe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  // A name already in staging (here a link) is never written through.
  const std::string staging = dir + "/linked";
  fs::create_directory(staging);
  // The link's target does not exist, so a writer that followed the link would give itself away by
  // creating it.
  fs::create_symlink(dir + "/outside", staging + "/ffmpeg");
  auto s = extractFFmpegArchive(writeZip(dir + "/b.zip", {{"ffmpeg", "X"}, {"ffprobe", "Y"}}), staging);
  EXPECT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir + "/outside"));
}

TEST_F(FFmpegInstallFixture, DigestMismatchTexts) {
  const std::string a = dir + "/ffmpeg", b = dir + "/ffprobe";
  std::ofstream(a) << "abc";
  std::ofstream(b) << "";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(*sha256File(a), abc);
  // Upper-case expected digests match too, while the messages below show just the first 12 digits
  // of each side.
  EXPECT_TRUE(verifyFFmpegArchive(a, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_EQ(verifyFFmpegArchive(a, empty).error().text(),
            "the ffmpeg download is corrupted (checksum ba7816bf8f01, expected e3b0c44298fc)");
  ffmpegRelease r;
  r.FFmpegSHA256 = abc;
  r.FFprobeSHA256 = abc;
  // ffmpeg matches here, so the check gets as far as ffprobe and names that one.
  EXPECT_EQ(verifyFFmpegExecutables(r, {a, b}).error().text(),
            "ffprobe changed on disk (checksum e3b0c44298fc, expected ba7816bf8f01)");
  r.FFprobeSHA256 = empty;
  EXPECT_TRUE(verifyFFmpegExecutables(r, {a, b}));
  EXPECT_FALSE(verifyFFmpegExecutables(r, {a, dir + "/missing"}));
}

TEST_F(FFmpegInstallFixture, SameStateMessagesAreSpacedStateChangesAreNot) {
  std::vector<std::string> sent;
  auto saved = sendToolInstallMessage;
  // The replacement refers to the local sent, so the saved sender has to be put back before this
  // test returns.
  sendToolInstallMessage = [&](const std::string& bytes) -> base::Status {
    sent.push_back(bytes);
    return {};
  };
  ffmpegInstallManager manager;
  manager.onProgress({"downloading", managedFFmpegVersion, 1, 10, "", ""});
  clock.advance(100ms);
  manager.onProgress({"downloading", managedFFmpegVersion, 2, 10, "", ""});  // dropped
  manager.onProgress({"verifying", managedFFmpegVersion, 10, 10, "", ""});   // a new state
  clock.advance(100ms);
  manager.onProgress({"extracting", managedFFmpegVersion, 10, 10, "", ""});
  clock.advance(250ms);
  manager.onProgress({"extracting", managedFFmpegVersion, 10, 10, "", ""});
  sendToolInstallMessage = saved;
  // Sent at 0 ms (downloading), 100 ms (verifying), 200 ms (extracting) and 450 ms (extracting
  // again, 250 ms after the last). The one dropped came 100 ms after a message with the same
  // state.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            R"({"type":"tool_install","content":{"error":"","received":1,"state":"downloading","tool":"ffmpeg",)"
            R"("total":10,"version":"9.0.2-1"}})");
  EXPECT_NE(sent[1].find(R"("state":"verifying")"), std::string::npos);
}

}  // namespace ffmpeg_install_test
