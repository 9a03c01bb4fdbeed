/*
 * Checks how code, tags and links are read from note text, and how the Vault methods built on that
 * behave over a folder of notes. The parsing tests call the free functions on strings. The others
 * fill a TempVault, open a Vault on it, call Tags, Links, Search or Move, and compare the answer
 * and, after a move, the notes left behind. Expected texts are exact down to their spaces, because
 * a move may change nothing in a note but the links it rewrites.
 */
#include "internal/vaultmcp/links.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/vaultmcp/testing_vault.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp {
namespace links_test {

using testing::TempVault;
using Strings = std::vector<std::string>;

TEST(StripCode, BlanksCodeAndKeepsLines) {
  // Inline code becomes one space, and a line of text gains one more at its end: "a " + " " + " c"
  // + " ".
  EXPECT_EQ(stripCode("a `b` c"), "a   c ");
  // A double backtick counts as an empty code span, so y stays text with one added space on either
  // side.
  EXPECT_EQ(stripCode("x ``y`` z"), "x  y  z ");
  // A backtick without a partner blanks the rest of its line, so the link after it is not seen.
  EXPECT_EQ(stripCode("odd `tick [[L]]"), "odd  ");
  // Six lines in, five line breaks out: fenced lines and their markers turn empty and get no added
  // space. The single backticks inside do not end the fence.
  EXPECT_EQ(stripCode("one\n```\n[[In]]\n  `a` not a fence\n```\ntwo"), "one \n\n\n\n\ntwo ");
  EXPECT_EQ(stripCode("~~~\n#tag\n~~~\n#after"), "\n\n\n#after ");
}

TEST(Tags, FrontMatterAndInline) {
  struct Case {
    std::string note;
    Strings want;
  };
  // A front-matter key matches in any case but not when indented; quotes and a leading # are
  // dropped, and an empty list item gives no tag. Inline, digits alone make no tag (#123), and
  // neither does a # right after a letter (x#no). In the heading row, the three backticks after
  // `#code` stand mid-line and open no fence; the next line opens it, so #fenced is dropped and
  // #Tag is kept.
  const Case cases[] = {
      {"---\nTags:\n  - a\n  - '#b'\n  -\ntitle: x\n---\nbody", {"a", "b"}},
      {"---\ntags: [x, \"y\"]\n---\n", {"x", "y"}},
      {"---\ntag: x  y,,z\n---\n", {"x", "y", "z"}},
      {"---\n tags: [x]\n---\n", {}},
      {"---\r\ntags:\r\n- crlf\r\n---\r\n#body", {"crlf", "body"}},
      {"#123 #1a #a/b #a-b x#no (#paren) #ü", {"1a", "a/b", "a-b", "paren", "ü"}},
      {"# Heading\n`#code` ```\n```\n#fenced\n```\n#Tag #tag #TAG", {"Tag"}},
      {"---\ntags: front\n---\n#Front #other", {"front", "other"}},
      {"---\nnot front matter", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(NoteTags(c.note), c.want);
  }
}

TEST(Tags, CensusCountsNotesAndKeepsFirstSpelling) {
  TempVault t;
  // Counts are per note: Tag stands here twice but adds one, and the "tag" of b.md brings it to 2.
  t.put("a.md", "#Tag #zeta #tag\n");
  t.put("b.md", "---\ntags: [tag, beta]\n---\n");
  t.put("c.md", "#beta #zeta");
  t.put(".obsidian/x.md", "#hidden");
  t.put("d.canvas", "#canvas");
  Vault v = t.open();
  auto tags = v.Tags();
  ASSERT_TRUE(tags);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& tc : *tags) got.emplace_back(tc.Tag, tc.Count);
  // All three counts tie, so this also fixes the order among equals: by name without regard to
  // case. Byte order would put Tag before beta.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"beta", 2}, {"Tag", 2}, {"zeta", 2}}));
}

TEST(Links, TargetsThatPointAtANote) {
  const std::string note = "Ideas/Game.md";
  // Names match in any case, but the extension does not: [[game]] points at the note, [[Game.MD]]
  // does not. Outer spaces and a leading slash are ignored. Percent escapes are decoded, so
  // Game%20.md means "Game .md", which is another name.
  const std::pair<std::string, bool> targets[] = {
      {"[[Game]]", true},
      {"[[Game|the game]]", true},
      {"![[Game#Boss]]", true},
      {"[[Ideas/Game.md]]", true},
      {"[[game]]", true},
      {"[[ /Ideas/Game ]]", true},
      {"[boss](Ideas/Game.md#boss)", true},
      {"[g](Ideas/Game%20.md)", false},
      {"[web](https://example.com/Ideas/Game.md)", false},
      {"[[MyGame]]", false},
      {"[[Game.MD]]", false},
      {"[[Old/Game]]", false},
      {"`[[Game]]`", false},
  };
  for (const auto& [text, want] : targets) {
    SCOPED_TRACE(text);
    bool any = false;
    // A text that yields no targets, such as the link inside backticks, leaves any false.
    for (const auto& target : linkTargets(text)) any = any || linkMatches(target, "Hub.md", note);
    EXPECT_EQ(any, want);
  }
  // Relative to the folder of the linking note.
  EXPECT_TRUE(linkMatches("../Ideas/Game", "Other/x.md", note));
  EXPECT_TRUE(linkMatches("Game", "Ideas/x.md", note));
  EXPECT_FALSE(linkMatches(" ", "Ideas/x.md", note));
  EXPECT_EQ(linkTargets("[[a]] [x](b.md) [[c|d]] [y](my%20note.md)"), (Strings{"a", "c", "b.md", "my note.md"}));
}

TEST(Links, OutgoingAndBacklinks) {
  TempVault t;
  // Holds a link to itself and two spellings of Boss, for the self-link and duplicate rules below.
  t.put("Ideas/Game.md", "[[Game]] [[Boss]] [[boss]] [Other](../Other.md)\n");
  t.put("Other.md", "[[Ideas/Game|g]]\n");
  t.put("Ideas/Sibling.md", "[rel](Game.md)\n");
  t.put("Zed.md", "[[Elsewhere]]\n");
  Vault v = t.open();
  auto links = v.Links("game");
  ASSERT_TRUE(links) << links.error().text();
  EXPECT_EQ(links->path, "Ideas/Game.md");
  // Targets are kept as written, and one that differs only in case from an earlier one is dropped.
  // The link to itself is listed here but not among the backlinks.
  EXPECT_EQ(links->outgoing, (Strings{"Game", "Boss", "../Other.md"}));
  EXPECT_EQ(links->backlinks, (Strings{"Ideas/Sibling.md", "Other.md"}));
  EXPECT_EQ(v.Links("nothing").error().text(), "no note \"nothing\" in the vault");
}

TEST(Search, HitsLimitsAndPatterns) {
  TempVault t;
  // So few notes stay under kNotesBeforeHelpers, so no helper thread starts and the calling thread
  // reads them all.
  t.put("a.md", "alpha\nbeta gamma\n  two spaces  \r\n" + std::string(300, 'z') + "\n");
  t.put("b.canvas", "{\"text\":\"beta\"}");
  t.put("c.txt", "beta");
  t.put("sub/d.md", "Beta\nbeta\n");
  t.put(".obsidian/e.md", "beta");
  Vault v = t.open();
  // Flattens each hit to path:line:text and pairs the list with the flag for further matches. A
  // failed search is reported and gives an empty list, so the test goes on.
  auto search = [&](std::string q, bool regex = false, bool cs = false, int limit = 50, std::string folder = "") {
    auto r = v.Search(q, folder, regex, cs, limit);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().text());
    Strings out;
    if (!r) return std::pair{out, false};
    for (const auto& h : r->first) out.push_back(h.Path + ":" + std::to_string(h.Line) + ":" + h.Text);
    return std::pair{out, r->second};
  };

  EXPECT_EQ(search("md").first, (Strings{"a.md:0:", "sub/d.md:0:"}));
  EXPECT_EQ(search("beta").first, (Strings{"a.md:2:beta gamma", "b.canvas:1:{\"text\":\"beta\"}", "sub/d.md:1:Beta",
                                           "sub/d.md:2:beta"}));
  EXPECT_EQ(search("beta", false, true).first.size(), 3u);
  EXPECT_EQ(search("beta", false, false, 50, "sub").first, (Strings{"sub/d.md:1:Beta", "sub/d.md:2:beta"}));
  // The query keeps its trailing spaces for matching; only the text shown is trimmed.
  EXPECT_EQ(search("two spaces  ").first, (Strings{"a.md:3:two spaces"}));
  EXPECT_EQ(search("zzz").first, (Strings{"a.md:4:" + std::string(240, 'z') + "…"}));
  // Multi-line anchors hold per line; a text anchor is read per line too.
  EXPECT_EQ(search("^beta", true).first, (Strings{"a.md:2:beta gamma", "sub/d.md:1:Beta", "sub/d.md:2:beta"}));
  EXPECT_EQ(search("\\Abeta$", true).first, (Strings{"sub/d.md:1:Beta", "sub/d.md:2:beta"}));
  EXPECT_EQ(search("spaces\\s+$", true).first, (Strings{"a.md:3:two spaces"}));
  // The flag group undoes the leading (?i) that Search adds, so lines starting with a small b no
  // longer match.
  EXPECT_EQ(search("(?-i)^B", true).first, (Strings{"sub/d.md:1:Beta"}));

  auto two = search("beta", false, false, 2, "sub");
  EXPECT_EQ(two.first.size(), 2u);
  // Exactly as many hits as the limit is not "more"; the flag needs one further hit, which addHit
  // turns away.
  EXPECT_FALSE(two.second);
  auto more = search("beta", false, false, 2);
  EXPECT_EQ(more.first.size(), 2u);
  EXPECT_TRUE(more.second);

  EXPECT_EQ(v.Search("   ", "", false, false, 5).error().text(), "query is required");
  auto bad = v.Search("(", "", true, false, 5);
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest is RE2's own wording.
  EXPECT_EQ(bad.error().text().rfind("invalid regex: ", 0), 0u) << bad.error().text();
  EXPECT_EQ(v.Search("x", "../up", false, false, 5).error().text(), "\"../up\" is outside the vault");
  EXPECT_FALSE(v.Search("x", "missing", false, false, 5));
}

// The vault of the move tests: every link form that can point at Ideas/Game.md.
void putLinkVault(const TempVault& t) {
  t.put("Ideas/Game.md", "# Game\n## Boss\nfight ^blk\n[[Game]] links itself\n");
  // The Markdown link, the links in code and the near misses on the last line must come through
  // every move unchanged.
  t.put("Hub.md",
        "[[Game]]\n"
        "[[Game|the game]]\n"
        "![[Game#Boss]]\n"
        "[[Ideas/Game#Boss|boss]]\n"
        "[[Ideas/Game^blk]]\n"
        "![[ideas/game.md]]\n"
        "[[ Game ]]\n"
        "[md](Ideas/Game.md#boss)\n"
        "`[[Ideas/Game]]`\n"
        "```\n[[Ideas/Game]]\n```\n"
        "[[Gamer]] [[Other/Game]]\n");
  t.put("Ideas/Sibling.md", "[[Game]] and [rel](Game.md)\n");
  t.put("Plain.md", "no links\n");
}

TEST(Move, ToAnotherFolderKeepsShortLinks) {
  TempVault t;
  putLinkVault(t);
  Vault v = t.open();
  auto moved = v.Move("Ideas/Game.md", "Archive/Game", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->oldPath, "Ideas/Game.md");
  EXPECT_EQ(moved->newPath, "Archive/Game.md");
  // Counts notes, not links: only Hub.md changes. Short links still find the note by its name, so
  // Sibling.md and the moved note keep theirs.
  EXPECT_EQ(moved->rewritten, 1);
  EXPECT_FALSE(t.exists("Ideas/Game.md"));
  EXPECT_EQ(t.get("Hub.md"),
            "[[Game]]\n"
            "[[Game|the game]]\n"
            "![[Game#Boss]]\n"
            "[[Archive/Game#Boss|boss]]\n"
            "[[Archive/Game^blk]]\n"
            "![[Archive/Game]]\n"
            "[[ Game ]]\n"
            "[md](Ideas/Game.md#boss)\n"
            "`[[Ideas/Game]]`\n"
            "```\n[[Ideas/Game]]\n```\n"
            "[[Gamer]] [[Other/Game]]\n");
  EXPECT_EQ(t.get("Ideas/Sibling.md"), "[[Game]] and [rel](Game.md)\n");
  EXPECT_EQ(t.get("Archive/Game.md"), "# Game\n## Boss\nfight ^blk\n[[Game]] links itself\n");
}

TEST(Move, RenameRewritesToTheNewName) {
  // Runs once with the new name unique and once with a Boss.md already at the root, where a bare
  // [[Boss]] would be ambiguous.
  for (bool otherBoss : {false, true}) {
    SCOPED_TRACE(otherBoss);
    TempVault t;
    putLinkVault(t);
    if (otherBoss) t.put("Boss.md", "");
    Vault v = t.open();
    auto moved = v.Move("game", "Ideas/Boss.md", true);
    ASSERT_TRUE(moved) << moved.error().text();
    // Hub, Sibling and the renamed note's own link to itself.
    EXPECT_EQ(moved->rewritten, 3);
    // Applies to short links only; links written with a folder get the full path in both runs. The
    // #Boss fragment names a heading and stays.
    std::string target = otherBoss ? "Ideas/Boss" : "Boss";
    EXPECT_EQ(t.get("Hub.md"),
              "[[" + target + "]]\n"
              "[[" + target + "|the game]]\n"
              "![[" + target + "#Boss]]\n"
              "[[Ideas/Boss#Boss|boss]]\n"
              "[[Ideas/Boss^blk]]\n"
              "![[Ideas/Boss]]\n"
              "[[" + target + "]]\n"
              "[md](Ideas/Game.md#boss)\n"
              "`[[Ideas/Game]]`\n"
              "```\n[[Ideas/Game]]\n```\n"
              "[[Gamer]] [[Other/Game]]\n");
    EXPECT_EQ(t.get("Ideas/Sibling.md"), "[[" + target + "]] and [rel](Game.md)\n");
    EXPECT_EQ(t.get("Ideas/Boss.md"), "# Game\n## Boss\nfight ^blk\n[[" + target + "]] links itself\n");
  }
}

TEST(Move, SameNamedNotesInOtherFolders) {
  TempVault t;
  putLinkVault(t);
  t.put("Other/Game.md", "[[Other/Game]] [[Ideas/Game]]\n");
  Vault v = t.open();
  auto moved = v.Move("Ideas/Game.md", "Archive/Game.md", true);
  ASSERT_TRUE(moved) << moved.error().text();
  // Hub, Sibling, Other/Game.md and the moved note's own link to itself.
  EXPECT_EQ(moved->rewritten, 4);
  // With two notes named Game, short links get the full path; links to the other stay.
  EXPECT_EQ(t.get("Other/Game.md"), "[[Other/Game]] [[Archive/Game]]\n");
  std::string hub = t.get("Hub.md");
  EXPECT_EQ(hub.substr(0, hub.find('\n')), "[[Archive/Game]]");
  EXPECT_NE(hub.find("[[Gamer]] [[Other/Game]]"), std::string::npos);
}

TEST(Move, CodeIsKeptByteForByte) {
  TempVault t;
  t.put("Game.md", "");
  const std::string code =
      "```lua\n"
      "local s = [[Game]] -- a long string\n"
      "print([[Game]])\n"
      "```\n"
      "~~~\n[[Game]]\n~~~\n"
      "Inline `t = [[Game]]` and ``x`` then [[Game]] then `open [[Game]]\n";
  t.put("Notes.md", code);
  Vault v = t.open();
  auto links = v.Links("Game");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->backlinks, Strings{"Notes.md"});
  auto moved = v.Move("Game", "Level", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->rewritten, 1);
  // Only the one link outside code changed.
  std::string want = code;
  // Skips the five bytes of "then " to reach the link; the 8 below is the length of "[[Game]]".
  // The later "then" is followed by an unclosed backtick, so its link counts as code.
  size_t at = want.find("then [[Game]]") + 5;
  want.replace(at, 8, "[[Level]]");
  EXPECT_EQ(t.get("Notes.md"), want);
}

TEST(Move, LargeNotesAreRewrittenOrNamed) {
  TempVault t;
  t.put("Game.md", "");
  // Past the one-read scan buffer: read whole, searched and rewritten.
  std::string big(3 * 1024 * 1024, 'x');
  big += "\nsee [[Game]] here\n";
  t.put("Big.md", big);
  // Past the large-note cap: named, never counted as updated.
  std::string huge(kLargeNoteCap + 1, 'y');
  huge += "\n[[Game]]\n";
  t.put("Huge.md", huge);
  Vault v = t.open();

  std::vector<std::string> notScanned;
  // The limit must not be met here: merging stops at it, and oversized notes after that point
  // would not be named.
  auto found = v.Search("see [[Game]]", "", false, false, 10, &notScanned);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->first.size(), 1u);
  EXPECT_EQ(found->first[0].Path, "Big.md");
  EXPECT_EQ(found->first[0].Line, 2);
  EXPECT_EQ(notScanned, Strings{"Huge.md"});

  auto links = v.Links("Game");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->backlinks, Strings{"Big.md"});
  EXPECT_EQ(links->notScanned, Strings{"Huge.md"});

  auto moved = v.Move("Game", "Level", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->rewritten, 1);
  EXPECT_EQ(moved->notScanned, Strings{"Huge.md"});
  std::string bigAfter = t.get("Big.md");
  // The last 20 bytes are the whole rewritten line with both line breaks; the note grows by one
  // byte because Level is one letter longer than Game.
  EXPECT_EQ(bigAfter.substr(bigAfter.size() - 20), "\nsee [[Level]] here\n");
  EXPECT_EQ(bigAfter.size(), big.size() + 1);
}

TEST(Move, Refusals) {
  TempVault t;
  t.put("game.md", "[[game]]\n");
  t.put("Other.md", "");
  t.put("Keep.md", "[[game]]\n");
  Vault v = t.open();
  EXPECT_EQ(v.Move("game", "", true).error().text(), "a note path is required");
  EXPECT_EQ(v.Move("game", "Other", true).error().text(), "\"Other.md\" already exists");
  EXPECT_EQ(v.Move("game", ".hidden/game", true).error().text(),
            "\".hidden/game.md\" is inside a hidden folder; notes can't be written there");
  EXPECT_EQ(t.open(true).Move("game", "x", true).error().text(),
            "this vault is connected read-only (Settings > MCP connections)");

  // A rename that changes only the case is allowed, and with the last argument false the links are
  // left alone.
  auto renamed = v.Move("game.md", "Game.md", false);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->rewritten, 0);
  EXPECT_EQ(t.get("Keep.md"), "[[game]]\n");

  // Where case matters, another file that differs only in case is another note.
  t.put("Keep.MD", "other file");
  // Needs a file system that tells case apart; elsewhere the put above would overwrite Keep.md
  // itself. The file was added after the vault was opened, so Move has to look at the folder as it
  // is now.
  auto clash = v.Move("Keep.md", "Keep.MD", true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "\"Keep.MD\" already exists");
  EXPECT_EQ(t.get("Keep.MD"), "other file");
  EXPECT_EQ(t.get("Keep.md"), "[[game]]\n");
}

TEST(Move, NonNotesMoveWithoutRewriting) {
  TempVault t;
  t.put("Board.canvas", "{}");
  t.put("Hub.md", "[[Board.canvas]]\n");
  Vault v = t.open();
  // A canvas gets no extension added to its new name, and links to it stay as they are even though
  // rewriting was asked for.
  auto moved = v.Move("Board.canvas", "Boards/Board", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->newPath, "Boards/Board");
  EXPECT_EQ(moved->rewritten, 0);
  EXPECT_EQ(t.get("Boards/Board"), "{}");
}

}  // namespace
}  // namespace kavrino::vaultmcp
