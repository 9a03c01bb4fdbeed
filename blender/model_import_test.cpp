/*
 * Tests the Studio import steps against a fake adapter that records requests and gives canned
 * answers. Studio's side is a handmade reply passed straight to the finish functions, which
 * rewrite it in place, so the tests read their result from the same object. The base fixture
 * covers model and rig imports and an argument check for animations; a second one derives from it
 * and adds a release host for installing the add-on. Home and data folders are redirected through
 * environment variables, which belong to the whole process, so each test sets them first and
 * clears them at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "blender/addon_host_test.h"
#include "blender/model_import.h"
#include "blender/rbxmonkey.h"
#include "blender/rig_import.h"
#include "blender/route_recorder_test.h"
#include "blender/sandbox_launch.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"

namespace kavrino::blender {
namespace model_import_test {

using namespace std::chrono_literals;
using testing_support::AddonReleaseHost;
using testing_support::RouteRecorder;
using testing_support::ZipEntry;

// The temporary home starts without a Library/Roblox folder, so the cache lookup finds nothing
// unless a test creates the file.
class StudioImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/model-import-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home");
    // Both variables are set before the proxy is built and before a test asks for any path, so
    // that lookups land in the temporary folder.
    base::env::set("KAVRINO_USERDATA", dir_ + "/data");
    base::env::set("HOME", dir_ + "/home");
    client_ = BlenderClient{"http://" + adapter_.address(), "t"};
    proxy_ = std::make_unique<mcp::MCPProxy>("kavrino_unitKey0123456789", dir_, "chat-m", 0, "", dir_ + "/mcp.log", "",
                                             "", "");
  }
  void TearDown() override {
    // Cleared before the folder is removed, so that a later test in this process can't inherit a
    // path that no longer exists.
    for (const char* name : {"KAVRINO_USERDATA", "HOME"}) base::env::unset(name);
    std::filesystem::remove_all(dir_);
  }
  static mcpwire::Response studioReply(const base::Json& reply) {
    // The blank in front and the line break behind are deliberate: they show that the finish step
    // trims before parsing and that its error messages quote the reply as it came.
    return mcp::toolTextResponse("1", " " + base::dumpJson(reply) + "\n", false);
  }
  // A Studio reply listing models m1…mN.
  static base::Json modelsReply(int n) {
    base::Json models = base::Json::array();
    for (int i = 1; i <= n; ++i) {
      // The empty path makes labels fall back to the name, so models that weren't built show up as
      // m6 and not k6.
      models.push_back({{"key", "k" + std::to_string(i)}, {"name", "m" + std::to_string(i)}, {"path", ""}});
    }
    // A total of 0 suppresses the "Models x-y of z" opening, and a null nextOffset suppresses the
    // request for another call.
    return {{"models", models}, {"total", 0}, {"offset", 0}, {"nextOffset", nullptr}};
  }
  // An adapter that builds every key it gets.
  void buildEverything() {
    // The answer carries no path and repeats the key as name and collection, so summary lines read
    // k1 although Studio's reply calls the model m1.
    adapter_.respond("/model/import", [](const base::Json& body) {
      base::Json models = base::Json::array();
      for (const auto& k : body["keys"]) {
        models.push_back({{"key", k}, {"ok", true}, {"collection", k}, {"name", k}, {"meshes", 1}, {"triangles", 2}});
      }
      return base::Json{{"ok", true}, {"models", models}};
    });
  }
  std::string dir_;
  RouteRecorder adapter_;
  BlenderClient client_;
  std::unique_ptr<mcp::MCPProxy> proxy_;
};

// Twelve models make two full batches and a last one of two, which covers the shortened end of the
// key list.
TEST_F(StudioImportTest, BuildsInBatchesOfFiveAndSummarises) {
  buildEverything();
  auto resp = studioReply(modelsReply(12));
  finishBlenderModelImport(*proxy_, client_, resp);
  auto calls = adapter_.to("/model/import");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["keys"], base::Json({"k1", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(calls[2]["keys"], base::Json({"k11", "k12"}));
  EXPECT_TRUE(calls[0]["timeout"].is_number_float());
  // The first batch gets the 150 s budget less the time already spent, so the exact value varies;
  // 140 leaves room for a slow machine.
  EXPECT_GT(calls[0]["timeout"].get<double>(), 140);
  // No Studio cache on this computer.
  EXPECT_EQ(calls[0]["studio_cache"], "");
  // No cache gives null here and not an empty list, while the cache path itself is sent as an
  // empty text.
  EXPECT_TRUE(calls[0]["studio_cache_payloads"].is_null());
  EXPECT_FALSE(mcp::hasToolError(&resp));
  std::string text = mcp::firstToolResultText(&resp);
  EXPECT_TRUE(base::startsWith(text, "Imported 12 of 12 model(s) into Blender, each in its own collection, facing "
                                     "Blender's front (-Y):\n- k1 -> collection \"k1\" (1 meshes, 2 triangles)\n"))
      << text;
  EXPECT_TRUE(base::endsWith(text, "\nRender them with kavrino_blender_render (items are the collection names)."));
}

TEST_F(StudioImportTest, SummaryLinesLabelsAndContinuation) {
  // Each entry takes another path through the summary. The first has a blank path, so its name is
  // the label, and its repeated missing parts must come out once and sorted. The second lists a
  // rebuilt part without rbxmonkey being true, so that part must not be mentioned. The third
  // failed and has an empty path, so its key is the label.
  adapter_.answer("/model/import",
                  {{"ok", true},
                   {"models",
                    {{{"key", "k1"}, {"ok", true}, {"path", " "}, {"name", "Tree"}, {"collection", "Tree"}, {"meshes", 3},
                      {"triangles", 40}, {"rbxmonkey", true}, {"rebuiltFromStudio", {"Trunk"}}, {"missing", {"b", "a", "b"}}},
                     {{"key", "k2"}, {"ok", true}, {"path", "Workspace.Rock"}, {"collection", "Rock"}, {"meshes", 1},
                      {"triangles", 12}, {"rbxmonkey", false}, {"rebuiltFromStudio", {"Stone"}}},
                     {{"key", "k3"}, {"ok", false}, {"path", ""}, {"error", "no mesh data"}}}}});
  // The figures fit together: 3 models and 1 failure from offset 10 are numbers 11 to 14, and 30
  // less 14 leaves 16 to send.
  base::Json reply = {{"models", {{{"key", "k1"}}, {{"key", "k2"}}, {{"key", "k3"}}}},
                      {"failed", {{{"path", "Workspace.Car"}, {"error", "too big"}}}},
                      {"notFound", {"Workspace.Ghost"}},
                      {"empty", {"ServerStorage"}},
                      {"total", 30},
                      {"offset", 10},
                      {"nextOffset", 14}};
  auto resp = studioReply(reply);
  finishBlenderModelImport(*proxy_, client_, resp);
  // Two models were imported, so the failures beside them don't turn the result into an error.
  EXPECT_FALSE(mcp::hasToolError(&resp));
  // The hint about rendering must be absent, since nextOffset says that more models follow.
  EXPECT_EQ(mcp::firstToolResultText(&resp),
            "Models 11-14 of 30. Imported 2 of 4 model(s) into Blender, each in its own collection, facing Blender's "
            "front (-Y):\n"
            "- Tree -> collection \"Tree\" (3 meshes, 40 triangles); 1 part(s) rebuilt from Studio's geometry; missing "
            "parts: a, b (meshes Studio couldn't read and Blender didn't find in Studio's cache)\n"
            "- Workspace.Rock -> collection \"Rock\" (1 meshes, 12 triangles)\n"
            "Failed:\n- k3: no mesh data\n- Workspace.Car: too big\n"
            "16 more model(s) to send. Call kavrino_blender_import_model again with the same models and offset=14.\n"
            "Not found in Studio: Workspace.Ghost\n"
            "No Models, Tools or Accessories in: ServerStorage");
}

TEST_F(StudioImportTest, BudgetAndBuildFailuresNameWhatWasNotBuilt) {
  base::ManualClock clock;
  // The clock is set for the whole process by the address of a local variable, so it must be taken
  // out again before this test returns.
  base::setClockForTesting(&clock);
  buildEverything();
  // Takes the place of the handler that buildEverything has just set for the same route.
  adapter_.respond("/model/import", [&clock](const base::Json& body) {
    // 150 s less 141 s leaves 9 s, under the 10 s a new batch needs, so the second batch is never
    // sent.
    clock.advance(141s);  // the first batch alone leaves 9 s
    base::Json models = base::Json::array();
    for (const auto& k : body["keys"]) models.push_back({{"key", k}, {"ok", true}, {"collection", k}});
    return base::Json{{"ok", true}, {"models", models}};
  });
  auto resp = studioReply(modelsReply(12));
  finishBlenderModelImport(*proxy_, client_, resp);
  base::setClockForTesting(nullptr);
  EXPECT_EQ(adapter_.to("/model/import").size(), 1u);
  std::string text = mcp::firstToolResultText(&resp);
  // Running out of time after some models were built is a partial success: the text names the
  // rest, but the error flag stays off.
  EXPECT_FALSE(mcp::hasToolError(&resp));
  EXPECT_TRUE(base::startsWith(text, "Imported 5 of 12 model(s)")) << text;
  EXPECT_NE(text.find("\nNot built: ran out of time after 5 of 12 models; import the rest again (not built: m6, m7, m8, "
                      "m9, m10, m11, m12)\nRender them"),
            std::string::npos)
      << text;

  // These rows run on the real clock again. Only the first reaches the adapter; the other two are
  // turned away for their reply alone. The double space in their expected texts is the blank that
  // the reply starts with.
  struct Case {
    const char* name;
    mcpwire::Response reply;
    std::string text;
  } cases[] = {
      {"adapter refuses the first batch", studioReply(modelsReply(2)),
       "Studio sent the models, but Blender could not build them: Studio's data was missing (not built: m1, m2)"},
      {"reply is not JSON", mcp::toolTextResponse("1", " not json", false),
       "Studio's reply didn't list the models it sent, so Blender didn't import them:  not json"},
      {"reply lists no models", studioReply({{"models", base::Json::array()}}),
       "Studio's reply didn't list the models it sent, so Blender didn't import them:  {\"models\":[]}\n"},
  };
  adapter_.respond("/model/import", [](const base::Json&) {
    return base::Json{{"ok", false}, {"error", "Studio's data was missing"}};
  });
  // Taken by non-const reference because the finish step replaces the text inside reply, which the
  // checks then read.
  for (auto& c : cases) {
    finishBlenderModelImport(*proxy_, client_, c.reply);
    EXPECT_TRUE(mcp::hasToolError(&c.reply)) << c.name;
    EXPECT_EQ(mcp::firstToolResultText(&c.reply), c.text) << c.name;
  }
}

TEST_F(StudioImportTest, StudioCacheAndItsPayloadFolders) {
  // SetUp made an empty home folder, so there is no cache file to find yet.
  EXPECT_EQ(studioContentCachePath(), "");
  EXPECT_TRUE(studioCachePayloadDirs("").empty());
  const std::string roblox = dir_ + "/home/Library/Roblox";
  std::filesystem::create_directories(roblox + "/rbx-storage.db");  // a folder does not count
  EXPECT_EQ(studioContentCachePath(), "");
  std::filesystem::remove(roblox + "/rbx-storage.db");
  std::ofstream(roblox + "/rbx-storage.db") << "db";
  EXPECT_EQ(studioContentCachePath(), roblox + "/rbx-storage.db");
  // Neither payload folder was created, which shows that the list is built from the path alone.
  EXPECT_EQ(studioCachePayloadDirs(roblox + "/rbx-storage.db"),
            (std::vector<std::string>{roblox + "/rbx-storage", base::tempDir() + "/Roblox/rbx-storage"}));
  // In byte order capitals come before small letters, so B sorts ahead of a and is not taken as a
  // repeat of b.
  EXPECT_EQ(uniqueSorted({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

// Goes through the rig finish step in four stages: a full build, one with rebuilt and missing
// parts, a refusal by the adapter, and replies without a usable name. A later answer for the route
// replaces the earlier one.
TEST_F(StudioImportTest, RigFinishBuildsTheNamedRigOrSaysWhyNot) {
  adapter_.answer("/rig/import", {{"ok", true}, {"armature", "Dummy_Armature"}, {"bones", {"Root", "Head"}}, {"meshes", 2},
                                  {"rebuiltFromStudio", base::Json::array()}, {"missing", base::Json::array()}});
  auto resp = studioReply({{"name", "Dummy"}});
  finishBlenderRigImport(*proxy_, client_, resp);
  // The whole body is compared, so any further member sent with the name would fail here.
  EXPECT_EQ(adapter_.to("/rig/import").at(0), base::Json({{"name", "Dummy"}}));
  EXPECT_FALSE(mcp::hasToolError(&resp));
  EXPECT_EQ(mcp::firstToolResultText(&resp),
            "Rig \"Dummy\" is in Blender as armature \"Dummy_Armature\" with 2 part meshes.\nBones: Root, Head");

  adapter_.answer("/rig/import", {{"ok", true}, {"armature", "A"}, {"bones", {"Root"}}, {"meshes", 1},
                                  {"rebuiltFromStudio", {"Torso", "Arm"}}, {"missing", {"Hat"}}});
  // Two rebuilt parts and one missing part add the two optional lines that the first reply, with
  // both lists empty, must not have.
  auto full = studioReply({{"name", "R15"}});
  finishBlenderRigImport(*proxy_, client_, full);
  EXPECT_EQ(mcp::firstToolResultText(&full),
            "Rig \"R15\" is in Blender as armature \"A\" with 1 part meshes.\nBones: Root\nRebuilt from Studio's geometry "
            "(not downloadable): Torso, Arm\nNo mesh for: Hat (the bones still animate).");

  // The blanks around the error text must survive, hence the two spaces after the colon in the
  // expected message.
  adapter_.answer("/rig/import", {{"ok", false}, {"error", " no parts "}});
  auto refused = studioReply({{"name", "R15"}});
  finishBlenderRigImport(*proxy_, client_, refused);
  EXPECT_TRUE(mcp::hasToolError(&refused));
  EXPECT_EQ(mcp::firstToolResultText(&refused), "Studio sent the rig, but Blender could not build it:  no parts ");

  // No rig name: nothing reaches Blender.
  const size_t before = adapter_.to("/rig/import").size();
  // The first reply isn't JSON at all; the second is, but has no name member. The loop copies each
  // one because elements of a braced list are const and the finish step has to rewrite them.
  for (auto reply : {mcp::toolTextResponse("1", "Dummy", false), studioReply({{"rig", "Dummy"}})}) {
    finishBlenderRigImport(*proxy_, client_, reply);
    EXPECT_TRUE(mcp::hasToolError(&reply));
    EXPECT_EQ(mcp::firstToolResultText(&reply),
              "Studio sent the rig, but its reply didn't include the rig name, so Blender didn't import it.");
  }
  EXPECT_EQ(adapter_.to("/rig/import").size(), before);
}

TEST_F(StudioImportTest, BlankArmatureIsRefusedBeforeBlender) {
  // A missing, a blank and a non-text armature must all give the same message, so a number is not
  // turned into a name.
  for (base::Json args : {base::Json::object(), base::Json{{"armature", " \n"}}, base::Json{{"armature", 3}}}) {
    mcp::ToolCall call{"1", "kavrino_blender_import_animation", args};
    EXPECT_EQ(prepareBlenderAnimationImport(*proxy_, call),
              "Error: armature is required (the Blender armature from kavrino_blender_import_rig).");
    // The refusal must come before the arguments are completed, so the call is still marked as
    // unedited.
    EXPECT_FALSE(call.argumentsChanged);
  }
  EXPECT_FALSE(std::filesystem::exists(blenderAddonsDir()));  // not even the add-on was touched
}

// Reuses the temporary folders of the base fixture and adds a fake release host that counts
// downloads, which is how the tests tell an install from a skipped one.
class AddonTest : public StudioImportTest {
 protected:
  std::string addons() { return blenderAddonsDir(); }
  // What the add-ons folder holds besides the add-on: temporary files must be gone.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // directory_iterator throws on a folder that doesn't exist, and before the first install there
    // may be none.
    if (!std::filesystem::exists(addons())) return out;
    for (const auto& e : std::filesystem::directory_iterator(addons())) {
      if (e.path().filename() != "roblox_animations") out.push_back(e.path().filename());
    }
    return out;
  }
  AddonReleaseHost host_;
};

TEST_F(AddonTest, InstallsThePinnedArchiveOnceWithMarkerAndMaskedModes) {
  // The entries cover the special cases of unpacking: a setuid bit, a folder, a file with mode 0
  // that must end up as 0644, and a name with a leading slash that must land inside the add-on's
  // folder and not at the root of the file system.
  host_.serve(testing_support::buildZip({{"__init__.py", "bl_info = {}", 04755},
                                         {"ops/", "", 0755, true},
                                         {"ops/export.py", "x = 1", 0},
                                         {"/rooted.py", "y = 2", 0444}}));
  ASSERT_TRUE(ensureRBXMonkeyAddon());
  const std::string root = addons() + "/roblox_animations";
  std::ifstream marker(rbxMonkeyVersionMarker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "3.0.1");
  auto mode = [](const std::string& p) {
    // Zeroed first, so a file that is missing reads as mode 0 and fails the comparison.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions; with 0777 a
    // setuid bit left in place would go unseen.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(rbxMonkeyVersionMarker()), 0600u);
  EXPECT_EQ(mode(root + "/__init__.py"), 0755u);  // setuid dropped
  EXPECT_EQ(mode(root + "/ops/export.py"), 0644u);
  EXPECT_EQ(mode(root + "/rooted.py"), 0644u);  // owner write added
  EXPECT_EQ(mode(addons()), 0700u);
  EXPECT_TRUE(leftovers().empty());

  // Installed: no second download, even with a final line break in the marker.
  std::ofstream(rbxMonkeyVersionMarker()) << " 3.0.1\n";
  ASSERT_TRUE(ensureRBXMonkeyAddon());
  EXPECT_EQ(host_.requests(), 1);
  // Another version is replaced whole.
  std::ofstream(rbxMonkeyVersionMarker()) << "3.0.0";
  // This file is in no archive, so it disappears only if the old folder is replaced and not
  // unpacked over.
  std::ofstream(root + "/stale.py") << "old";
  ASSERT_TRUE(ensureRBXMonkeyAddon());
  EXPECT_EQ(host_.requests(), 2);
  EXPECT_FALSE(std::filesystem::exists(root + "/stale.py"));
}

TEST_F(AddonTest, RefusedDownloadsAndArchivesLeaveTheInstalledAddonAlone) {
  const std::string good = testing_support::buildZip({{"__init__.py", "bl_info = {}"}});
  host_.serve(good);
  ASSERT_TRUE(ensureRBXMonkeyAddon());
  std::ofstream(rbxMonkeyVersionMarker()) << "old";  // asks for a reinstall

  // body is what the host serves and pinned is the content it is checked against, so a row can
  // make them differ. The first row keeps both at the same length, which leaves only the content
  // to tell them apart; the next two change the length.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string pinned;
    std::string error;
  } cases[] = {
      {"wrong digest", good + "x", 200, good + "y", "the RBXMonkey download failed its checksum"},
      {"one byte too long", good + "x", 200, good, "the RBXMonkey download failed its checksum"},
      {"short", good.substr(0, 10), 200, good, "the RBXMonkey download failed its checksum"},
      {"not found", good, 404, good, "GitHub returned HTTP 404"},
      {"escaping entry", testing_support::buildZip({{"__init__.py", "a"}, {"../x.py", "b"}}), 200, "\x01",
       "unsafe path in archive: ../x.py"},
      {"entry that is the folder itself", testing_support::buildZip({{"__init__.py", "a"}, {"a/..", "b"}}), 200, "\x01",
       "unsafe path in archive: a/.."},
      {"no __init__.py", testing_support::buildZip({{"sub/__init__.py", "a"}}), 200, "\x01",
       "the RBXMonkey download has no __init__.py"},
  };
  // The rows share one installed add-on and run in order, so each refusal also has to leave things
  // fit for the next row.
  for (const auto& c : cases) {
    host_.serve(c.body, c.status, c.pinned);
    auto s = ensureRBXMonkeyAddon();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    // Taken literally from a folder directly under the add-ons folder, ../x.py would end up at
    // this path.
    EXPECT_FALSE(std::filesystem::exists(addons() + "/x.py")) << c.name;
    // The add-on from the first install must survive each refusal, though its marker asked for a
    // replacement.
    EXPECT_TRUE(std::filesystem::exists(addons() + "/roblox_animations/__init__.py")) << c.name;
  }
  // The marker was set to an old version above, so the call can't end early as already installed
  // and has to reach the digest check.
  base::env::unset("KAVRINO_RBXMONKEY_SHA256_FOR_TESTING");
  auto unpinned = ensureRBXMonkeyAddon();
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().text(), "the RBXMonkey release digest is not pinned in this build");
}

}  // namespace model_import_test
}  // namespace kavrino::blender
