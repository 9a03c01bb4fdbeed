/*
 * Checks the containment rules in two layers: the text comparison on plain strings, and link
 * resolution on a real directory tree. The fixture gives its tests a fresh temporary folder each
 * and points HOME and the data folder variable into it, so the folders that uploadRoots finds are
 * made there and not in the user's own. The environment belongs to the whole process, so these
 * tests must not run side by side in threads of one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "blender/paths.h"
#include "blender/render_roots.h"

namespace kavrino::blender {
namespace render_roots_test {

class RenderRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/render-roots-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home/Documents");
    base::env::set("KAVRINO_USERDATA", dir_ + "/data");
    base::env::set("HOME", dir_ + "/home");
  }
  void TearDown() override {
    base::env::unset("KAVRINO_USERDATA");
    base::env::unset("HOME");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// "/a/bc" shares the letters of "/a/b" but not the folder, and "..x" is an ordinary name, not a
// step to the parent.
TEST(RenderRootsPure, IsPathInsideIsLexicalAndStrict) {
  struct Case {
    std::string path, root;
    bool want;
  } cases[] = {
      {"/a/b/c.png", "/a/b", true},   {"/a/b", "/a/b", false},       {"/a/b/", "/a/b", false},
      {"/a/bc", "/a/b", false},       {"/a/b/../c", "/a/b", false},  {"/a/b/./x", "/a/b/", true},
      {"/x", "/", true},              {"/", "/", false},             {"a/b", ".", true},
      {"../a", ".", false},           {"a", "/a", false},            {"/a/b", "a", false},
      {"../r/x", "../r", true},       {"..x", ".", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathInside(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST_F(RenderRootsTest, RealPathResolvesLinksAndKeepsMissingTail) {
  std::filesystem::create_directories(dir_ + "/real/sub");
  std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  // The temporary folder may itself sit behind a link, so the expected text starts from its
  // canonical form.
  std::string real = std::filesystem::canonical(dir_ + "/real").string();
  EXPECT_EQ(realPath(dir_ + "/link/sub"), real + "/sub");
  // Cleaning turns this into link/missing/a.png before any lookup; then link resolves to real and
  // the two missing names are added again.
  EXPECT_EQ(realPath(dir_ + "/link//sub/../missing/a.png"), real + "/missing/a.png");
  EXPECT_EQ(realPath("/"), "/");
}

TEST_F(RenderRootsTest, UploadRootsAreRendersThenBlenderFiles) {
  auto roots = uploadRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], dir_ + "/home/Documents/Kavrino/Renders");
  EXPECT_EQ(roots[1], dir_ + "/home/Documents/Kavrino/Blender");

  // Without a writable Documents folder the fallbacks are made in the Blender data folder.
  std::filesystem::remove_all(dir_ + "/home/Documents");
  std::filesystem::create_directories(dir_ + "/data/blender");
  std::filesystem::create_directories(dir_ + "/home");
  ::close(::creat((dir_ + "/home/Documents").c_str(), 0600));  // a file blocks the folder
  // The second call sees the change because no folder is remembered between calls.
  roots = uploadRoots();
  EXPECT_EQ(roots, (std::vector<std::string>{dir_ + "/data/blender/renders", dir_ + "/data/blender/files"}));
  for (const auto& r : roots) EXPECT_TRUE(std::filesystem::is_directory(r)) << r;
}

TEST_F(RenderRootsTest, IsInsideAnyResolvesLinksAndCountsNoRootItself) {
  auto roots = uploadRoots();
  std::string renders = roots[0];
  std::filesystem::create_directories(renders + "/Tree");
  std::filesystem::create_directories(dir_ + "/elsewhere");
  std::filesystem::create_directory_symlink(dir_ + "/elsewhere", renders + "/escape");
  std::filesystem::create_directory_symlink(renders, dir_ + "/shortcut");

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {renders, false},                             // the root itself
      {renders + "/", false},
      {renders + "/Tree/a.png", true},              // not yet written
      {renders + "/escape/a.png", false},           // a link out of the root
      {renders + "/Tree/../../Blender/x.png", true},  // the other root
      {renders + "/../outside.png", false},
      {dir_ + "/shortcut/Tree/a.png", true},        // a link into the root
      {dir_ + "/elsewhere/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInsideAny(c.path, roots), c.want) << c.path;
  // No roots, or only an empty one, which the loop skips, contain nothing.
  EXPECT_FALSE(isInsideAny(renders + "/Tree/a.png", {}));
  EXPECT_FALSE(isInsideAny(renders + "/Tree/a.png", {""}));
}

}  // namespace render_roots_test
}  // namespace kavrino::blender
