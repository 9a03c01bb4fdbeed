/*
 * Checks effect textures and answers with one text and one PNG sheet. handleVFXTextures and
 * vfxMarkedFilesReport each turn their input into a list of textures and pass it to
 * buildVFXTexturesReport. That function has a few threads load, measure and fit the textures, then
 * goes through the results in input order on the calling thread to number them, draw the sheet and
 * write the text. The threads share an index counter and a result list in which each slot is
 * written by one thread. On success the callers also post the sheet to the chat.
 */
#include "media/vfx_tool.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "base/hash.h"
#include "base/image/image.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"
#include "media/chat_images.h"
#include "media/vfx_flipbook.h"
#include "media/vfx_measure.h"
#include "media/vfx_sheet.h"

namespace kavrino::media {
namespace {

base::Json vfxImageItem(const std::string& png) {
  base::Json item = base::Json::object();
  item["type"] = "image";
  // JSON strings can't carry raw PNG bytes, so they travel as base64.
  item["data"] = base::base64Encode(png);
  item["mimeType"] = "image/png";
  return item;
}

base::Json vfxTextItem(const std::string& text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  return item;
}

void showSheetInChat(mcp::MCPProxy& proxy, const std::string& png) {
  // With a blank session id nothing is posted, and the sheet goes only into the answer.
  if (base::trimSpace(proxy.sessionID()).empty()) return;
  postChatImage(proxy, "blender", "Effect textures", png, std::nullopt, "image/png");
}

}  // namespace

namespace {

// One texture's outcome; the label's number is given once every texture is done, since it
// counts only the textures that could be read.
struct VFXCheckedTexture {
  // Empty when the texture could not be read; line then holds the whole skip sentence, and fitted
  // and grid keep their defaults.
  std::optional<base::image::Raster> image;
  base::image::Raster fitted;  // the image on its tile, for a sheet of every input
  std::string line;            // after the label, or the skip sentence
  int grid = 0;
};

// Does all the work for one texture. It touches nothing shared, so that several can run at once,
// and a failed load becomes a skip line instead of an error, so that one bad file doesn't stop the
// rest.
VFXCheckedTexture checkVFXTexture(const VFXTextureInput& input, int tile) {
  VFXCheckedTexture out;
  auto texture = loadVFXTexture(input.path);
  if (!texture) {
    out.line = fmt::format("Skipped {}: {}", input.path, texture.error().text());
    return out;
  }
  base::image::Raster image = std::move(texture->image);
  texture->bytes = std::string();  // only the pixels are needed from here on
  {
    // The drawn flags live only until the texture's findings and analysis are done.
    VFXTextureStats stats = measureVFXTexture(image);
    // Starts with a space because the report later puts the number and file name in front of it.
    out.line = fmt::format(" ({}x{}): {}", stats.width, stats.height,
                           joinVFXTexts(vfxTextureFindings(input.flipbook, stats), " "));
    if (input.flipbook) {
      VFXFlipbookNote note = readVFXFlipbookNote(input.path);
      // The caller's grid outranks the note beside the file: -1 wipes the note's claim, a positive
      // value replaces it, and 0 leaves it as read. If the note claims 4 and the input says 8, the
      // analysis is given 8 with "flipbooks" as its source.
      if (input.grid == -1) {
        note.claimedGrid = 0;
        note.claimedBy.clear();
      } else if (input.grid > 0) {
        note.claimedGrid = input.grid;
        note.claimedBy = "flipbooks";
      }
      VFXFlipbookAnalysis analysis = analyzeVFXFlipbook(image, stats, note);
      for (const std::string& l : vfxFlipbookLines(analysis, note)) out.line += "\n  " + l;
      out.grid = analysis.grid;
    }
  }
  // Must come before the move below, which takes the pixels away.
  out.fitted = fitOnVFXTile(image, tile);
  out.image = std::move(image);
  return out;
}

// Textures are decoded and measured a few at a time: one 4096-pixel texture takes about a
// second, and each one in flight holds its file and scratch planes beside the kept pixels.
constexpr size_t kVFXCheckThreads = 4;

// Each texture is also fitted to its tile beside the rest of its work, for the sheet of all
// of them, which is the sheet drawn unless one could not be read.
std::vector<VFXCheckedTexture> checkVFXTextures(const std::vector<VFXTextureInput>& inputs) {
  // Full size from the start, so the threads can write their slots without the vector ever moving.
  std::vector<VFXCheckedTexture> done(inputs.size());
  std::atomic<size_t> next{0};
  const int tile = vfxSheetTile(static_cast<int>(inputs.size()));
  auto work = [&] {
    // next++ hands each index to exactly one thread, and a thread that draws one past the end
    // stops. Slow textures therefore hold up only the thread that took them.
    for (size_t i = next++; i < inputs.size(); i = next++) done[i] = checkVFXTexture(inputs[i], tile);
  };
  // The calling thread counts as one of the four: 10 inputs start 3 helpers and 1 input starts
  // none. For an empty list nothing is subtracted, since 0 - 1 would wrap round to a huge size_t.
  const size_t helpers = std::min(kVFXCheckThreads, inputs.size()) - (inputs.empty() ? 0 : 1);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < helpers; ++k) {
    auto t = base::startThread("a texture check", work);
    if (!t) break;  // the calling thread does the rest
    threads.push_back(std::move(*t));
  }
  work();
  // The helpers use this function's locals by reference, so they must have ended before it
  // returns.
  for (auto& t : threads) t.join();
  return done;
}

}  // namespace

// images, fitted and grids grow in step and hold only the textures that were read, while lines has
// an entry for each input. From the second loop on, an index is a place on the sheet and no longer
// a place in inputs.
base::Result<VFXTexturesReport> buildVFXTexturesReport(const std::vector<VFXTextureInput>& inputs, bool preview) {
  std::vector<std::string> lines;
  std::vector<base::image::Raster> images;
  std::vector<base::image::Raster> fitted;
  std::vector<int> grids;
  bool anyFlipbook = false;
  images.reserve(inputs.size());
  std::vector<VFXCheckedTexture> checked = checkVFXTextures(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    VFXCheckedTexture& c = checked[i];
    if (!c.image) {
      lines.push_back(std::move(c.line));
      continue;
    }
    if (inputs[i].flipbook) anyFlipbook = true;
    // The number is the texture's place on the sheet, so it must be taken before the push below.
    // If the second of four can't be read, the others are #1, #2 and #3, as composeFittedVFXSheet
    // labels them.
    lines.push_back(fmt::format("#{} {}", images.size() + 1, base::baseName(inputs[i].path)) + c.line);
    images.push_back(std::move(*c.image));
    fitted.push_back(std::move(c.fitted));
    grids.push_back(c.grid);
  }
  // Past this point there is at least one texture to draw. An empty input list ends here too.
  if (images.empty()) return base::fail("no texture could be read. " + joinVFXTexts(lines, " "));

  // Fewer textures read than asked for may make the tiles larger.
  const int tile = vfxSheetTile(static_cast<int>(images.size()));
  std::vector<const base::image::Raster*> sheetImages;
  for (size_t i = 0; i < images.size(); ++i) {
    // A changed count can move the tile either way: 4 asked and 3 read goes from 512 to 504, 7
    // asked and 6 read from 376 to 504. With 2 asked and 1 read it stays 512, and the earlier fit
    // is used.
    if (tile != vfxSheetTile(static_cast<int>(inputs.size()))) fitted[i] = fitOnVFXTile(images[i], tile);
    sheetImages.push_back(&fitted[i]);
  }
  // sheetImages points into fitted, so the full-size pixels can go before the sheet is drawn. The
  // text below has to count sheetImages, because images is now empty.
  images.clear();
  base::image::Raster sheet = composeFittedVFXSheet(sheetImages, grids);
  // Shown once and at once: the fastest level, for a somewhat larger file.
  auto png = base::image::encodePNG(sheet, 1);
  if (!png) return base::fail("could not draw the texture sheet: " + png.error().text());

  std::string text = fmt::format(
      "The image shows {} texture(s), numbered as below, on a dark background (rgb 22, 22, 28), each fitted to its "
      "tile, flipbook cells outlined.\n{}",
      sheetImages.size(), joinVFXTexts(lines, "\n"));
  std::vector<std::string> closing;
  // Set only by flipbooks that were read, so a skipped one doesn't bring this advice.
  if (anyFlipbook) {
    closing.push_back(
        "Fix every flipbook problem before uploading. Once it is in Studio, confirm it plays by holding one particle "
        "at a few ages (kavrino_vfx_capture): each moment should show one frame, not the whole grid. Don't go by "
        "FlipbookIncompatible: Studio shows its size message even for a sheet that plays.");
  }
  if (preview) {
    closing.push_back(
        "Studio previews are Windows-only; upload the textures with kavrino_blender_upload_images to try them in "
        "Studio.");
  }
  if (!closing.empty()) text += "\n" + joinVFXTexts(closing, "\n");
  return VFXTexturesReport{std::move(text), std::move(*png)};
}

mcpwire::Response handleVFXTextures(mcp::MCPProxy& proxy, const std::string& id, const std::string& name,
                                    const base::Json& arguments) {
  auto inputs = vfxTextureInputs(arguments);
  if (!inputs) return mcp::toolTextResponse(id, "Error: " + inputs.error().text(), true);
  bool preview = true;
  // Anything but a boolean is ignored and leaves the default of true. The flag only adds a closing
  // sentence; the sheet is the same either way.
  if (auto it = arguments.find("preview"); it != arguments.end() && it->is_boolean()) preview = it->get<bool>();
  auto report = buildVFXTexturesReport(*inputs, preview);
  if (!report) {
    proxy.logf("tools/call vfx_textures_failed tool={} err={}", base::goQuote(name), base::goQuote(report.error().text()));
    return mcp::toolTextResponse(id, "Error: " + report.error().text(), true);
  }
  base::Json result = base::Json::object();
  result["content"] = base::Json::array({vfxImageItem(report->png), vfxTextItem(report->text)});
  showSheetInChat(proxy, report->png);
  return mcpwire::resultResponse(id, base::dumpJson(result));
}

std::vector<base::Json> vfxMarkedFilesReport(mcp::MCPProxy& proxy, const std::vector<mcp::VFXFileMarkerEntry>& entries) {
  std::vector<VFXTextureInput> inputs;
  std::vector<std::string> notChecked;
  for (const auto& entry : entries) {
    // Dropped without a word in any letter case, and before the limit is counted, so a preview
    // takes no texture's place.
    if (base::endsWith(base::toLowerAscii(entry.path), ".flipbook-preview.png")) continue;
    auto path = resolveVFXTexturePath(entry.path);
    if (!path) {
      notChecked.push_back(path.error().text());
      continue;
    }
    // Tested after the path is resolved, so a refused path doesn't use up a place. Each entry over
    // the limit is named in the text.
    if (inputs.size() == static_cast<size_t>(kVFXMaxImages)) {
      notChecked.push_back(fmt::format("{} was not checked (at most {} per call): check it with kavrino_vfx_textures",
                                       entry.path, kVFXMaxImages));
      continue;
    }
    // Either the marked kind or the file itself can make it a flipbook. Grid 0 leaves the claim to
    // the note beside the file.
    inputs.push_back({*path, entry.kind == "flipbook" || isVFXFlipbookFile(*path), 0});
  }
  std::optional<base::Json> image;
  std::string text;
  if (!inputs.empty()) {
    auto report = buildVFXTexturesReport(inputs, true);
    if (report) {
      image = vfxImageItem(report->png);
      text = "Kavrino checked the textures this call wrote, as kavrino_vfx_textures does (free):\n" + report->text;
      showSheetInChat(proxy, report->png);
    } else {
      text = "Kavrino could not check the textures this call wrote: " + report.error().text();
    }
  }
  if (!notChecked.empty()) {
    // Reached with empty text when no entry was accepted, so the list of reasons still gets an
    // opening sentence.
    if (text.empty()) text = "Kavrino could not check the textures this call wrote.";
    text += "\nNot checked: " + joinVFXTexts(notChecked, "; ") + ".";
  }
  std::vector<base::Json> items;
  if (image) items.push_back(std::move(*image));
  if (!text.empty()) items.push_back(vfxTextItem(text));
  return items;
}

}  // namespace kavrino::media
