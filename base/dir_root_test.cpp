/*
 * Runs the rooted folder functions on real trees, each test in its own temporary folder. The tests
 * build a tree with std::filesystem and the fixture's helpers, act on it through a DirRoot, and
 * check the outcome by ordinary paths, independently of the code under test. Folders and files
 * outside the root act as bait behind links: if an operation followed a link, their content would
 * change or an error would be absent.
 */
#include "base/dir_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/fs.h"
#include "base/testing_deep_tree.h"

namespace kavrino::base {
namespace dir_root_test {

namespace fs = std::filesystem;

class DirRootTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-dirroot-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes links without following them, so the links the tests leave behind do no
  // harm.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  static void write(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, so a link would report its own data and could not pass for the file it points to.
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // What a requested mode becomes under the process's umask: with a umask of 027, 0755 becomes
  // 0750. The umask can only be read by setting it, so it is put back at once.
  static mode_t masked(mode_t mode) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
  }

  fs::path dir_;
};

TEST_F(DirRootTest, OpenRefusesTargetsOutsideAndLinksOnTheWay) {
  fs::create_directories(path("base/real/inner"));
  fs::create_directories(path("elsewhere"));
  fs::create_directory_symlink(path("elsewhere"), path("base/link"));
  fs::create_directory_symlink(path("base"), path("baselink"));
  write(path("base/file"), "x");

  // The two outside cases fail on the text alone: base/../elsewhere is cleaned to elsewhere before
  // the comparison. The cases through link and file set create, to show that making missing
  // folders does not get past an entry of the wrong type.
  struct Case {
    std::string base, target;
    bool create;
    std::string error;  // empty: opens
  } cases[] = {
      {path("base"), path("base"), false, ""},
      {path("base"), path("base/real/inner/"), false, ""},
      {path("base"), path("other"), false, "skills path \"" + path("other") + "\" is outside \"" + path("base") + "\""},
      {path("base"), path("base/../elsewhere"), false,
       "skills path \"" + path("elsewhere") + "\" is outside \"" + path("base") + "\""},
      {path("baselink"), path("baselink/real"), false, "skills path \"" + path("baselink") + "\" is not a real folder"},
      {path("base/file"), path("base/file"), false, "skills path \"" + path("base/file") + "\" is not a real folder"},
      {path("base"), path("base/link/x"), true, "skills path \"link\" is a link or not a folder"},
      {path("base"), path("base/file/x"), true, "skills path \"file\" is a link or not a folder"},
      {path("base"), path("base/missing"), false, "lstat missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto root = openRealDirRoot(c.base, c.target, c.create);
    if (c.error.empty()) {
      EXPECT_TRUE(root) << c.target << ": " << root.error().text();
      continue;
    }
    ASSERT_FALSE(root) << c.target;
    EXPECT_EQ(root.error().text(), c.error);
  }
  // base/link points here, so a folder x made through the link would show up.
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

TEST_F(DirRootTest, CreateMakesTheBaseAndEachFolderWithTheGivenMode) {
  // Nothing of this path exists yet. The base is made by makeDirs and set/one by openChild, so the
  // loop below checks that both apply the mode.
  auto root = openRealDirRoot(path("data/skills"), path("data/skills/set/one"), true, 0755);
  ASSERT_TRUE(root) << root.error().text();
  // The mask drops the file type bits and keeps the permission bits with the set-id and sticky
  // bits.
  for (const char* p : {"data", "data/skills", "data/skills/set", "data/skills/set/one"})
    EXPECT_EQ(statOf(path(p)).st_mode & 07777, masked(0755)) << p;
  // The handle is the target: a file made through it lands there.
  ASSERT_TRUE(rootMkdirAll(*root, "a/b", 0700));
  EXPECT_EQ(statOf(path("data/skills/set/one/a/b")).st_mode & 07777, masked(0700));
}

TEST_F(DirRootTest, RebuildWritesWithModesAndLeavesAMatchingFolderUntouched) {
  auto root = openRealDirRoot(path(""), path(""));
  ASSERT_TRUE(root);
  std::map<std::string, std::string> files{{"SKILL.md", "main"}, {"references/a.md", "ref"}};
  ASSERT_TRUE(rebuildSkillFolder(*root, "skill", files, {.dir = 0755, .file = 0644}));
  EXPECT_EQ(read(path("skill/references/a.md")), "ref");
  EXPECT_EQ(statOf(path("skill")).st_mode & 07777, masked(0755));
  EXPECT_EQ(statOf(path("skill/references")).st_mode & 07777, masked(0755));
  EXPECT_EQ(statOf(path("skill/SKILL.md")).st_mode & 07777, masked(0644));

  // The inode number stands for the file's identity. It stays the same when the rebuild returns
  // early, without removing and creating the file.
  ino_t before = statOf(path("skill/SKILL.md")).st_ino;
  fs::create_directories(path("skill/empty"));  // an empty extra folder does not spoil a match
  EXPECT_TRUE(skillFolderMatches(*root, "skill", files));
  // The default modes differ from those on disk, which shows that a difference in modes alone does
  // not cause a rebuild.
  ASSERT_TRUE(rebuildSkillFolder(*root, "skill", files, {}));
  EXPECT_EQ(statOf(path("skill/SKILL.md")).st_ino, before);
}

TEST_F(DirRootTest, AnyDifferenceFailsTheMatchAndTheRebuildRestoresTheFiles) {
  auto root = openRealDirRoot(path(""), path(""));
  ASSERT_TRUE(root);
  std::map<std::string, std::string> files{{"SKILL.md", "main"}, {"references/a.md", "ref"}};
  // Holds the same text as references/a.md, so a match that followed the link to it would see
  // equal bytes and wrongly succeed.
  write(path("outside.md"), "ref");
  // "mair" has the same length as "main", so that case gets past the size test and depends on
  // comparing the bytes.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"extra file", [&] { write(path("skill/references/b.md"), "x"); }},
      {"missing file", [&] { fs::remove(path("skill/references/a.md")); }},
      {"differing byte", [&] { write(path("skill/SKILL.md"), "mair"); }},
      {"file replaced by a link",
       [&] {
         fs::remove(path("skill/references/a.md"));
         fs::create_symlink(path("outside.md"), path("skill/references/a.md"));
       }},
      {"folder replaced by a link",
       [&] {
         // The link leads to a complete copy of the wanted files, so nothing but the refusal to
         // follow it can fail the match.
         fs::remove_all(path("skill"));
         fs::create_directories(path("elsewhere/references"));
         write(path("elsewhere/SKILL.md"), "main");
         write(path("elsewhere/references/a.md"), "ref");
         fs::create_directory_symlink(path("elsewhere"), path("skill"));
       }},
  };
  for (const auto& c : cases) {
    // Gives each case a matching folder to spoil; for the first case this also creates it.
    ASSERT_TRUE(rebuildSkillFolder(*root, "skill", files, {}));
    c.spoil();
    EXPECT_FALSE(skillFolderMatches(*root, "skill", files)) << c.name;
    ASSERT_TRUE(rebuildSkillFolder(*root, "skill", files, {})) << c.name;
    EXPECT_TRUE(skillFolderMatches(*root, "skill", files)) << c.name;
    EXPECT_FALSE(fs::is_symlink(path("skill"))) << c.name;
  }
  // The rebuilds had to remove the links alone. Had they gone through them, these targets would be
  // deleted.
  EXPECT_EQ(read(path("outside.md")), "ref");
  EXPECT_EQ(read(path("elsewhere/SKILL.md")), "main");
}

TEST_F(DirRootTest, RemoveAllRemovesLinksAsLinks) {
  fs::create_directories(path("root/tree/sub"));
  fs::create_directories(path("victim"));
  write(path("victim/keep"), "k");
  write(path("root/tree/sub/f"), "x");
  fs::create_directory_symlink(path("victim"), path("root/tree/link"));
  fs::create_directory_symlink(path("victim"), path("root/top"));
  auto root = openRealDirRoot(path("root"), path("root"));
  ASSERT_TRUE(root);

  EXPECT_TRUE(rootRemoveAll(*root, "tree"));
  EXPECT_TRUE(rootRemoveAll(*root, "top"));
  // The parent lookup fails with "not_found", which counts as already removed.
  EXPECT_TRUE(rootRemoveAll(*root, "missing/deeper"));
  EXPECT_TRUE(fs::is_empty(path("root")));
  EXPECT_EQ(read(path("victim/keep")), "k");

  // The same link is put back, this time as a folder on the way to the entry and not as the entry
  // itself. There it is refused, not removed.
  fs::create_directory_symlink(path("victim"), path("root/top"));
  auto through = rootRemoveAll(*root, "top/keep");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "skills path \"top\" is a link or not a folder");
  // Refused while the path is split, before any folder is opened.
  EXPECT_FALSE(rootRemoveAll(*root, "../victim"));
  EXPECT_EQ(read(path("victim/keep")), "k");
}

// A skill folder nested past the cap is never a match and its removal stops with the
// cap's error instead of recursing without end.
TEST_F(DirRootTest, TooDeepATreeIsNoMatchAndIsNotRecursedInto) {
  fs::create_directories(path("root/skill"));
  // Goes past the cap by a margin, so both walks must stop before they reach the bottom.
  ASSERT_TRUE(makeDeepTreeForTesting(path("root/skill"), kMaxTreeDepth + 3));
  auto root = openRealDirRoot(path("root"), path("root"));
  ASSERT_TRUE(root);
  // With no files wanted, a tree of nothing but folders would match if it were shallow enough.
  EXPECT_FALSE(skillFolderMatches(*root, "skill", {}));
  auto removed = rootRemoveAll(*root, "skill");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().hasKind("too_deep")) << removed.error().text();
  // Folders are removed from the bottom up, so a removal that stops on the way down leaves the
  // upper ones in place.
  EXPECT_TRUE(fs::exists(path("root/skill/d")));
}

TEST_F(DirRootTest, ReadOpensOnlyRegularFilesWithoutFollowingLinks) {
  write(path("root/dir/f.md"), "text");
  write(path("secret"), "s");
  fs::create_symlink(path("secret"), path("root/link.md"));
  fs::create_directory_symlink(path("root/dir"), path("root/dirlink"));
  // No writer opens this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("root/fifo").c_str(), 0600), 0);
  auto root = openRealDirRoot(path("root"), path("root"));
  ASSERT_TRUE(root);

  auto ok = rootReadFile(*root, "dir/f.md");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "text");
  // The two links differ in kind: link.md is the last element and gets "link", while dirlink is a
  // folder on the way and fails in openChild with an error that has no kind. A folder can be
  // opened for reading, so "dir" is refused by its type.
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"link.md", "link"}, {"fifo", "not_regular"}, {"dir", "not_regular"}, {"nothing", "not_found"}, {"dirlink/f.md", ""},
  };
  for (const auto& c : cases) {
    auto got = rootReadFile(*root, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind(), c.kind) << c.path << ": " << got.error().text();
  }
}

}  // namespace dir_root_test
}  // namespace kavrino::base
