/*
 * Tests a JSON scanner that works on byte ranges and the store that puts accepted tools back into
 * a compaction request. The scanner tests turn a body into a map from member name to range and
 * compare slices of the original text, so spacing and escapes are checked exactly. The store tests
 * follow its order of calls: Prepare on an ordinary request gives a snapshot, Commit keeps it, and
 * a later Prepare on a compaction request with the same model and cache key gives a rewritten
 * body. Two builders supply the request texts, with their members in different orders.
 */
#include "codex/supervision/compaction_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "codex/supervision/json_spans.h"

namespace kavrino::codex::supervision {
namespace compaction_tools_test {

// A span is half open: end is the index just past the last byte. The result is a copy, so it may
// outlive the body.
std::string spanOf(std::string_view data, codexJSONSpan s) { return std::string(data.substr(s.start, s.end - s.start)); }

TEST(JSONSpans, TopLevelMembersSurviveTrickyStrings) {
  // Brackets, braces and escaped quotes inside strings; a name with a Unicode escape;
  // nested arrays of mixed brackets; a repeated member keeps its last value.
  const std::string body =
      R"( { "t\u006fols" : [{"description":"a ] } [ { \"quoted\" \\"}], "n":-1.5e3,"b":true ,)"
      R"("s":"x\\\"y","n":null, "input":[ {"a":[1,{"b":"]"}]} , "last" ] } trailing)";
  auto fields = codexTopLevelJSONFields(body);
  ASSERT_TRUE(fields);
  EXPECT_EQ(spanOf(body, fields->at("tools")), R"([{"description":"a ] } [ { \"quoted\" \\"}])");
  // n appears first as -1.5e3 and later as null; the later span is the one kept.
  EXPECT_EQ(spanOf(body, fields->at("n")), "null");
  EXPECT_EQ(spanOf(body, fields->at("b")), "true");
  // The string field comes back decoded: the raw bytes x\\\"y become x, backslash, quote, y.
  EXPECT_EQ(codexJSONStringField(body, *fields, "s"), "x\\\"y");
  auto last = codexJSONLastArrayElement(body, fields->at("input"));
  ASSERT_TRUE(last);
  EXPECT_EQ(spanOf(body, *last), R"("last")");
}

TEST(JSONSpans, MalformedBodiesAndEdgeValues) {
  // In order: no object, an array at the top, a trailing comma, a missing colon, an unclosed
  // string, an array closed by a brace, and an object that never closes.
  for (std::string bad : {"", "[1,2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":\"open}", "{\"a\":[1,2}", "{\"a\":1"}) {
    EXPECT_FALSE(codexTopLevelJSONFields(bad)) << bad;
  }
  auto empty = codexTopLevelJSONFields(" {  } ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The result pairs the index just past the closing quote with success. In these five bytes the
  // second backslash is itself escaped, so the quote after it closes the string.
  EXPECT_EQ(codexJSONSkipString(R"("a\\")", 0), (std::pair<size_t, bool>(5, true)));
  // Here the last quote is escaped, so the string runs off the end.
  EXPECT_EQ(codexJSONSkipString(R"("a\")", 0).second, false);
  EXPECT_EQ(codexJSONSkipValue("12,", 0), (std::pair<size_t, bool>(2, true)));
  EXPECT_FALSE(codexJSONSkipValue(",", 0).second);
  // Starting at index 1 of a one-byte text leaves no value to skip.
  EXPECT_FALSE(codexJSONSkipValue("x", 1).second);

  const std::string arrays = R"({"e":[ ],"one":[7],"s":"v","long":")" + std::string(5000, 'k') + "\"}";
  auto f = codexTopLevelJSONFields(arrays);
  ASSERT_TRUE(f);
  // An empty array has no last element, and a member that is not an array, such as "s" below,
  // gives none either.
  EXPECT_FALSE(codexJSONLastArrayElement(arrays, f->at("e")));
  EXPECT_EQ(spanOf(arrays, *codexJSONLastArrayElement(arrays, f->at("one"))), "7");
  EXPECT_FALSE(codexJSONLastArrayElement(arrays, f->at("s")));
  EXPECT_EQ(codexJSONStringField(arrays, *f, "long"), "");  // over 4096 bytes
  EXPECT_EQ(codexJSONStringField(arrays, *f, "one"), "");   // not a string
  EXPECT_EQ(codexJSONStringField(arrays, *f, "missing"), "");
}

TEST(JSONSpans, SpliceInsertsInNameOrderAndReplacesInPlace) {
  const std::string body = "{\"b\":1, \"tools\" : [],\"z\":2}";
  auto f = codexTopLevelJSONFields(body);
  ASSERT_TRUE(f);
  // tools exists, so its value is swapped and the spaces around its colon stay. a and tool_choice
  // are new, so they go right after the brace, sorted by name whatever order they are passed in.
  auto out = codexSpliceTopLevelJSON(body, *f, {{"tools", "[X]"}, {"tool_choice", "\"none\""}, {"a", "0"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"a\":0,\"tool_choice\":\"none\",\"b\":1, \"tools\" : [X],\"z\":2}");
  auto none = codexTopLevelJSONFields("{}");
  // An object without members gives no result when a member would have to be inserted.
  EXPECT_FALSE(codexSpliceTopLevelJSON("{}", *none, {{"a", "1"}}));
}

// The last input element carries no marker, so this is not a compaction request. extra is pasted
// in as it stands and must bring its own leading comma.
std::string ordinary(const std::string& model, const std::string& key, const std::string& tools,
                     const std::string& extra = "") {
  return R"({"model":")" + model + R"(","prompt_cache_key":")" + key + R"(","tools":)" + tools + extra +
         R"(,"input":[{"role":"user","content":"hi"}]})";
}

// The marker sits in the last input element. toolsMember is either empty or starts with a comma,
// since the text after it supplies the next one.
std::string compaction(const std::string& model, const std::string& key, const std::string& toolsMember) {
  return R"({"model":")" + model + R"(", "input":[{"a":1},{"content":")" + std::string(kCodexCompactionMarker) +
         R"( now"}],"prompt_cache_key":")" + key + "\"" + toolsMember + ",\"stream\":true}";
}

TEST(CompactionTools, RestoresTheLatestAcceptedToolsIntoACompactionRequest) {
  codexCompactionTools tools;
  const std::string toolsJSON = R"([{"type":"function","name":"x","description":"has ] and \" inside"}])";
  // The spaces around this colon are not part of the value: the restored body below has plain
  // false.
  auto first = tools.Prepare(ordinary("m1", "k1", toolsJSON, R"(,"parallel_tool_calls" : false)"));
  ASSERT_TRUE(first.snapshot);
  EXPECT_FALSE(first.restored);
  // Nothing is kept until the request was accepted.
  EXPECT_FALSE(tools.Prepare(compaction("m1", "k1", "")).restored);
  tools.Commit(first.snapshot);

  // An empty want means that Prepare must offer no rewritten body.
  struct Case {
    std::string body, want;
  } cases[] = {
      // No tools member: all three inserted after the brace in name order.
      {compaction("m1", "k1", ""),
       R"({"parallel_tool_calls":false,"tool_choice":"none","tools":)" + toolsJSON + "," +
           compaction("m1", "k1", "").substr(1)},
      // An empty tools array is replaced where it stands.
      {compaction("m1", "k1", R"(,"tools":[ ])"),
       R"({"parallel_tool_calls":false,"tool_choice":"none",)" + compaction("m1", "k1", ",\"tools\":" + toolsJSON).substr(1)},
      // Another model or cache key, or no marker in the last input element: unchanged.
      {compaction("m2", "k1", ""), ""},
      {compaction("m1", "k2", ""), ""},
      {R"({"model":"m1","prompt_cache_key":"k1","input":[{"c":")" + std::string(kCodexCompactionMarker) +
           R"("},{"c":"later"}]})",
       ""},
      {"not json " + compaction("m1", "k1", ""), ""},
      {R"({"model":"m1","prompt_cache_key":"k1","input":["x", ")" + std::string(kCodexCompactionMarker) + R"("],})", ""},
  };
  // The cases share one store holding the m1/k1 snapshot, and none of them may produce a snapshot
  // of its own.
  for (const auto& c : cases) {
    auto p = tools.Prepare(c.body);
    EXPECT_FALSE(p.snapshot) << c.body;
    if (c.want.empty()) {
      EXPECT_FALSE(p.restored) << c.body;
    } else {
      ASSERT_TRUE(p.restored) << c.body;
      EXPECT_EQ(*p.restored, c.want);
      // The rewrite must leave the marker in the last input element, or the result would no longer
      // count as a compaction request.
      EXPECT_TRUE(codexIsCompactionRequest("/v1/responses", *p.restored));
    }
  }
}

TEST(CompactionTools, KeepsEightPairsAndForgetsTheLeastRecentlyCommitted) {
  codexCompactionTools tools;
  // A failed ASSERT returns from this lambda alone; the test body goes on.
  auto commit = [&](const std::string& key, const std::string& t) {
    auto p = tools.Prepare(ordinary("m", key, t));
    ASSERT_TRUE(p.snapshot);
    tools.Commit(p.snapshot);
  };
  // Fills the store to its eight pairs, k0 being the oldest.
  for (int i = 0; i < 8; ++i) commit("k" + std::to_string(i), "[" + std::to_string(i) + "]");
  commit("k0", "[\"again\"]");  // now the most recent
  commit("k8", "[8]");          // evicts k1
  EXPECT_EQ(tools.lookup("m", "k0")->tools, "[\"again\"]");
  EXPECT_FALSE(tools.lookup("m", "k1"));
  EXPECT_TRUE(tools.lookup("m", "k2"));
  EXPECT_TRUE(tools.lookup("m", "k8"));

  // An oversize tools array is passed on and not kept.
  std::string huge = "[\"" + std::string(kCodexCompactionMaxTools, 'x') + "\"]";
  // The brackets and quotes bring the array to four bytes over the limit.
  EXPECT_FALSE(tools.Prepare(ordinary("m", "big", huge)).snapshot);
  // Blank model or cache key: nothing to key on.
  EXPECT_FALSE(tools.Prepare(ordinary(" ", "k", "[1]")).snapshot);
}

TEST(CompactionTools, RecognisesCompactionRequestsAndTheSwitch) {
  // The compact path is enough without a marker, while plain /responses needs the marker in the
  // last input element. A marker under another path, or in the instructions, does not count.
  EXPECT_TRUE(codexIsCompactionRequest("/api/ai/responses/compact", "{}"));
  EXPECT_TRUE(codexIsCompactionRequest("/responses", compaction("m", "k", "")));
  EXPECT_FALSE(codexIsCompactionRequest("/models", compaction("m", "k", "")));
  EXPECT_FALSE(codexIsCompactionRequest(
      "/responses", R"({"instructions":")" + std::string(kCodexCompactionMarker) + R"(","input":[{"c":"x"}]})"));

  // The switch ignores letter case and surrounding spaces; when it is on, no store is created.
  for (const char* v : {"YES", " true ", "1"}) {
    base::env::set("KAVRINO_CODEX_DISABLE_COMPACTION_TOOLS_RESTORE", v);
    EXPECT_FALSE(newCodexCompactionTools()) << v;
  }
  base::env::set("KAVRINO_CODEX_DISABLE_COMPACTION_TOOLS_RESTORE", "no");
  EXPECT_TRUE(newCodexCompactionTools());
  // The variable belongs to the whole process, so leaving it set would reach tests that run later.
  base::env::unset("KAVRINO_CODEX_DISABLE_COMPACTION_TOOLS_RESTORE");
}

}  // namespace compaction_tools_test
}  // namespace kavrino::codex::supervision
