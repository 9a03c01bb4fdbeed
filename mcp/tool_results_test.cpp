/*
 * Feeds literal JSON and plain output to the result helpers and compares the exact text that comes
 * back, so member order and spacing are part of what is checked. Responses are built in memory
 * with the id "1" and no test depends on another. The append and marker tests run tables of cases,
 * printing the input or the case name on a mismatch.
 */
#include "mcp/tool_results.h"

#include <gtest/gtest.h>

namespace kavrino::mcp {
namespace tool_results_test {

mcpwire::Response withResult(std::string result) { return mcpwire::resultResponse("1", std::move(result)); }

// The costs are 0.25 as a number and " 0.5 " as a padded text, giving 0.75. The array and string
// metadata and the cost of true add nothing, yet all "_metadata" members disappear.
TEST(ToolResults, MetadataIsStrippedAndItsCostsAdded) {
  auto r = withResult(
      R"({"content":[{"type":"text","text":"a","_metadata":{"cost_kavrinoActions":0.25}},)"
      R"({"type":"text","text":"b","_metadata":{"cost_kavrinoActions":" 0.5 "}}],)"
      R"("_metadata":[1],"z":{"_metadata":"x","y":{"_metadata":{"cost_kavrinoActions":true}}}})");
  EXPECT_DOUBLE_EQ(extractKavrinoActionsCostAndStripMetadata(&r), 0.75);
  // Keys come back sorted, so "text" stands before "type" although the input had them the other
  // way round.
  EXPECT_EQ(r.Result, R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"z":{"y":{}}})");
}

TEST(ToolResults, ResultsOfOtherShapesAreLeftAlone) {
  auto notJSON = withResult("not json");
  EXPECT_EQ(extractKavrinoActionsCostAndStripMetadata(&notJSON), 0);
  EXPECT_EQ(notJSON.Result, "not json");

  // Valid JSON without metadata is still encoded again, which shows as sorted keys at both levels.
  auto plain = withResult(R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(extractKavrinoActionsCostAndStripMetadata(&plain), 0);
  EXPECT_EQ(plain.Result, R"({"a":{"c":3,"d":2},"b":1})");

  // A metadata object inside metadata is not searched.
  EXPECT_EQ(stripResultMetadataAndCollectCost(
                base::parseJson(R"({"_metadata":{"_metadata":{"cost_kavrinoActions":5}}})").value())
                .second,
            0);
}

TEST(ToolResults, ErrorFlagAndPlaytestOutcome) {
  auto flagged = withResult(R"({"isError":true})");
  auto textTrue = withResult(R"({"isError":"true"})");
  auto ok = withResult(R"({"content":[]})");
  // Carries a JSON-RPC error instead of a result flag, the other way a call can fail.
  auto rpcError = mcpwire::errorResponse("1", -32000, "x");
  EXPECT_TRUE(hasToolError(&flagged));
  EXPECT_FALSE(hasToolError(&textTrue));
  EXPECT_FALSE(hasToolError(nullptr));
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &ok), "start");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(false, true, &ok), "stop");
  // Both flags at once give no event even for a good result.
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, true, &ok), "");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &flagged), "");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &rpcError), "");
}

TEST(ToolResults, TextAndScreenshots) {
  auto r = withResult(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"   "},)"
      R"({"type":"text","text":"b\nScreenshot saved to: /tmp/s/one.png \nScreenshot saved to:/tmp/s/one.png"},)"
      R"({"type":"text","text":"Screenshot saved to: /tmp/two.png"}]})");
  // The image and blank items leave no empty lines, and the space after the first one.png
  // survives.
  EXPECT_EQ(extractToolResultText(&r),
            "a\nb\nScreenshot saved to: /tmp/s/one.png \nScreenshot saved to:/tmp/s/one.png\n"
            "Screenshot saved to: /tmp/two.png");
  // The two one.png lines differ only in spacing around the path, so they trim to the same path
  // and count once.
  auto shots = extractPlaytestScreenshotsFromResponse(&r);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].path, "/tmp/s/one.png");
  EXPECT_EQ(shots[0].filename, "one.png");
  EXPECT_EQ(shots[1].filename, "two.png");

  // A number as "text" makes the whole content unreadable, which reads as empty.
  auto badItem = withResult(R"({"content":[{"type":"text","text":5}]})");
  EXPECT_EQ(extractToolResultText(&badItem), "");
}

TEST(ToolResults, AppendToolContent) {
  // The library turns a brace list of string-keyed pairs into an object.
  std::vector<base::Json> items = {base::Json{{"type", "text"}, {"text", "x"}}};
  struct Case {
    std::string result;
    std::string want;
  };
  // Covers an existing array, a missing one, a "content" of another type, and three results that
  // must stay untouched. In the second case "other" stays ahead of "content", so this path does
  // not sort keys.
  for (const auto& c : std::vector<Case>{
           {R"({"content":[{"type":"image"}],"isError":false})",
            R"({"content":[{"type":"image"},{"type":"text","text":"x"}],"isError":false})"},
           {R"({"other":1})", R"({"other":1,"content":[{"type":"text","text":"x"}]})"},
           {R"({"content":"text"})", R"({"content":[{"type":"text","text":"x"}]})"},
           {"not json", "not json"},
           {"null", "null"},
           {"", ""},
       }) {
    auto r = withResult(c.result);
    // An error is set by hand to show that appending changes Result and nothing else.
    r.Error = mcpwire::Error{-1, "kept"};
    appendToolContent(&r, items);
    EXPECT_EQ(r.Result, c.want) << c.result;
    EXPECT_EQ(r.ID, "1");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message, "kept");
  }
  // The space after the colon would be lost in encoding, so its survival shows that an empty item
  // list returns before any rewrite.
  auto unchanged = withResult(R"({"content": []})");
  appendToolContent(&unchanged, {});
  EXPECT_EQ(unchanged.Result, R"({"content": []})");
}

TEST(ToolResults, VFXFileMarkersLeaveTheOutputAndBecomeEntries) {
  struct Case {
    std::string name, output, want;
    std::vector<std::pair<std::string, std::string>> entries;  // path, kind
  };
  // In the broken-JSON row the second marker, b.png, is valid but follows the broken one on the
  // same line, so it yields no entry. A blank path keeps the text after it (" x"), while a
  // non-string path counts as broken and loses " y". In the last row three spellings share one
  // key: the first path is kept, the second sets "flipbook" and the third changes nothing.
  const std::vector<Case> cases = {
      {"no marker", "plain\n\nlines\n", "plain\n\nlines\n", {}},
      {"middle line", "first\nKAVRINO_VFX_FILE {\"path\": \"/r/a.png\"}\nlast", "first\nlast", {{"/r/a.png", ""}}},
      {"text kept before", "done KAVRINO_VFX_FILE\t{\"path\":\"a.png\",\"kind\":\"flipbook\"}", "done ",
       {{"a.png", "flipbook"}}},
      {"two on a line", "KAVRINO_VFX_FILE{\"path\":\"a.png\"} KAVRINO_VFX_FILE {\"path\":\"b.png\"}\nx", "x",
       {{"a.png", ""}, {"b.png", ""}}},
      {"text between and after", "a KAVRINO_VFX_FILE {\"path\":\"a.png\"} b KAVRINO_VFX_FILE {\"path\":\"b.png\"} c",
       "a  b  c", {{"a.png", ""}, {"b.png", ""}}},
      {"braces in strings", "KAVRINO_VFX_FILE {\"path\":\"a}{\\\"b.png\",\"x\":[{}]} tail", " tail",
       {{"a}{\"b.png", ""}}},
      {"broken JSON begins the line", "before\nKAVRINO_VFX_FILE {\"path\": oops} KAVRINO_VFX_FILE {\"path\":\"b.png\"}",
       "before", {}},
      {"broken JSON later in the line", "keep KAVRINO_VFX_FILE {\"path\": \"a.png\"", "keep ", {}},
      {"not a marker without a brace", "KAVRINO_VFX_FILE: see docs\n  KAVRINO_VFX_FILE  \nend",
       "KAVRINO_VFX_FILE: see docs\nend", {}},
      {"blank path and a non-string path", "KAVRINO_VFX_FILE {\"path\":\"  \"} x\nKAVRINO_VFX_FILE {\"path\":3} y", " x",
       {}},
      {"same file twice upgrades the kind",
       "KAVRINO_VFX_FILE {\"path\":\" /R/x/../Fire.png \"}\nKAVRINO_VFX_FILE {\"path\":\"/r/fire.PNG\",\"kind\":\"flipbook\"}"
       "\nKAVRINO_VFX_FILE {\"path\":\"/r/fire.png\",\"kind\":\"other\"}",
       "", {{"/R/x/../Fire.png", "flipbook"}}},
  };
  for (const auto& c : cases) {
    auto [out, entries] = takeVFXFileMarkers(c.output);
    EXPECT_EQ(out, c.want) << c.name;
    // The entry struct declares no equality operator, so its fields are copied into pairs that can
    // be compared.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : entries) got.emplace_back(e.path, e.kind);
    EXPECT_EQ(got, c.entries) << c.name;
  }
  // A marker line of any size loses only itself.
  std::string huge = "a\nKAVRINO_VFX_FILE {\"path\":\"" + std::string(1 << 20, 'p') + ".png\", \"x\": [[[[\nb";
  // The path is 1048576 letters long and the brackets are not closed, so no end is found; lines a
  // and b on either side must survive.
  EXPECT_EQ(takeVFXFileMarkers(huge).first, "a\nb");
}

}  // namespace
}  // namespace kavrino::mcp
