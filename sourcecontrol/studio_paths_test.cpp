/*
 * Pins down the text forms of Studio paths and mirror files with fixed tables, length-boundary
 * cases and a random sweep. Canonical keys and file names are checked as exact strings, since any
 * change in them would separate existing records and files from their scripts. Tests that depend
 * on the temporary folder set TMPDIR themselves and touch no files.
 */
#include "sourcecontrol/studio_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/env.h"
#include "base/strings.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {
namespace {

TEST(StudioPaths, Canonical) {
  struct Case {
    std::string in, want;
  };
  // Covers a missing root, single quotes, names that need brackets, and inputs without a segment
  // ("." and ""), which come back unchanged.
  for (const Case& c : std::vector<Case>{
           {"Workspace.Part", "game.Workspace.Part"},
           {"game['Workspace'].Part", "game.Workspace.Part"},
           {"game.Workspace[\"My.Part\"]", "game.Workspace[\"My.Part\"]"},
           {"game.Workspace['a ']", "game.Workspace[\"a \"]"},
           {"game", "game"},
           {".", "."},
           {"", ""},
           {"game.Workspace[\"a]b\"]", "game.Workspace[\"a]b\"]"},
           {"Workspace['say \\'hi\\'']", "game.Workspace[\"say 'hi'\"]"},
           // A backslash before a quote is undone once per pass, so this form changes again.
           {"game.Workspace[\"a\\\\\"b\"]", "game.Workspace[\"a\\\\\"b\"]"},
       }) {
    EXPECT_EQ(canonicalizeStudioPath(c.in), c.want) << c.in;
  }
  // The bracket inside the quotes must not end the segment.
  EXPECT_THAT(splitStudioPath("game.Workspace[\"a]b\"]"), testing::ElementsAre("game", "Workspace", "[\"a]b\"]"));
  EXPECT_THAT(splitStudioPath("game.Workspace['My Part'].Script"),
              testing::ElementsAre("game", "Workspace", "['My Part']", "Script"));
}

TEST(StudioPaths, InferScriptType) {
  struct Case {
    std::string path, name, want;
  };
  // The second row has no "game." root and no known container, so only "module" in the name
  // decides it; the fourth lacks all of these and is a file.
  for (const Case& c : std::vector<Case>{
           {"game.StarterGui.Menu.Open", "Open", "LocalScript"},
           {"Workspace.Thing", "MyModule", "ModuleScript"},
           {"game.Workspace.Door", "Door", "Script"},
           {"Workspace.Door", "Door", "file"},
           {"game.ServerScriptService.Main", "Main", "Script"},
           {"Main", "Main", "file"},
           {"", "", "file"},
       }) {
    EXPECT_EQ(inferScriptType(c.path, c.name), c.want) << c.path;
  }
}

TEST(StudioPaths, MirrorNames) {
  EXPECT_EQ(studioPathToLocalPath("game.ReplicatedStorage.Util", "ModuleScript"), "src/ReplicatedStorage/Util.lua");
  EXPECT_EQ(studioPathToLocalPath("game.ReplicatedStorage.Util", "Script"), "src/ReplicatedStorage/Util.server.lua");
  EXPECT_EQ(studioPathToLocalPath("game.ReplicatedStorage.Util", "LocalScript"), "src/ReplicatedStorage/Util.client.lua");
  EXPECT_EQ(encodeMirrorPathSegment("a:b "), "a%3Ab%20");
  // Dots are escaped only at the end of a name, which here is the entire name.
  EXPECT_EQ(encodeMirrorPathSegment(".."), "%2E%2E");
  EXPECT_EQ(encodeMirrorPathSegment("\xC3\xBC"), "\xC3\xBC");
  EXPECT_EQ(encodeMirrorPathSegment("a/b"), "a%2Fb");
  // A plus sign is literal here, not an encoded space.
  EXPECT_EQ(decodeMirrorPathSegment("a%3Ab%20+"), "a:b +");
  // "zz" isn't hex, so the input comes back whole.
  EXPECT_EQ(decodeMirrorPathSegment("a%zz"), "a%zz");
}

TEST(StudioPaths, CappedSegments) {
  // 201 is the shortest length that gets cut.
  std::string plain(201, 'a');
  std::string capped = capMirrorPathSegment(plain);
  // 187 bytes of the name plus "~" and 12 hex digits fill the 200 exactly.
  EXPECT_EQ(capped.size(), 187u + 13u);
  EXPECT_TRUE(base::startsWith(capped, std::string(187, 'a') + "~"));
  EXPECT_EQ(capMirrorPathSegment(std::string(200, 'a')), std::string(200, 'a'));

  // A cut inside a two-byte character, right after "%" or "%X" moves left.
  std::string utf8 = std::string(186, 'a') + "\xC3\xBC" + std::string(20, 'b');
  EXPECT_TRUE(base::startsWith(capMirrorPathSegment(utf8), std::string(186, 'a') + "~"));
  // With 186 the cut would keep a lone "%", with 185 it would keep "%2"; both must fall back to
  // before the "%".
  for (size_t pad : {186u, 185u}) {
    std::string s = std::string(pad, 'a') + "%2E" + std::string(30, 'b');
    EXPECT_TRUE(base::startsWith(capMirrorPathSegment(s), std::string(pad, 'a') + "~")) << pad;
  }
}

// For any Studio path the mirror file stays below src/ with sane elements.
TEST(StudioPaths, RandomPathsMapBelowSrc) {
  // The fixed seed repeats the same paths on each run, so a failure can be reproduced.
  std::mt19937 rng(36);
  // The zero byte is added as a char because a C string literal would end at it. The last two
  // bytes form one UTF-8 character but are drawn separately, so broken sequences occur too.
  const std::string alphabet = std::string("ab.[]'\"\\/ %:*?<>|~") + '\0' + "\x01\x7F\xC3\xBC";
  for (int round = 0; round < 2000; ++round) {
    std::string path;
    // Lengths up to 399 leave room for segments over the 200-byte cap.
    size_t len = rng() % 400;
    for (size_t i = 0; i < len; ++i) path += alphabet[rng() % alphabet.size()];
    std::string local = studioPathToLocalPath(path, round % 2 ? "Script" : "ModuleScript");
    if (local == "src.server.lua" || local == "src.lua") continue;  // no segment at all
    ASSERT_TRUE(base::startsWith(local, "src/")) << local;
    EXPECT_EQ(local.find('\0'), std::string::npos);
    for (auto element : base::split(local, '/')) {
      EXPECT_FALSE(element.empty() || element == "." || element == "..") << local;
      // The cap of 200 plus the 11 characters of ".server.lua".
      EXPECT_LE(element.size(), 211u) << local;
    }
    // Names without a backslash keep one canonical form.
    if (path.find('\\') == std::string::npos) {
      std::string once = canonicalizeStudioPath(path);
      EXPECT_EQ(canonicalizeStudioPath(once), once) << path;
    }
  }
}

// Fixes the temporary folder so the expected roots can be written out literally.
class MirrorRoots : public testing::Test {
 protected:
  void SetUp() override { base::env::set("TMPDIR", "/tmp"); }
  void TearDown() override { base::env::unset("TMPDIR"); }
};

TEST_F(MirrorRoots, RootsAndPlaces) {
  // The input's case is ignored, but the answer has the mirror's own spelling.
  EXPECT_EQ(codexMirrorRootOfLocalPath("/TMP/KAVRINO-SRC/42/src/a.lua"), "/tmp/kavrino-src/42");
  EXPECT_EQ(codexMirrorRootOfLocalPath("/tmp/kavrino-src"), "");
  EXPECT_EQ(codexMirrorRootOfLocalPath("/home/x/src/a.lua"), "");
  EXPECT_EQ(codexMirrorPlaceOf("/tmp/kavrino-src/123/src/Workspace/A.server.lua"), "123");
  EXPECT_EQ(codexMirrorPlaceOf("/tmp/notes.txt"), "");
  ScriptMapping m;
  m.LocalPath = "/tmp/kavrino-src/9/src/Workspace/A.client.lua";
  // The class disagrees with the ".client.lua" file on purpose: the root is found only once
  // LocalScript is tried.
  m.ScriptType = "ModuleScript";
  EXPECT_EQ(codexMirrorRootOf("game.Workspace.A", m), "/tmp/kavrino-src/9");
  // No class turns B into a file named A, so there is no root.
  EXPECT_EQ(codexMirrorRootOf("game.Workspace.B", m), "");
}

TEST_F(MirrorRoots, AgentPathForm) {
  // With the variable unset the path isn't even cleaned: the double slash stays.
  EXPECT_EQ(sourceControlAgentLocalPath("/x//kavrino-src/1/a.lua"), "/x//kavrino-src/1/a.lua");
  // The mixed case shows that the value is compared in lowercase.
  base::env::set("KAVRINO_HARNESS_PATH_FORMAT", "Posix");
  // The agent must be shown the mirror the server reads: the private temporary folder's, not
  // a /tmp path of the same name.
  EXPECT_EQ(sourceControlAgentLocalPath("/var/t//kavrino-src/1/a.lua"), "/var/t/kavrino-src/1/a.lua");
  EXPECT_EQ(sourceControlAgentLocalPath("/tmp/kavrino-1000/kavrino-src"), "/tmp/kavrino-1000/kavrino-src");
  EXPECT_EQ(sourceControlAgentLocalPath("/var/t/other"), "/var/t/other");
  // The fixture's teardown clears only TMPDIR, so this setting would otherwise leak into later
  // tests.
  base::env::unset("KAVRINO_HARNESS_PATH_FORMAT");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
