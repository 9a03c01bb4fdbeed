/*
 * Checks the cutting, the response clean-up and the Lua wrapper of edit_context. The first tests
 * feed hand-built strings with a fixed marker, so the expected text can be spelled out in full.
 * The fixture at the end runs wrapped programs in a real interpreter, and one of its tests passes
 * the captured output through the same cutting function, which ties the format written by the Lua
 * side to the C++ reader.
 */
#include "sourcecontrol/edit_context.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sourcecontrol/placeholder.h"

namespace kavrino::sourcecontrol {
namespace {

const std::string kMark = "__KAVRINO_SCRIPT_DIFFS__0123456789abcdef01234567__";

std::string payload(const std::string& changes) { return kMark + R"({"changes":)" + changes + "}"; }

// Trace of the console case: the newline before the marker is cut with it, one of the two newlines
// after the list is dropped, and the collapse then finds only blank output ahead of the console
// section and removes the "Output:" heading.
TEST(EditContextCut, ResultTexts) {
  const std::string door = R"([{"path":"game.Workspace.Door","name":"Door","className":"Script",)"
                           R"("originalContent":"a","editedContent":"b"}])";
  struct Case {
    std::string name, in, want;
    size_t changes;
  } cases[] = {
      {"nothing returned", "Script completed.\nOutput:\n\n" + payload(door), "Script completed.", 1},
      {"a value returned", "Script completed.\nOutput:\nok\n" + payload(door), "Script completed.\nOutput:\nok", 1},
      {"console section kept",
       "Script completed.\nOutput:\n\n" + payload("[]") + "\n\n=== Console Errors/Warnings\nwarn: x",
       "Script completed.\n\n=== Console Errors/Warnings\nwarn: x", 0},
      {"not JSON: its line goes", "before\n" + kMark + "not json\nafter", "before\nafter", 0},
      {"no marker", "plain output", "plain output", 0},
      {"unchanged and blank paths dropped",
       "x\n" + payload(R"([{"path":"p","originalContent":"s","editedContent":"s"},{"path":" ","originalContent":"a"}])"),
       "x", 0},
      {"a number where text belongs fails the payload",
       "x\n" + payload(R"([{"path":5,"originalContent":"a","editedContent":"b"}])") + "\ny", "x\ny", 0},
  };
  for (const auto& c : cases) {
    std::vector<studioEditScriptChange> got;
    EXPECT_EQ(stripStudioEditDiffMarkerFromString(c.in, kMark, got), c.want) << c.name;
    EXPECT_EQ(got.size(), c.changes) << c.name;
  }
}

TEST(EditContextCut, ResponseCleanedInEveryStringAndKeptWhenNotJson) {
  mcpwire::Response resp;
  base::Json result = {{"content", {{{"type", "text"}, {"text", "Script completed.\nOutput:\n\n" +
                                                                     payload(R"([{"path":"game.A","originalContent":"","editedContent":"new"},)"
                                                                             R"({"path":"game.B","originalContent":"old","editedContent":"","deleted":true}])")}}}}};
  resp.Result = base::dumpJson(result);
  auto changes = extractStudioEditScriptDiffs(&resp, kMark);
  // The created script has an empty original and the deleted one an empty edited text; the two
  // texts still differ in each, so neither is dropped as unchanged.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].OriginalContent, "");
  EXPECT_TRUE(changes[1].Deleted);
  EXPECT_EQ(resp.Result, R"({"content":[{"text":"Script completed.","type":"text"}]})");

  mcpwire::Response broken;
  broken.Result = "not json " + kMark;
  EXPECT_TRUE(extractStudioEditScriptDiffs(&broken, kMark).empty());
  EXPECT_EQ(broken.Result, "not json " + kMark);
}

TEST(EditContextWrap, BlankCodeUnwrappedAndMarkersFresh) {
  EXPECT_EQ(wrapStudioEditContextLua("   "), std::make_pair(std::string("   "), std::string()));
  auto [a, markerA] = wrapStudioEditContextLua("return 1");
  auto [b, markerB] = wrapStudioEditContextLua("return 1");
  // The fixed head has 24 characters, the 12 random bytes give 24 hex digits and the tail adds 2,
  // which makes 50.
  EXPECT_EQ(markerA.size(), 50u);
  EXPECT_TRUE(markerA.starts_with("__KAVRINO_SCRIPT_DIFFS__"));
  EXPECT_NE(markerA, markerB);
  EXPECT_NE(a.find("return 1"), std::string::npos);
  EXPECT_NE(a.find(markerA), std::string::npos);
}

// The wrapper under a real Lua 5.1 against a stub DataModel: what Luau runs in Studio,
// minus Studio.
class EditContextLua : public testing::Test {
 protected:
  struct Run {
    std::string out;
    std::string err;
  };
  Run run(const std::string& code, std::string* marker) {
    auto [wrapped, m] = wrapStudioEditContextLua(code);
    *marker = m;
    std::string dir = testing::TempDir();
    // The process id keeps test processes running side by side from sharing a file.
    std::string program = dir + "/wrapped-" + std::to_string(::getpid()) + ".lua";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the interpreter opens it.
    std::ofstream(program, std::ios::binary) << wrapped;
    std::string errFile = program + ".err";
    std::string stub = std::string(KAVRINO_SOURCE_DIR) + "/sourcecontrol/testdata/edit_context/stub_datamodel.lua";
    // popen captures standard output only, so standard error goes to a file, of which the first
    // line is kept.
    std::string cmd = "lua5.1 '" + stub + "' '" + program + "' 2>'" + errFile + "'";
    Run r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
      ::pclose(p);
    }
    std::ifstream in(errFile);
    std::getline(in, r.err);
    std::filesystem::remove(program);
    std::filesystem::remove(errFile);
    return r;
  }
  void SetUp() override {
    if (std::system("command -v lua5.1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "lua5.1 is not installed";
  }
};

TEST_F(EditContextLua, ReportsChangedCreatedAndDeletedScriptsAndPauses) {
  std::string marker;
  // The code ends in a comment without a newline, so the wrapper has to start a new line after it;
  // otherwise the comment would swallow the text that follows.
  auto r = run(R"LUA(local ws = game:GetService("Workspace")
ws:FindFirstChild("Door").Source = "print('open')"
ws:FindFirstChild("Gone").Parent = nil
new("Script", "Fresh", ws, "print('new')")
ws:FindFirstChild("A b").Source = "print('still spaced')"
-- a comment on the last line)LUA",
               &marker);
  std::vector<studioEditScriptChange> changes;
  std::string rest = stripStudioEditDiffMarkerFromString(r.out, marker, changes);
  EXPECT_EQ(rest, "");
  std::map<std::string, studioEditScriptChange> byPath;
  // Looked up by path, so the test does not depend on the order of the list.
  for (auto& c : changes) byPath[c.Path] = c;
  ASSERT_EQ(byPath.size(), 4u) << r.out;
  EXPECT_EQ(byPath["game.Workspace.Door"].OriginalContent, "print('door')");
  EXPECT_EQ(byPath["game.Workspace.Door"].EditedContent, "print('open')");
  EXPECT_EQ(byPath["game.Workspace.Door"].ClassName, "Script");
  EXPECT_EQ(byPath["game.Workspace.Fresh"].OriginalContent, "");
  EXPECT_TRUE(byPath["game.Workspace.Gone"].Deleted);
  EXPECT_EQ(byPath["game.Workspace[\"A b\"]"].EditedContent, "print('still spaced')");
  // 605 readable scripts before and after: at least two pauses per snapshot.
  ASSERT_TRUE(r.err.starts_with("waits=")) << r.err;
  // "waits=" is six characters long, so the number starts at 6; two snapshots with two pauses each
  // give the 4.
  EXPECT_GE(std::stoi(r.err.substr(6)), 4);
}

TEST_F(EditContextLua, ReturnedValueLeadsAndFailuresRaiseTheAgentsError) {
  std::string marker;
  auto ok = run("return 42", &marker);
  std::vector<studioEditScriptChange> changes;
  EXPECT_TRUE(ok.out.starts_with("42\n" + marker)) << ok.out;
  // Level 0 keeps Lua from adding a position to the message, so the output can be compared
  // exactly. The comparison also shows that no marker or list follows an error.
  auto failed = run("error('boom', 0)", &marker);
  EXPECT_EQ(failed.out, "ERROR:boom");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
