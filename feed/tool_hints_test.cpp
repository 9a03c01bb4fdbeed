/*
 * Pins the exact label and detail text that tool calls turn into, mostly through tables of tool
 * name, raw input and expected result. One helper runs each table row through categorizeToolUse,
 * so covering another tool usually means adding a row. The remaining tests check what a table
 * can't: the effect of the script table, the serialized hint and its code preview, agreement
 * between the text and decoded entry points, and the path helpers. The script table is state
 * shared by the whole process, so tests that go through the categorizer use a fixture that clears
 * it afterwards.
 */
#include "feed/tool_hints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feed/local_scripts.h"

namespace kavrino::feed {
namespace tool_hints_test {

// One table row. An empty label means the call must give no hint.
struct Case {
  std::string tool;
  // Kept as raw text rather than a JSON value, so that a row can also hold input that doesn't
  // parse, such as "not json".
  std::string input;
  std::string label, detail;
};

// Uses EXPECT rather than ASSERT, so a failing row doesn't hide the ones after it. Tool and input
// are streamed into the message because all rows share the same source lines and could not be told
// apart otherwise.
void expectTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    StatusHint h = categorizeToolUse(c.tool, c.input);
    EXPECT_EQ(h.label, c.label) << c.tool << " " << c.input;
    EXPECT_EQ(h.detail, c.detail) << c.tool << " " << c.input;
    // The expected flag is derived from the label, so a row can't ask for a label without a hint,
    // or for a hint without a label.
    EXPECT_EQ(h.present, !c.label.empty()) << c.tool;
  }
}

// Tests that categorize tool calls belong here. A script path registered by one test would
// otherwise change the detail another one gets for the same file.
class ToolHints : public ::testing::Test {
 protected:
  // googletest runs this even after a failed assertion, so an entry can't leak out of a failing
  // test.
  void TearDown() override { clearLocalScriptGamePaths(); }
};

// Covers names with a server prefix, surrounding spaces or no entry of their own. A verb counts
// anywhere in the name: "do_delete_all" gives "Deleting", while "frobnicate" has none and falls
// back to "Working". An empty "path" still wins over a filled "file_path", which is why the padded
// "Read" row expects no detail. Input that doesn't parse costs the detail but not the label.
TEST_F(ToolHints, NamePreparationAndFallback) {
  expectTable({
      {"mcp__kavrino__kavrino_getproperties", R"({"path":"game.Workspace"})", "Exploring", "game.Workspace"},
      {"mcp__kavrino__kavrino_getproperties", "{}", "Exploring", "game"},
      {"mcp__notes__list_items", R"({"target":" x "})", "Exploring", "x"},
      {"ToolSearch", R"({"query":"select:Read"})", "", ""},
      {"ToolSearch", R"({"query":"web tools"})", "Exploring", "web tools"},
      {"Select:Read", "{}", "", ""},
      {"mcp__files__read", R"({"path":"/a/b.txt"})", "Reading", "/a/b.txt"},
      {"  Read  ", R"({"path":"","file_path":"/a/b.lua"})", "Reading", ""},
      {"frobnicate", R"({"pattern":"p"})", "Working", "p"},
      {"do_delete_all", "{}", "Deleting", ""},
      {"kavrino_video_download", "{}", "Fetching", ""},
      {"kavrino_custom_update", "{}", "Editing", ""},
      {"Grep", "not json", "Searching", ""},
  });
}

// Temp files give no hint for reads, writes and edits, but a temp image is still shown, with its
// path in brackets. A blank "command" is not replaced by "shellCommand", so that row keeps its
// label and an empty detail.
TEST_F(ToolHints, BuiltInTools) {
  // One character over the 40 that fit: the expected detail is 37 characters plus three dots, 40
  // in all. The WebFetch row does the same at 60, with 61 cut to 57 plus the dots.
  std::string cmd41(41, 'x');
  expectTable({
      {"Bash", R"({"command":")" + cmd41 + R"("})", "Running command", std::string(37, 'x') + "..."},
      {"Bash", R"({"command":"cat /tmp/abc/def/notes.txt"})", "Running command", "cat notes.txt"},
      {"bash", R"({"command":7})", "Running command", ""},
      {"Read", R"({"file_path":"/Users/u/p/src/ServerScriptService/Main.server.lua"})", "Reading",
       "src/ServerScriptService/Main.server.lua"},
      {"Read", R"({"file_path":"/tmp/shot.PNG"})", "Viewed Image", "(/tmp/shot.PNG)"},
      {"Read", R"({"file_path":"/tmp/notes.txt"})", "", ""},
      {"Write", R"({"file_path":"/var/folders/x/T/a.txt"})", "", ""},
      {"Edit", "{}", "Editing", ""},
      {"Edit", R"({"file_path":"C:\\Users\\u\\AppData\\Local\\Temp\\x.lua"})", "", ""},
      {"Glob", R"({"pattern":"src/**/*.lua"})", "Listing scripts", ""},
      {"Glob", R"({"pattern":"*.lua","path":"/p/src/Server"})", "Listing scripts", "*.lua"},
      {"glob", R"({"pattern":"*.md"})", "Finding files", "*.md"},
      {"Grep", R"({"pattern":"Damage","path":"src/"})", "Searching scripts", "Damage"},
      {"Task", R"({"subagent_type":"Plan","description":"d"})", "Planning", "d"},
      {"Agent", R"({"subagent_type":"Explore","description":"look"})", "Exploring codebase", "look"},
      {"task", R"({"subagent_type":"plan"})", "Working on subtask", ""},
      {"WebFetch", R"({"url":")" + std::string(61, 'u') + R"("})", "Fetching", std::string(57, 'u') + "..."},
      {"fetch", "{}", "Fetching", "web content"},
      {"WebSearch", R"({"query":"luau types"})", "Searching the web", "luau types"},
      {"TodoWrite", R"({"todos":[{},{}]})", "Planning", "2 tasks"},
      {"task_create", R"({"subject":"  Ship it "})", "Planning", "Ship it"},
      {"TaskCreate", R"({"todos":[]})", "Planning", ""},
      {"exit_plan_mode", "{}", "Planning", "plan ready for review"},
      {"EnterPlanMode", "{}", "Planning", "entering plan mode"},
      {"AskUserQuestion", "{}", "Planning", "waiting for your answer"},
      {"exec_command", R"({"cmd":"rg -n Damage src/ServerScriptService/Main.server.lua"})", "Searching",
       R"("Damage" in game.ServerScriptService.Main)"},
      {"shell_command", R"({"command":"  ","shellCommand":"echo hi"})", "Running command", ""},
      {"exec_command", R"({"cmd":"apply_patch src/ServerScriptService/Main.server.lua"})", "Editing",
       "game.ServerScriptService.Main"},
      {"file_change", R"({"scriptPath":" game.A "})", "Editing", "game.A"},
      {"scriptchange", "{}", "Editing", "script"},
  });
}

TEST_F(ToolHints, ProductTools) {
  expectTable({
      {"kavrino_edit_ctx_run_command", R"j({"lua":"print(1)"})j", "Running Studio command", ""},
      {"mcp__kavrino__kavrino_filechange", "{}", "Editing", "script"},
      {"insert_asset", R"({"asset_id":12345})", "Inserting", "12345"},
      {"insert_asset", R"({"assetId":" ","id":"77"})", "Inserting", "77"},
      {"insert_asset", "{}", "Inserting", "asset"},
      {"search_asset", "{}", "Searching Toolbox", "Creator Store"},
      {"kavrino_searchbyclass", R"({"query":"Part"})", "Searching", "Part"},
      {"kavrino_getuserselection", "{}", "Getting", "user selection"},
      {"kavrino_resetdata", R"({"datastore_name":"Coins"})", "Resetting", "Coins data"},
      {"kavrino_resetdata", "{}", "Resetting", "DataStore"},
      {"kavrino_is_playing", "{}", "Checking", "playtest status"},
      {"kavrino_should_playtest", "{}", "Checking", "playtest settings"},
      {"kavrino_test_start_playtest", "{}", "Starting", "playtest"},
      {"kavrino_test_stop_playtest", "{}", "Stopping", "playtest"},
      {"kavrino_test_run_client_lua", "{}", "Running", "client Lua"},
      {"kavrino_test_run_server_lua", "{}", "Running", "server Lua"},
      {"kavrino_studio_screenshot", R"({"focus":"Sword"})", "Checking", "Sword"},
      {"kavrino_studio_screenshot", "{}", "Checking", "Studio viewport"},
      {"kavrino_sourcecontrol_commitscript", R"({"path":"game.A"})", "Saving", "game.A"},
      {"kavrino_commitscript", "{}", "Saving", "script"},
      {"kavrino_sourcecontrol_requestscript", "{}", "Reading", ""},
      {"kavrino_sourcecontrol_previewgrep", R"({"path":"game.B"})", "Reading script", "game.B"},
      {"kavrino_sourcecontrol_grepscripts", R"({"pattern":"Touched"})", "Searching scripts", "Touched"},
      {"kavrino_sourcecontrol_createscript", R"({"parent":"game.A","name":"B"})", "Creating script", "game.A.B"},
      {"kavrino_sourcecontrol_createscript", R"({"name":"B"})", "Creating script", "B"},
      {"kavrino_sourcecontrol_createscript", R"({"parent":"game.A"})", "Creating script", ""},
      {"kavrino_sourcecontrol_movescript", R"({"path":"game.A.B","newPath":"game.C"})", "Moving script", "game.A.B to game.C"},
      {"kavrino_sourcecontrol_movescript", R"({"newPath":"game.C"})", "Moving script", ""},
      {"kavrino_sourcecontrol_disablescript", R"({"path":"game.D"})", "Disabled script", "game.D"},
      {"kavrino_blender_run_python", "{}", "Running Python", ""},
      {"kavrino_blender_screenshot", "{}", "Checking", "Blender render"},
      {"kavrino_blender_render", R"({"items":["Sword"]})", "Rendering", "Sword"},
      {"kavrino_blender_render", R"({"items":[{},3]})", "Rendering", "2 models"},
      {"kavrino_blender_render", R"({"items":[{}]})", "Rendering", "models"},
      {"kavrino_blender_import", R"({"collection":"Props"})", "Importing from Blender", "Props"},
      {"kavrino_blender_import", "{}", "Importing from Blender", "meshes"},
      {"kavrino_blender_import_model", R"({"models":["kit.Sword"," kit.Shield "]})", "Bringing into Blender", "Sword and 1 more"},
      {"kavrino_blender_import_model", R"({"models":" "})", "Bringing into Blender", "models"},
      {"kavrino_blender_import_rig", R"({"rig":"Knight"})", "Bringing rig into Blender", "Knight"},
      {"kavrino_blender_import_rig", "{}", "Bringing R15 dummy into", "Blender"},
      {"kavrino_blender_import_animation", R"({"name":"Run"})", "Importing animation", "Run"},
      {"kavrino_blender_import_animation", "{}", "Importing", "animation"},
      {"kavrino_blender_upload_images", R"({"images":["a","b"]})", "Uploading", "2 image(s)"},
      {"kavrino_blender_upload_images", "{}", "Uploading", "renders"},
      {"kavrino_generate_image", "{}", "Drawing", "images"},
      {"kavrino_reference_sheet", "{}", "Drawing", "reference sheet"},
      {"kavrino_vfx_capture", R"({"effect":"Workspace.Fx.Spark"})", "Capturing", "Spark"},
      {"kavrino_vfx_capture", R"({"effect":" "})", "Capturing", "effect"},
      {"kavrino_vfx_textures", R"({"images":[1]})", "Checking", "1 texture(s)"},
      {"kavrino_video_info", R"({"path":"/v/clip.mov"})", "Checking", "clip.mov"},
      {"kavrino_video_info", "{}", "Checking", "video"},
      {"kavrino_video_frames",
       R"({"path":"C:\\Videos\\clip.mp4","mode":"AT","timestamps":[1,65,"3725s",4]})", "Watching",
       "clip.mp4 0:01, 1:05, 1:02:05, ..."},
      {"kavrino_video_frames", R"({"path":"c.mp4","mode":"range","start":"5","end":70.9})", "Watching", "c.mp4 0:05-1:10"},
      {"kavrino_video_frames", R"({"path":"c.mp4","mode":"range","start":"-3s"})", "Watching", "c.mp4 from 0:00"},
      {"kavrino_video_frames", R"({"path":"c.mp4","mode":"scene"})", "Watching", "c.mp4 scenes"},
      {"kavrino_video_frames", R"({"mode":"at","timestamps":[]})", "Watching", "video"},
  });
}

// Makes the same call before and after registering the file, which shows that the table is
// consulted on each call and that its game path replaces the path cut at src.
TEST_F(ToolHints, LocalScriptTableGivesGamePath) {
  const std::string file = "/Users/u/p/src/ServerScriptService/Main.server.lua";
  std::string input = R"({"file_path":")" + file + R"("})";
  EXPECT_EQ(categorizeToolUse("Read", input).detail, "src/ServerScriptService/Main.server.lua");
  setLocalScriptGamePath(file, "game.ServerScriptService.Main");
  EXPECT_EQ(categorizeToolUse("Read", input).detail, "game.ServerScriptService.Main");
}

// The short hints are compared as whole strings, so key order and the lack of spaces are pinned
// too. In these raw strings \n is the two-character JSON escape, not a line break.
TEST_F(ToolHints, WorkingHintContentAndCodePreview) {
  EXPECT_EQ(toolUseWorkingHintContent("Read", R"({"file_path":"/a/src/b.lua"})"),
            R"({"label":"Reading","detail":"src/b.lua"})");
  // No hint must come back as an empty optional, not as an object with an empty label.
  EXPECT_EQ(toolUseWorkingHintContent("Read", R"({"file_path":"/tmp/x.txt"})"), std::nullopt);
  EXPECT_EQ(toolUseWorkingHintContent("WebSearch", R"({"query":"a \"q\"\n"})"),
            R"({"label":"Searching the web","detail":"a \"q\"\n"})");

  // Longer than the 4000-byte limit and made of plain letters, so it can be pasted into the JSON
  // below without escaping.
  std::string lua(5000, 'a');
  auto content = toolUseWorkingHintContent("mcp__kavrino__kavrino_edit_ctx_run_command", R"({"lua":")" + lua + R"("})");
  // Stops the test here if there is no content, since dereferencing an empty optional below would
  // be undefined behaviour.
  ASSERT_TRUE(content.has_value());
  auto parsed = nlohmann::json::parse(*content);
  EXPECT_EQ(parsed["label"], "Running Studio command");
  // The marker is added after the 4000 kept bytes, so the preview as a whole is longer than the
  // limit.
  EXPECT_EQ(parsed["command"], std::string(4000, 'a') + "\n-- \u2026 truncated");

  // A character cut in two at byte 4000 is dropped, not sent broken.
  std::string wide = std::string(3999, 'a') + "\u00e9" + "tail";
  // The accented letter takes two bytes in UTF-8, numbers 4000 and 4001, so the limit falls
  // between them and 3999 letters remain. Building the input with dump() leaves the encoding to
  // the JSON library.
  std::string preview = studioCommandForToolUse("kavrino_blender_run_python",
                                                nlohmann::json({{"code", wide}}).dump());
  EXPECT_EQ(preview, std::string(3999, 'a') + "\n-- \u2026 truncated");

  // A blank "lua" is passed over for "script", and the code is trimmed.
  EXPECT_EQ(studioCommandForToolUse("multi_edit", R"({"lua":"  ","script":" x = 1 "})"), "x = 1");
  // The tool decides, not the argument: "Read" carries no code to show even when its input has a
  // "lua" key.
  EXPECT_EQ(studioCommandForToolUse("Read", R"({"lua":"x"})"), "");
  EXPECT_EQ(studioCommandForToolUse("multi_edit", "[1]"), "");
}

// The server hands over inputs it has already decoded: the decoded form must give the
// same content as the text form for every kind of input.
TEST_F(ToolHints, DecodedInputGivesSameContent) {
  // Includes an array and null, which must count as no input in both forms. Each input has to be
  // valid JSON, because parse() in the loop throws on anything else.
  const std::pair<const char*, const char*> cases[] = {
      {"Read", R"({"file_path":"/a/src/b.lua"})"},
      {"Read", R"({"file_path":"/tmp/x.txt"})"},
      {"Bash", R"({"command":"cat src/a.lua | grep foo"})"},
      {"exec_command", R"({"cmd":"apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: src/x.lua\nEOF"})"},
      {"mcp__kavrino__kavrino_edit_ctx_run_command", R"j({"lua":"print(1)"})j"},
      {"kavrino_blender_run_python", R"({"code":"  bpy.ops  "})"},
      {"ToolSearch", R"({"query":"select:Read"})"},
      {"WebSearch", "[1]"},
      {"SomethingDelete", "null"},
  };
  for (const auto& [tool, input] : cases) {
    // ordered_json keeps keys as written, while the plain json type sorts them.
    auto decoded = nlohmann::ordered_json::parse(input);
    // Compares two optionals, so a call without a hint passes when both forms return nothing. This
    // proves agreement only; the right wording is pinned by the tables above.
    EXPECT_EQ(decodedToolUseWorkingHintContent(tool, decoded), toolUseWorkingHintContent(tool, input))
        << tool << " " << input;
  }
}

// Uses plain TEST because these helpers are checked without registering any script. The suite
// needs its own name, since googletest doesn't allow TEST and TEST_F to share one.
TEST(ToolPathTests, TempImageSrcAndStrip) {
  EXPECT_EQ(getRelativePathFromSrc("C:\\proj\\src\\A\\b.lua"), "src/A/b.lua");
  // A path that already begins with src gives an empty result, not the path itself, so a caller
  // must handle the empty case.
  EXPECT_EQ(getRelativePathFromSrc("src/A/b.lua"), "");
  EXPECT_TRUE(isTempPath("C:\\Users\\u\\AppData\\Local\\Temp\\x"));
  EXPECT_FALSE(isTempPath(""));
  // Surrounding spaces and letter case don't matter for the extension.
  EXPECT_TRUE(isImagePath(" shot.JPEG "));
  EXPECT_FALSE(isImagePath("shot.svg"));
  // Each temp path shrinks to its file name, in both Unix and Windows form, while the other words
  // of the command stay as they are.
  EXPECT_EQ(stripTempPathFromCommand("cp /var/folders/ab/T/x/out.png C:\\Users\\u\\Temp\\k\\y.txt ."),
            "cp out.png y.txt .");
}

}  // namespace
}  // namespace kavrino::feed
