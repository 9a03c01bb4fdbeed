/*
 * Checks the patch parser and the hunk application as pure text functions, without files. Small
 * helpers reduce a parse or an application to one string, so tables can compare successes and
 * exact error texts alike. The last test is a property check: it builds random pairs of texts,
 * writes their diff as a patch, and expects applying it to give the new text.
 */
#include "sourcecontrol/patch_grammar.h"

#include <gtest/gtest.h>

#include <random>

#include "sourcecontrol/line_diff.h"

namespace kavrino::sourcecontrol {
namespace patch_grammar_test {

// Returns an empty string when parsing succeeds, so a malformed case that is wrongly accepted
// shows up as a mismatch.
std::string parseError(const std::string& text) {
  auto ops = parseCodexFreeformPatch(text);
  return ops ? "" : ops.error().text();
}

// The expectation does not stop the test. On failure, or when the patch holds other than one
// operation, an empty operation comes back, so callers that index Hunks[0] need a patch with a
// hunk.
codexPatchFileOp parseOne(const std::string& text) {
  auto ops = parseCodexFreeformPatch(text);
  EXPECT_TRUE(ops) << (ops ? "" : ops.error().text());
  if (!ops || ops->size() != 1) return {};
  return ops->front();
}

// An error is folded into the result behind "ERR ", which lets one column of the table hold either
// the new text or the failure.
std::string apply(const std::string& content, const std::string& patch) {
  auto op = parseOne(patch);
  auto r = applyCodexPatchHunks(content, op.Hunks, op.Path);
  return r ? r->text : "ERR " + r.error().text();
}


TEST(CodexPatchGrammar, MalformedPatchesFailWithExactTexts) {
  // Far over the limit of 80 used for quoted content: the expected text keeps 77 characters and
  // adds three dots.
  std::string longLine(200, 'x');
  // The row with a blank path expects the general directive error, because trimming removes the
  // space that the update prefix needs.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty patch"},
      {"  \n\t\n \n", "empty patch"},
      {"*** Begin Patch\n*** End Patch\n", "patch contains no file operations"},
      {"hello\n*** Update File: a.lua\n", "patch content before any file directive: \"hello\""},
      {longLine + "\n", "patch content before any file directive: \"" + std::string(77, 'x') + "...\""},
      {"*** Begin Patch\n*** Update File:   \n", "unrecognized patch directive \"*** Update File:\""},
      {"*** Begin Patch\n*** Update File: a.lua\n*** Begin Patch\n",
       "unrecognized patch directive \"*** Begin Patch\""},
      {"*** Begin Patch\n*** Update File: a.lua\n  *** Frobnicate x\n",
       "unrecognized patch directive \"*** Frobnicate x\""},
      {"*** Begin Patch\n*** Update File: a.lua\n*** Move to: b.lua\n",
       "file moves are not supported here — use kavrino_sourcecontrol_movescript"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

TEST(CodexPatchGrammar, ReadsOperationsHunksAndLineBreakForms) {
  // No begin marker, CRLF line ends, a lone CR kept in its line, text after End ignored.
  auto ops = parseCodexFreeformPatch(
      "*** Update File: src/a.lua\r\n@@ function f()\r\n-old\r\n+new\rx\r\n*** Add File: b.lua\n+a\n+b\nc\n"
      "*** Delete File: gone.lua\nignored\n*** End Patch\n*** Add File: late.lua\n+z\n");
  ASSERT_TRUE(ops) << ops.error().text();
  // Three and not four, as reading stops at the end marker and late.lua comes after it.
  ASSERT_EQ(ops->size(), 3u);
  const auto& u = (*ops)[0];
  EXPECT_EQ(u.Kind, "update");
  EXPECT_EQ(u.Path, "src/a.lua");
  ASSERT_EQ(u.Hunks.size(), 1u);
  EXPECT_EQ(u.Hunks[0].Anchor, "function f()");
  EXPECT_EQ(u.Hunks[0].Lines, (std::vector<std::string>{"-old", "+new\rx"}));
  EXPECT_EQ((*ops)[1].Kind, "add");
  // The line "c" has no "+" and is still taken as content.
  EXPECT_EQ((*ops)[1].AddContent, "a\nb\nc");
  EXPECT_EQ((*ops)[1].AddedLines, 3);
  EXPECT_EQ((*ops)[2].Kind, "delete");
  // The line "ignored" below the delete directive leaves no trace.
  EXPECT_TRUE((*ops)[2].Hunks.empty());

  // Without an end marker the final line break is one more empty line.
  EXPECT_EQ(parseOne("*** Add File: x.lua\n+a\n").AddContent, "a\n");
  // In an update that extra line is an empty context line, so the hunk looks for "a" followed by
  // an empty line. A file "a\n" has both, since its final line break also yields an empty element.
  EXPECT_EQ(parseOne("*** Update File: x.lua\n-a\n").Hunks[0].Lines, (std::vector<std::string>{"-a", ""}));
  // An indented "@@" is a context line, not a header.
  auto indented = parseOne("*** Update File: x.lua\n  @@ word\n");
  ASSERT_EQ(indented.Hunks.size(), 1u);
  // The line is stored as written, with both leading spaces; the first is taken as the context
  // marker when the hunk is applied.
  EXPECT_EQ(indented.Hunks[0].Lines[0], "  @@ word");
}

TEST(CodexPatchGrammar, AppliesHunksWithCursorPassesAndFallbacks) {
  struct Case {
    const char* name;
    std::string content;
    std::string patch;
    std::string want;
  } cases[] = {
      {"replace", "a\nb\nc\n", "*** Update File: a.lua\n b\n-c\n+C\n*** End Patch", "a\nb\nC\n"},
      {"add-only hunk appends after the empty last element", "a\nb\n", "*** Update File: a.lua\n+c\n*** End Patch",
       "a\nb\n\nc"},
      {"missing anchor is no error", "a\nb\n", "*** Update File: a.lua\n@@ nowhere\n-a\n+A\n*** End Patch", "A\nb\n"},
      {"occurrence after the cursor wins", "x\nanchor\nx\n",
       "*** Update File: a.lua\n@@ anchor\n-x\n+y\n*** End Patch", "x\nanchor\ny\n"},
      {"restart at line 0 when nothing follows the cursor", "x\nanchor\nz\n",
       "*** Update File: a.lua\n@@ anchor\n-x\n+y\n*** End Patch", "y\nanchor\nz\n"},
      {"trailing blanks tolerated, patch text written", "x = 1   \n",
       "*** Update File: a.lua\n-x = 1\n+x = 2\n*** End Patch", "x = 2\n"},
      {"surrounding white space tolerated", "\tx = 1\n", "*** Update File: a.lua\n-x = 1\n+x = 2\n*** End Patch",
       "x = 2\n"},
      {"blank lines before the first @@ must exist", "a\nb",
       "*** Update File: a.lua\n\n@@\n-a\n+A\n*** End Patch",
       "ERR could not find the expected lines in a.lua (the file may have changed since it was read)"},
      {"missing removed lines", "a\n", "*** Update File: a.lua\n-zzz\n+y\n*** End Patch",
       "ERR could not find the expected lines in a.lua (the file may have changed since it was read)"},
      {"hunks chain", "a\nb\nc\nd\n", "*** Update File: a.lua\n@@\n-b\n+B\n@@\n-d\n+D\n*** End Patch",
       "a\nB\nc\nD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.content, c.patch), c.want) << c.name;
}

TEST(CodexPatchGrammar, SequenceSearchPrefersExactPassFromCursor) {
  std::vector<std::string> lines = {"  a", "a", "b"};
  EXPECT_EQ(findCodexPatchSequence(lines, {"a"}, 0), 1);  // exact beats trimmed at an earlier line
  EXPECT_EQ(findCodexPatchSequence(lines, {"a", "b"}, 0), 1);
  EXPECT_EQ(findCodexPatchSequence(lines, {"a"}, 2), -1);
  EXPECT_EQ(findCodexPatchSequence(lines, {}, 0), -1);
  EXPECT_EQ(findCodexPatchSequence(lines, {"a"}, -1), -1);
  // A repeated prefix inside the pattern (the search keeps partial matches).
  EXPECT_EQ(findCodexPatchSequence(std::vector<std::string>{"a", "a", "a", "b"}, {"a", "a", "b"}, 0), 1);
}

TEST(CodexPatchGrammar, SameContentIgnoresOnlyFinalLineBreaks) {
  EXPECT_TRUE(codexApplyPatchSameContent("a\n\n", "a"));
  // A trailing space is a real difference, unlike a final line break.
  EXPECT_FALSE(codexApplyPatchSameContent("a ", "a"));
}

// Any texts without "\r" and without lines that read as directives: the full diff of
// old against new, written as one hunk, turns old into new.
TEST(CodexPatchGrammar, FullDiffAsOneHunkAppliesBack) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  // Several entries look like patch syntax on purpose of coverage: "@@ x", "--" and "+1" must
  // survive behind their marker byte, for example as " @@ x", which is no longer a header. None
  // begins with "*** ", since the parser would read such a context line as a directive.
  const char* alphabet[] = {"a", "b", "local x = 1", "", "  end", "@@ x", "--", "+1"};
  auto randomText = [&] {
    std::string t;
    int n = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) {
      // Breaks go between lines only, so a text ends in a line break just when its last pick is
      // the empty entry and it has more than one line.
      if (i > 0) t += '\n';
      t += alphabet[rng() % 8];
    }
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    std::string oldText = randomText(), newText = randomText();
    auto oldLines = splitDiffLines(oldText), newLines = splitDiffLines(newText);
    std::string patch = "*** Begin Patch\n*** Update File: x.lua\n@@\n";
    for (const auto& d : generateFullDiff(oldLines, newLines)) {
      // The marker is added even to an empty line, so an unchanged one is written as a single
      // space.
      patch += d.Type == "added" ? "+" : d.Type == "removed" ? "-" : " ";
      patch += d.Content + "\n";
    }
    // Without this marker the last "\n" would add an empty context line to the hunk, one that the
    // old text need not contain.
    patch += "*** End Patch\n";
    auto op = parseOne(patch);
    auto r = applyCodexPatchHunks(oldText, op.Hunks, op.Path);
    // Stops at the first failing round and prints both texts; going on would dereference an error
    // result.
    ASSERT_TRUE(r) << oldText << "\n---\n" << newText;
    EXPECT_EQ(r->text, newText) << oldText << "\n---\n" << newText;
  }
}

}  // namespace patch_grammar_test
}  // namespace kavrino::sourcecontrol
