/*
 * Pins the line diff down entry by entry: hand-written cases first, then random texts compared
 * with a plain counter table, then the two size limits. The last tests hold the message counter
 * and the JSON forms of a script diff, where the directly written text must equal the dump of the
 * built value. DiffLine equality covers type, content and line number, so a right line with a
 * wrong number fails too.
 */
#include "sourcecontrol/line_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace kavrino::sourcecontrol {
namespace {

// The number is the 1-based line in the edited text; removed lines and separators have no place
// there and carry 0.
DiffLine U(std::string c, int64_t n) { return {"unchanged", std::move(c), n}; }
DiffLine A(std::string c, int64_t n) { return {"added", std::move(c), n}; }
DiffLine R(std::string c) { return {"removed", std::move(c), 0}; }
DiffLine S() { return {"separator", "", 0}; }

// Numbers start at 1 in these tests, so the default 0 replaces nothing. Each line ends in "\n", so
// numbered(1, 30) splits into 31 lines, the last one empty.
std::string numbered(int from, int to, int replaced1 = 0, int replaced2 = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += (i == replaced1 || i == replaced2 ? "new " : "line ") + std::to_string(i) + "\n";
  }
  return out;
}

TEST(LineDiff, Cases) {
  std::vector<DiffLine> file30;
  for (int i = 6; i <= 9; ++i) file30.push_back(U("line " + std::to_string(i), i));
  file30.push_back(R("line 10"));
  file30.push_back(A("new 10", 10));
  for (int i = 11; i <= 14; ++i) file30.push_back(U("line " + std::to_string(i), i));

  struct Case {
    std::string name, before, after;
    int context;
    std::vector<DiffLine> want;
  };
  // An empty text counts as one empty line, which is why "" against "a" removes a line as well as
  // adding one. In the context 0 case the single separator stands for the unchanged b and c.
  std::vector<Case> cases = {
      {"equal texts", "a\nb\n", "a\nb\n", 4, {}},
      {"empty against a", "", "a", 4, {R(""), A("a", 1)}},
      {"x against y", "x", "y", 4, {R("x"), A("y", 1)}},
      {"line added before the trailing empty line", "a\n", "a\nb\n", 4, {U("a", 1), A("b", 2), U("", 3)}},
      {"one line replaced in 30", numbered(1, 30), numbered(1, 30, 10), 4, file30},
      {"carriage return is part of the line", "a\r\nb\n", "a\nb\n", 4, {R("a\r"), A("a", 1), U("b", 2), U("", 3)}},
      {"context 0 keeps changes with separators between runs", "a\nb\nc\nd\n", "A\nb\nc\nD\n", 0,
       {R("a"), A("A", 1), S(), R("d"), A("D", 4)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generateDiffWithContext(c.before, c.after, c.context), c.want) << c.name;
  }
}

TEST(LineDiff, TwoDistantChangesGiveOneSeparator) {
  auto d = generateDiffWithContext(numbered(1, 30), numbered(1, 30, 3, 25), 4);
  int separators = 0;
  for (const auto& l : d) separators += l.Type == "separator";
  EXPECT_EQ(separators, 1);
  EXPECT_NE(d.front().Type, "separator");
  EXPECT_NE(d.back().Type, "separator");
}

// A tie puts the removed line first; the walk prefers an added line only when that keeps
// a longer common subsequence.
TEST(LineDiff, TableWalkOrder) {
  auto lines = [](std::vector<std::string_view> v) { return v; };
  // Removing x or adding y both leave a common length of 1, so x goes first. After that only
  // adding y keeps the match on a, and the second a is left over as added.
  EXPECT_EQ(generateFullDiff(lines({"x", "a"}), lines({"y", "a", "a"})),
            (std::vector<DiffLine>{R("x"), A("y", 1), U("a", 2), A("a", 3)}));
  // Adding the first a keeps the common pair x, a (length 2), while removing x would keep only a
  // (length 1), so the added line comes first.
  EXPECT_EQ(generateFullDiff(lines({"x", "a"}), lines({"a", "x", "a"})),
            (std::vector<DiffLine>{A("a", 1), U("x", 2), U("a", 3)}));
}

// The walk over a plain table of counters, the definition the faster table must match
// entry for entry, ties included.
std::vector<DiffLine> referenceTableDiff(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b) {
  size_t m = a.size(), n = b.size();
  // c[i][j] is the longest common length of a from i and b from j. The extra row and column stay 0
  // for an exhausted text, and filling runs backwards because each cell reads row i + 1 or column
  // j + 1.
  std::vector<std::vector<int>> c(m + 1, std::vector<int>(n + 1, 0));
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) c[i][j] = a[i] == b[j] ? c[i + 1][j + 1] + 1 : std::max(c[i + 1][j], c[i][j + 1]);
  }
  std::vector<DiffLine> out;
  size_t i = 0, j = 0;
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      out.push_back(U(std::string(b[j]), int64_t(j + 1)));
      ++i, ++j;
    } else if (c[i][j + 1] > c[i + 1][j]) {
      out.push_back(A(std::string(b[j]), int64_t(j + 1)));
      ++j;
    } else {
      out.push_back(R(std::string(a[i++])));
    }
  }
  // The walk ended because one text ran out, so at most one of these two loops has work.
  for (; i < m; ++i) out.push_back(R(std::string(a[i])));
  for (; j < n; ++j) out.push_back(A(std::string(b[j]), int64_t(j + 1)));
  return out;
}

// Few distinct lines make many ties; lengths past 64 and 128 cross the table's word
// boundaries; a shared head and tail exercise the parts walked without a table.
TEST(LineDiff, TableMatchesPlainTableOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a reported round can be repeated.
  std::mt19937 rng(12345);
  // The generated lines are views into these strings, which therefore have to outlive both inputs.
  const std::vector<std::string> alphabet = {"a", "b", "c", "end", ""};
  for (int round = 0; round < 600; ++round) {
    size_t distinct = 1 + rng() % alphabet.size();
    auto text = [&](size_t len) {
      std::vector<std::string_view> v;
      for (size_t k = 0; k < len; ++k) v.push_back(alphabet[rng() % distinct]);
      return v;
    };
    size_t maxLen = round % 3 == 0 ? 200 : 20;
    // Lengths run from 0 to 199 or 0 to 19, so inputs with no lines at all occur as well.
    auto a = text(rng() % maxLen), b = text(rng() % maxLen);
    if (round % 4 == 1) {
      auto head = text(rng() % 10), tail = text(rng() % 10);
      a.insert(a.begin(), head.begin(), head.end());
      b.insert(b.begin(), head.begin(), head.end());
      a.insert(a.end(), tail.begin(), tail.end());
      b.insert(b.end(), tail.begin(), tail.end());
    }
    ASSERT_EQ(generateFullDiff(a, b), referenceTableDiff(a, b)) << "round " << round;
  }
}

// The lines are all distinct, so a line can match only its own copy and the change counts below
// are exact.
std::vector<std::string> manyLines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("local v" + std::to_string(i) + " = 1");
  return out;
}

size_t changes(const std::vector<DiffLine>& d) {
  return size_t(std::count_if(d.begin(), d.end(), [](const DiffLine& l) { return l.Type != "unchanged"; }));
}

// 2,827 lines each fit the table (2,828² counters); 2,828 lines take the prefix/suffix
// diff, which agrees for one changed middle line but shows a moved line as one block.
TEST(LineDiff, SizeRuleBoundary) {
  // 2,828² is 7,997,584 and fits within 8,000,000 cells; 2,829² is 8,003,241 and does not.
  for (int n : {2827, 2828}) {
    std::vector<std::string> a = manyLines(n), changed = a, moved = a;
    changed[size_t(n / 2)] = "changed";
    std::rotate(moved.begin(), moved.begin() + 1, moved.end());
    // Views are taken only after the edit and the rotation, since both alter the strings they
    // point into.
    std::vector<std::string_view> va(a.begin(), a.end()), vc(changed.begin(), changed.end()),
        vm(moved.begin(), moved.end());
    EXPECT_EQ(generateFullDiff(va, vc), generatePrefixSuffixDiff(va, vc)) << n;
    // The table sees the first line moved to the end as one removal and one addition. Without a
    // common head or tail the prefix/suffix diff replaces all n lines, giving 2n changes.
    EXPECT_EQ(changes(generateFullDiff(va, vm)), n == 2827 ? 2u : 2u * size_t(n)) << n;
  }
}

TEST(LineDiff, OversizedInputsGiveNoDiff) {
  // 400,000 newlines split into 400,001 lines, already over the limit before the other text is
  // counted.
  std::string feeds(kMaxDiffInputLines, '\n');
  EXPECT_TRUE(generateDiffWithContext(feeds, "x", 4).empty());
  // Just below the limit (both texts together) the output is exact.
  std::string below(kMaxDiffInputLines / 2 - 2, '\n');
  // Each text has 199,999 lines, 399,998 together. The x takes the place of the last empty line
  // and so has number 199,999.
  auto d = generateDiffWithContext(below, below + "x", 4);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), A("x", int64_t(kMaxDiffInputLines / 2 - 1)));
}

TEST(LineDiff, MessageIDsAreUniqueAndCounted) {
  std::string a = generateMessageID(), b = generateMessageID();
  long long sa = 0, sb = 0, na = 0, nb = 0;
  ASSERT_TRUE(RE2::FullMatch(a, R"(msg_(\d+)_(\d+))", &sa, &na)) << a;
  ASSERT_TRUE(RE2::FullMatch(b, R"(msg_(\d+)_(\d+))", &sb, &nb)) << b;
  // Only the step between two IDs is checked, since other tests in the process may have advanced
  // the counter.
  EXPECT_EQ(nb, na + 1);
}

TEST(LineDiff, ScriptDiffJsonRoundTripAndStrictDecode) {
  ScriptDiff d;
  d.SessionID = "chat";
  d.MessageID = "msg_1_1";
  d.ChatMessageIndex = 3;
  d.Path = "game.Workspace.A";
  d.FileName = "A.server.lua";
  d.ScriptType = "Script";
  d.Diff = {R("a"), A("b", 1)};
  d.OriginalContent = "a";
  d.EditedContent = "b";
  base::Json j = scriptDiffToJson(d);
  // The exact text fixes member order as well as names. The empty LocalPath and the false
  // TurnIndexFixed are left out, while a false isFileSync is written.
  EXPECT_EQ(base::dumpJson(j),
            R"({"type":"script_diff","session_id":"chat","messageId":"msg_1_1","chatMessageIndex":3,)"
            R"("path":"game.Workspace.A","fileName":"A.server.lua","scriptType":"Script","isFileSync":false,)"
            R"("diff":[{"type":"removed","content":"a","lineNum":0},{"type":"added","content":"b","lineNum":1}],)"
            R"("originalContent":"a","editedContent":"b"})");
  auto back = scriptDiffFromJson(j);
  ASSERT_TRUE(back.has_value());
  // ScriptDiff has no equality operator, so the round trip is compared through its dump.
  EXPECT_EQ(base::dumpJson(scriptDiffToJson(*back)), base::dumpJson(j));

  d.Diff.clear();
  EXPECT_TRUE(scriptDiffToJson(d)["diff"].is_null());
  // In turn: text for an integer, a number for a flag, an object for the list, a fraction for a
  // line number, and a top level that is no object.
  for (const char* bad : {R"({"chatMessageIndex":"3"})", R"({"turnIndexFixed":1})", R"({"diff":{}})",
                          R"({"diff":[{"lineNum":1.5}]})", R"([1])"}) {
    EXPECT_FALSE(scriptDiffFromJson(*base::parseJson(bad)).has_value()) << bad;
  }
}

// The route writes the record's text directly; it must be the text of the JSON value,
// member for member and byte for byte, whatever the texts hold.
TEST(LineDiff, ScriptDiffTextIsTheDumpOfItsValue) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  // Besides escapes and valid UTF-8 these hold a stray byte, a cut sequence and an encoded
  // surrogate. The explicit length 10 keeps the text after the embedded NUL.
  const std::vector<std::string> texts = {
      "",        "plain text",        "say \"hi\" \\ back/slash", ascii, "caf\xc3\xa9 \xe2\x9c\x93",
      "bad \xff byte", "cut \xc3", "\xed\xa0\x80 surrogate", std::string("nul\0inside", 10)};
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    auto pick = [&] { return texts[rng() % texts.size()]; };
    ScriptDiff d;
    d.Type = pick();
    d.SessionID = rng() % 2 ? pick() : "";
    d.MessageID = pick();
    // Shifts the 32-bit draw to -2³¹ up to 2³¹ - 1, so negative indexes are written too.
    d.ChatMessageIndex = static_cast<int64_t>(rng()) - (int64_t(1) << 31);
    d.Path = pick();
    d.LocalPath = rng() % 2 ? pick() : "";
    d.FileName = pick();
    d.ScriptType = pick();
    d.IsFileSync = rng() % 2;
    // Zero entries is one of the four draws, which covers the null form of the diff.
    for (size_t k = rng() % 4; k > 0; --k) d.Diff.push_back({pick(), pick(), static_cast<int64_t>(rng() % 100000)});
    d.OriginalContent = pick();
    d.EditedContent = pick();
    d.TurnIndexFixed = rng() % 2;
    ASSERT_EQ(scriptDiffJsonText(d), base::dumpJson(scriptDiffToJson(d)));
  }
}

}  // namespace
}  // namespace kavrino::sourcecontrol
