/*
 * Runs the same checks with openat2 and with the fallback walk, on a real temporary tree of files,
 * links and a FIFO. The fixture builds the tree and sets the switch, and its read helper opens the
 * root anew for each path.
 */
#include "base/confined_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace confined_root_test {

namespace fs = std::filesystem;
using namespace kavrino::base;

class ConfinedRoot : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confined-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/root/sub");
    std::ofstream(dir_ + "/root/sub/a.png") << "inside";
    // Lies beside the root, so getting this content back would show that a read had left the
    // folder.
    std::ofstream(dir_ + "/outside.png") << "outside";
    fs::create_symlink("sub/a.png", dir_ + "/root/inner-link.png");
    fs::create_symlink(dir_ + "/outside.png", dir_ + "/root/outer-link.png");
    // Leads to the root's parent, where outside.png does exist, so a refusal of "up/outside.png"
    // is not just a missing file.
    fs::create_symlink("..", dir_ + "/root/up");
    ::mkfifo((dir_ + "/root/pipe.png").c_str(), 0600);
    setConfinedOpenat2ForTesting(GetParam());
  }
  void TearDown() override {
    // The switch is shared by the whole process and must not stay off for later tests.
    setConfinedOpenat2ForTesting(true);
    fs::remove_all(dir_);
  }
  // Gives the content and an empty kind on success, or an empty string and the error's kind on
  // failure, with "other" for an error that has none.
  std::string read(const std::string& rel, std::string* kind) {
    auto root = openConfinedRoot(dir_ + "/root");
    EXPECT_TRUE(root);
    auto fd = openConfinedFile(*root, rel);
    if (!fd) {
      *kind = fd.error().kind().empty() ? "other" : fd.error().kind();
      return "";
    }
    char buf[64];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    ::close(*fd);
    *kind = "";
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string dir_;
};

TEST_P(ConfinedRoot, OpensOnlyRegularFilesInside) {
  bool openat2 = GetParam();
  std::string kind;
  EXPECT_EQ(read("sub/a.png", &kind), "inside");
  EXPECT_EQ(kind, "");
  // A link that stays inside counts where the kernel resolves links beneath the root.
  std::string viaLink = read("inner-link.png", &kind);
  if (openat2) EXPECT_EQ(viaLink, "inside");
  else EXPECT_EQ(kind, "outside");
  for (const char* out : {"outer-link.png", "up/outside.png", "../outside.png"}) {
    EXPECT_EQ(read(out, &kind), "") << out;
    EXPECT_FALSE(kind.empty()) << out;
  }
  read("missing.png", &kind);
  EXPECT_EQ(kind, "not_found");
  // The FIFO neither blocks nor passes as a file; nor does a folder.
  read("pipe.png", &kind);
  EXPECT_EQ(kind, "not_regular");
  read("sub", &kind);
  EXPECT_EQ(kind, "not_regular");
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedRoot, ::testing::Values(true, false));

}  // namespace confined_root_test
