/*
 * Checks the media module's handling of images from end to end: tool responses are built by hand
 * and given to the functions under test, and the outcome is read back from the rewritten response,
 * the files on disk, the captured chat records and the proxy's log. The MediaTest fixture points
 * the environment at a fresh temporary folder and swaps chatImagePoster for a recorder, so nothing
 * is posted to a server. Expected file names are worked out anew from the SHA-256 of the test
 * bytes. Environment, poster and clock are process-wide, so these tests can't run on several
 * threads of one process.
 */
#include "media/chat_images.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/clock.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/image/image.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "media/generated_images.h"
#include "media/prompt_images.h"
#include "media/ui_art_reference.h"

namespace chat_images_test {

namespace fs = std::filesystem;
using namespace kavrino;
using namespace kavrino::media;

// A blank image whose size tells it apart: the PNG header holds width and height, so png(1, 1) and
// png(2, 1) differ in their bytes and so in hash-based names.
std::string png(int w, int h) { return *base::image::encodePNG(base::image::Raster(w, h)); }

// Random pixels hardly compress, which keeps the file large; a blank picture of the same size
// would shrink to far less. The fixed seed gives the same pixels on every run.
std::string noisePNG(int w, int h) {
  base::image::Raster r(w, h);
  std::mt19937 rng(7);
  for (auto& b : r.pixels) b = static_cast<uint8_t>(rng());
  return *base::image::encodePNG(r);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// isError sits inside the result document beside content, as MCP tool errors do, and is written
// only when true.
mcpwire::Response result(base::Json content, bool isError = false) {
  base::Json r = {{"content", std::move(content)}};
  if (isError) r["isError"] = true;
  return mcpwire::Response{"2.0", "7", base::dumpJson(r), std::nullopt};
}

// The declared type needn't match the bytes; the reference sheet test relies on that by labelling
// a PNG as image/jpeg.
base::Json imageItem(std::string_view bytes, std::string mime = "image/png") {
  return {{"type", "image"}, {"data", base::base64Encode(bytes)}, {"mimeType", std::move(mime)}};
}

// A session's mcp process in a folder of its own: user data, home and TMPDIR inside it,
// and every chat_image record captured instead of posted.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/media-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/tmp");
    fs::create_directories(dir_ + "/project");
    base::env::set("KAVRINO_USERDATA", dir_ + "/user");
    base::env::set("HOME", dir_ + "/home");
    base::env::set("TMPDIR", dir_ + "/tmp");
    chatImagePoster = [this](const base::Json& record) -> base::Status {
      // Recorded before the failure is returned, so posted_ also holds records whose post failed.
      posted_.push_back(record);
      if (failPost_) return base::fail("/chat-image returned 500");
      return {};
    };
  }
  void TearDown() override {
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "TMPDIR"}) base::env::unset(name);
    fs::remove_all(dir_);
  }
  // A blank chat stands for a session without a chat. The log goes to mcp.log in the test folder,
  // where log() reads it.
  std::unique_ptr<mcp::MCPProxy> proxy(const std::string& chat = "chat-1") {
    return std::make_unique<mcp::MCPProxy>("kavrino_abcdefghijkl", dir_ + "/project", chat, 0, "", dir_ + "/mcp.log",
                                           "", "", "");
  }
  std::string log() { return slurp(dir_ + "/mcp.log"); }

  std::string dir_;
  std::vector<base::Json> posted_;
  bool failPost_ = false;
};

TEST_F(MediaTest, SavedNamesFolderAndAllowedPaths) {
  struct Case {
    std::string chat, mime, prefix, ext;
  };
  // The cases cover dropped characters, a MIME type in capitals with spaces round it, an
  // identifier with nothing usable in it, and a type without an extension of its own.
  for (const auto& c : std::vector<Case>{{" a/b c ", " IMAGE/JPEG ", "abc", ".jpg"},
                                         {"//!!", "image/gif", "chat", ".png"},
                                         {"x_y-z", "image/webp", "x_y-z", ".webp"},
                                         {"", "", "chat", ".png"}}) {
    auto path = saveChatImage(c.chat, c.mime, "bytes");
    ASSERT_TRUE(path) << path.error().text();
    std::string name = fs::path(*path).filename();
    EXPECT_EQ(name.substr(0, c.prefix.size() + 1), c.prefix + "-") << name;
    EXPECT_EQ(fs::path(name).extension(), c.ext);
    EXPECT_EQ(fs::path(*path).parent_path(), dir_ + "/user/chat-images");
    EXPECT_EQ(slurp(*path), "bytes");
    EXPECT_TRUE(isAllowedChatImagePath(*path));
  }
  // <chat>-<ms>-<seq>-<12 hex>: two saves of one process take consecutive numbers.
  auto a = fs::path(*saveChatImage("c", "image/png", "1")).stem().string();
  auto b = fs::path(*saveChatImage("c", "image/png", "2")).stem().string();
  // Reads from the right, so hyphens in the chat prefix don't matter: "c-5000-7-ab12" loses its
  // last part to become "c-5000-7", and what follows the last hyphen is 7.
  auto seq = [](const std::string& stem) {
    auto parts = stem.substr(0, stem.rfind('-'));
    return std::stoll(parts.substr(parts.rfind('-') + 1));
  };
  EXPECT_EQ(seq(b), seq(a) + 1);
  EXPECT_EQ(a.substr(a.rfind('-') + 1), base::hexEncode(base::sha256("1").substr(0, 6)));

  std::string folder = dir_ + "/user/chat-images";
  // A doubled slash and "." are cleaned away before the comparison, and the extension is compared
  // without regard to case. A subfolder, a relative path and an empty one are refused.
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {folder + "/x.PNG", true},
           {folder + "//./x.jpeg", true},
           {folder + "/sub/x.png", false},
           {folder + "/x.gif", false},
           {"user/chat-images/x.png", false},
           {"", false},
           // Another letter case is another folder on this file system.
           {dir_ + "/user/Chat-Images/x.png", false},
       }) {
    EXPECT_EQ(isAllowedChatImagePath(path), want) << path;
  }
}

TEST_F(MediaTest, FallbackFolderMustBeOurOwnPrivateFolder) {
  base::env::unset("KAVRINO_USERDATA");
  EXPECT_EQ(chatImagesDir(), dir_ + "/tmp/kavrino-chat-images");
  auto path = saveChatImage("c", "image/png", "x");
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/tmp/kavrino-chat-images").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may write (or a link) planted at the name is not used.
  fs::remove_all(dir_ + "/tmp/kavrino-chat-images");
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/tmp/kavrino-chat-images");
  // The link leads to a folder of the same user and is refused all the same, because lstat sees
  // the link and not its target.
  EXPECT_FALSE(saveChatImage("c", "image/png", "x"));
  fs::remove(dir_ + "/tmp/kavrino-chat-images");
  fs::create_directories(dir_ + "/tmp/kavrino-chat-images");
  fs::permissions(dir_ + "/tmp/kavrino-chat-images", fs::perms::all);
  EXPECT_FALSE(saveChatImage("c", "image/png", "x"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));

  base::env::set("TMPDIR", "");
  EXPECT_EQ(chatImagesDir(), "/tmp/kavrino-" + std::to_string(::geteuid()) + "/kavrino-chat-images");
}

TEST(ChatImageFields, CaptionLabelAndTime) {
  // Both ends of the range are valid: 600 and 0 pass, 600.5 and -1 don't. " 2 s " needs a trim
  // before and after its unit is removed, and true is refused because a JSON boolean is neither a
  // number nor text.
  for (const auto& [value, want] : std::vector<std::pair<base::Json, std::optional<double>>>{
           {"1.5s", 1.5}, {" 2 s ", 2.0}, {"600", 600.0}, {600.5, std::nullopt}, {-1, std::nullopt},
           {"soon", std::nullopt}, {"", std::nullopt}, {true, std::nullopt}, {0, 0.0}}) {
    EXPECT_EQ(vfxTimeSeconds(value), want) << value.dump();
  }
  std::string longFocus(250, 'f');
  // The two leading spaces are trimmed before the cut, so they don't use up any of the 200 code
  // points.
  EXPECT_EQ(screenshotCaption({{"focus", "  " + longFocus}}), std::string(200, 'f'));
  EXPECT_EQ(screenshotCaption({{"focus", 3}}), "");
  auto fields = vfxFrameFields({{"vfx_sheet", std::string(100, 'l')}, {"view", " ISO "}, {"vfx_time", "9s"}});
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["vfx_sheet"], std::string(80, 'l'));
  EXPECT_EQ((*fields)["view"], "iso");
  EXPECT_EQ((*fields)["vfx_time"], 9.0);
  EXPECT_FALSE(vfxFrameFields({{"vfx_sheet", "  "}, {"view", "top"}}));
}

TEST_F(MediaTest, ScreenshotsReachTheChat) {
  auto p = proxy();
  std::string shot = png(3, 2);
  auto r = result({{{"type", "text"}, {"text", "ok"}}, imageItem(shot)});
  std::string before = r.Result;
  sendScreenshotToChat(*p, "studio", {{"focus", "the door"}, {"vfx_sheet", "Fire"}, {"vfx_time", 1}}, &r);
  EXPECT_EQ(r.Result, before) << "the agent's result is unchanged";
  ASSERT_EQ(posted_.size(), 1u);
  const auto& rec = posted_[0];
  EXPECT_EQ(rec["type"], "chat_image");
  EXPECT_EQ(rec["session_id"], "chat-1");
  EXPECT_EQ(rec["caption"], "the door");
  EXPECT_EQ(rec["source"], "studio");
  EXPECT_EQ(rec["width"], 3);
  EXPECT_EQ(rec["height"], 2);
  EXPECT_EQ(rec["vfx_sheet"], "Fire");
  EXPECT_EQ(slurp(rec["path"].get<std::string>()), shot);
  EXPECT_NE(log().find("chat_image shown source=\"studio\" bytes=" + std::to_string(shot.size())), std::string::npos);

  // Blender never carries VFX fields; WebP has no size.
  sendScreenshotToChat(*p, "blender", {{"vfx_sheet", "Fire"}}, &r);
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_FALSE(posted_[1].contains("vfx_sheet"));
  auto webp = result({imageItem("RIFF\x0c\0\0\0WEBPVP8 ", "image/webp")});
  sendScreenshotToChat(*p, "studio", base::Json::object(), &webp);
  ASSERT_EQ(posted_.size(), 3u);
  EXPECT_EQ(fs::path(posted_[2]["path"].get<std::string>()).extension(), ".webp");
  EXPECT_FALSE(posted_[2].contains("width"));

  auto textOnly = result({{{"type", "text"}, {"text", "no picture"}}});
  sendScreenshotToChat(*p, "studio", base::Json::object(), &textOnly);
  // This result does hold an image, so it is isError alone that keeps it out of the chat.
  auto failed = result({imageItem(shot)}, true);
  sendScreenshotToChat(*p, "studio", base::Json::object(), &failed);
  EXPECT_EQ(posted_.size(), 3u);
  EXPECT_NE(log().find("chat_image skipped source=\"studio\" reason=no_image"), std::string::npos);

  // No chat: nothing saved or posted.
  auto anonymous = proxy("  ");
  sendScreenshotToChat(*anonymous, "studio", base::Json::object(), &r);
  EXPECT_EQ(posted_.size(), 3u);

  // A failed post keeps the file and is logged.
  failPost_ = true;
  sendScreenshotToChat(*p, "studio", base::Json::object(), &r);
  EXPECT_TRUE(fs::exists(posted_.back()["path"].get<std::string>()));
  EXPECT_NE(log().find("chat_image post_failed source=\"studio\" err=\"/chat-image returned 500\""), std::string::npos);
}

TEST_F(MediaTest, VFXCaptureFramesGoToTheChatOnly) {
  auto p = proxy();
  std::string large = noisePNG(400, 400);  // far above 500,000 bytes
  // Checks the premise first: if the encoder made this picture small, the transcoding checks below
  // would fail for the wrong reason.
  ASSERT_GT(large.size(), 500'000u);
  base::Json frames = base::Json::array();
  // The first time is 0, which must be posted as a time and not taken for a missing one. The empty
  // mimeType falls back to image/png.
  for (double t : {0.0, 0.5, 1.0}) frames.push_back({{"data", base::base64Encode(png(2, 2))}, {"mimeType", ""}, {"time", t}});
  base::Json res = {{"content", {imageItem(large)}}, {"_vfx_frames", frames}, {"_vfx_sheet", " Explosion "}};
  mcpwire::Response r{"2.0", "7", base::dumpJson(res), std::nullopt};
  finishVFXCapture(*p, {{"effect", "ignored"}}, &r);
  ASSERT_EQ(posted_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(posted_[i]["vfx_sheet"], "Explosion");
    EXPECT_EQ(posted_[i]["view"], "iso");
    EXPECT_EQ(posted_[i]["vfx_time"], 0.5 * static_cast<double>(i));
    EXPECT_EQ(posted_[i]["caption"], "");
  }
  auto doc = *base::parseJson(r.Result);
  EXPECT_FALSE(doc.contains("_vfx_frames"));
  EXPECT_FALSE(doc.contains("_vfx_sheet"));
  EXPECT_EQ(doc["content"][0]["mimeType"], "image/jpeg");
  EXPECT_NE(log().find("vfx_capture transcoded_images=1"), std::string::npos);

  // Without frames the first image goes to the chat like a screenshot, without VFX fields.
  auto plain = result({imageItem(png(4, 4))});
  // Neither argument may show up in the record, because the fallback calls sendScreenshotToChat
  // with an empty arguments object.
  finishVFXCapture(*p, {{"vfx_sheet", "X"}, {"focus", "f"}}, &plain);
  ASSERT_EQ(posted_.size(), 4u);
  EXPECT_FALSE(posted_[3].contains("vfx_sheet"));
  EXPECT_EQ(posted_[3]["caption"], "");

  // No chat: nothing posted, but the members still leave and large PNGs are re-encoded.
  auto anonymous = proxy("");
  mcpwire::Response again{"2.0", "7", base::dumpJson(res), std::nullopt};
  finishVFXCapture(*anonymous, base::Json::object(), &again);
  EXPECT_EQ(posted_.size(), 4u);
  auto stripped = *base::parseJson(again.Result);
  EXPECT_FALSE(stripped.contains("_vfx_frames"));
  EXPECT_EQ(stripped["content"][0]["mimeType"], "image/jpeg");
}


TEST_F(MediaTest, PromptImagesBecomeFiles) {
  std::string shot = png(5, 5);
  std::string b64 = base::base64Encode(shot);
  using desktopwire::PromptImage;
  // Five cases: a usable PNG, a type that gets no file, the PNG type in capitals, which isn't
  // matched, a duplicate of the first, and data that isn't base64. Each keeps its place in the
  // returned list, with File empty when nothing was saved.
  std::vector<PromptImage> images = {{"image/png", b64, ""}, {"image/gif", base::base64Encode("GIF89a"), ""},
                                     {"IMAGE/PNG", b64, ""}, {"image/png", b64, ""}, {"image/png", "%%%", ""}};
  auto saved = savePromptImageFiles(images);
  std::string dir = promptImageReferencesDir();
  EXPECT_EQ(dir, dir_ + "/home/Documents/Kavrino/Blender/references");
  // The name comes from the content: 8 digest bytes give 16 hex digits. That is why the duplicate
  // at index 3 has the same path as index 0.
  std::string want = dir + "/attachment-" + base::hexEncode(base::sha256(shot).substr(0, 8)) + ".png";
  EXPECT_EQ(saved[0].File, want);
  EXPECT_EQ(saved[1].File, "");
  EXPECT_EQ(saved[2].File, "");
  EXPECT_EQ(saved[3].File, want);
  EXPECT_EQ(saved[4].File, "");
  EXPECT_EQ(slurp(want), shot);
  EXPECT_EQ(desktopwire::promptImageFilesNote(saved),
            "The attached images are also saved as files, for Blender tools that need a file path: " + want + ", " +
                want);
  // A stale file of another length is replaced; one of the same length is kept.
  { std::ofstream(want, std::ios::trunc) << "stale"; }
  savePromptImageFiles({{"image/png", b64, ""}});
  EXPECT_EQ(slurp(want), shot);
  { std::ofstream(want, std::ios::trunc) << std::string(shot.size(), 'k'); }
  savePromptImageFiles({{"image/png", b64, ""}});
  // The filler survives, which shows that the content of a file of equal length isn't compared.
  EXPECT_EQ(slurp(want), std::string(shot.size(), 'k'));

  // No references folder: no image gets a file, and the note is empty.
  fs::remove_all(dir);
  { std::ofstream(dir) << "a file in the folder's place"; }
  // A plain file where the folder belongs stops the folder from being made, even for root, whom
  // removed permissions wouldn't stop.
  auto none = savePromptImageFiles({{"image/png", b64, ""}, {"image/jpeg", b64, ""}});
  EXPECT_EQ(none[0].File, "");
  EXPECT_EQ(none[1].File, "");
  EXPECT_EQ(desktopwire::promptImageFilesNote(none), "");
}

TEST_F(MediaTest, ReferenceSheetSavedDescribedAndShown) {
  auto p = proxy();
  std::string sheet = png(6, 4);
  std::string path = promptImageReferencesDir() + "/sheet-" + base::hexEncode(base::sha256(sheet).substr(0, 8)) + ".png";
  auto texts = [](const mcpwire::Response& r) {
    auto doc = *base::parseJson(r.Result);
    return doc["content"].back()["text"].get<std::string>();
  };
  auto r = result({imageItem(sheet, "image/jpeg")});
  // The kind is compared exactly: "Effect" still gets the m.reference() hint, while "effect" below
  // gets only the saved path. The 300-character subject is cut to 200 for the caption.
  finishReferenceSheet(*p, {{"subject", std::string(300, 's')}, {"kind", "Effect"}}, &r);
  EXPECT_EQ(texts(r), "Saved as " + path + "; load it with m.reference(r\"" + path + "\").");
  EXPECT_EQ(slurp(path), sheet);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]["source"], "reference");
  EXPECT_EQ(posted_[0]["caption"], std::string(200, 's'));

  auto effect = result({imageItem(sheet)});
  auto anonymous = proxy("");
  finishReferenceSheet(*anonymous, {{"kind", "effect"}}, &effect);
  EXPECT_EQ(texts(effect), "Saved as " + path + ".");
  EXPECT_EQ(posted_.size(), 1u) << "no chat: saved and described, not posted";

  fs::remove_all(promptImageReferencesDir());
  { std::ofstream(promptImageReferencesDir()) << "x"; }
  auto failed = result({imageItem(sheet)});
  finishReferenceSheet(*p, base::Json::object(), &failed);
  // Only the start and end of the message are compared, because the text in the brackets depends
  // on the failure itself.
  EXPECT_EQ(texts(failed).rfind("The sheet couldn't be saved as a file (", 0), 0u);
  EXPECT_NE(texts(failed).find("), so m.reference() can't load it; call kavrino_reference_sheet again."),
            std::string::npos);
  EXPECT_EQ(posted_.size(), 1u);
  EXPECT_NE(log().find("reference_sheet save_failed err="), std::string::npos);
}

TEST_F(MediaTest, GeneratedImagesSavedAndListed) {
  auto p = proxy();
  std::vector<std::string> images = {png(1, 1), "not really a png", png(2, 1)};
  auto r = result({imageItem(images[0]), imageItem(images[1], "image/webp"), imageItem(images[2])});
  std::string imagesDir = dir_ + "/home/Documents/Kavrino/Images";
  // The second image's name is taken by a folder, so its write fails.
  fs::create_directories(imagesDir);
  // Names carry the local second; hold the clock there for the test.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  std::time_t now = std::chrono::system_clock::to_time_t(clock.wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // n counts from 1 as the message does, hence images[n - 1]. The expected name ends in .png even
  // for the image declared as image/webp.
  auto name = [&](int n) {
    return imagesDir + "/image-" + stamp + "-" + std::to_string(n) + "-" +
           base::hexEncode(base::sha256(images[n - 1]).substr(0, 4)) + ".png";
  };
  fs::create_directories(name(2));
  finishGeneratedImages(*p, &r);
  // The clock is a local object, so it must be uninstalled before this function returns, or later
  // tests would use a dead object.
  base::setClockForTesting(nullptr);
  auto doc = *base::parseJson(r.Result);
  // Three images plus one added text item; the image that failed to save stays in the content.
  ASSERT_EQ(doc["content"].size(), 4u);
  // Image 3 keeps its number although image 2 is missing, so the numbers match positions in the
  // result.
  EXPECT_EQ(doc["content"][3]["text"], "Saved on the user's computer (not uploaded):\nImage 1: " + name(1) +
                                           "\nImage 3: " + name(3) +
                                           "\nShow them in your reply, one per line: ![Image 1](<absolute path>).");
  EXPECT_EQ(slurp(name(3)), images[2]);
  EXPECT_EQ(fs::status(name(1)).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  EXPECT_NE(log().find("generate_image save_failed err="), std::string::npos);
  EXPECT_NE(log().find("generate_image saved=2 dir=\"" + imagesDir + "\""), std::string::npos);

  auto failed = result({imageItem(images[0])}, true);
  std::string before = failed.Result;
  fs::remove_all(imagesDir);
  finishGeneratedImages(*p, &failed);
  EXPECT_EQ(failed.Result, before);
  // An error result must leave no files; whether the empty folder gets made isn't fixed by this
  // test.
  EXPECT_TRUE(!fs::exists(imagesDir) || fs::is_empty(imagesDir));
}


// Builds a WebP file whose declared sizes may disagree with its real length: 20 header bytes, then
// zeros up to total. RIFF sizes are little-endian, so 100 becomes the bytes 100, 0, 0, 0.
std::string webp(uint32_t riffSize, std::string_view firstChunk, uint32_t chunkSize, size_t total) {
  auto le = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string out = "RIFF" + le(riffSize) + "WEBP" + std::string(firstChunk) + le(chunkSize);
  out.resize(total, '\0');
  return out;
}

TEST(UIArtReference, WebPStructure) {
  struct Case {
    std::string name, data, error;
  };
  // The RIFF size leaves out the first 8 bytes, so 24 fits a file of 32. In "good" the 4-byte
  // chunk ends at offset 24 and the 8 zero bytes after it read as an empty chunk. "odd chunk
  // padded" has 5 bytes padded to 6, ending at 26 with 8 zeros up to 34. "header cut" leaves 12
  // bytes after offset 24: one empty chunk header and 4 bytes, too few for another.
  std::vector<Case> cases = {
      {"good", webp(12 + 8 + 4, "VP8 ", 4, 32), ""},
      {"odd chunk padded", webp(12 + 8 + 6, "VP8L", 5, 34), ""},
      {"short", "RIFF\0\0\0\0WEBP", "it isn't a valid WebP image"},
      {"riff size 10", webp(10, "VP8 ", 0, 40), "it isn't a valid WebP image (truncated)"},
      {"riff past the data", webp(100, "VP8 ", 0, 40), "it isn't a valid WebP image (truncated)"},
      {"alpha first", webp(12 + 8 + 4, "ALPH", 4, 32), "it isn't a valid WebP image"},
      {"chunk past the end", webp(12 + 8 + 4, "VP8 ", 40, 32), "it isn't a valid WebP image (chunk too large)"},
      // 32-bit sums would wrap past the end check here.
      {"chunk near 4 GiB", webp(12 + 8 + 4, "VP8 ", 0xFFFFFFF8u, 32), "it isn't a valid WebP image (chunk too large)"},
      {"header cut", webp(12 + 8 + 4 + 4, "VP8 ", 4, 36), "it isn't a valid WebP image (bad chunk)"},
  };
  for (const auto& c : cases) {
    auto s = checkUIArtReferenceStructure("image/webp", c.data);
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.name;
  }
  // Just the 8-byte PNG signature with no chunks behind it. The message is compared only up to the
  // detail of the failure.
  auto zero = checkUIArtReferenceStructure("image/png", std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text().rfind("it isn't a valid png image (png: ", 0), 0u);
}

TEST_F(MediaTest, UIArtReferencesTravelAsDataURLs) {
  auto p = proxy();
  std::string project = dir_ + "/project";
  fs::create_directories(project + "/art");
  // Several files below are built from this one PNG. Zeros after it bring exact.png to 4 << 20 =
  // 4,194,304 bytes and big.png to one byte more, while the front still reads as a PNG.
  std::string image = png(4, 4);
  { std::ofstream(project + "/art/ref.png", std::ios::binary) << image; }
  { std::ofstream(dir_ + "/outside.png", std::ios::binary) << image; }
  { std::ofstream(project + "/anim.gif", std::ios::binary) << "GIF89a\x01\x00\x01\x00"; }
  { std::ofstream(project + "/notes.png", std::ios::binary) << "just words"; }
  { std::ofstream(project + "/empty.png", std::ios::binary) << ""; }
  { std::ofstream(project + "/exact.png", std::ios::binary) << image << std::string((4 << 20) - image.size(), '\0'); }
  { std::ofstream(project + "/big.png", std::ios::binary) << image << std::string((4 << 20) + 1 - image.size(), '\0'); }
  fs::create_symlink(dir_ + "/outside.png", project + "/link.png");
  fs::create_directories(chatImagesDir());
  { std::ofstream(chatImagesDir() + "/shot.png", std::ios::binary) << image; }
  ::mkfifo((project + "/pipe.png").c_str(), 0600);

  std::string url = "data:image/png;base64," + base::base64Encode(image);
  // The function edits its argument in place, so run takes a copy and returns it along with the
  // error text, empty on success.
  auto run = [&](base::Json args) {
    auto s = prepareGenerateUIArtArguments(*p, args);
    return std::make_pair(s ? std::string() : s.error().text(), args);
  };
  auto refusal = [](const std::string& path, const std::string& why) {
    return "Error: reference_path \"" + path + "\" can't be used: " + why +
           ". Pass another image file (PNG, JPEG or WebP), or describe the reference's art style in style instead.";
  };

  auto [err, args] = run({{"reference_path", " art/ref.png "}});
  EXPECT_EQ(err, "");
  EXPECT_EQ(args["reference_image"], url);
  EXPECT_FALSE(args.contains("reference_path"));
  EXPECT_EQ(args["timeout_seconds"], 330);

  // A null stands for leaving the argument out. 330 is the floor: 120 is raised to it and 600 is
  // kept. The text "400" is accepted and stays text, while "x" is replaced by 330.
  for (const auto& [given, want] : std::vector<std::pair<base::Json, base::Json>>{
           {base::Json(), 330}, {120, 330}, {600, 600}, {"400", "400"}, {"x", 330}}) {
    base::Json in = base::Json::object();
    if (!given.is_null()) in["timeout_seconds"] = given;
    auto [e, out] = run(in);
    EXPECT_EQ(e, "");
    EXPECT_EQ(out["timeout_seconds"], want) << given.dump();
    EXPECT_EQ(out.size(), 1u);
  }
  // An image given directly wins, and both arguments stay as they were.
  auto [e1, both] = run({{"reference_path", "art/ref.png"}, {"reference_image", "data:x"}});
  EXPECT_EQ(both["reference_path"], "art/ref.png");
  EXPECT_EQ(both["reference_image"], "data:x");
  auto [e2, nulled] = run({{"reference_path", "art/ref.png"}, {"reference_image", nullptr}});
  EXPECT_EQ(nulled["reference_image"], url);
  auto [e3, absolute] = run({{"reference_path", chatImagesDir() + "/shot.png"}});
  EXPECT_EQ(e3, "");
  // Exactly 4 MiB is still accepted; big.png, one byte larger, is refused below.
  auto [e4, exact] = run({{"reference_path", "exact.png"}});
  EXPECT_EQ(e4, "");

  std::string allowed =
      "only images in the project, the chat's attachments and screenshots, or Kavrino's renders folder can be used";
  // The reason depends on how the path was written: relative paths that leave the project are
  // called outside it, absolute ones get the list of allowed places. The project folder doesn't
  // count as inside itself, so "." is refused as well. pipe.png must be refused before any
  // blocking open, since opening a FIFO for reading waits for a writer. big.png is 4,194,305
  // bytes, which rounds to 4.0 MB.
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {"../outside.png", "it is outside the project folder"},
           {dir_ + "/outside.png", allowed},
           {"link.png", "it is outside the project folder"},
           {project, allowed},
           {".", "it is outside the project folder"},
           {"missing.png", "the file does not exist"},
           {"pipe.png", "it is not a regular file"},
           {"art", "it is not a regular file"},
           {"big.png", "the image is too large (4.0 MB, max 4 MB); save a smaller copy"},
           {"anim.gif", "it is not a PNG, JPEG or WebP image (detected image/gif)"},
           {"notes.png", "it is not a PNG, JPEG or WebP image (detected text/plain; charset=utf-8)"},
           {"empty.png", "the file is empty"},
       }) {
    auto [e, out] = run({{"reference_path", path}});
    EXPECT_EQ(e, refusal(path, why)) << path;
    EXPECT_FALSE(out.contains("reference_image")) << path;
  }
}

}  // namespace chat_images_test
