/*
 * Checks the scanner through its public functions, from the entry cutter down to strings and
 * inline tables. One test takes a full text that has to come back byte for byte, one the texts
 * refused as a whole, and two the helpers for keys, headers, strings and inline tables. Many cases
 * sit in lists of inputs whose loop prints the failing text, so a new case is often one more line
 * there.
 */
#include "extensions/toml_scanner.h"

#include <gtest/gtest.h>

namespace kavrino::extensions {
namespace toml_scanner_test {

std::string joined(const std::vector<tomlEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.text;
  return out;
}

TEST(TOMLScanner, EntriesGiveTheTextBackAndCarryTheirTable) {
  // Mixes CRLF and LF, a header with spaces and quotes in its name, an array over four lines and a
  // literal string holding a header-like line. The line [1], [true], does not pass for a header
  // because a comma follows its first bracket pair.
  const std::string text =
      "# top\r\n"
      "model = \"o3\"\r\n"
      "\r\n"
      "[mcp_servers . \"kavrino\"] # note\r\n"
      "args = [\r\n"
      "  \"a\",\r\n"
      "  [1], [true],\r\n"
      "]\r\n"
      "doc = '''\n[mcp_servers.kavrino]\n'''\n"
      "last = 1";
  auto entries = scanTOMLEntries(text);
  ASSERT_TRUE(entries);
  EXPECT_EQ(joined(*entries), text);
  ASSERT_EQ(entries->size(), 7u);
  EXPECT_EQ((*entries)[0].kind, tomlEntryKind::comment);
  EXPECT_EQ((*entries)[1].kind, tomlEntryKind::keyValue);
  EXPECT_EQ((*entries)[1].table, "");
  EXPECT_EQ((*entries)[3].kind, tomlEntryKind::header);
  // Compared through canonicalTOMLPath because the parts are joined by U+0000, not by a dot.
  EXPECT_EQ((*entries)[3].table, canonicalTOMLPath("mcp_servers.kavrino"));
  EXPECT_EQ((*entries)[3].rawTable, "mcp_servers . \"kavrino\"");
  const tomlEntry& args = (*entries)[4];
  EXPECT_EQ(args.key, "args");
  // The CRs are gone here but still present in text.
  EXPECT_EQ(args.value, " [\n  \"a\",\n  [1], [true],\n]");
  EXPECT_EQ(args.text, "args = [\r\n  \"a\",\r\n  [1], [true],\r\n]\r\n");
  EXPECT_EQ((*entries)[5].key, "doc");  // the header-looking line is string content
  EXPECT_EQ((*entries)[6].text, "last = 1");
  EXPECT_EQ((*entries)[6].table, canonicalTOMLPath("mcp_servers.kavrino"));
}

TEST(TOMLScanner, RefusesTextsItCannotCutSafely) {
  const char* refused[] = {
      "[a] x\n",
      "[a\n",
      "[[a]\n",
      "just words\n",
      "a b = 1\n",
      "a. = 1\n",
      "'''a''' = 1\n",
      "a = \"open\n",
      "a = [1,\n",                        // runs into the end
      "a = [\n  [\"name\"]\n]\n",           // a quoted one-element array looks like a header
      "a = [1,\n[b]\nc = 2\n",
      "a = ]\n",
      "a = \"\"\"x\"\"\"\"\"\"\n",         // six quotes close nothing
  };
  for (const char* t : refused) EXPECT_FALSE(scanTOMLEntries(t)) << t;
  // A lone [1] reads as a number, so the scan goes on; a quoted name in its place is refused
  // above.
  EXPECT_TRUE(scanTOMLEntries("a = [\n  [1]\n,  [true]\n]\n"));
  EXPECT_TRUE(scanTOMLEntries(""));
}

TEST(TOMLScanner, KeysHeadersAndStrings) {
  EXPECT_EQ(splitTOMLDottedKey(" a . \"b.c\" . 'd' "), (std::vector<std::string>{"a", "b.c", "d"}));
  EXPECT_EQ(splitTOMLDottedKey("\"\\u00E9\""), (std::vector<std::string>{"\xC3\xA9"}));
  for (const char* bad : {"", "a.", ".a", "a b", "\"a\"b", "\"\\q\"", "a.'b"}) EXPECT_FALSE(splitTOMLDottedKey(bad)) << bad;
  EXPECT_EQ(canonicalTOMLPath("mcp_servers.kavrino"), canonicalTOMLPath("\"mcp_servers\" . 'kavrino'"));
  // The literal is split because \x01a would be read as the single hex escape 0x1A.
  EXPECT_EQ(canonicalTOMLPath("a b"), "\x01" "a b");

  EXPECT_TRUE(wellFormedTOMLHeader("[a] # note"));
  EXPECT_TRUE(wellFormedTOMLHeader("[[a.b]]"));
  EXPECT_FALSE(wellFormedTOMLHeader("[a]]"));
  EXPECT_FALSE(looksLikeTOMLHeader("[1]"));
  EXPECT_FALSE(looksLikeTOMLHeader("[-inf]"));
  EXPECT_FALSE(looksLikeTOMLHeader("[1_000]"));
  EXPECT_TRUE(looksLikeTOMLHeader("[\"name\"]"));
  // Judged after decoding, so a quoted 0x1 counts as a number.
  EXPECT_FALSE(looksLikeTOMLHeader("[\"0x1\"]"));

  // No value means the string must be refused.
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case strings[] = {
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\U0001F600\"", "\xF0\x9F\x98\x80"},
      {"\"\\UFFFFFFFF\"", "\xEF\xBF\xBD"},
      {"\"a\\e\\tb\"", "a\x1b\tb"},
      {"\"\\q\"", std::nullopt},
      {"\"\\", std::nullopt},
      {"'C:\\path'", "C:\\path"},
      {"\"\"\"\nx\"\"\"\"\"", "x\"\""},
      {"\"\"\"a \\\n   b\"\"\"", "a b"},
      {"\"\"\"a \\ x\"\"\"", std::nullopt},
      {"'''\r\nraw\\n'''", "raw\\n"},
      {"\"\"\"x\"\"\"\"\"\"", std::nullopt},
  };
  for (const auto& c : strings) {
    auto d = decodeTOMLStringAt(c.text, 0);
    EXPECT_EQ(d ? std::optional<std::string>(d->value) : std::nullopt, c.value) << c.text;
  }
  EXPECT_EQ(firstTOMLString(" [\"mcp\", \"x\"]"), "mcp");
  EXPECT_FALSE(firstTOMLString(" # \"mcp\""));
  EXPECT_EQ(tomlStringValue(" \"kavrino-ruroz\" # managed"), "kavrino-ruroz");
  EXPECT_FALSE(tomlStringValue(" \"a\" \"b\""));
  EXPECT_FALSE(tomlStringValue(" [\"a\"]"));
}

TEST(TOMLScanner, InlineTables) {
  auto t = parseTOMLInlineTable(" { A = \"1\", b.c = 'x', } # keep", false);
  ASSERT_TRUE(t);
  // The trailing comma adds no third item.
  ASSERT_EQ(t->items.size(), 2u);
  EXPECT_EQ(t->items[0].raw, "A = \"1\"");
  EXPECT_EQ(t->items[1].path, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(t->trailingComment, "# keep");
  EXPECT_TRUE(parseTOMLInlineTable("{}", false));
  EXPECT_FALSE(parseTOMLInlineTable("{ a = { b = 1 } }", false));
  auto nested = parseTOMLInlineTable("{ a = { b = 1 }, \"c.d\" = [1, 2] }", true);
  ASSERT_TRUE(nested);
  // One part, since the dot is inside quotes.
  EXPECT_EQ(nested->items[1].path, (std::vector<std::string>{"c.d"}));
  // Nesting is allowed here, so none of these can be refused for its depth; the last one fails for
  // its line break.
  for (const char* bad : {"{ a = \"\"\"x\"\"\" }", "{ a = 1 # c }", "{ a = 1 ]", "{ a = 1", "{ a }", "{ a = 1 } x",
                          "{ a = 1,\n b = 2 }"})
    EXPECT_FALSE(parseTOMLInlineTable(bad, true)) << bad;
}

}  // namespace toml_scanner_test
}  // namespace kavrino::extensions
