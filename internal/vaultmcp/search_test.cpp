#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/thread.h"
#include "internal/vaultmcp/testing_vault.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp {
namespace search_test {

using testing::TempVault;
using Strings = std::vector<std::string>;

// A vault of many notes whose walk order is known: in each folder the notes "a…" come
// before the subfolder "b" and the notes "c…" after it, so notes of one folder are met
// again after another folder was entered and left. Every note names its own path in its
// lines, so a hit read from the wrong file shows.
struct ManyNotes {
  struct Note {
    std::string path;
    Strings lines;
  };
  std::vector<Note> inWalkOrder;

  // The hits of a case-blind literal search as path:line:text, in walk order.
  Strings hits(const std::string& query, const std::string& folder = "") const {
    auto has = [&](std::string text) {
      std::string q = query;
      for (auto* s : {&text, &q}) {
        for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return text.find(q) != std::string::npos;
    };
    Strings out;
    for (const auto& n : inWalkOrder) {
      if (!n.path.starts_with(folder)) continue;
      if (has(n.path)) out.push_back(n.path + ":0:");
      for (size_t k = 0; k < n.lines.size(); ++k) {
        if (has(n.lines[k])) out.push_back(n.path + ":" + std::to_string(k + 1) + ":" + n.lines[k]);
      }
    }
    return out;
  }
};

ManyNotes putManyNotes(const TempVault& t) {
  ManyNotes out;
  auto note = [&](const std::string& rel) {
    ManyNotes::Note n{rel, {"# note"}};
    for (size_t k = 0; k <= out.inWalkOrder.size() % 3; ++k) {
      n.lines.push_back("filler");
      n.lines.push_back("Needle in " + rel + " #" + std::to_string(k));
    }
    std::string text;
    for (const auto& l : n.lines) text += l + "\n";
    t.put(rel, text);
    out.inWalkOrder.push_back(std::move(n));
  };
  for (int d = 0; d < 4; ++d) {
    const std::string dir = "d" + std::to_string(d) + "/";
    for (int i = 0; i < 60; ++i) note(dir + "a" + std::to_string(100 + i) + ".md");
    for (int i = 0; i < 30; ++i) note(dir + "b/x" + std::to_string(100 + i) + ".md");
    for (int i = 0; i < 10; ++i) note(dir + "b/y/z" + std::to_string(100 + i) + ".md");
    for (int i = 0; i < 40; ++i) note(dir + "c" + std::to_string(100 + i) + ".md");
  }
  return out;
}

Strings shown(const std::vector<SearchHit>& hits) {
  Strings out;
  for (const auto& h : hits) out.push_back(h.Path + ":" + std::to_string(h.Line) + ":" + h.Text);
  return out;
}

// Notes are read on several threads: the answer must still be that of one walk in order,
// cut at the limit at the same hit, whether or not helper threads could start.
TEST(Search, ManyNotesAnswerInWalkOrder) {
  TempVault t;
  const ManyNotes notes = putManyNotes(t);
  const Strings needles = notes.hits("needle in");
  ASSERT_GT(needles.size(), 1000u);
  Vault v = t.open();

  for (int refusedStarts : {0, 8}) {
    SCOPED_TRACE(refusedStarts);
    base::failThreadStartsForTesting(refusedStarts);
    auto all = v.Search("needle in", "", false, false, 100000);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(shown(all->first), needles);
    EXPECT_FALSE(all->second);

    for (size_t limit : {size_t(1), size_t(317), needles.size() - 1, needles.size()}) {
      auto cut = v.Search("NEEDLE IN", "", false, false, static_cast<int>(limit));
      ASSERT_TRUE(cut);
      EXPECT_EQ(shown(cut->first), Strings(needles.begin(), needles.begin() + static_cast<long>(limit))) << limit;
      EXPECT_EQ(cut->second, limit < needles.size()) << limit;
    }

    auto folder = v.Search("needle", "d2/b", false, false, 100000);
    ASSERT_TRUE(folder);
    EXPECT_EQ(shown(folder->first), notes.hits("needle", "d2/b/"));

    // A note's name matches before its lines.
    auto names = v.Search("y/z10", "", false, false, 100000);
    ASSERT_TRUE(names);
    EXPECT_EQ(shown(names->first), notes.hits("y/z10"));
  }
  base::failThreadStartsForTesting(0);
}

// A note too large to scan is named only when the search reached it before its limit.
TEST(Search, NotesTooLargeAreNamedOnlyWhenReached) {
  TempVault t;
  for (int i = 0; i < 300; ++i) t.put("a/n" + std::to_string(100 + i) + ".md", "hit " + std::to_string(i) + "\n");
  t.put("b/huge.md", std::string(kLargeNoteCap + 1, 'h'));
  t.put("c/last.md", "hit last\n");
  Vault v = t.open();

  std::vector<std::string> notScanned;
  auto early = v.Search("hit", "", false, false, 10, &notScanned);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->first.size(), 10u);
  EXPECT_TRUE(early->second);
  EXPECT_TRUE(notScanned.empty());

  auto through = v.Search("hit", "", false, false, 301, &notScanned);
  ASSERT_TRUE(through);
  ASSERT_EQ(through->first.size(), 301u);
  EXPECT_EQ(through->first.back().Path, "c/last.md");
  EXPECT_FALSE(through->second);
  EXPECT_EQ(notScanned, Strings{"b/huge.md"});
}

// A literal query passes over notes that cannot hold it without running the pattern; the
// notes it finds must be those the pattern finds, wherever the text sits and however its
// case is written, including the two letters whose other case lies outside ASCII.
TEST(Search, LiteralQueriesFindWhatThePatternFinds) {
  TempVault t;
  // One note per place of the text in a note, and per length of what follows it.
  std::vector<std::string> offsets;
  for (size_t at = 0; at < 40; ++at) {
    const std::string name = "o" + std::to_string(100 + at) + ".md";
    t.put(name, std::string(at, '.') + "Quixotic-Marker" + std::string(at % 17, '.'));
    offsets.push_back(name + ":1");
  }
  t.put("temp.md", "20 \xe2\x84\xaa" "elvin\n");  // KELVIN SIGN for K
  t.put("old.md", "the cla\xc5\xbf" "s of it\n");  // LONG S for s
  t.put("fr.md", "Caf\xc3\xa9 au lait\n");
  t.put("none.md", "quixotic marker\n");
  Vault v = t.open();
  auto lineCount = [&](const std::string& q, bool cs) {
    auto r = v.Search(q, "", false, cs, 1000);
    EXPECT_TRUE(r) << q;
    std::vector<std::string> out;
    if (r) {
      for (const auto& h : r->first) out.push_back(h.Path + ":" + std::to_string(h.Line));
    }
    return out;
  };
  EXPECT_EQ(lineCount("quixotic-marker", false), offsets);
  EXPECT_EQ(lineCount("QUIXOTIC-MARKER", false), offsets);
  EXPECT_EQ(lineCount("Quixotic-Marker", true), offsets);
  EXPECT_TRUE(lineCount("quixotic-Marker", true).empty());
  EXPECT_EQ(lineCount("kelvin", false), (std::vector<std::string>{"temp.md:1"}));
  EXPECT_EQ(lineCount("CLASS", false), (std::vector<std::string>{"old.md:1"}));
  EXPECT_EQ(lineCount("CAF\xc3\x89 AU", false), (std::vector<std::string>{"fr.md:1"}));
  EXPECT_TRUE(lineCount("kelvin", true).empty());
}

// A search reads every note of the vault: it must not leave each note's inode to be written
// back (the access time of a note not read for a day is renewed on read otherwise).
TEST(Search, LeavesAccessTimesAlone) {
  TempVault t;
  for (int i = 0; i < 100; ++i) t.put("n" + std::to_string(100 + i) + ".md", "line " + std::to_string(i) + "\n");
  const timespec dayOld[2] = {{1'000'000'000, 0}, {UTIME_OMIT, 0}};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, t.path("n" + std::to_string(100 + i) + ".md").c_str(), dayOld, 0), 0);
  }
  Vault v = t.open();
  auto r = v.Search("absent", "", false, false, 50);
  ASSERT_TRUE(r);
  auto tags = v.Tags();
  ASSERT_TRUE(tags);
  for (int i = 0; i < 100; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(t.path("n" + std::to_string(100 + i) + ".md").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000) << i;
  }
}

}  // namespace search_test
}  // namespace kavrino::vaultmcp
