/*
 * Tests the render tool chain from pure helpers up to the finished tool answer. Pure tests call
 * functions directly, while RenderTest gives each test its own temporary home, settings and
 * renders folder, plus a recorder that stands in for the server's routes. The tests pass adapter
 * answers straight to finishBlenderRender, or serve them from a loopback server, so no Blender has
 * to run. Crash and restart state outlives a single test, so the tests that touch it reset it
 * before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/env.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/net/loopback_fakes_test.h"
#include "blender/crash_check.h"
#include "blender/paths.h"
#include "blender/previews.h"
#include "blender/render_manifest.h"
#include "blender/render_roots.h"
#include "blender/render_style.h"
#include "blender/render_tool.h"
#include "blender/route_recorder_test.h"
#include "agentenv/local_settings.h"
#include "mcp/proxy.h"

namespace kavrino::blender {
namespace render_test {

using base::net::testing_support::LoopbackServer;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes no parent folders and reports no failure: the directory has to exist before the call.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Points the environment at a fresh directory for each test, so paths derived from it stay out of
// the real home. Tests that touch files or need a proxy use this fixture.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/render-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home/Documents");
    base::env::set("KAVRINO_USERDATA", dir_ + "/data");
    base::env::set("HOME", dir_ + "/home");
    base::env::set("XDG_CONFIG_HOME", dir_ + "/config");
    // gallery_ is a member, so it already exists, with its port, when SetUp runs.
    base::env::set("PORT", std::to_string(gallery_.port()));
    // Asked for only after the variables are set, so a folder derived from them lies inside dir_.
    renders_ = rendersFolder();
  }
  void TearDown() override {
    // The environment belongs to the whole process: left in place, these values would point later
    // tests at a directory that is about to be removed.
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "XDG_CONFIG_HOME", "PORT"}) base::env::unset(name);
    std::filesystem::remove_all(dir_);
  }
  // The session is the part that tests vary: it ends up in the manifest and the gallery post, and
  // a blank one stops the post.
  std::unique_ptr<mcp::MCPProxy> proxy(const std::string& session = "chat-1") {
    return std::make_unique<mcp::MCPProxy>("kavrino_unitKey0123456789", dir_, session, 0, "", dir_ + "/mcp.log", "", "",
                                           "");
  }
  // Builds one entry of the adapter's "renders" list. An empty studioPath is left out, as for an
  // object without a Studio path.
  static base::Json render(const std::string& name, const std::string& path, int w, int h,
                           const std::string& studioPath = "") {
    base::Json r = {{"name", name}, {"path", path}, {"width", w}, {"height", h}, {"objects", 1}};
    if (!studioPath.empty()) r["studioPath"] = studioPath;
    return r;
  }
  // Returns the first text item, skipping a contact sheet image placed before it. A result that
  // does not parse, or has no text, gives an empty string; isError and content are filled only
  // when asked for.
  static std::string resultText(const mcpwire::Response& resp, bool* isError = nullptr, base::Json* content = nullptr) {
    auto doc = base::parseJson(resp.Result).value_or(base::Json::object());
    if (isError) *isError = doc.value("isError", false);
    if (content) *content = doc["content"];
    for (const auto& item : doc["content"])
      if (item["type"] == "text") return item["text"].get<std::string>();
    return "";
  }

  std::string dir_;
  std::string renders_;
  testing_support::RouteRecorder gallery_;  // the server's routes
};

TEST(RenderPure, RenderFolderName) {
  // Each row is one naming rule: forbidden characters fold into one underscore per run, outer dots
  // and spaces go, and reserved device names get a prefix, though "com0" is not one. In the row
  // with 79 letters, the cut at 80 leaves a trailing space that must be trimmed again. Nothing
  // usable gives "Renders", but "///" still gives "_".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ..My:Render?? . ", "My_Render_"},
      {"CON.png", "_CON.png"},
      {"lpt9", "_lpt9"},
      {"com0", "com0"},
      {"///", "_"},
      {"", "Renders"},
      {" . .. ", "Renders"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " .b", std::string(79, 'a')},
      {"Tree\x01\x02#%Top", "Tree_Top"},
      {"Bäume", "Bäume"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderFolderName(c.in), c.want) << c.in;
  // 80 code points, not bytes.
  std::string umlauts;
  // An "ä" takes two bytes in UTF-8, so keeping 80 of these 90 gives 160 bytes. A cut by bytes
  // would give 80.
  for (int i = 0; i < 90; ++i) umlauts += "ä";
  EXPECT_EQ(renderFolderName(umlauts).size(), 160u);
}

TEST(RenderPure, GalleryIDFoldsRunsAndStampsMilliseconds) {
  std::string id = newGalleryID("My tree!!/x");
  ASSERT_TRUE(id.starts_with("render-My_tree_x-")) << id;
  // "render-My_tree_x-" is 7 + 9 + 1 = 17 characters, so the stamp starts at index 17. A stamp in
  // seconds would have only ten digits and fall far below the bound.
  EXPECT_GT(std::stoll(id.substr(17)), 1600000000000LL);
}

TEST(RenderPure, UpsertAndSetAssetIDMatchFilesInAnyCase) {
  RenderManifest m;
  m.upsertRender({"tree", "tree.png", "b1", 64, 64, "", "111", "t0"});
  m.upsertRender({"rock", "rock.png", "b1", 64, 64, "", "", ""});
  // Matches tree.png although the case differs, so it replaces that entry in place: the list stays
  // at two and the new entry keeps index 0.
  m.upsertRender({"Tree", "TREE.png", "b2", 128, 96, "Workspace.Tree", "", ""});
  ASSERT_EQ(m.images->size(), 2u);
  EXPECT_EQ((*m.images)[0].file, "TREE.png");
  EXPECT_EQ((*m.images)[0].assetId, "");  // a re-render clears the old upload
  EXPECT_EQ((*m.images)[0].batch, "b2");
  EXPECT_TRUE(m.setAssetID("Rock.PNG", "222", "t1"));
  EXPECT_EQ((*m.images)[1].assetId, "222");
  // An unknown file is reported as false; setting an asset ID does not add an entry.
  EXPECT_FALSE(m.setAssetID("none.png", "3", "t"));
}

TEST_F(RenderTest, ManifestReadsWhatItCanAndWritesTheFormat) {
  std::string folder = renders_ + "/Trees";
  std::filesystem::create_directories(folder);
  // Missing file: titled after the folder, images null.
  RenderManifest empty = readRenderManifest(folder);
  EXPECT_EQ(empty.title, "Trees");
  EXPECT_FALSE(empty.images);

  // One bad member must not cost the others: "images" is a string here and is dropped, while title
  // and sessionId survive.
  writeText(folder + "/renders.json", R"({"title":"Mine","sessionId":"s1","images":"oops","updated":5})");
  RenderManifest m = readRenderManifest(folder);
  EXPECT_EQ(m.title, "Mine");
  EXPECT_EQ(m.sessionId, "s1");
  EXPECT_FALSE(m.images);

  // Text that is not JSON is treated like a missing file, so the title falls back to the folder
  // name.
  writeText(folder + "/renders.json", "{not json");
  EXPECT_EQ(readRenderManifest(folder).title, "Trees");

  // m has no image list at this point, so this also checks that upsertRender starts one.
  m.upsertRender({"a <b>", "a.png", "", 0, 10, "", "", ""});
  ASSERT_TRUE(writeRenderManifest(folder, m));
  struct stat st;
  ASSERT_EQ(::stat((folder + "/renders.json").c_str(), &st), 0);
  // Only the owner may read or write the manifest.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readText(folder + "/renders.json");
  EXPECT_TRUE(text.ends_with("}\n"));
  auto doc = base::parseJson(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Checks the order of the keys as well as their names. The manifest has no gallery ID yet, and
  // no key is written for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "sessionId", "updated", "images"}));
  // Zero numbers and empty strings are left out: width 0 disappears, height 10 stays.
  EXPECT_EQ((*doc)["images"][0], base::Json::parse(R"({"name":"a <b>","file":"a.png","height":10})"));
  EXPECT_EQ((*doc)["updated"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z

  // A folder that does not exist is not made: the write fails.
  EXPECT_FALSE(writeRenderManifest(renders_ + "/missing", m));
}

TEST_F(RenderTest, AllowedRenderImagePaths) {
  std::filesystem::create_directories(renders_ + "/Trees");
  std::string files = blenderFilesFolder();
  // No image is created here, so the accepted rows show that the path alone decides. Upper-case
  // extensions and outer spaces pass. A .gif, a relative path, a path that climbs out with ".."
  // and a sibling that merely begins with the folder's name do not.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {renders_ + "/Trees/X.PNG", true},   {" " + renders_ + "/Trees/a.webp ", true},
      {renders_ + "/Trees/a.gif", false},  {"Renders/Trees/a.png", false},
      {files + "/a.png", false},           {renders_ + "/../a.png", false},
      {renders_ + ".png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedRenderImagePath(c.path), c.want) << c.path;
}

TEST_F(RenderTest, GalleryPathCopiesOutsideImagesIntoUploads) {
  std::filesystem::create_directories(renders_ + "/Trees");
  writeText(renders_ + "/Trees/in.png", "inside");
  // An image already inside the renders folder is returned as it is, with no copy.
  EXPECT_EQ(galleryPath(renders_ + "/Trees/in.png"), renders_ + "/Trees/in.png");
  std::string files = blenderFilesFolder();
  writeText(files + "/out.png", "outside");
  EXPECT_EQ(galleryPath(files + "/out.png"), renders_ + "/Uploads/out.png");
  EXPECT_EQ(readText(renders_ + "/Uploads/out.png"), "outside");
  // With nothing to copy, the given path comes back unchanged instead of an error.
  EXPECT_EQ(galleryPath(files + "/missing.png"), files + "/missing.png");
}

TEST_F(RenderTest, GalleryPostsOnlyWithSessionAndImages) {
  auto p = proxy();
  // Neither of the first two calls may post: this one has no images, the next has a session of
  // only a space.
  sendRenderGallery(*p, "g1", "Trees", renders_ + "/Trees", {});
  auto anonymous = proxy(" ");
  sendRenderGallery(*anonymous, "g1", "Trees", renders_ + "/Trees", {{"a", "/x/a.png", 1, 0, "", ""}});
  EXPECT_TRUE(gallery_.to("/render-gallery").empty());
  sendRenderGallery(*p, "g2", "Trees", renders_ + "/Trees", {{"a", "/x/a.png", 4, 0, "9", "denied"}});
  auto posts = gallery_.to("/render-gallery");
  ASSERT_EQ(posts.size(), 1u);
  // Height 0 is left out of the post, while width 4, the asset ID and the upload error are passed
  // on.
  EXPECT_EQ(posts[0], base::Json::parse(R"({"type":"render_gallery","session_id":"chat-1","gallery_id":"g2",
      "title":"Trees","dir":")" + renders_ + R"(/Trees","images":[{"name":"a","path":"/x/a.png","width":4,
      "asset_id":"9","upload_error":"denied"}]})"));
}

TEST(RenderStyle, NormalisesAndFillsOnlyWhatTheAgentLeftOut) {
  auto parse = [](const char* text) { return decodeRenderStyleSettings(base::Json::parse(text)).normalized(); };
  // Covers three rules at once: the style is trimmed and lower-cased, the unknown lighting is
  // dropped, and false is kept as a real choice.
  auto s = parse(R"({"style":" UltraBright ","lighting":"moody","halo":false})");
  ASSERT_TRUE(s);
  EXPECT_EQ(encodeRenderStyleSettings(*s), base::Json::parse(R"({"style":"ultrabright","halo":false})"));
  EXPECT_FALSE(parse(R"({"style":"neon","lighting":"moody"})"));
  // "yes" is a string, not a boolean, so decoding ignores it and nothing remains to normalise.
  EXPECT_FALSE(parse(R"({"outline":"yes"})"));

  // Rows two and three sit just below version 1.5.12: "clean" and "bright" are held back, but
  // "soft" goes through. In row four a null `style` counts as given and blocks even the glow
  // setting. In the last row the agent's false beats the user's true, and halo is still filled in
  // with an empty adapter version.
  struct Case {
    const char* settings;
    const char* arguments;
    const char* adapter;
    const char* wantArgs;
    const char* wantSummary;
  } cases[] = {
      {R"({"style":"clean","lighting":"studio","outline":true,"gloss":false})", "{}", "1.5.12",
       R"({"style":"clean","lighting":"studio","outline":true,"gloss":false})",
       "clean style, studio lighting, outline on, gloss off"},
      {R"({"style":"clean","lighting":"bright"})", "{}", "1.5.11", "{}", ""},
      {R"({"style":"clean","lighting":"soft"})", "{}", "1.5.11", R"({"lighting":"soft"})", "soft lighting"},
      {R"({"style":"clean","glow":true})", R"({"style":null})", "2.0.0", R"({"style":null})", ""},
      {R"({"glow":true,"halo":true})", R"({"glow":false})", "", R"({"glow":false,"halo":true})", "halo on"},
  };
  for (const auto& c : cases) {
    base::Json args = base::Json::parse(c.arguments);
    EXPECT_EQ(applyRenderStyleSettings(args, parse(c.settings), c.adapter), c.wantSummary) << c.settings;
    EXPECT_EQ(args, base::Json::parse(c.wantArgs)) << c.settings;
  }
}

TEST_F(RenderTest, RenderStyleIsStoredInTheDesktopSettingsKeepingTheRest) {
  agentenv::desktopLocalSettings settings;
  // An unrelated setting with an explicit value, used to show that storing and removing the look
  // leaves it alone.
  settings.addKavrinoMCPServer = false;
  ASSERT_TRUE(agentenv::writeDesktopLocalSettings(settings));
  ASSERT_TRUE(setRenderStyleSettings(decodeRenderStyleSettings(base::Json::parse(R"({"style":"Clean","halo":false})"))));
  auto stored = agentenv::readDesktopLocalSettings();
  EXPECT_EQ(stored.addKavrinoMCPServer, false);
  ASSERT_TRUE(stored.renderStyle);
  EXPECT_EQ(*stored.renderStyle, base::Json::parse(R"({"style":"clean","halo":false})"));
  struct stat st;
  ASSERT_EQ(::stat(agentenv::kavrinoLocalSettingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readRenderStyleSettings()->style, "clean");

  // "neon" normalises to nothing, so this call removes the record saved above and does not store
  // an empty one.
  ASSERT_TRUE(setRenderStyleSettings(decodeRenderStyleSettings(base::Json::parse(R"({"style":"neon"})"))));
  EXPECT_FALSE(agentenv::readDesktopLocalSettings().renderStyle);
  EXPECT_EQ(agentenv::readDesktopLocalSettings().addKavrinoMCPServer, false);
}

TEST(RenderRequest, KeepsOnlyRenderKeysAndSetsTheBudgets) {
  base::Json args = base::Json::parse(
      R"({"items":["a"],"folder":"x","out_dir":"/etc","budget_seconds":1,"timeout":2,"lens":null,"glow":true,"other":1})");
  std::string summary;
  // The user's glow is false and the agent's is true, so the agent's value must survive and only
  // halo may appear in the summary.
  auto style = decodeRenderStyleSettings(base::Json::parse(R"({"glow":false,"halo":true})")).normalized();
  base::Json req = buildRenderRequest(args, style, "1.5.12", "/r/Renders", &summary);
  // out_dir and both time limits come from the code, not from the agent's "/etc", 1 and 2. The
  // null lens and the keys that are not on the list, "folder" among them, are gone.
  EXPECT_EQ(req, base::Json::parse(
                     R"({"items":["a"],"glow":true,"halo":true,"out_dir":"/r/Renders","budget_seconds":400,"timeout":460})"));
  EXPECT_EQ(summary, "halo on");
}

TEST_F(RenderTest, FinishRecordsTheBatchPostsTheGalleryAndSummarises) {
  std::string folder = renders_ + "/Trees";
  std::filesystem::create_directories(folder);
  RenderManifest old;
  // An earlier, uploaded render of the same file in other letter case. The new batch must replace
  // it and drop asset ID 555.
  old.upsertRender({"tree", "tree.png", "old", 10, 10, "", "555", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(writeRenderManifest(folder, old));

  auto p = proxy();
  base::Json answer = {{"ok", true},
                       {"engine", "BLENDER_WORKBENCH"},
                       {"renders", base::Json::array({render("Tree", folder + "/TREE.png", 256, 128, "Workspace.Tree"),
                                                      render("Rock", folder + "/rock.png", 256, 128)})},
                       {"sheet", "iVBOR"},
                       {"sheetColumns", 2},
                       {"sheetCount", 2},
                       {"warnings", {"lens clamped"}},
                       {"empty", {"Empty"}},
                       {"unrendered", {"a", "b"}}};
  base::Json content;
  // Starts as true, so the check below passes only if the helper really wrote false.
  bool isError = true;
  std::string text = resultText(finishBlenderRender(*p, "7", "Trees", folder, answer, "halo on"), &isError, &content);
  EXPECT_FALSE(isError);
  // The contact sheet comes before the text in the content list.
  EXPECT_EQ(content[0], base::Json::parse(R"({"type":"image","data":"iVBOR","mimeType":"image/png"})"));
  EXPECT_EQ(text, "Rendered 2 image(s), 256x128 with BLENDER_WORKBENCH, into " + folder +
                      " (folder \"Trees\"). The user sees them in the chat.\n"
                      "1. Tree -> TREE.png (Workspace.Tree)\n2. Rock -> rock.png\n"
                      "The contact sheet shows the first 2 in this order, 2 per row, on a checkerboard where the "
                      "background is transparent.\nSkipped (no visible meshes): Empty\nNote: lens clamped\n"
                      "Ran out of time before 2 item(s): render them with another call, same folder and style, "
                      "items=[\"a\",\"b\"].\nStyle from the user's Kavrino settings: halo on. Anything you pass "
                      "overrides it for this call; pass `style` to start from another style.\n"
                      "Upload this batch with kavrino_blender_upload_images(folder=\"Trees\") when they look right.");

  RenderManifest m = readRenderManifest(folder);
  EXPECT_EQ(m.sessionId, "chat-1");
  ASSERT_TRUE(m.galleryId.starts_with("render-Trees-"));
  ASSERT_EQ(m.images->size(), 2u);
  EXPECT_EQ((*m.images)[0].file, "TREE.png");  // replaced tree.png's entry
  EXPECT_EQ((*m.images)[0].assetId, "");
  // The batch of each image, the manifest's gallery ID and the posted gallery ID have to be the
  // same value.
  EXPECT_EQ((*m.images)[0].batch, m.galleryId);
  EXPECT_EQ(lastRenderFolder("chat-1"), "Trees");

  auto posts = gallery_.to("/render-gallery");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["gallery_id"], m.galleryId);
  EXPECT_EQ(posts[0]["images"].size(), 2u);
  EXPECT_EQ(posts[0]["images"][0]["path"], folder + "/TREE.png");
}

TEST_F(RenderTest, FinishWithoutRendersOrWithAFailure) {
  std::string folder = renders_ + "/Renders";
  std::filesystem::create_directories(folder);
  auto p = proxy("chat-2");
  // Success without a "renders" member is still a success: the size reads 0x0 and no gallery is
  // posted, yet the manifest gets its session and a gallery ID.
  std::string text = resultText(finishBlenderRender(*p, "1", "Renders", folder, {{"ok", true}, {"engine", "CYCLES"}}, ""));
  EXPECT_TRUE(text.starts_with("Rendered 0 image(s), 0x0 with CYCLES, into " + folder)) << text;
  EXPECT_TRUE(gallery_.to("/render-gallery").empty());
  RenderManifest m = readRenderManifest(folder);
  EXPECT_EQ(m.sessionId, "chat-2");
  EXPECT_FALSE(m.galleryId.empty());

  bool isError = false;
  std::string failed = resultText(
      finishBlenderRender(*p, "2", "Other", renders_ + "/Other", {{"ok", false}, {"error", " no camera \n"}}, ""),
      &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(failed, "Error: no camera");
  // A failed render returns before the manifest is touched. The error text is trimmed on the way
  // out.
  EXPECT_FALSE(std::filesystem::exists(renders_ + "/Other/renders.json"));
}

TEST(BlenderCrash, RefusalKeepsTheFirstCrashTimeAndTimeoutsNeverCount) {
  // The crash mark is process-wide, so it is cleared first and again at the end, or other tests
  // would find screenshots refused.
  resetBlenderCrashForTesting();
  EXPECT_EQ(blenderScreenshotRefusal(), "");
  markBlenderScreenshotCrashed();
  std::string first = blenderScreenshotRefusal();
  EXPECT_TRUE(first.starts_with("Error: Blender screenshots are off for this session: one crashed Blender on this "
                                "computer at "))
      << first;
  markBlenderScreenshotCrashed();
  // A second crash must leave the refusal exactly as it was, including its time.
  EXPECT_EQ(blenderScreenshotRefusal(), first);
  resetBlenderCrashForTesting();
}

TEST_F(RenderTest, FetchChannelRestartsAtMostOnceAMinute) {
  base::ManualClock clock;
  // With a clock that moves only when told to, the one-minute limit can be tested to the second.
  base::setClockForTesting(&clock);
  resetFetchChannelRestartForTesting();
  auto p = proxy();
  // An adapter that is gone: the restart cannot even save the scene.
  ReadyBlender ready{BlenderClient{"http://127.0.0.1:1", "t"}, BlenderHealth{}};
  // These calls must also leave the restart allowance unused; otherwise the first real attempt
  // below would already be told to wait.
  for (std::optional<bool> fetch : {std::optional<bool>(), std::optional<bool>(true)}) {
    ready.health.fetch = fetch;
    EXPECT_TRUE(ensureLiveFetchChannel(*p, ready)) << "fetch absent or alive passes unchanged";
  }
  ready.health.fetch = false;
  const std::string moment = "try the import again in a moment";
  auto first = ensureLiveFetchChannel(*p, ready);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text().find(moment), std::string::npos) << first.error().text();
  // 59 seconds is still inside the limit, so the caller is told to wait. That refusal does not
  // start the minute again.
  clock.advance(std::chrono::seconds(59));
  auto second = ensureLiveFetchChannel(*p, ready);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find(moment), std::string::npos) << second.error().text();
  // Exactly 60 seconds after the first attempt a restart is tried again, so the error is once more
  // the one from the failed restart.
  clock.advance(std::chrono::seconds(1));
  auto third = ensureLiveFetchChannel(*p, ready);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text().find(moment), std::string::npos) << third.error().text();
  // The global clock points at a local object and has to be put back before that object is
  // destroyed.
  base::setClockForTesting(nullptr);
  resetFetchChannelRestartForTesting();
}

TEST_F(RenderTest, PreviewAnswersThatSaveNothingOrFail) {
  std::mutex mu;
  base::Json answer;  // guarded by mu
  base::Json lastBody;  // guarded by mu
  // Answers each request with whatever `answer` holds at that moment and keeps the body it
  // received; a body that does not parse is kept as null.
  LoopbackServer adapter([&](base::net::ResponseWriter& w, base::net::Request& r) {
    auto body = r.readBody(1 << 20);
    std::lock_guard lock(mu);
    if (body) lastBody = base::parseJson(*body).value_or(nullptr);
    base::net::writeJSON(w, 200, answer);
  });
  BlenderClient client{"http://" + adapter.address(), "t"};
  // An empty wantError means success with nothing saved: no objects, or a null hash. A hash in
  // capitals or of three characters is refused and quoted in the error.
  struct Case {
    const char* answer;
    const char* wantError;
  } cases[] = {
      {R"({"ok":true,"hash":"abcdef12","objects":0})", ""},
      {R"({"ok":true,"hash":null,"objects":3})", ""},
      {R"({"ok":true,"hash":"ABCDEF12","objects":1})", "unexpected preview hash \"ABCDEF12\""},
      {R"({"ok":true,"hash":"abc","objects":1})", "unexpected preview hash \"abc\""},
      {R"({"ok":false,"error":" no scene\n"})", "preview failed: no scene"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      answer = base::Json::parse(c.answer);
    }
    auto saved = saveBlenderPreview(client, base::Json{{"timeout", 5}, {"collection", "Tree"}});
    if (std::string(c.wantError).empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_FALSE(saved->saved) << c.answer;
    } else {
      ASSERT_FALSE(saved) << c.answer;
      EXPECT_EQ(saved.error().text(), c.wantError);
    }
  }
  std::lock_guard lock(mu);
  // The caller's arguments must reach the adapter unchanged.
  EXPECT_EQ(lastBody, base::Json::parse(R"({"timeout":5,"collection":"Tree"})"));
}

}  // namespace render_test
}  // namespace kavrino::blender
