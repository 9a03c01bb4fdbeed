/*
 * Covers the text and path splitting of the agent contract, the script type aliases, the
 * recognition of the placeholder, the comparison of places and the copies kept of earlier code.
 * Most tests walk a table of inputs and print the failing input. The place test swaps a global
 * lookup function and puts it back, while the copy test works on real files in a temporary folder.
 */
#include "sourcecontrol/agent_contract.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sourcecontrol/place_check.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

// The folder name contains a quote on purpose: it appears plainly in the Local file line but
// escaped in the Read command line.
TEST(AgentContract, TextAndKeys) {
  auto c = sourceControlAgentFileContract("game.Workspace.Door", "/tmp/kavrino-src/42/src/it's/Door.server.lua");
  std::string text = sourceControlAgentFileContractText("Script saved for editing.", c);
  EXPECT_EQ(text,
            "Script saved for editing.\nStudio path: game.Workspace.Door\nLocal file: "
            "/tmp/kavrino-src/42/src/it's/Door.server.lua\nWorkdir: /tmp/kavrino-src/42\nEdit and patch the Local "
            "file by its full path.\nRead command: sed -n '1,220p' '/tmp/kavrino-src/42/src/it'\\''s/Door.server.lua'"
            "\nAfter editing, call kavrino_sourcecontrol_commitscript with path: \"game.Workspace.Door\"");
  struct Split {
    std::string in, workdir, rel;
  } splits[] = {
      {"", "", ""}, {" . ", "", ""}, {"a\\src\\b\\src\\c.lua", "a/src/b", "src/c.lua"}, {"Door.lua", "", "Door.lua"},
      {"/x/y/Door.lua", "/x/y", "Door.lua"},
  };
  for (const auto& s : splits) {
    EXPECT_EQ(sourceControlAgentWorkdirAndRelative(s.in), std::make_pair(s.workdir, s.rel)) << s.in;
  }
}

TEST(AgentContract, ScriptTypeAliases) {
  struct Case {
    base::Json in;
    // Spaces, underscores, hyphens and case make no difference, but the accented letter in the
    // last row keeps its bytes and so matches no alias.
    std::string want;
  } cases[] = {{"Server Script", "Script"}, {"server_script", "Script"}, {"SERVER-SCRIPT", "Script"},
               {" client ", "LocalScript"}, {"modulescript", "ModuleScript"}, {"Folder", "Folder"},
               {"part", ""},                {5, ""},                            {"serverscripté", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizeSourceControlScriptType(c.in), c.want) << c.in.dump();
}

// The placeholder is stripped only when code follows it and the reference text does not start with
// it too. A leading byte order mark is kept, CRLF line ends are accepted, and the first
// placeholder line alone is not enough.
TEST(Placeholder, RecognisedAboveCodeUnlessStudioHasItToo) {
  const std::string ph(newScriptPlaceholderText);
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text, reference, want;
    bool stripped;
  } cases[] = {
      {ph + "code", "", "code", true},
      {ph + "\ncode", "", "code", true},
      {bom + "-- New script created by Kavrino\r\n-- Replace this with your code\r\ncode", "", bom + "code", true},
      {ph, "", ph, false},
      {ph + "  \n", "", ph + "  \n", false},
      {ph + "code", ph + "studio code", ph + "code", false},
      {"-- New script created by Kavrino\ncode", "", "-- New script created by Kavrino\ncode", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripNewScriptPlaceholder(c.text, c.reference), std::make_pair(c.want, c.stripped)) << c.text;
  }
}

TEST(PlaceCheck, ComparesThePlaceOpenInStudio) {
  // The lookup is global, so it is restored at the end. The checks in between use EXPECT, which
  // lets the test run on to that line after a failure.
  auto saved = codexStudioPlaceLookup;
  struct Case {
    std::string open;
    bool found;
    std::string mirror, wantMsg;
  } cases[] = {
      {"", false, "123", "current Studio place unknown"},
      {"", false, "", "current Studio place unknown"},
      {"123", true, " ", "place of local file unknown"},
      {"123", true, "124", "mirror of another place"},
      {"123", true, "123", ""},
  };
  for (const auto& c : cases) {
    // Captures the row by reference, so this function must not outlive the table; each pass
    // replaces it and the final restore drops the last one.
    codexStudioPlaceLookup = [&](const base::ContextPtr&, const std::string&) { return std::make_pair(c.open, c.found); };
    auto err = codexVerifyMirrorPlace(nullptr, "key", c.mirror);
    EXPECT_EQ(err ? err->msg : "", c.wantMsg) << c.mirror;
    if (err) {
      EXPECT_EQ(err->kind, "unconfirmed");
    }
  }
  codexStudioPlaceLookup = saved;
}

class PreviousCopyTest : public TempDirTest {};

TEST_F(PreviousCopyTest, CodeIsKeptOnceForEachCreateEvenWithinOneSecond) {
  std::string work = dir_ + "/kavrino-src/42";
  std::string file = work + "/src/Workspace/Door.server.lua";
  // A file with only the placeholder holds nothing worth keeping, so the call below returns no
  // note and makes no copy.
  write(file, std::string(newScriptPlaceholderText));
  EXPECT_EQ(preserveExistingLocalScript(work, "game.Workspace.Door", "Script", newScriptPlaceholderText), "");
  write(file, "first code");
  std::string a = preserveExistingLocalScript(work, "game.Workspace.Door", "Script", newScriptPlaceholderText);
  // If both saves fall within one second, the second copy needs the "-1" suffix; if the clock
  // ticks between them, the stamps differ. The checks hold either way.
  write(file, "second code");
  std::string b = preserveExistingLocalScript(work, "game.Workspace.Door", "Script", newScriptPlaceholderText);
  EXPECT_NE(a, "");
  EXPECT_NE(b, "");
  std::vector<std::string> copies;
  for (auto& e : std::filesystem::directory_iterator(work + "/src/Workspace")) {
    std::string name = e.path().filename().string();
    if (name.find(".previous-") == std::string::npos) continue;
    copies.push_back(read(e.path().string()));
    EXPECT_TRUE(name.starts_with("Door.server.previous-")) << name;
  }
  // Directory iteration has no defined order, so the contents are sorted before they are compared.
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"first code", "second code"}));
}

}  // namespace
}  // namespace kavrino::sourcecontrol
