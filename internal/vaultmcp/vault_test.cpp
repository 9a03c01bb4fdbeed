/*
 * Runs the vault's operations on real files in a temporary folder and compares results, exact
 * error texts and the bytes left on disk. A test fills a TempVault, opens it as a Vault, calls it
 * with the kinds of paths an agent would send, then reads the files back directly, so that a wrong
 * answer and a wrong write both show. Within a test, later calls work on what earlier ones left,
 * so their order matters. The last test needs no vault: it checks the case folding and relative
 * paths of the text helpers.
 */
#include "internal/vaultmcp/vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/quote.h"
#include "internal/vaultmcp/testing_vault.h"
#include "internal/vaultmcp/text.h"

namespace kavrino::vaultmcp {
namespace vault_test {

using testing::TempVault;

// Keeps the order of the list, so comparing the result also checks the sort order.
std::vector<std::string> paths(const std::vector<FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// Removes a chain of folders named "d" (with the notes in them) from the bottom up: its
// paths are too long for any call that takes a whole path.
void removeFolderChain(const std::string& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  size_t depth = 0;
  // Goes down by descriptor, one name at a time, since no whole path is ever built. When no "d" is
  // left, openat fails into child and fd still holds the deepest folder; depth counts the steps
  // needed to come back.
  for (int child; fd >= 0 && (child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++depth) {
    ::close(fd);
    fd = child;
  }
  // On the way up the note goes first, because a folder must be empty before it can be removed.
  // Where there is no note, unlinkat fails and the result is ignored.
  for (; depth > 0 && fd >= 0; --depth) {
    ::unlinkat(fd, "n.md", 0);
    // Opened before fd is closed, as ".." is looked up from fd.
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = parent;
    // The "d" just left is empty by now: its note and its own "d" were removed before this step.
    if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
}

// Sorted because directory_iterator gives no fixed order. Hidden names are included, so a leftover
// temporary file would show up in the comparison.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Open, RefusesMissingFoldersAndFiles) {
  TempVault t;
  t.put("note.md", "x");
  auto missing = Open(t.path("nope"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "vault folder \"" + t.path("nope") + "\": stat " + t.path("nope") +
                                        ": No such file or directory");
  // Spaces around the folder are trimmed, and the message quotes the trimmed path.
  auto file = Open(" " + t.path("note.md") + " ", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "vault \"" + t.path("note.md") + "\" is not a folder");

  // A trailing slash must neither stay in Root nor leave Name empty.
  auto v = Open(t.root + "/", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Root, t.root);
  EXPECT_EQ(v->Name, "vault");
  EXPECT_TRUE(v->ReadOnly);
}

TEST(CleanRel, ConfinesPathsLexically) {
  TempVault t;
  Vault v = t.open();
  // Pairs of input and cleaned path. Backslashes count as separators and an absolute path below
  // the root becomes relative. "..foo.md" is an ordinary name: a check for a leading ".." that
  // ignored segment boundaries would refuse it.
  const std::pair<std::string, std::string> ok[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {" Notes//a.md ", "Notes/a.md"},
      {"./Notes/a.md", "Notes/a.md"},
      {"Notes/x/../a.md", "Notes/a.md"},
      {"Notes\\a.md", "Notes/a.md"},
      {t.root + "/Notes/a.md", "Notes/a.md"},
      {t.root, ""},
      {"..foo.md", "..foo.md"},
  };
  for (const auto& [in, want] : ok) {
    auto got = v.cleanRel(in);
    ASSERT_TRUE(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  // "a/../../x" goes down one folder and up two, which ends at "../x". The message quotes the path
  // as it was given, not its cleaned form.
  for (const std::string& in : std::vector<std::string>{"../x.md", "..\\x.md", "..", "a/../../x", "/etc/passwd",
                                                         t.top + "/other.md"}) {
    auto got = v.cleanRel(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), base::goQuote(in) + " is outside the vault") << in;
  }
}

// A link inside the vault that leads out makes every path through it fail, for reads and
// writes alike; whole-vault scans leave the linked content out.
TEST(Confinement, LinksThatLeadOutAreRefused) {
  // The outside note holds a word, a wiki link and a tag, so a leak would show in Search, Links
  // and Tags alike. It is reachable both through a linked folder and through a linked note.
  TempVault t;
  std::filesystem::create_directory(t.top + "/outside");
  std::ofstream(t.top + "/outside/secret.md") << "secret [[Target]] #hidden\n";
  t.put("Target.md", "# Target\n");
  t.put("Local.md", "see [[Target]]\n");
  t.link("Out", t.top + "/outside");
  t.link("Leak.md", t.top + "/outside/secret.md");
  Vault v = t.open();

  const std::string outside = "\"Out/secret.md\" is outside the vault";
  EXPECT_EQ(v.Read("Out/secret.md").error().text(), outside);
  // This note does not exist yet, so the refusal has to come from the part of the path that does,
  // the link "Out".
  EXPECT_EQ(v.Write("Out/new.md", "x", false).error().text(), "\"Out/new.md\" is outside the vault");
  EXPECT_EQ(v.Edit("Out/secret.md", "secret", "x", false).error().text(), outside);
  EXPECT_EQ(v.Append("Out/secret.md", "x", "").error().text(), outside);
  EXPECT_EQ(v.Delete("Out/secret.md").error().text(), outside);
  EXPECT_EQ(v.Move("Out/secret.md", "In.md", true).error().text(), outside);
  // The source is fine here and only the destination leads out; the move before this one tests the
  // opposite.
  EXPECT_EQ(v.Move("Local.md", "Out/Local.md", true).error().text(), "\"Out/Local.md\" is outside the vault");
  EXPECT_EQ(v.List("Out", true).second.error().text(), "\"Out\" is outside the vault");
  EXPECT_EQ(v.Search("secret", "Out", false, false, 10).error().text(), "\"Out\" is outside the vault");
  EXPECT_EQ(v.Read("Leak.md").error().text(), "\"Leak.md\" is outside the vault");
  EXPECT_EQ(v.Write("Leak.md", "x", true).error().text(), "\"Leak.md\" is outside the vault");

  // Only the outside note contains "secret", and no path in the vault does, so one hit would mean
  // that the link was read.
  auto hits = v.Search("secret", "", false, false, 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->first.empty());
  auto tags = v.Tags();
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->empty());
  auto links = v.Links("Target");
  ASSERT_TRUE(links);
  // Leak.md would be a second backlink if its text had been scanned.
  EXPECT_EQ(links->backlinks, std::vector<std::string>{"Local.md"});

  auto moved = v.Move("Target.md", "Archive/Renamed.md", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->rewritten, 1);
  EXPECT_EQ(t.get("Local.md"), "see [[Renamed]]\n");
  // Read around the vault: had the rewrite followed Leak.md, the link in this text would now say
  // "Renamed".
  std::ifstream in(t.top + "/outside/secret.md");
  std::string outsideText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(outsideText, "secret [[Target]] #hidden\n");
}

TEST(Confinement, VaultOpenedThroughALinkWorksLikeItsRealFolder) {
  TempVault t;
  t.put("Ideas/Game.md", "a [[Other]]\n");
  t.put("Other.md", "b\n");
  t.link("Ideas/Link.md", "../Other.md");  // a link that stays inside
  std::filesystem::create_directory_symlink(t.root, t.top + "/alias");
  auto v = Open(t.top + "/alias", false);
  ASSERT_TRUE(v);
  // Root keeps the path through the link. Confinement has to compare with realRoot instead, or
  // every file in this vault would seem to lie outside it.
  EXPECT_EQ(v->Root, t.top + "/alias");
  auto [files, status] = v->List("", true);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"Ideas/Game.md", "Ideas/Link.md", "Other.md"}));
  EXPECT_EQ(*v->Resolve("game"), "Ideas/Game.md");
  auto read = v->Read("Ideas/Link.md");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->text, "b\n");
  // Game.md matches by its text, while Other.md contains only "b" and matches by its path. Link.md
  // matches by neither, which leaves two hits.
  auto hits = v->Search("Other", "", false, false, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->first.size(), 2u);
  EXPECT_EQ(hits->first[0].Path, "Ideas/Game.md");
  EXPECT_EQ(hits->first[1].Path, "Other.md");

  // Writing through an inside link changes the note it names and keeps the link.
  ASSERT_TRUE(v->Edit("Ideas/Link.md", "b", "c", false));
  EXPECT_EQ(t.get("Other.md"), "c\n");
  // A rename over the link itself would have put a regular file here and left Other.md unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(t.path("Ideas/Link.md")));
}

// The four Game.md files make bare names ambiguous. MyIdeas/Game.md is there because its path ends
// with the letters of "Ideas/Game.md" without having a folder of that name.
TEST(Resolve, PathsThenNames) {
  TempVault t;
  t.put("Ideas/Game.md", "");
  t.put("Old/Game.md", "");
  t.put("MyIdeas/Game.md", "");
  t.put("Old/Ideas/Game.md", "");
  t.put("Ideas/Level.canvas", "{}");
  t.put("Notes/Only.md", "");
  Vault v = t.open();

  EXPECT_EQ(*v.Resolve("Ideas/Level.canvas"), "Ideas/Level.canvas");
  EXPECT_EQ(*v.Resolve("notes/ONLY"), "Notes/Only.md");
  // The exact path wins, although Old/Ideas/Game.md ends in the same segments.
  EXPECT_EQ(*v.Resolve("Ideas/Game"), "Ideas/Game.md");
  EXPECT_EQ(v.Resolve("Game").error().text(),
            "\"Game\" matches several notes, pass the full path: Ideas/Game.md, MyIdeas/Game.md, Old/Game.md, "
            "Old/Ideas/Game.md");
  // In lower case there is no direct file on a file system that tells case apart, so the match is
  // by trailing segments. Two notes fit; MyIdeas/Game.md does not, as segments are compared whole.
  EXPECT_EQ(v.Resolve("ideas/game.md").error().text(),
            "\"ideas/game.md\" matches several notes, pass the full path: Ideas/Game.md, Old/Ideas/Game.md");
  // Level.canvas exists, but a name without extension finds only notes.
  auto missing = v.Resolve("Level");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no note \"Level\" in the vault");
  EXPECT_TRUE(isNoNote(missing.error()));
  EXPECT_EQ(v.Resolve(" ").error().text(), "a note path is required");

  t.put("Game.md", "");
  EXPECT_EQ(*v.Resolve("Game"), "Game.md");  // the direct candidate wins
}

TEST(Resolve, NamesIgnoreCaseBeyondAscii) {
  TempVault t;
  t.put("Ärger/Übung.md", "");
  Vault v = t.open();
  // Folding only ASCII letters would leave the bytes of "Ü" and "ü" different and miss the note.
  EXPECT_EQ(*v.Resolve("übung"), "Ärger/Übung.md");
  EXPECT_EQ(*v.Resolve("äRGER/ÜBUNG"), "Ärger/Übung.md");
}

TEST(List, OrderAndHiddenFiles) {
  TempVault t;
  t.put("b.md", "12345");
  t.put("a-b.png", "");
  t.put("a/x.md", "");
  t.put("a/.hidden.md", "");
  t.put(".obsidian/app.json", "{}");
  t.put(".obsidian/note.md", "");
  t.put("node_modules/pkg/readme.md", "");
  t.put("Z.MD", "");
  Vault v = t.open();

  auto [all, status] = v.List("", true);
  ASSERT_TRUE(status);
  // Notes come before other files, each group in byte order: "Z" sorts before "a", and a-b.png
  // comes last although "-" sorts before "/". The dot file in the ordinary folder "a" is left out
  // as well.
  EXPECT_EQ(paths(all), (std::vector<std::string>{"Z.MD", "a/x.md", "b.md", "a-b.png"}));
  EXPECT_EQ(all[2].Size, 5);
  EXPECT_GT(all[2].ModTime, 0);

  EXPECT_EQ(paths(v.List("/", false).first), (std::vector<std::string>{"Z.MD", "b.md", "a-b.png"}));
  // A hidden folder is listed when it is named as the start; only those below the start are
  // skipped.
  EXPECT_EQ(paths(v.List(".obsidian", true).first), (std::vector<std::string>{".obsidian/note.md", ".obsidian/app.json"}));

  auto missing = v.List("nope", true);
  ASSERT_FALSE(missing.second);
  EXPECT_EQ(missing.second.error().text(), "lstat " + t.path("nope") + ": No such file or directory");
}

TEST(Write, CreatesReplacesAndRefuses) {
  TempVault t;
  Vault v = t.open();
  auto first = v.Write("Ideas/Plan", "one\n", false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->first, "Ideas/Plan.md");
  // False says that no file was there before; the missing folder was created along the way.
  EXPECT_FALSE(first->second);
  EXPECT_EQ(t.get("Ideas/Plan.md"), "one\n");

  EXPECT_EQ(v.Write("Ideas/Plan", "two", false).error().text(),
            "\"Ideas/Plan.md\" already exists; pass overwrite=true to replace it, or use edit_note/append_note");
  ::chmod(t.path("Ideas/Plan.md").c_str(), 0600);
  // The new content arrives in another file that is renamed over the note, so the 0600 set above
  // survives only if the mode is copied.
  auto again = v.Write("Ideas/Plan.md", "two", true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_EQ(t.get("Ideas/Plan.md"), "two");
  struct stat st {};
  ::stat(t.path("Ideas/Plan.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside the note.
  EXPECT_EQ(filesIn(t.path("Ideas")), std::vector<std::string>{"Plan.md"});

  // ".5" counts as an extension, so no ".md" is added; ".old" below works the same way.
  EXPECT_EQ(v.Write("Notes/Release 1.5", "x", false)->first, "Notes/Release 1.5");
  EXPECT_EQ(v.Write("Archive/Plan.old", "x", false)->first, "Archive/Plan.old");
  ::stat(t.path("Archive/Plan.old").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Pairs of input and the path named in the message: ".trash/x" gets its ".md" before it is
  // refused. A dot name is refused for the note itself too, not only for its folders.
  const std::pair<std::string, std::string> hidden[] = {
      {".obsidian/x.md", ".obsidian/x.md"},
      {".trash/x", ".trash/x.md"},
      {"node_modules/x.md", "node_modules/x.md"},
      {"Ideas/.secret.md", "Ideas/.secret.md"},
  };
  for (const auto& [path, rel] : hidden) {
    EXPECT_EQ(v.Write(path, "x", false).error().text(),
              "\"" + rel + "\" is inside a hidden folder; notes can't be written there");
  }
  EXPECT_EQ(v.Write("", "x", false).error().text(), "a note path is required");
  EXPECT_EQ(t.open(true).Write("New.md", "x", false).error().text(),
            "this vault is connected read-only (Settings > MCP connections)");
}

// A write that cannot finish (here the file-size limit stands in for a full disk) leaves
// the note as it was and no stray file beside it.
TEST(Write, FailedWriteKeepsTheOldNote) {
  TempVault t;
  t.put("Log.md", "kept\n");
  Vault v = t.open();
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the vault can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges. The
  // 100000 bytes written below cannot fit in 4096.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string big(100000, 'x');
  // Results are only stored here and checked once the limit is restored, because the limit holds
  // for the whole process, including test output sent to a file.
  auto edited = v.Edit("Log", "kept", big, false);
  auto appended = v.Append("Log", big, "");
  auto written = v.Write("Log.md", big, true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(edited);
  EXPECT_FALSE(appended);
  EXPECT_FALSE(written);
  EXPECT_EQ(t.get("Log.md"), "kept\n");
  EXPECT_EQ(filesIn(t.root), std::vector<std::string>{"Log.md"});
}

TEST(Edit, OccurrencesAndLineEnds) {
  TempVault t;
  t.put("a.md", "one two one\n");
  t.put("crlf.md", "first\r\nsecond\r\nthird\r\n");
  Vault v = t.open();

  EXPECT_EQ(v.Edit("a", "", "x", false).error().text(), "old_text is required");
  EXPECT_EQ(v.Edit("a", "three", "x", false).error().text(),
            "old_text was not found in \"a.md\"; read the note again and copy the text exactly");
  EXPECT_EQ(v.Edit("a", "one", "x", false).error().text(),
            "old_text appears 2 times in \"a.md\"; add more surrounding text or pass replace_all=true");
  // The refused edits must not have touched the note, not even its first occurrence.
  EXPECT_EQ(t.get("a.md"), "one two one\n");
  auto all = v.Edit("a", "one", "1", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->second, 2);
  EXPECT_EQ(t.get("a.md"), "1 two 1\n");

  // The text is given with bare line feeds but matches the CRLF note, and the line ends of the
  // replacement are turned into CRLF.
  auto crlf = v.Edit("crlf", "first\nsecond", "new\nlines", false);
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(crlf->second, 1);
  EXPECT_EQ(t.get("crlf.md"), "new\r\nlines\r\nthird\r\n");
}

TEST(Edit, ResultOverTheCapIsRefused) {
  TempVault t;
  // Every character replaced by a long text would make gigabytes.
  std::string note(200 * 1024, 'a');
  t.put("a.md", note);
  Vault v = t.open();
  // 204800 occurrences of 10 KB each would come to 2000 MB, against a cap of 16 MB.
  auto grown = v.Edit("a", "a", std::string(10 * 1024, 'b'), true);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().text(),
            "the edit would make \"a.md\" larger than 16 MB, the most a note may be; replace fewer occurrences or "
            "shorter text");
  EXPECT_EQ(t.get("a.md"), note);
  // Up to the cap it goes through.
  auto fits = v.Edit("a", std::string(1024, 'a'), std::string(80 * 1024, 'c'), true);
  ASSERT_TRUE(fits) << fits.error().text();
  // 200 KB of "a" holds 200 separate runs of 1 KB. At 80 KB each they make 16000 KB, just under
  // the cap of 16384 KB.
  EXPECT_EQ(fits->second, 200);
  EXPECT_EQ(t.get("a.md").size(), 200u * 80 * 1024);
}

TEST(Walk, DeepFoldersEndAtTheDepthLimit) {
  TempVault t;
  // Far deeper than any path the system could name: made one folder at a time.
  int fd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (size_t depth = 1; depth <= 12000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(child, 0);
    ::close(fd);
    fd = child;
    // One note at the deepest folder the walk enters and one a level below it, so that a limit off
    // by one in either direction changes the list.
    if (depth == kMaxFolderDepth || depth == kMaxFolderDepth + 1) {
      int note = ::openat(fd, "n.md", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(note, 0);
      ::close(note);
    }
  }
  ::close(fd);
  Vault v = t.open();
  auto [files, status] = v.List("", true);
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(files.size(), 1u);
  // Each folder adds one slash to the path, so the count is the depth of the note found.
  EXPECT_EQ(std::count(files[0].Path.begin(), files[0].Path.end(), '/'), static_cast<long>(kMaxFolderDepth));
  EXPECT_TRUE(v.Tags());
  removeFolderChain(t.root);
}

// A folder far larger than one listing call returns: every entry once, in byte order of
// the names (bytes past ASCII after it), with a folder's entries between its neighbours'.
TEST(Walk, LargeFoldersInNameOrder) {
  TempVault t;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    // 7 and 1500 share no factor, so i * 7 % 1500 takes each value from 0 to 1499 once, but out of
    // order: 0, 7, 14, and 5 at i = 215. The files are thus not created in name order, and the
    // long names make the listing bigger.
    std::string name = "big/" + std::string(60, 'n') + std::to_string(100000 + i * 7 % 1500) + ".md";
    t.put(name, "x");
    want.push_back(name);
  }
  // These names surround the numbered ones: "A" sorts before "n", then come "zz", "~" and last the
  // bytes of "é".
  for (const char* name : {"big/A.md", "big/\xc3\xa9.md", "big/zz/inner.md", "big/~.md"}) {
    t.put(name, "x");
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  Vault v = t.open();
  std::vector<std::string> got;
  // Folders are entered without a visit of their own: "big" and "big/zz" are not in the expected
  // list.
  auto status = v.walk("", true, [&](const std::string& rel, const DirEntry& e) {
    EXPECT_TRUE(rel.ends_with(e.name)) << rel;
    // Reads one byte past the view, which is allowed only because DirEntry promises a NUL there.
    EXPECT_EQ(e.name.data()[e.name.size()], '\0') << rel;
    got.push_back(rel);
    return true;
  });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(got, want);
}

TEST(Append, EndOfNoteAndSections) {
  struct Case {
    std::string name;
    std::string note;
    std::string content;
    std::string heading;
    std::string want;  // empty: the error below
    std::string error;
  };
  // A section runs to the next heading of the same or a higher level, so "### Sub" stays inside
  // "## Tasks" while "# Top" ends it. The block goes before the blank lines that close the
  // section. The heading may be given with or without its hashes, and trailing line ends of the
  // content shrink to one.
  const Case cases[] = {
      {"end adds a line end first", "text", "more\n\n", "", "text\nmore\n", ""},
      {"end of empty note", "", "more", "", "more\n", ""},
      {"section ends before blank lines and the next heading",
       "# A\n## Tasks\n- one\n\n### Sub\n- two\n\n## Next\n", "- new", "## Tasks",
       "# A\n## Tasks\n- one\n\n### Sub\n- two\n- new\n\n## Next\n", ""},
      {"section at the end of the note", "# A\n## Tasks\n- one\n\n", "- new", "tasks", "# A\n## Tasks\n- one\n- new\n\n",
       ""},
      {"heading line without line end", "## Tasks", "- new", "Tasks", "## Tasks\n- new\n", ""},
      {"closing hashes and case", "## Tasks ##\nx\n# Top\n", "y", "TASKS", "## Tasks ##\nx\ny\n# Top\n", ""},
      {"CRLF note gets CRLF block", "## T\r\na\r\n\r\n## U\r\n", "b\nc", "T", "## T\r\na\r\nb\r\nc\r\n\r\n## U\r\n", ""},
      {"heading only inside a backtick fence", "```\n## Tasks\n```\n", "x", "Tasks", "",
       "heading \"Tasks\" was not found in \"n.md\""},
      {"heading inside a tilde fence counts", "~~~\n## Tasks\n~~~\n", "x", "Tasks", "~~~\n## Tasks\n~~~\nx\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault for each case, since they all use the name n.md.
    TempVault t;
    t.put("n.md", c.note);
    Vault v = t.open();
    auto got = v.Append("n", c.content, c.heading);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(t.get("n.md"), c.note);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "n.md");
    EXPECT_EQ(t.get("n.md"), c.want);
  }
}

TEST(Append, MissingNote) {
  TempVault t;
  Vault v = t.open();
  // A missing note has no section to append to, so with a heading the call fails, and not even the
  // folder is created.
  EXPECT_EQ(v.Append("Inbox/New", "text", "Tasks").error().text(), "no note \"Inbox/New\" in the vault");
  EXPECT_FALSE(t.exists("Inbox"));
  // Hashes and spaces alone count as no heading, so the note is created. Its text is stored as
  // given, without the line end that appending to an existing empty note adds.
  auto created = v.Append("Inbox/New", "text", " ## ");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, "Inbox/New.md");
  EXPECT_EQ(t.get("Inbox/New.md"), "text");
}

TEST(Delete, TrashNamesAndRefusals) {
  TempVault t;
  t.put("A/x.md", "a");
  t.put("B/x.md", "b");
  t.put("C/x.md", "c");
  Vault v = t.open();
  // The trash is flat: folders are dropped, and a name already taken gets a number before its
  // extension.
  EXPECT_EQ(*v.Delete("A/x"), (std::pair<std::string, std::string>{"A/x.md", ".trash/x.md"}));
  EXPECT_EQ(*v.Delete("B/x.md"), (std::pair<std::string, std::string>{"B/x.md", ".trash/x 1.md"}));
  // The bare name is unique only now that the other two are gone; their copies in the hidden trash
  // folder do not count as matches.
  EXPECT_EQ(*v.Delete("x"), (std::pair<std::string, std::string>{"C/x.md", ".trash/x 2.md"}));
  EXPECT_EQ(t.get(".trash/x 1.md"), "b");
  EXPECT_EQ(v.Delete(".trash/x.md").error().text(),
            "\".trash/x.md\" is inside a hidden folder; notes can't be written there");
  EXPECT_EQ(v.Move(".trash/x.md", "x.md", true).error().text(),
            "\".trash/x.md\" is inside a hidden folder; notes can't be written there");
}

TEST(Delete, BlockedTrashEndsWithAFailure) {
  TempVault t;
  t.put("x.md", "a");
  t.put(".trash", "not a folder");
  Vault v = t.open();
  auto got = v.Delete("x");
  ASSERT_FALSE(got);
  // A file in place of the trash folder makes every candidate name fail with "Not a directory".
  // The search for a free name has to stop at such an error, since trying further numbers would
  // never end.
  EXPECT_EQ(got.error().text(), "lstat " + t.path(".trash/x.md") + ": Not a directory");
  EXPECT_EQ(t.get("x.md"), "a");
}

TEST(Text, LowerAndRel) {
  // Each letter is mapped by itself: a capital sigma at the end of a word becomes the ordinary
  // small one, not the final form.
  EXPECT_EQ(lowerText("ÄbC Ünï ΣΑΣ"), "äbc ünï σασ");
  EXPECT_TRUE(equalFold("Übung", "üBUNG"));
  EXPECT_FALSE(equalFold("Übung", "Ubung"));
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(lowerText("A\xff"), "a\xff");
  EXPECT_EQ(relPath("/a/b", "/a/b"), ".");
  EXPECT_EQ(relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relPath("/a/b", "/a/c"), "../c");
  EXPECT_EQ(relPath("/a/b", "/"), "../..");
  // "bc" begins with "b" but is a different folder, so paths must be compared by segment, not by
  // character.
  EXPECT_EQ(relPath("/a/b", "/a/bc"), "../bc");
}

}  // namespace
}  // namespace kavrino::vaultmcp
