/*
 * Runs the checks on open descriptors against real files in a temporary folder made before each
 * test and deleted after it. One test opens a plain file, a twice-linked file, a folder and a FIFO
 * and compares the outcome or exact error text; the other changes a file's names while its
 * descriptor stays open and watches the link count follow.
 */
#include "media/vfx_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vfx_inputs_test {

namespace fs = std::filesystem;
using namespace kavrino::media;

class VFXInputsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vfx-inputs-XXXXXX";
    // mkdtemp writes the final name into tmpl and returns that same buffer, so the path is copied
    // into dir_ before the local array goes away.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(VFXInputsFiles, CheckOpenedRefusesWhatIsNotOnePlainFile) {
  std::ofstream(dir_ + "/plain.png") << "png";
  std::ofstream(dir_ + "/linked.png") << "png";
  fs::create_hard_link(dir_ + "/linked.png", dir_ + "/second.png");
  fs::create_directory(dir_ + "/folder.png");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.png").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string error;  // empty: passes
  };
  for (const Case& c : std::vector<Case>{{"plain.png", ""},
                                         {"linked.png", "it has 2 hard links; save a plain copy"},
                                         {"folder.png", "it is not a regular file"},
                                         {"pipe.png", "it is not a regular file"}}) {
    // Non-blocking, as the contained open does, so the FIFO cannot hold the test.
    int fd = ::open((dir_ + "/" + c.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    auto info = vfxCheckOpened(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().message();
      // The three bytes of "png" written above, so the returned record is really this file's.
      EXPECT_EQ(info->st_size, 3);
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().message(), c.error) << c.name;
    }
    ::close(fd);
  }
}

TEST_F(VFXInputsFiles, HardLinksCountsTheOpenFileNotThePath) {
  std::ofstream(dir_ + "/a.png") << "a";
  int fd = ::open((dir_ + "/a.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vfxHardLinks(fd).value(), 1u);
  fs::create_hard_link(dir_ + "/a.png", dir_ + "/b.png");
  EXPECT_EQ(vfxHardLinks(fd).value(), 2u);
  // Renaming the path away leaves the checked file the same one.
  fs::remove(dir_ + "/a.png");
  // b.png still names the file, so the count falls from 2 to 1, not to 0, and the one-link rule
  // holds.
  EXPECT_EQ(vfxHardLinks(fd).value(), 1u);
  EXPECT_TRUE(vfxCheckOpened(fd));
  ::close(fd);
  EXPECT_EQ(vfxHardLinks(-1).error().message(), "can't read its link count");
}

}  // namespace vfx_inputs_test
