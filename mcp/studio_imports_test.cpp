/*
 * Checks the helpers behind the imported Studio tools that need no connection: schema cleaning,
 * entry building, merging and the out-of-date hint. The inputs are JSON literals and entries built
 * in place, so no hub is contacted.
 */
#include "mcp/studio_imports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrino::mcp {
namespace {

using base::Json;

// The wanted texts have sorted members wherever something changed, because a changed schema is
// printed anew; a required list that loses its one entry stays as an empty array.
TEST(ImportedStudioTools, SchemaSanitising) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"type":"object","required":["studio_id","query"],"properties":{"query":{},"studio_id":{"type":"string","description":"x"}}})",
       R"({"properties":{"query":{},"studio_id":{"description":"Optional. Omit to use the currently connected Roblox Studio.","type":"string"}},"required":["query"],"type":"object"})"},
      {R"({"required":["studio_id"],"type":"object"})", R"({"required":[],"type":"object"})"},
      // Nothing to change: byte for byte, spacing and number spelling included.
      {R"({ "type": "object", "properties": {"n": {"default": 1.50}} })", R"({ "type": "object", "properties": {"n": {"default": 1.50}} })"},
      {"not json", "not json"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sanitizeImportedStudioToolSchema(tc.in), tc.want) << tc.in;
}

TEST(ImportedStudioTools, EntriesAndMerging) {
  auto blank = studioMCPToolDefToMap("insert_asset", "  ", "");
  EXPECT_FALSE(blank.contains("description"));
  EXPECT_FALSE(blank.contains("inputSchema"));
  EXPECT_EQ(blank["icons"][0]["mimeType"], "image/png");

  // The middle entry is no object and must pass through; the first reserves insert_asset under its
  // prefixed name.
  std::vector<Json> service = {Json{{"name", "mcp__kavrino__insert_asset"}}, Json("odd entry"), Json{{"name", "kavrino_search"}}};
  std::vector<Json> imported = {studioMCPToolDefToMap("search_asset", "S", "{}"), studioMCPToolDefToMap("insert_asset", "I", "{}"),
                                studioMCPToolDefToMap("search_asset", "again", "{}")};
  auto merged = mergeImportedStudioTools(service, imported);
  // Three service entries plus one: insert_asset is taken, and the second search_asset is stopped
  // by the first.
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0]["name"], "mcp__kavrino__insert_asset");  // the service's entry stays
  EXPECT_EQ(merged[1], Json("odd entry"));
  EXPECT_EQ(merged[3]["name"], "search_asset");
  EXPECT_EQ(merged[3]["description"], "S");
  EXPECT_EQ(mergeImportedStudioTools(service, {}), service);
}

TEST(ImportedStudioTools, OutOfDateHintOnce) {
  std::string once = annotateStudioMCPOutOfDateError("Studio plugin OUT OF DATE");
  EXPECT_TRUE(once.starts_with("Studio plugin OUT OF DATE Roblox rejected this tool call as incompatible."));
  // A second pass leaves the text alone, although it still holds the trigger words.
  EXPECT_EQ(annotateStudioMCPOutOfDateError(once), once);
  EXPECT_EQ(annotateStudioMCPOutOfDateError("other"), "other");

  std::vector<std::string> seen;
  auto [result, changed] = annotateStudioMCPOutOfDateToolResult(
      R"({"isError":true,"content":[{"type":"text","text":"is out of date"},{"type":"image"},{"type":"text","text":"fine"}]})",
      [&](const std::string& t) { seen.push_back(t); });
  EXPECT_TRUE(changed);
  // The observer gets both texts in order, not only the one that changes; the image item has no
  // text and is passed over.
  EXPECT_EQ(seen, (std::vector<std::string>{"is out of date", "fine"}));
  auto doc = Json::parse(result);
  EXPECT_TRUE(doc["content"][0]["text"].get<std::string>().starts_with("is out of date Roblox rejected"));
  EXPECT_EQ(doc["content"][2]["text"], "fine");
  std::string plain = R"({"content":[{"type":"text","text":"fine"}]})";
  // An empty observer is allowed, and the unchanged result comes back as the same string.
  EXPECT_EQ(annotateStudioMCPOutOfDateToolResult(plain, nullptr), std::make_pair(plain, false));
}

}  // namespace
}  // namespace kavrino::mcp
