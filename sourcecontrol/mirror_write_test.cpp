#include "sourcecontrol/mirror_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/rename.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

namespace fs = std::filesystem;

class MirrorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ + "/kavrino-src/77";
  }
  void TearDown() override {
    removeScriptMappingsForSession("mirror");
    TempDirTest::TearDown();
  }
  std::vector<std::string> movedCopies(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().find(".moved-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
  std::string root_;
};

TEST_F(MirrorTest, WriteStoresMappingAndBaseline) {
  auto local = writeScriptToLocalFile("mirror", root_, "ServerScriptService.Main", "Script", "print(1)\n");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(*local, root_ + "/src/ServerScriptService/Main.server.lua");
  EXPECT_EQ(read(*local), "print(1)\n");
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("mirror", "game.ServerScriptService.Main", &m));
  EXPECT_EQ(m.PlaceID, "77");
  EXPECT_EQ(m.OriginalContent, "print(1)\n");
  scriptBaselineRecord r;
  ASSERT_TRUE(loadScriptBaseline(*local, &r));
  EXPECT_EQ(r.scriptPath, "game.ServerScriptService.Main");
  EXPECT_EQ(r.baseline, "print(1)\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/kavrino-src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another script mapped to the file moves to its own mirror place and is re-pointed.
TEST_F(MirrorTest, SharerMovesToItsOwnPlace) {
  std::string file = root_ + "/src/Workspace/A.server.lua";
  write(file, "other\n");
  ScriptMapping other;
  other.LocalPath = file;
  other.ScriptType = "ModuleScript";
  other.OriginalContent = "other\n";
  upsertScriptMapping("mirror", "Workspace.B", other);
  writeScriptBaselineRecord("Workspace.B", "ModuleScript", file, "other\n");

  ASSERT_TRUE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "a\n").has_value());
  ScriptMapping moved;
  ASSERT_TRUE(getScriptMapping("mirror", "Workspace.B", &moved));
  EXPECT_EQ(moved.LocalPath, root_ + "/src/Workspace/B.lua");
  EXPECT_EQ(read(moved.LocalPath), "other\n");
  EXPECT_EQ(read(file), "a\n");
  scriptBaselineRecord r;
  ASSERT_TRUE(loadScriptBaseline(moved.LocalPath, &r));
  EXPECT_EQ(r.scriptPath, "game.Workspace.B");
}

// Names that differ only in letter case share one file key on every system. On Linux
// they are two files, so the other script's file is not found under the written name and
// its mapping is dropped; its file stays.
TEST_F(MirrorTest, CaseOnlySharerIsDroppedOnLinux) {
  std::string file = root_ + "/src/Workspace/a.server.lua";
  write(file, "lower\n");
  ScriptMapping other;
  other.LocalPath = file;
  other.ScriptType = "Script";
  upsertScriptMapping("mirror", "Workspace.a", other);
  ASSERT_TRUE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "upper\n").has_value());
  EXPECT_FALSE(getScriptMapping("mirror", "Workspace.a", nullptr));
  EXPECT_EQ(read(file), "lower\n");
  EXPECT_EQ(read(root_ + "/src/Workspace/A.server.lua"), "upper\n");
}

// When the other script's own place is this very file, it moves to a ".moved-" sibling.
TEST_F(MirrorTest, SharerWithTheSamePlaceGetsASibling) {
  std::string file = root_ + "/src/Workspace/A.server.lua";
  write(file, "theirs\n");
  ScriptMapping other;
  other.LocalPath = file;
  other.ScriptType = "Script";
  upsertScriptMapping("mirror", "Workspace.a", other);
  ASSERT_TRUE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "mine\n").has_value());
  ScriptMapping moved;
  ASSERT_TRUE(getScriptMapping("mirror", "Workspace.a", &moved));
  EXPECT_THAT(moved.LocalPath, testing::HasSubstr("/src/Workspace/A.moved-"));
  EXPECT_EQ(read(moved.LocalPath), "theirs\n");
  EXPECT_EQ(read(file), "mine\n");
}

// Writing a script again to its own file while another script also maps to it keeps the
// old text as a ".moved-" copy and drops the other mapping.
TEST_F(MirrorTest, RewriteKeepsCopyAndDropsSharer) {
  auto first = writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "v1\n");
  ASSERT_TRUE(first.has_value());
  ScriptMapping other;
  other.LocalPath = *first;
  other.ScriptType = "Script";
  upsertScriptMapping("mirror", "Workspace.Z", other);
  ASSERT_TRUE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "v2\n").has_value());
  EXPECT_FALSE(getScriptMapping("mirror", "Workspace.Z", nullptr));
  auto copies = movedCopies(root_ + "/src/Workspace");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), "v1\n");
  EXPECT_TRUE(base::endsWith(copies[0], ".server.lua"));
  EXPECT_EQ(read(*first), "v2\n");
}

TEST_F(MirrorTest, RelocateNeverReplacesATakenName) {
  std::string from = dir_ + "/a.lua", to = dir_ + "/b.lua";
  write(from, "mine");
  write(to, "theirs");
  auto where = relocateLocalScriptFile(from, to, "ModuleScript");
  ASSERT_TRUE(where.has_value()) << where.error().text();
  EXPECT_THAT(*where, testing::MatchesRegex(".*/b\\.moved-[0-9]{8}T[0-9]{6}\\.[0-9]{9}\\.lua"));
  EXPECT_EQ(read(to), "theirs");
  EXPECT_EQ(read(*where), "mine");
  EXPECT_EQ(platform::renameNoReplace(*where, to).error().kind(), "exists");
  EXPECT_EQ(*relocateLocalScriptFile(to, dir_ + "/B.LUA", ""), to);  // the same file
}

TEST_F(MirrorTest, SiblingNames) {
  EXPECT_EQ(localScriptSiblingCandidate("/m/A.Server.lua", "Script", "S", 0), "/m/A.moved-S.server.lua");
  EXPECT_EQ(localScriptSiblingCandidate("/m/A.lua", "Script", "S", 3), "/m/A.moved-S-3.lua");
  EXPECT_EQ(localScriptSiblingCandidate("/m/A." + std::string(40, 'x'), "Script", "S", 0), "/m/A.moved-S.lua");
  std::string longName = std::string(250, 'n');
  std::string capped = localScriptSiblingCandidate("/m/" + longName + ".lua", "ModuleScript", "S", 0);
  EXPECT_EQ(capped, "/m/" + capMirrorPathSegment(longName) + ".moved-S.lua");
}

// A link planted at the mirror file or at a folder below the base is replaced or refused,
// never written through.
TEST_F(MirrorTest, LinksAreNeverWrittenThrough) {
  std::string victim = dir_ + "/victim.txt";
  write(victim, "keep");
  std::string file = root_ + "/src/Workspace/A.server.lua";
  fs::create_directories(fs::path(file).parent_path());
  fs::create_symlink(victim, file);
  ASSERT_TRUE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "x").has_value());
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(file));

  std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, root_ + "/src/Linked");
  auto refused = writeScriptToLocalFile("mirror", root_, "Linked.B", "Script", "x");
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(getScriptMapping("mirror", "Linked.B", nullptr));
}

// A writer killed mid-write leaves the previous text in place.
TEST_F(MirrorTest, KilledWriterLeavesTheOldText) {
  std::string base = dir_ + "/kavrino-src";
  std::string file = base + "/1/src/A.lua";
  ASSERT_TRUE(base::atomicWriteFileBelow(base, file, "old").has_value());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // Writes forever into a pipe-paced data source: the parent kills it mid-way.
    std::string big(64 << 20, 'x');
    (void)::write(ready[1], "g", 1);
    (void)base::atomicWriteFileBelow(base, file, big);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  std::string now = read(file);
  EXPECT_TRUE(now == "old" || now.size() == size_t(64 << 20));
}

TEST_F(MirrorTest, ForeignOrLinkedBaseFails) {
  std::string real = dir_ + "/real";
  fs::create_directories(real);
  fs::create_symlink(real, dir_ + "/kavrino-src");
  EXPECT_FALSE(writeScriptToLocalFile("mirror", root_, "Workspace.A", "Script", "x").has_value());
  EXPECT_TRUE(fs::is_empty(real));
}

}  // namespace
}  // namespace kavrino::sourcecontrol
