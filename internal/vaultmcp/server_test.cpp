/*
 * Drives the MCP server end to end through in-memory readers and writers, and checks its exact
 * answers and the files left on disk. Most tests build a temporary vault, pass JSON-RPC lines
 * through serve or callText, and compare the parsed responses. Each serve call runs a fresh Server
 * to the end of its input, so state carries over between calls only through the vault and its
 * files. Number reading, size formatting and folder descriptions are also tested by calling their
 * functions directly.
 */
#include "internal/vaultmcp/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "internal/mcpwire/testing_requests.h"
#include "internal/vaultmcp/testing_vault.h"

namespace kavrino::vaultmcp {
namespace server_test {

using base::Json;
using testing::TempVault;

// Hands out the input in pieces of a fixed size, so that lines cross reads.
class ChunkReader : public Reader {
 public:
  // The piece size must be above zero: a piece of 0 makes the first read answer 0, which the
  // server takes as the end of the input.
  ChunkReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the caller's room, the piece size and what is left. With 10 bytes and a
    // piece of 7 the reads give 7, then 3, then 0, and that 0 ends the session.
    size_t take = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  // Appends and reports success, so one string gathers the output of a whole session however the
  // server splits its writes.
  base::Status write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// Fails on the very first read, so Run meets an input error before it has seen any request.
class FailingReader : public Reader {
 public:
  base::Result<size_t> read(char*, size_t) override { return base::fail("read: input/output error"); }
};

// The response lines of a whole session.
std::vector<Json> serve(const Vault& v, const std::string& input, size_t piece = 65536) {
  ChunkReader in(input, piece);
  StringWriter out;
  // The server keeps references to the reader and the writer, so both are declared before it and
  // outlive it.
  Server s(v, in, out);
  auto status = s.Run();
  // An input that simply ends must count as success. The check does not abort, so the answers
  // written so far are still parsed and returned.
  EXPECT_TRUE(status) << status.error().text();
  std::vector<Json> lines;
  size_t start = 0;
  while (start < out.out.size()) {
    size_t nl = out.out.find('\n', start);
    EXPECT_NE(nl, std::string::npos);
    auto j = base::parseJson(std::string_view(out.out).substr(start, nl - start));
    EXPECT_TRUE(j);
    // A line that does not parse is kept as a null value, so the later answers keep their index
    // and the count still matches the lines written.
    lines.push_back(j ? *j : Json());
    start = nl + 1;
  }
  return lines;
}

// Dumping the request as JSON escapes line ends inside argument strings, so multi-line content
// still travels as a single request line. The line end added here closes it.
std::string callLine(int id, const std::string& tool, const Json& args) {
  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  return base::dumpJson(req) + "\n";
}

// The text of a tool result, with "Error: " in front when it is an error result.
std::string callText(const Vault& v, const std::string& tool, const Json& args) {
  auto lines = serve(v, callLine(1, tool, args));
  // A missing or extra answer becomes a text that no expectation matches, instead of an index past
  // the end of the list.
  if (lines.size() != 1) return "<no answer>";
  const Json& result = lines[0]["result"];
  std::string text = result["content"][0]["text"].get<std::string>();
  // Checks both directions at once: an error result must start with the prefix, and a text with
  // the prefix must be marked as an error. Tests can then compare the text alone and still cover
  // isError.
  EXPECT_EQ(result.contains("isError"), text.rfind("Error: ", 0) == 0) << text;
  return text;
}

TEST(Server, Initialize) {
  TempVault t;
  Vault v = t.open();
  // Three cases of version choice: a supported version is echoed back, while an unknown one and
  // missing params both get 2025-11-25. The second id is a string, to show that ids return with
  // their own type.
  auto lines = serve(v,
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
                     "\n"
                     R"({"jsonrpc":"2.0","id":"two","method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
                     "\n"
                     R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"
                     "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(lines[1]["id"], "two");
  EXPECT_EQ(lines[1]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(lines[2]["result"]["protocolVersion"], "2025-11-25");
  const Json& r = lines[0]["result"];
  EXPECT_EQ(base::dumpJson(r["capabilities"]), R"({"tools":{}})");
  EXPECT_EQ(base::dumpJson(r["serverInfo"]), R"({"name":"obsidian","title":"Obsidian","version":"1.0.0"})");
  EXPECT_EQ(r["instructions"],
            "The user's Obsidian vault \"vault\" (" + t.root +
                "). Notes are Markdown files; paths are relative to the vault, and a note can also be named the way an "
                "[[internal link]] names it. Link notes with [[Note name]] and tag them with #tags, the way Obsidian "
                "does. You can read and change notes. Use search_notes or list_notes to find notes before reading "
                "them.");
  // This request has no line end, so it is served only because the end of the input also closes a
  // line.
  auto readOnly = serve(t.open(true), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")[0];
  EXPECT_NE(readOnly["result"]["instructions"].get<std::string>().find(
                "It is connected read-only: you can read and search notes but not change them."),
            std::string::npos);
}

TEST(Server, ToolListFollowsReadOnly) {
  TempVault t;
  // Collects names in answer order, so the comparisons below fix the order of the tools as well as
  // the set.
  auto names = [](const Json& resp) {
    std::vector<std::string> out;
    for (const auto& tool : resp["result"]["tools"]) out.push_back(tool["name"]);
    return out;
  };
  auto all = serve(t.open(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")[0];
  EXPECT_EQ(names(all), (std::vector<std::string>{"list_notes", "read_note", "search_notes", "list_tags", "get_links",
                                                  "write_note", "edit_note", "append_note", "move_note",
                                                  "delete_note"}));
  for (const auto& tool : all["result"]["tools"]) {
    EXPECT_EQ(tool["annotations"]["destructiveHint"], tool["name"] == "delete_note") << tool["name"];
  }
  // Index 3 is list_tags, which takes no arguments: its schema keeps an empty properties object
  // and has no required list.
  EXPECT_EQ(base::dumpJson(all["result"]["tools"][3]["inputSchema"]), R"({"type":"object","properties":{}})");
  EXPECT_EQ(base::dumpJson(all["result"]["tools"][1]),
            R"({"name":"read_note","description":"Read a note. `path` is relative to the vault (\"Projects/Game.md\"), or a note name like a [[link]] (\"Game\").","inputSchema":{"type":"object","properties":{"path":{"type":"string","description":"Note path or name."},"start_line":{"type":"integer","description":"First line to return (1-based). Optional."},"end_line":{"type":"integer","description":"Last line to return. Optional."}},"required":["path"]},"annotations":{"readOnlyHint":true,"destructiveHint":false}})");

  Vault ro = t.open(true);
  EXPECT_EQ(names(serve(ro, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")[0]),
            (std::vector<std::string>{"list_notes", "read_note", "search_notes", "list_tags", "get_links"}));
  // Leaving a tool out of the list is not enough, since a client can still call it by name. The
  // call itself must be refused and must leave no file behind.
  EXPECT_EQ(callText(ro, "write_note", {{"path", "x"}, {"content", "y"}}),
            "Error: this vault is connected read-only (Settings > MCP connections)");
  EXPECT_FALSE(t.exists("x.md"));
}

TEST(Server, ProtocolErrorsAndUnreadableLines) {
  TempVault t;
  Vault v = t.open();
  // Eleven lines go in and eight answers come out: the two blank lines and the ping without an id
  // get none. The ping with an explicit null id does get one, so a null id differs from an absent
  // id. Leading spaces and a carriage return before the line end are accepted.
  std::string input =
      "\n"
      "   \n"
      "[{\"id\":1,\"method\":\"ping\"}]\n"
      "not json\n"
      "{\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":7}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
      "  {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}";  // the last line has no line end
  // Pieces of 7 bytes split nearly every request across reads, so the server has to join partial
  // lines, and one read may also hold the end of one line and the start of the next.
  auto lines = serve(v, input, 7);
  ASSERT_EQ(lines.size(), 8u);
  // Lines that are no request are answered with a null id.
  EXPECT_EQ(base::dumpJson(lines[0]), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_EQ(base::dumpJson(lines[1]), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // Drops the two answers with a null id, so from here index 0 is the request with id 3.
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(base::dumpJson(lines[0]),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: resources/list"}})");
  EXPECT_EQ(base::dumpJson(lines[1]),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})");
  EXPECT_EQ(lines[2]["error"]["code"], -32602);
  // An unknown tool name is a tool result with isError, while params without a usable name, as in
  // ids 4 and 5, are the protocol error -32602.
  EXPECT_EQ(base::dumpJson(lines[3]),
            R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"Error: unknown tool \"nope\""}],"isError":true}})");
  EXPECT_EQ(base::dumpJson(lines[4]), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(base::dumpJson(lines[5]), R"({"jsonrpc":"2.0","id":8,"result":{}})");
}

TEST(Server, JSONRPCRulesBeforeDispatch) {
  TempVault t;
  Vault v = t.open();
  ChunkReader in(mcpwire::testing_requests::jsonRPCCaseInput(), 65536);
  StringWriter out;
  Server s(v, in, out);
  ASSERT_TRUE(s.Run());
  // Splitting output that ends with a line end leaves one empty last piece. It is checked first
  // and then left out of the comparison, so a missing final line end is not hidden.
  auto lines = base::split(out.out, '\n');
  ASSERT_EQ(lines.back(), "") << "output must end with a line end";
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), mcpwire::testing_requests::jsonRPCCaseAnswers());
  // The write_note notification among the cases was not served either.
  EXPECT_FALSE(t.exists("n.md"));
}

TEST(Server, LongLines) {
  TempVault t;
  Vault v = t.open();
  // Several megabytes are read whole.
  std::string content(5 * 1024 * 1024, 'a');
  auto lines = serve(v, callLine(1, "write_note", {{"path", "Big"}, {"content", content}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"]["content"][0]["text"], "Created Big.md");
  EXPECT_EQ(t.get("Big.md").size(), content.size());

  // Past the cap the request is refused by its own id, and the next line is served.
  std::string huge(kMaxRequestLine + 10, 'b');
  // The id stands after the oversized content, so the server has to find it beyond the part it may
  // keep. Of the six lines, the ping is served, the three long objects with an id are refused, and
  // the long notification without an id and the long array get no answer.
  std::string input = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"write_note","arguments":{"path":"Huge","content":")" +
                      huge + R"("}},"id":"big-1"})" + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" +
                      R"({"method":"notifications/x","params":")" + huge + "\"}\n" + "[" + huge + "]\n" +
                      R"({"params":")" + huge + R"(","id":9})" + "\n" +
                      // A notification's name with an id is a request, answered like any other.
                      R"({"method":"notifications/x","params":")" + huge + R"(","id":"n"})" + "\n";
  lines = serve(v, input);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(base::dumpJson(lines[0]),
            R"({"jsonrpc":"2.0","id":"big-1","error":{"code":-32600,"message":"request line is longer than 16777216 bytes"}})");
  EXPECT_EQ(base::dumpJson(lines[1]), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(lines[2]["id"], 9);
  EXPECT_EQ(lines[3]["id"], "n");
  // The refused write_note must not have run on the part of its line that was read.
  EXPECT_FALSE(t.exists("Huge.md"));
}

TEST(Server, ReadFailureEndsRun) {
  TempVault t;
  FailingReader in;
  StringWriter out;
  Server s(t.open(), in, out);
  auto status = s.Run();
  ASSERT_FALSE(status);
  // The reader's error comes back from Run with its text unchanged.
  EXPECT_EQ(status.error().text(), "read: input/output error");
}

TEST(Arguments, Numbers) {
  // With default 50 and maximum 500: "  20abc" skips the spaces, stops at the letters and gives
  // 20; 2.9 gives 2; 0, -3, "letters" and true fall back to 50. Values too large for the integer
  // type, 1e300 and the 23-digit string, give 500 rather than wrapping round.
  const std::pair<Json, int64_t> cases[] = {
      {Json::object(), 50},
      {{{"limit", "20"}}, 20},
      {{{"limit", "  20abc"}}, 20},
      {{{"limit", 0}}, 50},
      {{{"limit", -3}}, 50},
      {{{"limit", "letters"}}, 50},
      {{{"limit", "-3"}}, 50},
      {{{"limit", 9000}}, 500},
      {{{"limit", 2.9}}, 2},
      {{{"limit", 1e300}}, 500},
      {{{"limit", true}}, 50},
      {{{"limit", "99999999999999999999999"}}, 500},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(argInt(args, "limit", 50, 500), want) << base::dumpJson(args);
  // A maximum of 0 means no limit, and the value does not fit in 32 bits, so it would come back
  // changed if it passed through a narrower type.
  EXPECT_EQ(argInt({{"n", 123456789012}}, "n", 0, 0), 123456789012);
}

TEST(Tools, ListNotes) {
  TempVault t;
  // The 600 top-level notes and the one in Sub make 601, which is over the default limit of 500.
  // The three-digit names keep alphabetical and numeric order the same.
  for (int i = 0; i < 600; ++i) t.put(fmt::format("n{:03d}.md", i), "x");
  t.put("Sub/deep.md", std::string(2048, 'y'));
  Vault v = t.open();
  std::string text = callText(v, "list_notes", Json::object());
  auto lines = base::split(text, '\n');
  ASSERT_EQ(lines.size(), 503u);  // header, 500 files, the rest line, and the empty end
  EXPECT_EQ(lines[0], "601 files in vault \"vault\"");
  EXPECT_EQ(lines[1].substr(0, 16), "Sub/deep.md  (2.");
  EXPECT_EQ(lines[2].rfind("n000.md  (1 B, ", 0), 0u) << lines[2];
  // Index 0 is the header and 1 to 500 are files, so the rest line is at 501 and counts 601 - 500
  // = 101. The header still gives the full 601.
  EXPECT_EQ(lines[501], "… 101 more (narrow with folder)");

  // Booleans may arrive as strings in any letter case, and a count taken inside a folder covers
  // that folder alone.
  std::string sub = callText(v, "list_notes", {{"folder", "Sub"}, {"recursive", "FALSE"}});
  EXPECT_TRUE(sub.starts_with("1 files in \"Sub\" of vault \"vault\"\nSub/deep.md  (2.0 KB, ")) << sub;
  // A folder of "/" means the vault's root. Without recursion Sub/deep.md drops out, leaving 600
  // files, and a limit of 1 leaves 599 for the rest line.
  std::string top = callText(v, "list_notes", {{"folder", "/"}, {"recursive", "false"}, {"limit", "1"}});
  EXPECT_TRUE(top.starts_with("600 files in vault \"vault\"\nn000.md")) << top;
  EXPECT_TRUE(top.ends_with(")\n… 599 more (narrow with folder)\n")) << top;
  std::string capped = callText(v, "list_notes", {{"recursive", 0}, {"limit", 9000}});
  // The 603 pieces are the header, 601 files and the empty end. The number 0 therefore does not
  // switch recursion off, as 600 files would give 602, and a limit above the default is honoured.
  EXPECT_EQ(base::split(capped, '\n').size(), 603u);
  EXPECT_EQ(callText(v, "list_notes", {{"folder", "nope"}}), "Error: lstat " + t.path("nope") + ": No such file or directory");
  // No arguments at all: the defaults.
  auto resp = serve(v, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_notes"}})" "\n");
  EXPECT_TRUE(resp[0]["result"]["content"][0]["text"].get<std::string>().starts_with("601 files in vault"));
}

TEST(Tools, ReadNoteRanges) {
  TempVault t;
  t.put("Three.md", "one\ntwo\nthree\n");
  std::string big;
  for (int i = 0; i < 3000; ++i) big += std::string(99, 'a' + i % 26) + "\n";
  t.put("Big.md", big);
  Vault v = t.open();
  // The text after the last line end counts as a line even when it is empty, so three written
  // lines are reported as 4.
  EXPECT_EQ(callText(v, "read_note", {{"path", "Three"}}), "Three.md (4 lines)\n\none\ntwo\nthree\n");
  EXPECT_EQ(callText(v, "read_note", {{"path", "Three"}, {"end_line", 2}}), "Three.md lines 1-2 of 4\n\none\ntwo");
  // An end_line past the end is brought down to the last line, whereas a start_line past the end,
  // as in the next case, is an error.
  EXPECT_EQ(callText(v, "read_note", {{"path", "Three"}, {"start_line", "2"}, {"end_line", 99}}),
            "Three.md lines 2-4 of 4\n\ntwo\nthree\n");
  EXPECT_EQ(callText(v, "read_note", {{"path", "Three"}, {"start_line", 5}}),
            "Error: start_line 5 is past the end of \"Three.md\" (4 lines)");
  EXPECT_EQ(callText(v, "read_note", {{"path", "Missing"}}), "Error: no note \"Missing\" in the vault");

  std::string whole = callText(v, "read_note", {{"path", "Big.md"}});
  std::string header = whole.substr(0, whole.find("\n\n"));
  // Each line takes 100 bytes and 256 KB is 262144 bytes: 2621 lines take 262100 and one more
  // would pass the limit. The cut falls on a whole line, so reading goes on at 2622 with nothing
  // lost or repeated.
  EXPECT_EQ(header, "Big.md (3001 lines) — cut at 256 KB; continue with start_line=2622");
  // The 2 is the blank line after the header, and the 1 taken off is the line end of the last line
  // returned, which is left out.
  EXPECT_EQ(whole.size(), header.size() + 2 + 2621 * 100 - 1);
  std::string part = callText(v, "read_note", {{"path", "Big.md"}, {"start_line", 2622}});
  EXPECT_EQ(part.substr(0, part.find("\n\n")), "Big.md lines 2622-3001 of 3001");
  EXPECT_EQ(part.substr(part.find("\n\n") + 2, 3), std::string(3, 'a' + 2621 % 26));
}

TEST(Tools, ReadNoteOverTheReadCap) {
  TempVault t;
  std::string huge(kReadCap + 100, '\n');
  t.put("Huge.md", huge);
  std::string text = callText(t.open(), "read_note", {{"path", "Huge"}, {"start_line", 1}, {"end_line", 3}});
  // The line count covers just the part that was read: 8388608 line ends make 8388609 lines. The
  // four line ends at the end of the text are two after the header and two joining the three empty
  // lines.
  EXPECT_EQ(text, "Huge.md lines 1-3 of 8388609 — the note is over 8 MB; only the start was read\n\n\n\n");
}

TEST(Tools, WritingAndLinkTools) {
  TempVault t;
  t.put("Ideas/Game.md", "# Game\n## Tasks\n- one\n\n## Next\n");
  t.put("Hub.md", "[[Ideas/Game]] [[Game]]\n#tag\n");
  // The calls below build on one another: each sees the files as the earlier ones left them, so
  // their order matters.
  Vault v = t.open();
  EXPECT_EQ(callText(v, "write_note", {{"path", "New"}, {"content", "a"}}), "Created New.md");
  EXPECT_EQ(callText(v, "write_note", {{"path", "New"}, {"content", "b"}, {"overwrite", "True"}}), "Replaced New.md");
  EXPECT_EQ(callText(v, "edit_note", {{"path", "New"}, {"old_text", "b"}, {"new_text", "c"}}),
            "Edited New.md (1 replacement(s))");
  EXPECT_EQ(callText(v, "append_note", {{"path", "Game"}, {"content", "- two"}, {"heading", "Tasks"}}),
            "Appended to Ideas/Game.md");
  // The new line goes after the last text of the Tasks section, before the blank line that
  // separates it from the next heading.
  EXPECT_EQ(t.get("Ideas/Game.md"), "# Game\n## Tasks\n- one\n- two\n\n## Next\n");
  // Hub.md links to the note twice, by path and by name, but is listed once: linking notes are
  // counted, not links.
  EXPECT_EQ(callText(v, "get_links", {{"path", "Game"}}), "Ideas/Game.md\nLinks to (0): none\nLinked from (1): Hub.md");
  EXPECT_EQ(callText(v, "list_tags", Json::object()), "#tag  1\n");
  // The limit counts name matches along with text matches. The heading "# Game" would be a third
  // match, so the closing line says there are more.
  EXPECT_EQ(callText(v, "search_notes", {{"query", "game"}, {"limit", 2}}),
            "Hub.md:1: [[Ideas/Game]] [[Game]]\nIdeas/Game.md  (name matches)\n"
            "… more matches; raise limit or narrow the query\n");
  EXPECT_EQ(callText(v, "search_notes", {{"query", "zzz"}}), "No matches.");
  EXPECT_EQ(callText(v, "move_note", {{"path", "Game"}, {"new_path", "Archive/Game"}}),
            "Moved Ideas/Game.md to Archive/Game.md; updated links in 1 note(s)");
  // Just the link that spells out the old path is rewritten. [[Game]] still finds the note by its
  // name, so it stays as it was.
  EXPECT_EQ(t.get("Hub.md"), "[[Archive/Game]] [[Game]]\n#tag\n");
  // Hub.md now holds [[Archive/Game]], which this move would otherwise rewrite, so the count of 0
  // shows that the string "no" is read as false.
  EXPECT_EQ(callText(v, "move_note", {{"path", "Archive/Game"}, {"new_path", "Old"}, {"update_links", "no"}}),
            "Moved Archive/Game.md to Old.md; updated links in 0 note(s)");
  EXPECT_EQ(callText(v, "delete_note", {{"path", "Old"}}), "Moved Old.md to .trash/Old.md");
  // Arguments a tool does not know are ignored rather than refused.
  EXPECT_EQ(callText(t.open(), "list_tags", {{"unused", 1}}), "#tag  1\n");
  // The file is changed behind the open vault's back, and the next call must see the new content
  // instead of an earlier tag list.
  t.put("Hub.md", "");
  EXPECT_EQ(callText(v, "list_tags", Json::object()), "No tags in the vault.");
}

TEST(Formatting, SizesAndFolders) {
  // The unit is chosen before rounding: 1048575 bytes is still below 1 MB, so it shows as 1024.0
  // KB. In the last case 104858 bytes is just over a tenth of a megabyte, which gives 5.1 MB.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
      {5 * 1048576 + 104858, "5.1 MB"},
  };
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(formatSize(bytes), want) << bytes;
  TempVault t;
  Vault v = t.open();
  EXPECT_EQ(describeFolder(v, ""), "vault \"vault\"");
  // A path leading out of the vault is described as the vault itself, so the outside path does not
  // appear in the text.
  EXPECT_EQ(describeFolder(v, "../x"), "vault \"vault\"");
  // Doubled and trailing slashes are removed before the folder is shown.
  EXPECT_EQ(describeFolder(v, "A//B/"), "\"A/B\" of vault \"vault\"");
}

}  // namespace
}  // namespace kavrino::vaultmcp
