/*
 * Runs the texture check end to end on real PNG files in a temporary home folder. The fixture
 * points the environment at that folder and replaces the chat poster with one that collects
 * records in posted_, so a test can see both the returned items and what the chat would get. The
 * tests cover the limit per call, paths that are refused or missing, sheets with a texture left
 * out, flipbook notes, and the hook through which the mcp side reaches the check.
 */
#include "media/vfx_tool.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/fs.h"
#include "base/image/image.h"
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"
#include "media/chat_images.h"
#include "media/vfx_flipbook.h"
#include "media/vfx_sheet.h"

namespace vfx_tool_test {

namespace fs = std::filesystem;
using namespace kavrino;
using base::image::Raster;

class VFXTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vfx-tool-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    renders_ = dir_ + "/home/Documents/Kavrino/Renders";
    files_ = dir_ + "/home/Documents/Kavrino/Blender";
    fs::create_directories(renders_);
    fs::create_directories(files_);
    fs::create_directories(dir_ + "/tmp");
    base::env::set("KAVRINO_USERDATA", dir_ + "/user");
    // With HOME moved here, renders_ and files_ become the two folders from which textures are
    // accepted.
    base::env::set("HOME", dir_ + "/home");
    base::env::set("TMPDIR", dir_ + "/tmp");
    // Stands in for the real poster and reports success. It is called only if the proxy has a
    // session id that isn't blank.
    media::chatImagePoster = [this](const base::Json& record) -> base::Status {
      posted_.push_back(record);
      return {};
    };
    proxy_ = std::make_unique<mcp::MCPProxy>("kavrino_abcdefghijkl", dir_, "chat-1", 0, "", dir_ + "/mcp.log", "", "",
                                             "");
  }
  void TearDown() override {
    // The proxy goes first, since it was given a log path inside the folder that is removed below.
    proxy_.reset();
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "TMPDIR"}) base::env::unset(name);
    fs::remove_all(dir_);
  }
  // Writes a PNG with an opaque white square across the middle half: for size 32, pixels 8 to 23
  // both ways. The rest stays as Raster creates it.
  void writeDot(const std::string& path, int size = 32) {
    Raster r(size, size);
    for (int y = size / 4; y < size * 3 / 4; ++y) {
      for (int x = size / 4; x < size * 3 / 4; ++x) {
        uint8_t* p = r.at(x, y);
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
    std::ofstream(path, std::ios::binary) << base::image::encodePNG(r).value();
  }
  std::string dir_, renders_, files_;
  std::vector<base::Json> posted_;
  std::unique_ptr<mcp::MCPProxy> proxy_;
};

TEST_F(VFXTool, MarkedFilesAreCheckedUpToTwelve) {
  std::vector<mcp::VFXFileMarkerEntry> entries;
  for (int i = 0; i < 13; ++i) {
    writeDot(fmt::format("{}/t{}.png", renders_, i));
    entries.push_back({fmt::format("{}/t{}.png", renders_, i), ""});
  }
  // This file is never written and its name has mixed case. It must be dropped by name alone:
  // counted, it would push t11 over the limit, and loaded, it would leave a skip line.
  entries.insert(entries.begin() + 3, {renders_ + "/t1.Flipbook-Preview.png", ""});
  auto items = media::vfxMarkedFilesReport(*proxy_, entries);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["type"], "image");
  const std::string text = items[1]["text"];
  EXPECT_TRUE(text.starts_with("Kavrino checked the textures this call wrote, as kavrino_vfx_textures does (free):\n"
                               "The image shows 12 texture(s)"))
      << text;
  // t0 to t11 fill the twelve places, so only t12 is left over.
  EXPECT_TRUE(text.ends_with("\nNot checked: " + renders_ +
                             "/t12.png was not checked (at most 12 per call): check it with kavrino_vfx_textures."))
      << text;
  EXPECT_EQ(text.find("Preview"), std::string::npos);
  // One post for the whole call, not one per texture. Twelve textures make 4 columns and 3 rows of
  // 382 pixels plus 6, which is 1534 × 1152.
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]["caption"], "Effect textures");
  EXPECT_EQ(posted_[0]["width"], 1534);
  EXPECT_EQ(posted_[0]["height"], 1152);

  // Outside the roots: a word, no image; a preview alone needs no word at all.
  items = media::vfxMarkedFilesReport(*proxy_, {{"/tmp/fire.png", ""}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "Kavrino could not check the textures this call wrote.\nNot checked: /tmp/fire.png is outside " +
                                  renders_ + " and " + files_ + "; save effect textures there.");
  // An empty list, so the caller has nothing to add to its answer.
  EXPECT_TRUE(media::vfxMarkedFilesReport(*proxy_, {{renders_ + "/x.flipbook-preview.png", ""}}).empty());

  // Nothing readable: the report's error, no image.
  items = media::vfxMarkedFilesReport(*proxy_, {{renders_ + "/gone.png", ""}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::string(items[0]["text"]).starts_with(
      "Kavrino could not check the textures this call wrote: no texture could be read. Skipped " + renders_ +
      "/gone.png: can't read it: "));
}

// Each texture is fitted to its tile while it is checked; the sheet is still the one
// drawn from the textures read, also when one that could not be read makes the tiles of
// the others larger (four asked for: two columns; three read: three columns).
TEST_F(VFXTool, SheetIsDrawnFromTheTexturesRead) {
  std::vector<media::VFXTextureInput> inputs;
  for (int i = 0; i < 4; ++i) {
    const std::string path = fmt::format("{}/s{}.png", renders_, i);
    // The sizes are 40, 70 and 130, so textures put in the wrong order would change the pixels.
    // Number 2 is left out at first.
    if (i != 2) writeDot(path, 40 + 30 * i);
    inputs.push_back({path, false, 0});
  }
  // Builds the expected sheet by another route: it decodes the files again and fits them for the
  // number read, with none of the fits made during the check. PNG is lossless, so the pixels can
  // be compared exactly.
  auto sheetOf = [](const std::vector<media::VFXTextureInput>& read) {
    std::vector<Raster> images;
    for (const auto& in : read) images.push_back(*base::image::decodeBounded(*base::readFile(in.path), 4096));
    std::vector<const Raster*> refs;
    for (const auto& r : images) refs.push_back(&r);
    return media::composeVFXTextureSheet(refs, std::vector<int>(read.size(), 0)).pixels;
  };
  auto partial = media::buildVFXTexturesReport(inputs, false);
  ASSERT_TRUE(partial) << partial.error().text();
  // Three read out of four changes the tile from 512 to 504, so this covers the path that fits
  // again.
  EXPECT_EQ(base::image::decodeBounded(partial->png, 4096)->pixels, sheetOf({inputs[0], inputs[1], inputs[3]}));
  writeDot(inputs[2].path, 50);
  auto whole = media::buildVFXTexturesReport(inputs, false);
  ASSERT_TRUE(whole) << whole.error().text();
  // With all four read the tile stays 512, and the fits made during the check are the ones drawn.
  EXPECT_EQ(base::image::decodeBounded(whole->png, 4096)->pixels, sheetOf(inputs));
}

TEST_F(VFXTool, MarkedFlipbooksAndTheirNotes) {
  // The kind marks a sheet; its note is read beside it through the contained read.
  Raster sheet(64, 64);
  std::ofstream(files_ + "/smoke.png", std::ios::binary) << base::image::encodePNG(sheet).value();
  // A bare file name is enough here: it is found in the Blender folder, where the line above wrote
  // it.
  auto items = media::vfxMarkedFilesReport(*proxy_, {{"smoke.png", "flipbook"}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(std::string(items[1]["text"]).find("\n  Problem: Every cell is empty"), std::string::npos);

  struct Case {
    // What the note file holds, then what reading it should give; an empty problem means the note
    // was accepted.
    std::string note, problem;
    std::optional<bool> loop;
    std::vector<double> seconds;
    std::string engine;
  };
  // Text that isn't a whole JSON object is a problem. Inside a valid object an unusable value is
  // dropped quietly: "x" leaves the seconds as 1.5 and 2.5, fps -3 reads as 0, loop "yes" stays
  // unset, and an engine with a leading space or 41 characters reads as empty.
  for (const auto& c : std::vector<Case>{
           {"[1, 2]", "fire.flipbook.json was not read: it isn't a JSON object.", std::nullopt, {}, ""},
           {"{\"grid\": 4", "fire.flipbook.json was not read: it isn't a JSON object.", std::nullopt, {}, ""},
           {R"({"loop": false, "renderSeconds": [1.5, "x", 2.5], "engine": "CYCLES", "fps": -3})", "", false, {1.5, 2.5},
            "CYCLES"},
           {R"({"loop": "yes", "engine": " EEVEE"})", "", std::nullopt, {}, ""},
           {R"({"engine": "A1234567890123456789012345678901234567890"})", "", std::nullopt, {}, ""},
       }) {
    // The temporary stream closes at the end of this statement, so the note is on disk before it
    // is read. Each case overwrites the last one.
    std::ofstream(renders_ + "/fire.flipbook.json", std::ios::trunc) << c.note;
    auto note = media::readVFXFlipbookNote(renders_ + "/fire.flipbook.png");
    EXPECT_EQ(note.problem, c.problem) << c.note;
    EXPECT_EQ(note.loop, c.loop) << c.note;
    EXPECT_EQ(note.renderSeconds, c.seconds) << c.note;
    EXPECT_EQ(note.engine, c.engine) << c.note;
    EXPECT_EQ(note.fps, 0) << c.note;
  }
  // A note that is a link out of the roots is refused at the open.
  fs::remove(renders_ + "/fire.flipbook.json");
  // The target is a valid empty object, so only its place outside both folders can cause the
  // refusal.
  std::ofstream(dir_ + "/elsewhere.json") << "{}";
  fs::create_symlink(dir_ + "/elsewhere.json", renders_ + "/fire.flipbook.json");
  auto linked = media::readVFXFlipbookNote(renders_ + "/fire.flipbook.png");
  EXPECT_TRUE(linked.problem.starts_with("fire.flipbook.json was not read: ")) << linked.problem;
  EXPECT_TRUE(linked.problem.ends_with(" (links may not lead out of " + renders_ + " or " + files_ + ").")) << linked.problem;
  // No note at all is normal.
  EXPECT_EQ(media::readVFXFlipbookNote(renders_ + "/none.flipbook.png").problem, "");
}

TEST_F(VFXTool, RunPythonSeamReachesTheCheck) {
  // Without the media tools the seam answers nothing; once installed it reports.
  writeDot(renders_ + "/spark.png");
  EXPECT_TRUE(mcp::vfxMarkedFilesReport(*proxy_, {{renders_ + "/spark.png", ""}}).empty());
  // The hook is process-wide. It is cleared again at the end, because the first check in this test
  // depends on none being installed.
  mcp::setVFXMarkedFilesReport(media::vfxMarkedFilesReport);
  EXPECT_EQ(mcp::vfxMarkedFilesReport(*proxy_, {{renders_ + "/spark.png", ""}}).size(), 2u);
  mcp::setVFXMarkedFilesReport(nullptr);
}

}  // namespace vfx_tool_test
