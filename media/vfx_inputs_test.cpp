#include "media/vfx_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/image/image.h"
#include "base/json.h"
#include <nlohmann/json.hpp>

namespace vfx_inputs_test {

namespace fs = std::filesystem;
using namespace kavrino::media;

class VFXInputsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vfx-inputs-XXXXXX";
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
  EXPECT_EQ(vfxHardLinks(fd).value(), 1u);
  EXPECT_TRUE(vfxCheckOpened(fd));
  ::close(fd);
  EXPECT_EQ(vfxHardLinks(-1).error().message(), "can't read its link count");
}

}  // namespace vfx_inputs_test

namespace vfx_inputs_test {

using kavrino::base::image::Raster;
namespace env = kavrino::base::env;

// A user whose Documents folder holds the Renders and Blender files folders.
class VFXInputsRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vfx-roots-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/home/Documents/Kavrino/Renders");
    fs::create_directories(dir_ + "/home/Documents/Kavrino/Blender");
    env::set("KAVRINO_USERDATA", dir_ + "/data");
    env::set("HOME", dir_ + "/home");
    renders_ = dir_ + "/home/Documents/Kavrino/Renders";
    files_ = dir_ + "/home/Documents/Kavrino/Blender";
  }
  void TearDown() override {
    env::unset("KAVRINO_USERDATA");
    env::unset("HOME");
    fs::remove_all(dir_);
  }
  void writePNG(const std::string& path, int w, int h) {
    Raster r(w, h);
    for (auto& b : r.pixels) b = 200;
    std::ofstream(path, std::ios::binary) << kavrino::base::image::encodePNG(r).value();
  }
  std::string dir_, renders_, files_;
};

TEST_F(VFXInputsRoots, ResolvingAPathChecksExtensionAndRoots) {
  std::ofstream(dir_ + "/outside.png") << "x";
  fs::create_symlink(dir_ + "/outside.png", renders_ + "/escape.png");
  const std::string roots = renders_ + " and " + files_;
  struct Case {
    std::string arg, want, error;
  };
  for (const Case& c : std::vector<Case>{
           {" fire.png ", files_ + "/fire.png", ""},
           {"sub/../Fire.PNG", files_ + "/Fire.PNG", ""},
           {renders_ + "//a/./b.png", renders_ + "/a/b.png", ""},
           {"/tmp/fire.png", "", "/tmp/fire.png is outside " + roots + "; save effect textures there"},
           {renders_ + "/escape.png", "", renders_ + "/escape.png is outside " + roots + "; save effect textures there"},
           {files_ + "/../fire.png", "", files_ + "/../fire.png is outside " + roots + "; save effect textures there"},
           {renders_, "", renders_ + " is not a PNG"},
           {"fire.jpg", "", "fire.jpg is not a PNG"},
           {"fire", "", "fire is not a PNG"},
           {"  ", "", "images must be PNG paths"},
       }) {
    auto got = resolveVFXTexturePath(c.arg);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(VFXInputsRoots, ArgumentsBecomeInputsWithTheirFlipbookLayouts) {
  auto args = kavrino::base::Json::parse(R"({
    "images": ["a.png", "SUB/Puff.png", "b.flipbook.png", "c.png", 7],
    "flipbooks": {"PUFF.PNG": "  Auto ", "c.png": "Grid8x8"}
  })");
  // The non-string element counts as an empty path and fails the whole call.
  EXPECT_EQ(vfxTextureInputs(args).error().text(), "images must be PNG paths");
  args["images"].erase(4);
  auto inputs = vfxTextureInputs(args);
  ASSERT_TRUE(inputs) << inputs.error().text();
  ASSERT_EQ(inputs->size(), 4u);
  struct Want {
    std::string path;
    bool flipbook;
    int grid;
  };
  std::vector<Want> want{{files_ + "/a.png", false, 0},
                         {files_ + "/SUB/Puff.png", true, -1},
                         {files_ + "/b.flipbook.png", true, 0},
                         {files_ + "/c.png", true, 8}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*inputs)[i].path, want[i].path);
    EXPECT_EQ((*inputs)[i].flipbook, want[i].flipbook) << i;
    EXPECT_EQ((*inputs)[i].grid, want[i].grid) << i;
  }

  struct Case {
    std::string args, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"images": ["a.png"], "flipbooks": {"A.png": "3x3"}})",
            R"(flipbooks["A.png"] must be "2x2", "4x4", "8x8" or "auto")"},
           {R"({"images": ["a.png"], "flipbooks": {"a.png": 4}})",
            R"(flipbooks["a.png"] must be "2x2", "4x4", "8x8" or "auto")"},
           {R"({"images": []})", "pass images: the PNG paths to check"},
           {R"({"images": "a.png"})", "pass images: the PNG paths to check"},
           {R"({})", "pass images: the PNG paths to check"},
           {R"({"images": ["1.png","2.png","3.png","4.png","5.png","6.png","7.png","8.png","9.png","10.png","11.png",
                           "12.png","13.png"]})",
            "at most 12 images per call"},
           {R"({"images": ["a.png", "b.gif", "c.png"]})", "b.gif is not a PNG"},
       }) {
    auto got = vfxTextureInputs(kavrino::base::Json::parse(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A flipbooks value of another type is ignored; the same file twice is checked twice.
  auto twice = vfxTextureInputs(kavrino::base::Json::parse(R"({"images": ["a.png", "a.png"], "flipbooks": ["x"]})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
}

TEST_F(VFXInputsRoots, ContainedOpensStayInsideTheRoots) {
  std::ofstream(files_ + "/real.png") << "blender file";
  std::ofstream(dir_ + "/outside.png") << "outside";
  fs::create_symlink(files_ + "/real.png", renders_ + "/via-link.png");
  fs::create_symlink(dir_ + "/outside.png", renders_ + "/escape.png");
  ASSERT_EQ(::mkfifo((renders_ + "/x.png").c_str(), 0600), 0);
  fs::create_directory(renders_ + "/dir.png");
  std::ofstream(renders_ + "/twice.png") << "t";
  fs::create_hard_link(renders_ + "/twice.png", files_ + "/twice-again.png");

  // A link from Renders into the Blender files folder reads through that folder's handle.
  EXPECT_EQ(readVFXContained(renders_ + "/via-link.png", 100).value(), "blender file");
  EXPECT_EQ(readVFXContained(renders_ + "/sub/../via-link.png", 100).value(), "blender file");

  auto escape = readVFXContained(renders_ + "/escape.png", 100);
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().text().ends_with(" (links may not lead out of " + renders_ + " or " + files_ + ")"))
      << escape.error().text();
  EXPECT_EQ(readVFXContained(dir_ + "/outside.png", 100).error().text(),
            "it is outside " + renders_ + " and " + files_);
  EXPECT_EQ(readVFXContained(renders_ + "/x.png", 100).error().text(), "it is not a regular file");
  EXPECT_EQ(readVFXContained(renders_ + "/dir.png", 100).error().text(), "it is not a regular file");
  EXPECT_EQ(readVFXContained(renders_ + "/twice.png", 100).error().text(), "it has 2 hard links; save a plain copy");

  // The limit is inclusive, by the file's size and by what is read.
  std::ofstream(files_ + "/ten.png") << "0123456789";
  EXPECT_EQ(readVFXContained(files_ + "/ten.png", 10).value(), "0123456789");
  EXPECT_EQ(readVFXContained(files_ + "/ten.png", 9).error().text(), "it is over 0 KB");
  std::ofstream(files_ + "/kb.png") << std::string(2049, 'k');
  EXPECT_EQ(readVFXContained(files_ + "/kb.png", 2048).error().text(), "it is over 2 KB");
}

TEST_F(VFXInputsRoots, TexturesAreBoundedBeforeDecoding) {
  writePNG(renders_ + "/wide.png", 4097, 16);
  writePNG(renders_ + "/edge.png", 4096, 16);
  std::ofstream(renders_ + "/broken.png") << "\x89PNG\r\n\x1a\nnot really";
  std::ofstream(renders_ + "/photo.png") << std::string("\xff\xd8\xff\xe0", 4) << std::string(64, '\0');

  EXPECT_EQ(loadVFXTexture(renders_ + "/wide.png").error().text(),
            "it is 4097x16; effect textures are at most 1024 (this checks up to 4096)");
  auto edge = loadVFXTexture(renders_ + "/edge.png");
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(edge->image.width, 4096);
  EXPECT_EQ(edge->image.at(4095, 15)[0], 200);
  EXPECT_TRUE(loadVFXTexture(renders_ + "/broken.png").error().text().starts_with("it isn't a readable PNG: "));
  EXPECT_TRUE(loadVFXTexture(renders_ + "/photo.png").error().text().starts_with("it isn't a readable PNG: "));
  EXPECT_TRUE(loadVFXTexture(renders_ + "/missing.png").error().text().starts_with("can't read it: "));

  // 32 MiB is the most a texture file may hold.
  {
    std::ofstream big(renders_ + "/big.png", std::ios::binary);
    big << "\x89PNG";
    big.seekp(33'554'432 - 1);
    big.put('\0');
  }
  EXPECT_TRUE(loadVFXTexture(renders_ + "/big.png").error().text().starts_with("it isn't a readable PNG"));
  {
    std::ofstream big(renders_ + "/big.png", std::ios::binary | std::ios::app);
    big.put('\0');
  }
  EXPECT_EQ(loadVFXTexture(renders_ + "/big.png").error().text(), "can't read it: it is over 32768 KB");
}

TEST(VFXInputsWords, LayoutsAndFlipbookNames) {
  struct Case {
    std::string text;
    std::optional<int> grid;
  };
  for (const Case& c : std::vector<Case>{{"2x2", 2},
                                         {" GRID4x4 ", 4},
                                         {"8X8", 8},
                                         {"auto", -1},
                                         {"3x3", std::nullopt},
                                         {"grid 4x4", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(parseVFXFlipbookLayout(c.text), c.grid) << c.text;
  }
  EXPECT_TRUE(isVFXFlipbookFile("/a/b/Smoke.FlipBook.png"));
  EXPECT_TRUE(isVFXFlipbookFile("/a/.flipbook.png"));
  EXPECT_FALSE(isVFXFlipbookFile("/a/x.flipbook.png/puff.png"));
  EXPECT_FALSE(isVFXFlipbookFile("/a/flipbook.png"));
}

}  // namespace vfx_inputs_test
