#include "base/fs.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/testing_deep_tree.h"

namespace kavrino::base {
namespace fs_test {

namespace fs = std::filesystem;

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FsTest, AtomicWriteCreatesWithModeAndReplaces) {
  std::string p = path("data.json");
  ASSERT_TRUE(atomicWriteFile(p, "first", {.mode = 0600}).has_value());
  EXPECT_EQ(readFile(p).value(), "first");
  EXPECT_EQ(modeOf(p), 0600u);

  // 0666 is wider than the usual umask: the mode is applied exactly, not masked.
  ASSERT_TRUE(atomicWriteFile(p, "second, longer", {.mode = 0666, .syncFolder = true}).has_value());
  EXPECT_EQ(readFile(p).value(), "second, longer");
  EXPECT_EQ(modeOf(p), 0666u);

  ASSERT_TRUE(atomicWriteFile(p, "").has_value());
  EXPECT_EQ(readFile(p).value(), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"data.json"});  // no temp file left
}

TEST_F(FsTest, AtomicWriteFailureLeavesNothingBehind) {
  // Folder missing.
  auto missing = atomicWriteFile(path("no/such/file"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // The rename fails when the target is a folder; the temp file must go.
  fs::create_directory(dir_ / "target");
  auto onDir = atomicWriteFile(path("target"), "x");
  ASSERT_FALSE(onDir.has_value());
  EXPECT_NE(onDir.error().sysErrno(), 0);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
  EXPECT_TRUE(entries(dir_ / "target").empty());

  // An existing file is left untouched by a failed write.
  std::string keep = path("keep");
  ASSERT_TRUE(atomicWriteFile(keep, "old").has_value());
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  bool canWrite = ::access(dir_.c_str(), W_OK) == 0;  // root ignores the mode
  auto ro = atomicWriteFile(keep, "new");
  fs::permissions(dir_, fs::perms::owner_all);
  if (!canWrite) {
    EXPECT_FALSE(ro.has_value());
    EXPECT_EQ(readFile(keep).value(), "old");
  }
}

TEST_F(FsTest, ReadFileCapAndErrors) {
  std::string p = path("ten");
  std::ofstream(p) << "0123456789";
  EXPECT_EQ(readFile(p, 10).value(), "0123456789");  // exactly at the cap
  auto over = readFile(p, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), "too_large");

  // A cap inside a later read of a file bigger than one read buffer.
  std::string big(200 * 1024, 'x');
  std::ofstream(path("big")) << big;
  EXPECT_EQ(readFile(path("big")).value(), big);
  EXPECT_EQ(readFile(path("big"), 100 * 1024).error().kind(), "too_large");

  auto none = readFile(path("none"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().sysErrno(), ENOENT);
  auto folder = readFile(dir_.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().sysErrno(), EISDIR);
}

TEST_F(FsTest, ReadRegularFileNeverWaitsOnAFifo) {
  std::ofstream(path("note")) << "text";
  EXPECT_EQ(readRegularFile(path("note")).value(), "text");
  // No writer will ever open it: a blocking open would wait for ever.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = readRegularFile(path("fifo"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind(), "not_regular");
  EXPECT_EQ(readRegularFile(path("note"), 3).error().kind(), "too_large");
}

TEST_F(FsTest, MakeDirsNestedAndExisting) {
  std::string deep = path("a/b/c/");
  ASSERT_TRUE(makeDirs(deep, 0750).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(makeDirs(deep, 0750).has_value());  // exists: fine
  EXPECT_TRUE(makeDirs(path("a//b/./d"), 0700).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/d"));
  EXPECT_EQ(modeOf(path("a/b/d")) & 0700, 0700u);

  std::ofstream(path("file")) << "x";
  auto underFile = makeDirs(path("file/sub"), 0700);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().sysErrno(), ENOTDIR);
  auto isFile = makeDirs(path("file"), 0700);
  ASSERT_FALSE(isFile.has_value());
  EXPECT_EQ(isFile.error().sysErrno(), ENOTDIR);
}

// A path spelled with more levels than a walk enters, or longer than the kernel takes, is
// refused up front with a short error and leaves nothing behind; a path of 20,000 levels
// once cost a stack frame per level.
TEST_F(FsTest, MakeDirsRefusesPathsTooDeepOrTooLong) {
  auto levels = [](int n) {
    std::string out = "d";
    for (int i = 1; i < n; ++i) out += "/d";
    return out;
  };
  // Levels of the test folder itself count too: "/tmp/kavrino-fs-test-X" is two.
  const int room = kMaxTreeDepth - 2;
  ASSERT_TRUE(makeDirs(path(levels(room)), 0700).has_value());
  EXPECT_TRUE(fs::is_directory(path(levels(room))));

  struct Case {
    std::string name;
    std::string path;
    std::string kind;
    int err;
  };
  const Case cases[] = {
      {"one level past the cap", path("x/" + levels(room)), "too_deep", 0},
      {"past the cap below what exists", path(levels(room + 1)), "too_deep", 0},
      {"20,000 levels", path("y/" + levels(20000)), "too_long", ENAMETOOLONG},
      {"one long name past PATH_MAX", path(std::string(PATH_MAX, 'n')), "too_long", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    auto made = makeDirs(c.path, 0700);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().kind(), c.kind) << c.name;
    if (c.err != 0) {
      EXPECT_EQ(made.error().sysErrno(), c.err) << c.name;
    }
    EXPECT_LT(made.error().text().size(), 1000u) << c.name;
    EXPECT_TRUE(made.error().text().starts_with("mkdir ")) << c.name << ": " << made.error().text();
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"d"});
  EXPECT_FALSE(fs::exists(path(levels(room + 1))));

  // A folder that already exists is fine however deep: nothing is created.
  fs::create_directory(path("deep"));
  ASSERT_TRUE(makeDeepTreeForTesting(path("deep"), 300));
  EXPECT_TRUE(makeDirs(deepTreePathForTesting(path("deep"), 300), 0700).has_value());
}

// Restores TMPDIR in the overlay and in the process environment.
class TmpdirGuard {
 public:
  TmpdirGuard() : overlay_(env::lookup("TMPDIR")) {
    if (const char* p = ::getenv("TMPDIR")) process_ = p;
  }
  ~TmpdirGuard() {
    if (overlay_) env::set("TMPDIR", *overlay_); else env::unset("TMPDIR");
    if (process_) ::setenv("TMPDIR", process_->c_str(), 1); else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> overlay_;
  std::optional<std::string> process_;
};

// What a writer killed mid-write leaves goes at the next start; a write in progress (a
// fresh file), other files and whatever lies behind a link stay.
TEST_F(FsTest, SweepStaleTempFilesRemovesOnlyOldLeftovers) {
  auto writeAged = [](const fs::path& p, bool old) {
    std::ofstream(p) << "partial";
    if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  fs::create_directories(dir_ / "store" / "adopted" / "abc");
  fs::create_directories(dir_ / "elsewhere");
  writeAged(dir_ / "store" / ".kavrino-tmp-0123456789ab", true);
  writeAged(dir_ / "store" / ".kavrino-tmp-fresh00000000", false);
  writeAged(dir_ / "store" / "record.json", true);
  writeAged(dir_ / "store" / "adopted" / "abc" / ".kavrino-tmp-aaaaaaaaaaaa", true);
  writeAged(dir_ / "elsewhere" / ".kavrino-tmp-bbbbbbbbbbbb", true);
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "store" / "link");

  EXPECT_EQ(sweepStaleTempFiles(path("store"), ".kavrino-tmp-", std::chrono::seconds(60), false), 1);
  EXPECT_TRUE(fs::exists(dir_ / "store" / "adopted" / "abc" / ".kavrino-tmp-aaaaaaaaaaaa"));
  EXPECT_EQ(sweepStaleTempFiles(path("store"), ".kavrino-tmp-", std::chrono::seconds(60), true), 1);
  EXPECT_EQ(entries(dir_ / "store"), (std::vector<std::string>{".kavrino-tmp-fresh00000000", "adopted", "link", "record.json"}));
  EXPECT_TRUE(entries(dir_ / "store" / "adopted" / "abc").empty());
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / ".kavrino-tmp-bbbbbbbbbbbb"));
  EXPECT_EQ(sweepStaleTempFiles(path("missing"), ".kavrino-tmp-", std::chrono::seconds(60), true), 0);
}

TEST_F(FsTest, TempDirFollowsTmpdir) {
  TmpdirGuard guard;
  env::set("TMPDIR", dir_.string());
  EXPECT_EQ(tempDir(), dir_.string());
  // An explicit TMPDIR of this user's own is kept as it is.
  EXPECT_EQ(ensurePrivateTempDir().value(), dir_.string());
  env::set("TMPDIR", "");
  EXPECT_EQ(tempDir(), "/tmp");
  env::unset("TMPDIR");
  EXPECT_EQ(tempDir(), "/tmp");
}

// A TMPDIR that another account can write to, own, or swap for another folder is not kept:
// the server's files go into a folder of this user's own beneath it (when only root or this
// user can change its entries, as in a sticky /tmp) or beneath /tmp.
TEST_F(FsTest, EnsurePrivateTempDirKeepsOnlyAFolderNobodyElseCanTouch) {
  TmpdirGuard guard;
  const uid_t uid = ::geteuid();
  const std::string perUser = "kavrino-" + std::to_string(uid);
  const std::string fallback = "/tmp/" + perUser;
  bool fallbackExisted = fs::exists(fallback);
  auto folder = [&](const std::string& name, mode_t mode) {
    std::string p = path(name);
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const bool root = uid == 0;
  struct Case {
    std::string name, tmpdir, want;
    bool needsRoot = false;
  } cases[] = {
      {"own 0700 folder", folder("own700", 0700), path("own700")},
      {"own 0755 folder", folder("own755", 0755), path("own755")},
      {"own folder others may write", folder("open777", 0777), fallback},
      {"sticky shared folder", folder("sticky", 01777), path("sticky") + "/" + perUser},
      {"the system's /tmp", "/tmp", fallback},
      {"private folder below a folder others may write", folder("open777/inner", 0700), fallback},
      {"missing folder", path("missing"), fallback},
      {"relative name", "relative/tmp", fallback},
      {"another account's folder", folder("theirs", 0755), fallback, true},
      {"another account's link to an own folder", path("theirlink"), fallback, true},
  };
  ASSERT_EQ(::symlink(path("own700").c_str(), path("theirlink").c_str()), 0);
  if (root) {
    ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(path("theirlink").c_str(), 65534, 65534), 0);
  }
  for (const auto& tc : cases) {
    if (tc.needsRoot && !root) continue;
    SCOPED_TRACE(tc.name);
    env::set("TMPDIR", tc.tmpdir);
    auto got = ensurePrivateTempDir();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(env::get("TMPDIR"), tc.want);
    struct stat st {};
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 022, 0u);
    if (*got != tc.tmpdir) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  if (!fallbackExisted) ::rmdir(fallback.c_str());  // only when empty; another run may be using it
}

TEST_F(FsTest, EnsurePrivateTempDirCreatesPrivateFolder) {
  TmpdirGuard guard;
  std::string want = "/tmp/kavrino-" + std::to_string(::getuid());
  bool existed = fs::exists(want);
  env::unset("TMPDIR");

  auto r = ensurePrivateTempDir();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, want);
  struct stat st {};
  ASSERT_EQ(::lstat(want.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(env::get("TMPDIR"), want);
  ASSERT_NE(::getenv("TMPDIR"), nullptr);
  EXPECT_EQ(std::string(::getenv("TMPDIR")), want);

  if (!existed) ::rmdir(want.c_str());  // only when empty; another run may be using it
}

}  // namespace
}  // namespace kavrino::base
