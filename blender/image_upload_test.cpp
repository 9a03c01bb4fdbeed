/*
 * Checks how images are chosen, loaded and finished for upload, against real render folders in a
 * temporary directory. A single route recorder plays both the Blender adapter and the server, so
 * the tests script the adapter's answers and then read what was posted. Data runs from
 * resolveUploadFiles to loadUploadImages, which rewrites the call's arguments, and on to
 * finishBlenderImageUpload, which turns Studio's reply into result text, manifest ids, a gallery
 * post and a release. Studio itself is not run: its replies are written by hand as tool responses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http.h"
#include "blender/image_upload.h"
#include "blender/render_manifest.h"
#include "blender/render_roots.h"
#include "blender/route_recorder_test.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"

namespace kavrino::blender {
namespace image_upload_test {

using testing_support::RouteRecorder;

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller's next step reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each test gets its own directory tree and recorder. The environment variables are process-wide,
// so these tests can't share a process in parallel.
class ImageUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/image-upload-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home/Documents");
    base::env::set("KAVRINO_USERDATA", dir_ + "/data");
    base::env::set("HOME", dir_ + "/home");
    // The gallery post goes to the server's port, so PORT must name the recorder for
    // peers_.to("/render-gallery") to see it.
    base::env::set("PORT", std::to_string(peers_.port()));
    // Asked for only after the variables above are set, so that both roots follow this test's
    // directories.
    renders_ = rendersFolder();
    files_ = blenderFilesFolder();
    client_ = BlenderClient{"http://" + peers_.address(), "t"};
  }
  void TearDown() override {
    // Unset again so that no later test in the process works with a directory that is about to be
    // deleted.
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "PORT"}) base::env::unset(name);
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<mcp::MCPProxy> proxy(const std::string& session) {
    return std::make_unique<mcp::MCPProxy>("kavrino_unitKey0123456789", dir_, session, 0, "", dir_ + "/mcp.log", "", "",
                                           "");
  }
  // A render folder whose manifest names the session, with an older and a latest batch.
  std::string renderFolder(const std::string& name, const std::string& session) {
    std::string folder = renders_ + "/" + name;
    std::filesystem::create_directories(folder);
    RenderManifest m;
    m.sessionId = session;
    m.galleryId = "render-" + name + "-2";
    // The order matters: tests read the manifest by index, 0 for Old, 1 for Tree and 2 for Rock.
    // Old carries the "-1" gallery id while the manifest names "-2", which keeps it out of the
    // latest batch.
    m.upsertRender({"Old", "old.png", "render-" + name + "-1", 8, 8, "", "", ""});
    m.upsertRender({"Tree", "TREE.png", m.galleryId, 8, 8, "Workspace.Tree", "", ""});
    m.upsertRender({"Rock", "rock.png", m.galleryId, 8, 8, "", "", ""});
    EXPECT_TRUE(writeRenderManifest(folder, m));
    // The contents are not real images. That is enough because the loading is answered by the
    // recorder, and it is the paths that count here.
    for (const char* f : {"old.png", "TREE.png", "rock.png"}) writeText(folder + "/" + f, "png");
    return folder;
  }
  std::string dir_, renders_, files_;
  RouteRecorder peers_;  // the adapter's image routes and the server's gallery route
  BlenderClient client_;
};

// Covers the three ways to choose files: no arguments (latest batch of the session), a folder with
// names, and plain paths. Of the three renders only Tree and Rock belong to the manifest's current
// gallery id, so the first call gives 2 files.
TEST_F(ImageUploadTest, ChoosesTheLatestBatchNamesAndPathsInsideTheRoots) {
  std::string folder = renderFolder("Trees", "chat-a");
  auto latest = resolveUploadFiles("chat-a", base::Json::object());  // found on disk: a new process
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->folder, "Trees");
  ASSERT_EQ(latest->files.size(), 2u);
  EXPECT_EQ(latest->files[0].path, folder + "/TREE.png");
  EXPECT_EQ(latest->files[0].studioPath, "Workspace.Tree");

  writeText(files_ + "/decal.png", "png");
  // Four entries give two files: "tree" finds Tree without regard to case, the blank string and
  // the number 7 are passed over, and the path is taken because it lies under the files root. A
  // file chosen by path is named after its stem, so decal.png becomes "decal".
  auto named = resolveUploadFiles("chat-a", {{"folder", "Trees"}, {"images", {"tree", " ", 7, files_ + "/decal.png"}}});
  ASSERT_TRUE(named) << named.error().text();
  ASSERT_EQ(named->files.size(), 2u);
  EXPECT_EQ(named->files[0].name, "Tree");
  EXPECT_TRUE(named->files[0].fromManifest);
  EXPECT_EQ(named->files[1].name, "decal");
  EXPECT_FALSE(named->files[1].fromManifest);

  // These run as a session without renders, so a folder is known only where the arguments name
  // one. One unknown name fails the whole call, even beside a good one such as "rock", and images
  // may be a bare string as well as a list.
  struct Case {
    base::Json arguments;
    std::string error;
  } cases[] = {
      {{{"images", dir_ + "/home/x.png"}},
       dir_ + "/home/x.png is outside " + renders_ + " and " + files_ + "; only images there can be uploaded"},
      {{{"folder", "Trees"}, {"images", {"bush", "rock"}}}, "no render named bush (folder \"Trees\" has: Old, Tree, Rock)"},
      {{{"images", "bush"}}, "no render named bush (no render folder)"},
      {base::Json::object(), "nothing to upload: render images with kavrino_blender_render first, or pass folder or images"},
  };
  for (const auto& c : cases) {
    auto r = resolveUploadFiles("chat-other", c.arguments);
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error().text(), c.error);
  }
  base::Json many = base::Json::array();
  // Repeats are counted one by one: 201 times the same name is one over kMaxUploadFiles, although
  // just one file is meant.
  for (int i = 0; i < 201; ++i) many.push_back("tree");
  auto tooMany = resolveUploadFiles("chat-a", {{"folder", "Trees"}, {"images", many}});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "that is 201 images; upload at most 200 per call (pass images)");
}

// A and B are written moments apart, so B's manifest is set back an hour to make the order
// certain. C belongs to another session and must not win, and an empty session id matches no
// folder.
TEST_F(ImageUploadTest, LatestFolderIsTheNewestManifestOfTheSession) {
  renderFolder("A", "chat-b");
  renderFolder("B", "chat-b");
  renderFolder("C", "someone-else");
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(renders_ + "/B/renders.json", old);
  EXPECT_EQ(latestRenderFolderForSession("chat-b"), "A");
  EXPECT_EQ(latestRenderFolderForSession(""), "");
}

// Follows two files with one content through the whole path. The adapter reports hash "h1" for
// both, so Studio is asked to upload one image, and its single id must come back to both files in
// the text and the manifest.
TEST_F(ImageUploadTest, IdenticalImagesUploadOnceAndShareTheirId) {
  std::string folder = renderFolder("Trees", "chat-c");
  auto p = proxy("chat-c");
  auto choice = resolveUploadFiles("chat-c", base::Json::object());
  ASSERT_TRUE(choice);
  // The doubled slash in Rock's path differs from the chosen path on purpose: the answer must
  // still be matched to the manifest's file. The entry under errors is kept until the finish step,
  // where it appears under "Not uploaded".
  peers_.answer("/images/load", {{"ok", true},
                         {"fetchToken", "ft"},
                         {"images", {{{"name", "Tree"}, {"path", folder + "/TREE.png"}, {"hash", "h1"}, {"width", 8}, {"height", 8}},
                                     {{"name", "Rock"}, {"path", folder + "//rock.png"}, {"hash", "h1"}, {"width", 8}, {"height", 8}}}},
                         {"errors", {{{"name", "Bad"}, {"path", "/x"}, {"error", "not an image"}}}}});
  mcp::ToolCall call{"1", "kavrino_blender_upload_images", {{"timeout_seconds", 5}, {"keep", 1}}};
  auto upload = loadUploadImages(*p, client_, *choice, call);
  ASSERT_TRUE(upload) << upload.error().text();
  // Two loaded images become one entry, under the name of the first file with that hash.
  EXPECT_EQ(call.arguments["manifest"], R"({"images":[{"name":"Tree","hash":"h1","width":8,"height":8}]})");
  EXPECT_EQ(call.arguments["fetch_token"], "ft");
  // The caller's timeout_seconds of 5 is removed and the forwarded call carries 240 instead.
  // Unrelated arguments such as keep pass through.
  EXPECT_EQ(call.arguments["timeout"], 240);
  EXPECT_FALSE(call.arguments.contains("timeout_seconds"));
  EXPECT_EQ(call.arguments["keep"], 1);

  mcpwire::Response resp = mcp::toolTextResponse(
      "1", R"({"uploaded":[{"name":"Tree","hash":"h1","assetId":"99","reused":true}],"hint":" Use them as decals. "})", false);
  finishBlenderImageUpload(*p, **upload, resp);
  EXPECT_FALSE(mcp::hasToolError(&resp));
  std::string text = mcp::firstToolResultText(&resp);
  EXPECT_TRUE(base::Json::parse(resp.Result)["content"].size() == 1);
  // The first count is of files (2), the second of reused uploads (1). Only Tree has a Studio path
  // to show in brackets, and the hint is trimmed before it gets its own line.
  EXPECT_TRUE(text.starts_with(
      "Uploaded 2 image(s) as Image assets (1 were uploaded before, marked below; their ids are reused):\n"
      "Tree: rbxassetid://99 (Workspace.Tree) [same image as an earlier upload: its id reused]\n"
      "Rock: rbxassetid://99 [same image as an earlier upload: its id reused]\n"
      "Not uploaded:\nBad: not an image\nThe ids are saved in " + folder + "/renders.json and shown on the images in "
      "the chat.\nUse them as decals.\nNew images may be pending Roblox moderation"))
      << text;
  auto m = readRenderManifest(folder);
  EXPECT_EQ((*m.images)[1].assetId, "99");
  EXPECT_EQ((*m.images)[2].assetId, "99");
  // Old was not part of this upload, so its record must stay without an id.
  EXPECT_EQ((*m.images)[0].assetId, "");
  auto galleries = peers_.to("/render-gallery");
  ASSERT_EQ(galleries.size(), 1u);
  EXPECT_EQ(galleries[0]["gallery_id"], "render-Trees-2");
  EXPECT_EQ(galleries[0]["images"][0]["asset_id"], "99");
  auto released = peers_.to("/textures/release");
  ASSERT_EQ(released.size(), 1u);
  // The hash is released once, though two files share it.
  EXPECT_EQ(released[0]["hashes"], base::Json::parse(R"(["h1"])"));
}

// Feeds three bad replies to one hand-built upload: a tool error, text that isn't JSON, and JSON
// that lists failures alone. The upload isn't changed by finishing, so it can be used again each
// time.
TEST_F(ImageUploadTest, StudioErrorsLeaveTheResultAndWriteNoIds) {
  std::string folder = renderFolder("Trees", "chat-d");
  auto p = proxy("chat-d");
  BlenderImageUpload upload;
  upload.client = client_;
  upload.dir = folder;
  upload.folder = "Trees";
  upload.galleryID = "render-Trees-2";
  upload.byHash = {{"h1", {UploadFile{"Tree", folder + "/TREE.png", "", true}}}};
  // Compared as a parsed dump, so the check is on the manifest's content and not on its
  // formatting.
  const std::string before = base::Json::parse(std::ifstream(folder + "/renders.json")).dump();

  mcpwire::Response toolError = mcp::toolTextResponse("1", "Studio is not connected", true);
  const std::string original = toolError.Result;
  finishBlenderImageUpload(*p, upload, toolError);
  // An existing tool error is passed on unchanged, while the gallery still learns why its image
  // has no id.
  EXPECT_EQ(toolError.Result, original);
  EXPECT_EQ(base::Json::parse(std::ifstream(folder + "/renders.json")).dump(), before);
  auto galleries = peers_.to("/render-gallery");
  ASSERT_EQ(galleries.size(), 1u);
  EXPECT_EQ(galleries[0]["images"][0]["upload_error"], "Studio is not connected");

  mcpwire::Response garbled = mcp::toolTextResponse("1", "done!", false);
  finishBlenderImageUpload(*p, upload, garbled);
  // This reply came in as a success, so the finish step has to mark it as an error itself.
  EXPECT_TRUE(mcp::hasToolError(&garbled));
  EXPECT_EQ(mcp::firstToolResultText(&garbled), "Studio's reply didn't list the uploaded images: done!");

  mcpwire::Response none = mcp::toolTextResponse("1", R"({"failures":[{"name":"Tree","hash":"h1","error":"moderated"}]})", false);
  finishBlenderImageUpload(*p, upload, none);
  EXPECT_TRUE(mcp::hasToolError(&none));
  EXPECT_TRUE(mcp::firstToolResultText(&none).starts_with("Uploaded 0 image(s) as Image assets:\n\nNot uploaded:\nTree: moderated"))
      << mcp::firstToolResultText(&none);
  // One release for each of the three finishes: the adapter's images are let go on failure too.
  EXPECT_EQ(peers_.to("/textures/release").size(), 3u);
}

// When the adapter can read none of the files, the call ends with an error that joins the reasons
// with "; ", and the arguments must be left as they were because nothing is forwarded.
TEST_F(ImageUploadTest, NothingReadableEndsTheCallBeforeStudio) {
  std::string folder = renderFolder("Trees", "chat-e");
  auto p = proxy("chat-e");
  auto choice = resolveUploadFiles("chat-e", base::Json::object());
  ASSERT_TRUE(choice);
  peers_.answer("/images/load", {{"ok", true}, {"images", base::Json::array()},
                         {"errors", {{{"name", "Tree"}, {"error", "broken"}}, {{"name", "Rock"}, {"error", "empty"}}}}});
  mcp::ToolCall call{"1", "kavrino_blender_upload_images", base::Json::object()};
  auto upload = loadUploadImages(*p, client_, *choice, call);
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().text(), "Error: none of the images could be read: Tree: broken; Rock: empty");
  EXPECT_FALSE(call.argumentsChanged);
}

}  // namespace image_upload_test
}  // namespace kavrino::blender
