/*
 * Runs tables of shell commands through the status and write hints and compares presence, label
 * and detail, then checks the steps below them: game paths of known files, mount path forms,
 * assignments and field resolution. One test fills the local script table and the fixture clears
 * it after each, so the other tests see game paths derived from the file path alone.
 */
#include "feed/shell_hints.h"

#include <gtest/gtest.h>

#include "feed/local_scripts.h"

namespace kavrino::feed {
namespace shell_hints_test {

class ShellHints : public ::testing::Test {
 protected:
  // The table outlives a test: left in place, the entry for Combat.server.lua would change the
  // game path that another test derives for the same file.
  void TearDown() override { clearLocalScriptGamePaths(); }
};

struct HintCase {
  std::string cmd;
  std::string label, detail;
  bool present = true;
};

void expectHints(const std::vector<HintCase>& cases, StatusHint (*fn)(std::string_view)) {
  for (const auto& c : cases) {
    StatusHint h = fn(c.cmd);
    EXPECT_EQ(h.present, c.present) << c.cmd;
    EXPECT_EQ(h.label, c.label) << c.cmd;
    EXPECT_EQ(h.detail, c.detail) << c.cmd;
  }
}

TEST_F(ShellHints, StatusHintTable) {
  const std::string combat = "/tmp/kavrino-src/123/src/ServerScriptService/Combat.server.lua";
  // -C takes a value, so 2 is not the pattern; of two -e patterns the first is shown; "tyPE;" is
  // no read, since a blank has to follow the word.
  expectHints(
      {
          {"rg -n TakeDamage " + combat, "Searching", R"("TakeDamage" in game.ServerScriptService.Combat)"},
          {"rg -n 'TakeDamage' " + combat, "Searching", R"("TakeDamage" in game.ServerScriptService.Combat)"},
          {"/bin/zsh -lc 'grep -rn foo . | head -5'", "Searching", R"("foo" in .)"},
          {"DIR=/tmp/kavrino-src/1/src/Workspace; rg Damage $DIR", "Searching", R"("Damage" in game.Workspace)"},
          {"DIR=/tmp/kavrino-src/1/src/Workspace; rg Damage \"${DIR}\"", "Searching", R"("Damage" in game.Workspace)"},
          {"rg -C 2 needle src/A.lua", "Searching", R"("needle" in game.A)"},
          {"grep -e a -e b file.txt", "Searching", R"("a" in file.txt)"},
          {"grep --regexp=x y.txt", "Searching", R"("x" in y.txt)"},
          {"rg -n 'say \"hi\"\tx' notes.txt", "Searching", R"("say \"hi\"\tx" in notes.txt)"},
          {"rg -n", "Searching", ""},
          {"rg --files src", "", "", false},
          {"sed -n 120,160p /tmp/kavrino-src/1/src/ServerScriptService/Main.server.lua", "Reading L120-160",
           "game.ServerScriptService.Main"},
          {"sed -n '120,160p' /tmp/kavrino-src/1/src/ServerScriptService/Main.server.lua", "Reading L120-160",
           "game.ServerScriptService.Main"},
          {"sed -n 5p notes/plan.txt", "Reading L5", "plan.txt"},
          {"F=notes/plan.txt; sed -n 5p $F", "Reading L5", "plan.txt"},
          {"echo hi; SED -n 2,3p notes/a.txt", "Reading L2-3", "a.txt"},
          {"echo tyPE; Type notes/b.txt", "Inspecting file", "b.txt"},
          {"cmd /c type C:\\work\\a.txt", "Inspecting file", "a.txt"},
          {"type src\\ServerScriptService\\Main.server.lua", "Inspecting script", "game.ServerScriptService.Main"},
          {"ls -la", "", "", false},
          {"", "", "", false},
      },
      shellCommandStatusHint);
}

TEST_F(ShellHints, KnownLocalFilesShowTheirGamePath) {
  const std::string combat = "/tmp/kavrino-src/123/src/ServerScriptService/Combat.server.lua";
  // The entry has a Weapons part that the file path lacks, so the expected text shows that the
  // table wins over the derived path.
  setLocalScriptGamePath(combat, "game.ServerScriptService.Weapons.Combat");
  EXPECT_EQ(shellCommandStatusHint("rg -n TakeDamage " + combat).detail,
            R"("TakeDamage" in game.ServerScriptService.Weapons.Combat)");

  // Stored with backslashes, yet found with slashes and through the /mnt/c form.
  setLocalScriptGamePath(R"(C:\proj\src\A.lua)", "game.A");
  EXPECT_EQ(gamePathForLocalScriptPath("C:/proj/src/A.lua"), "game.A");
  EXPECT_EQ(gamePathForLocalScriptPath("/mnt/c/proj/src/A.lua"), "game.A");
  EXPECT_EQ(gamePathForLocalScriptPath("  "), "");
  EXPECT_EQ(wslMountLocalPathAlternates("/MNT/d/x/y"), (std::vector<std::string>{"D:/x/y", "D:\\x\\y"}));
  // No slash follows the d, so it is no drive letter.
  EXPECT_TRUE(wslMountLocalPathAlternates("/mnt/data").empty());
}

TEST_F(ShellHints, WriteHints) {
  // For two scripts the detail names the first alone, but its bullet still makes the label plural.
  // Folder/ names no script, which leaves a label without detail.
  expectHints(
      {
          {"echo hi > notes.txt", "", "", false},
          {"cat > src/ServerScriptService/Main.server.lua <<'EOF'\nprint(1)\nEOF", "Editing",
           "game.ServerScriptService.Main"},
          {"apply_patch src/A/x.lua src/B/y.lua", "Editing scripts", "- game.A.x"},
          // A patch as the engines send it: a quoted here-document with quotes and
          // backslashes of its own, piped on.
          {"/bin/zsh -lc 'apply_patch <<\"EOF\"\n*** Begin Patch\n"
           "*** Update File: src/ServerScriptService/Main.server.lua\n@@\n"
           "-  print(\"old\") -- 'x' \\ y\n+  print(\"new\") -- see desktop/app.tsx\n"
           "*** Update File: src/ReplicatedStorage/Util.lua\n*** End Patch\nEOF\n' | tee out.log",
           "Editing scripts", "- game.ServerScriptService.Main"},
          {"echo x > /tmp/kavrino-src/1/src/Folder/", "Editing script", ""},
          {"cat src/A/x.lua", "", "", false},
      },
      shellCommandWriteStatusHint);
}

TEST_F(ShellHints, VariablesAndFieldResolution) {
  // "=no" has no name and "9x" begins with a digit, so both are skipped; of the two DIR values the
  // later stays.
  auto a = shellCommandVariableAssignments({"A=1;", "_b2=./x/y", "=no", "9x=bad", "DIR=a", "DIR=b"});
  EXPECT_EQ(a, (ShellAssignments{{"A", "1"}, {"DIR", "b"}, {"_b2", "x/y"}}));
  EXPECT_EQ(shellCommandResolveField("\"$DIR\"", a), "b");
  EXPECT_EQ(shellCommandResolveField("${DIR}", a), "b");
  // Only a whole field is replaced, and an unknown name stays as written.
  EXPECT_EQ(shellCommandResolveField("$DIR/sub", a), "$DIR/sub");
  EXPECT_EQ(shellCommandResolveField("$NONE", a), "$NONE");
  EXPECT_EQ(shellCommandPathBase("C:\\a\\b.txt"), "b.txt");
  // Nothing follows the slash, so the text comes back whole.
  EXPECT_EQ(shellCommandPathBase("dir/"), "dir/");
}

}  // namespace
}  // namespace kavrino::feed
