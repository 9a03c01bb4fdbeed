#include "mcp/tool_results.h"

#include <gtest/gtest.h>

namespace kavrino::mcp {
namespace tool_results_test {

mcpwire::Response withResult(std::string result) { return mcpwire::resultResponse("1", std::move(result)); }

TEST(ToolResults, MetadataIsStrippedAndItsCostsAdded) {
  auto r = withResult(
      R"({"content":[{"type":"text","text":"a","_metadata":{"cost_kavrinoActions":0.25}},)"
      R"({"type":"text","text":"b","_metadata":{"cost_kavrinoActions":" 0.5 "}}],)"
      R"("_metadata":[1],"z":{"_metadata":"x","y":{"_metadata":{"cost_kavrinoActions":true}}}})");
  EXPECT_DOUBLE_EQ(extractKavrinoActionsCostAndStripMetadata(&r), 0.75);
  EXPECT_EQ(r.Result, R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"z":{"y":{}}})");
}

TEST(ToolResults, ResultsOfOtherShapesAreLeftAlone) {
  auto notJSON = withResult("not json");
  EXPECT_EQ(extractKavrinoActionsCostAndStripMetadata(&notJSON), 0);
  EXPECT_EQ(notJSON.Result, "not json");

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
  auto rpcError = mcpwire::errorResponse("1", -32000, "x");
  EXPECT_TRUE(hasToolError(&flagged));
  EXPECT_FALSE(hasToolError(&textTrue));
  EXPECT_FALSE(hasToolError(nullptr));
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &ok), "start");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(false, true, &ok), "stop");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, true, &ok), "");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &flagged), "");
  EXPECT_EQ(successfulPlaytestLifecycleEvent(true, false, &rpcError), "");
}

TEST(ToolResults, TextAndScreenshots) {
  auto r = withResult(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"   "},)"
      R"({"type":"text","text":"b\nScreenshot saved to: /tmp/s/one.png \nScreenshot saved to:/tmp/s/one.png"},)"
      R"({"type":"text","text":"Screenshot saved to: /tmp/two.png"}]})");
  EXPECT_EQ(extractToolResultText(&r),
            "a\nb\nScreenshot saved to: /tmp/s/one.png \nScreenshot saved to:/tmp/s/one.png\n"
            "Screenshot saved to: /tmp/two.png");
  auto shots = extractPlaytestScreenshotsFromResponse(&r);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].path, "/tmp/s/one.png");
  EXPECT_EQ(shots[0].filename, "one.png");
  EXPECT_EQ(shots[1].filename, "two.png");

  auto badItem = withResult(R"({"content":[{"type":"text","text":5}]})");
  EXPECT_EQ(extractToolResultText(&badItem), "");
}

TEST(ToolResults, AppendToolContent) {
  std::vector<base::Json> items = {base::Json{{"type", "text"}, {"text", "x"}}};
  struct Case {
    std::string result;
    std::string want;
  };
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
    r.Error = mcpwire::Error{-1, "kept"};
    appendToolContent(&r, items);
    EXPECT_EQ(r.Result, c.want) << c.result;
    EXPECT_EQ(r.ID, "1");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message, "kept");
  }
  auto unchanged = withResult(R"({"content": []})");
  appendToolContent(&unchanged, {});
  EXPECT_EQ(unchanged.Result, R"({"content": []})");
}

}  // namespace
}  // namespace kavrino::mcp
