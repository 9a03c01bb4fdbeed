/*
 * Checks the shell command analysis from its smallest steps up: text cutting and quoting, then
 * paths and flags, then the kind of command, and last the label and detail shown to the user.
 * Larger groups of cases sit in tables whose loops stream the input into the failure message, so
 * that a failing row names itself. The tests share no state and can run in any order. The last one
 * compares the hand-written path scanner with the regular expression that defines it, on fixed and
 * on pseudo-random text.
 */
#include "feed/shell_analysis.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <string>
#include <vector>

namespace kavrino::feed {
namespace shell_analysis_test {

using Strings = std::vector<std::string>;

TEST(ShellTextTools, TruncateStripAndNormalize) {
  // The limit counts the dots: 5 leaves two bytes of text plus "...". A limit of 3 has no room for
  // both, so the text is cut plainly, and 0 means no limit.
  EXPECT_EQ(codexTruncate("abcdef", 5), "ab...");
  EXPECT_EQ(codexTruncate("abcdef", 3), "abc");
  EXPECT_EQ(codexTruncate("abcdef", 6), "abcdef");
  EXPECT_EQ(codexTruncate("  abcdef  ", 0), "abcdef");
  // A cut never splits a character: "é" is two bytes and would straddle byte 4.
  EXPECT_EQ(codexTruncate("abcé12345", 7), "abc...");

  EXPECT_EQ(codexStripOuterQuotes("  'a b'  "), "a b");
  EXPECT_EQ(codexStripOuterQuotes("\"a'"), "\"a'");

  struct Case {
    std::string in, want;
  };
  // The shell wrapper and its quotes go first, then the first "|" ends the command, and runs of
  // blanks shrink to one. With nothing before the bar no command would be left, so "| head" stays
  // whole.
  for (const Case& c : std::vector<Case>{
           {"/bin/zsh -lc 'rg -n foo src | head -20'", "rg -n foo src"},
           {"powershell.exe -NoProfile -Command \"Get-Content src/a.lua\"", "Get-Content src/a.lua"},
           {"  cat   a.txt\t\tb.txt ", "cat a.txt b.txt"},
           {"| head", "| head"},
           {"", ""},
       }) {
    EXPECT_EQ(codexNormalizeCommand(c.in), c.want) << c.in;
  }
}

TEST(ShellTextTools, FieldsFollowShellQuoting) {
  struct Case {
    std::string in;
    Strings want;
  };
  // Quotes vanish and join their text to its neighbours, so ab"c d"e is one field, while an empty
  // pair alone gives none. An unclosed quote runs to the end. A backslash takes the whole next
  // character, both bytes of "é", or stays itself when it is last. The lines of a here-document
  // are split like other words.
  for (const Case& c : std::vector<Case>{
           {R"(rg -n "a b" 'c d' e\ f)", {"rg", "-n", "a b", "c d", "e f"}},
           {R"(echo trailing\)", {"echo", "trailing\\"}},
           {R"(x '' "")", {"x"}},
           {R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
           {R"(a "unclosed b c)", {"a", "unclosed b c"}},
           {"a\\é b", {"aé", "b"}},
           {"cat <<'EOF'\nline one\nEOF", {"cat", "<<EOF", "line", "one", "EOF"}},
           {R"(ab"c d"e f)", {"abc de", "f"}},
       }) {
    EXPECT_EQ(codexShellFields(c.in), c.want) << c.in;
  }
}

TEST(ShellPaths, TokensPathsAndFlags) {
  // Traced: the trailing "]," and the leading "[" go, then the quotes, then the backslash turns
  // into a slash and the leading "./" is dropped.
  EXPECT_EQ(codexNormalizePathToken(R"(["./src\Main.lua"],)"), "src/Main.lua");
  EXPECT_EQ(codexNormalizePathToken("  "), "");
  EXPECT_EQ(codexExtractCommandPaths("cat src/A.lua ./SRC/a.lua"), (Strings{"src/A.lua"}));
  EXPECT_EQ(codexExtractCommandPaths(R"(Get-Content -Path "C:\proj\notes.txt" server/x.go)"),
            (Strings{"server/x.go", "C:/proj/notes.txt"}));
  EXPECT_EQ(codexExtractFlagValues("ls -path a -PATH 'b c' -x d", {"-path"}), (Strings{"a", "b c"}));
  // A flag glued to the previous word is no flag; "^" counts only at the very start.
  EXPECT_EQ(codexExtractFlagValues("-path a x-path b", {"-path"}), (Strings{"a"}));
  // notes/ is none of the folders the path pattern knows, so this path is found through its flag
  // alone.
  EXPECT_EQ(codexExtractCommandPaths("Get-Content -LITERALPATH notes/a.txt"), (Strings{"notes/a.txt"}));
  // The word and the pattern's match inside it differ: both are paths.
  EXPECT_EQ(codexExtractCommandPaths("cat src/Main(1).lua"), (Strings{"src/Main", "src/Main(1).lua"}));
}

// Thousands of paths in one command: each distinct path once, in order, whatever its case.
TEST(ShellPaths, LongCommandsKeepEveryDistinctPath) {
  std::string cmd = "rg -n Damage";
  Strings want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back("src/Folder" + std::to_string(i) + "/A.lua");
    cmd += " " + want.back();
  }
  // These 429 repeats differ from earlier paths in case alone, so want does not grow.
  for (int i = 0; i < 3000; i += 7) cmd += " SRC/folder" + std::to_string(i) + "/a.LUA";
  EXPECT_EQ(codexExtractCommandPaths(cmd), want);
  EXPECT_EQ(codexHumanCommandHint(cmd + " | head", true).label, "Searched scripts");
}

// The pattern's matches come first, in command order, then the -path values, then the
// words that name a path differently from the matches inside them.
TEST(ShellPaths, MatchesThenFlagValuesThenWords) {
  struct Case {
    std::string cmd;
    Strings want;
  };
  // In the first row the match stops at "(", so the whole word differs and is added last. In the
  // second, (src/A.lua) normalises to the match inside it and adds nothing. x/src/a.lua yields
  // just its inner match, since the word does not begin with a known folder.
  for (const Case& c : std::vector<Case>{
           {"cat src/Main(1).lua src/B.lua", {"src/Main", "src/B.lua", "src/Main(1).lua"}},
           {R"(Get-Content -Path notes/x.txt (src/A.lua) ./src/B.lua "src/C.lua" src\D.lua)",
            {"src/A.lua", "src/B.lua", "src/C.lua", "src/D.lua", "notes/x.txt"}},
           {"type 'desktop/app.tsx' server/x.go,src/y.lua",
            {"desktop/app.tsx", "server/x.go", "src/y.lua", "server/x.go,src/y.lua"}},
           {"cat x/src/a.lua ../src/a.lua", {"src/a.lua", "../src/a.lua"}},
           {"cat SRC/a.lua src/A.LUA 'src/a.lua'", {"SRC/a.lua"}},
       }) {
    EXPECT_EQ(codexExtractCommandPaths(c.cmd), c.want) << c.cmd;
  }
}

TEST(ShellPaths, DisplayAndFormatLists) {
  EXPECT_EQ(codexDisplayPaths({"src/a/Main.lua", "src/b/Main.lua", "src/c/Other.lua", ""}),
            (Strings{"src/a/Main.lua", "src/b/Main.lua", "Other.lua", ""}));
  // Names are compared without case, so Main.lua and main.lua clash and keep their folders.
  EXPECT_EQ(codexFormatPathList({"src/a/Main.lua", "src/b/main.lua"}, 6), "- src/a/Main.lua\n- src/b/main.lua");
  Strings ten;
  for (int i = 0; i < 10; ++i) ten.push_back("dir/f" + std::to_string(i) + ".txt");
  EXPECT_EQ(codexFormatPathList(ten, 6), "- f0.txt\n- f1.txt\n- f2.txt\n- f3.txt\n- f4.txt\n- f5.txt");
  EXPECT_EQ(codexFormatPathList({"one/only.txt"}, 6), "only.txt");
  // The leading bullet decides, not the number of lines: a list cut to its first entry still reads
  // as several.
  EXPECT_TRUE(codexPathListHasMultipleItems("- a"));
  EXPECT_FALSE(codexPathListHasMultipleItems("a"));
}

TEST(ShellPaths, ScriptMirrorForms) {
  struct Case {
    std::string path;
    bool mirror;
    std::string display;
  };
  // In these rows a path is in the mirror when it has a src part, in any case, set off by slashes
  // or dots. The src folder itself is in the mirror but leaves nothing to display.
  for (const Case& c : std::vector<Case>{
           {"/tmp/kavrino-src/123/src/ServerScriptService/Main.server.lua", true, "ServerScriptService/Main.server.lua"},
           {"src", true, ""},
           {"x/src", true, ""},
           {"Src.ServerScriptService.Main", true, "ServerScriptService.Main"},
           {"place.src.ServerScriptService.Main", true, "ServerScriptService.Main"},
           {"'./src/Workspace/'", true, "Workspace"},
           {"docs/readme.md", false, "docs/readme.md"},
       }) {
    EXPECT_EQ(codexIsScriptMirrorPath(c.path), c.mirror) << c.path;
    EXPECT_EQ(codexDisplayScriptMirrorPath(c.path), c.display) << c.path;
  }
  // The script suffix is dropped and slashes become dots. An escaped slash, %2F, turns into a
  // slash inside the name instead of starting a new part; %zz is no valid escape and stays.
  // Slashes and blanks alone give no game path.
  EXPECT_EQ(scriptMirrorDisplayToGamePath("ServerScriptService/Main.server.lua"), "game.ServerScriptService.Main");
  EXPECT_EQ(scriptMirrorDisplayToGamePath("ReplicatedStorage/A%2FB.lua"), "game.ReplicatedStorage.A/B");
  EXPECT_EQ(scriptMirrorDisplayToGamePath("StarterGui/Hud.client.luau"), "game.StarterGui.Hud");
  EXPECT_EQ(scriptMirrorDisplayToGamePath("Bad%zz.lua"), "game.Bad%zz");
  EXPECT_EQ(scriptMirrorDisplayToGamePath(" / "), "");
}

TEST(ShellKinds, WritesListsAndSearchWalk) {
  // A redirect counts when ">" is a field of its own; the quoted 'a > b' is one field and no
  // write. tee counts only with a further field after it.
  EXPECT_TRUE(codexCommandLikelyWritesFiles("echo hi > notes.txt"));
  EXPECT_TRUE(codexCommandLikelyWritesFiles("Set-Content -Path a.txt -Value x"));
  EXPECT_TRUE(codexCommandLikelyWritesFiles("echo x | tee out.txt"));
  EXPECT_FALSE(codexCommandLikelyWritesFiles("echo x | tee"));
  EXPECT_FALSE(codexCommandLikelyWritesFiles("echo 'a > b'"));
  EXPECT_TRUE(codexCommandListsFiles("rg --files src"));

  // The term is the first word that is no flag, flag value or path: the 3 after -A is skipped, and
  // so is src/A.lua though it comes first. -e names the term outright, apart or glued on.
  EXPECT_EQ(codexExtractSearchTerm("rg -A 3 Damage src"), "Damage");
  EXPECT_EQ(codexExtractSearchTerm("rg -e 'a b' src"), "a b");
  EXPECT_EQ(codexExtractSearchTerm("grep -eneedle src"), "needle");
  EXPECT_EQ(codexExtractSearchTerm("rg --files src"), "");
  EXPECT_EQ(codexExtractSearchTerm("rg src/A.lua Damage"), "Damage");
  EXPECT_TRUE(codexSearchTargetsScriptMirror("rg.exe -n Damage src/ServerScriptService"));
  EXPECT_FALSE(codexSearchTargetsScriptMirror("rg -n src docs"));
}

TEST(ShellSummaries, ReadsListingsAndScriptListings) {
  EXPECT_EQ(codexSummarizeFileReads("cat src/a.lua src/b.lua"), "files:\n- a.lua\n- b.lua");
  std::string many = "cat";
  for (int i = 0; i < 8; ++i) many += " src/f" + std::to_string(i) + ".lua";
  EXPECT_EQ(codexSummarizeFileReads(many),
            "files:\n- f0.lua\n- f1.lua\n- f2.lua\n- f3.lua\n- f4.lua\n- f5.lua\n- ... (+2 more)");
  EXPECT_EQ(codexSummarizeFileReads("cat src/a.lua"), "");
  EXPECT_EQ(codexCommandSummary("bash -lc 'ls -la'"), "ls -la");

  EXPECT_EQ(codexSummarizeFileListing(R"(Get-ChildItem -Path C:\proj -Filter *.lua -Recurse)"),
            "- root: proj\n- pattern: *.lua\n- recursive");
  // Without a path the root reads workspace, but only if another option is there to report; a bare
  // Get-ChildItem gives an empty summary.
  EXPECT_EQ(codexSummarizeFileListing("Get-ChildItem -File"), "- root: workspace\n- files only");
  EXPECT_EQ(codexSummarizeFileListing("Get-ChildItem -Path a/x -Path b/y -Path c/z -Path d/w -Path e/v"),
            "- roots:\n  - x\n  - y\n  - z\n  - w\n  - ... (+1 more)");
  EXPECT_EQ(codexSummarizeFileListing("Get-ChildItem"), "");
  EXPECT_EQ(codexSummarizeScriptListing("rg --files --glob '*.luau' src"), "pattern: *.luau");
}

// The command hint table, as the Codex engine shows command items.
TEST(ShellCommandHint, Table) {
  struct Case {
    std::string cmd;
    bool completed;
    std::string label, detail;
    bool present = true;
  };
  const std::string main = "src/ServerScriptService/Main.server.lua";
  // The first two rows show that completed changes the tense alone. notes/a.txt and notes.txt are
  // under no folder the path pattern knows, so their rows have no detail, while server/a.go shows
  // its name. The search in docs/ is outside the mirror and hides its term.
  for (const Case& c : std::vector<Case>{
           {"/bin/zsh -lc 'rg -n Damage src/ServerScriptService'", false, "Searching scripts", "Damage"},
           {"/bin/zsh -lc 'rg -n Damage src/ServerScriptService'", true, "Searched scripts", "Damage"},
           {"rg -A 3 Damage src", false, "Searching scripts", "Damage"},
           {"rg --files src", false, "Listing scripts", ""},
           {"rg --files -g *.lua src", false, "Listing scripts", "pattern: *.lua"},
           {"rg --files -g '*.lua' src", true, "Listed scripts", "pattern: *.lua"},
           {"rg -n needle docs/", false, "Searching files", ""},
           {"sed -n 1,80p " + main, false, "Reading script", "Main.server.lua"},
           {"sed -n '1,80p' " + main, false, "Reading script", "Main.server.lua"},
           {"cat src/A/x.lua src/B/y.lua", false, "Reading scripts", "- x.lua\n- y.lua"},
           {"cat notes/a.txt", false, "Reading files", ""},
           {"cat server/a.go server/b.go", false, "Reading files", "- a.go\n- b.go"},
           {"cat server/a.go", false, "Reading file", "a.go"},
           {"apply_patch <<'EOF'\n*** Update File: " + main + "\nEOF", false, "Editing", "game.ServerScriptService.Main"},
           {"echo hi > notes.txt", false, "Editing files", ""},
           {"echo hi > server/notes.txt", false, "Editing file", "notes.txt"},
           {"git diff src/A/x.lua", false, "Checking script changes", "x.lua"},
           {"git diff", false, "Checking diff", ""},
           {R"(Get-ChildItem -Path C:\proj -Filter *.lua -Recurse)", false, "Listing files",
            "- root: proj\n- pattern: *.lua\n- recursive"},
           {"Get-ChildItem -Path src -Filter *.lua", false, "Listing scripts", "pattern: *.lua"},
           {"wc -l src/A/x.lua", true, "Checked scripts", "x.lua"},
           {"wc -l server/x.go", false, "Working with file", "x.go"},
           {"ls -la", false, "", "", false},
           {"   ", false, "", "", false},
       }) {
    StatusHint h = codexHumanCommandHint(c.cmd, c.completed);
    EXPECT_EQ(h.present, c.present) << c.cmd;
    EXPECT_EQ(h.label, c.label) << c.cmd;
    EXPECT_EQ(h.detail, c.detail) << c.cmd;
  }
}

}  // namespace
}  // namespace kavrino::feed

namespace kavrino::feed {
// Declared by hand, so the signature has to match the definition. It must stand in kavrino::feed
// itself: inside the test namespace it would name another function and fail to link.
const RE2& codexCommandPathPatternForTesting();
namespace shell_analysis_test {

// The path scanner must find exactly what the path pattern finds, on commands made of
// the characters that matter to it.
TEST(ShellPaths, ScannerAgreesWithThePattern) {
  const std::vector<std::string> pieces = {"src", "SrC", "server", "SERVER", "desktop", "Desk", "sr", ".", "..", "/",
                                           "\\", "-", "_", " ", "a", "9", "Z", "\"", "'", "|", "s", "d"};
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto patternMatches = [](const std::string& text) {
    std::vector<std::string> out;
    re2::StringPiece input(text);
    re2::StringPiece m;
    size_t pos = 0;
    // Each search resumes where the last match ended, as the scanner does. A match holds at least
    // a folder name, so pos moves on each time and the loop ends.
    while (pos <= text.size() &&
           codexCommandPathPatternForTesting().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      out.emplace_back(m.data(), m.size());
      pos = static_cast<size_t>(m.data() - text.data()) + m.size();
    }
    return out;
  };
  // ..src has no slash after its dots and matches as src alone, x.src.a.b-c matches from src on
  // because dots separate there, and src/ loses its slash since no name follows it.
  std::vector<std::string> samples = {"cat ../src/A.lua ./Server\\x ..src", "desktop", "x.src.a.b-c", "src/", "./desktop/a/.b"};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    samples.push_back(s);
  }
  for (const auto& s : samples) EXPECT_EQ(codexCommandPathMatches(s), patternMatches(s)) << s;
}

}  // namespace
}  // namespace kavrino::feed
