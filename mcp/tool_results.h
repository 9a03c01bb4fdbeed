// Reading and cleaning the tool results that come back from the service: the cost
// metadata, the MCP error flag, the result text and the playtest screenshots in it.
// Results that are not JSON or not of the expected shape read as empty and stay as they
// are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {

struct PlaytestScreenshot {
  std::string filename;
  std::string path;
};

// A cost given as a number or as a number written as a text; 0 otherwise.
double parseKavrinoActionsCost(const base::Json& value);
// The value without any "_metadata" member at any depth, and the sum of their costs.
std::pair<base::Json, double> stripResultMetadataAndCollectCost(const base::Json& value);
// Strips the result in place (re-encoded with sorted keys) and returns the cost sum.
double extractKavrinoActionsCostAndStripMetadata(mcpwire::Response* response);

bool hasToolError(const mcpwire::Response* response);
// "start", "stop" or empty.
std::string successfulPlaytestLifecycleEvent(bool isStart, bool isStop, const mcpwire::Response* response);
// The non-blank text items of the result, joined by line breaks.
std::string extractToolResultText(const mcpwire::Response* response);
// Replaces the result's content with one text item and sets or removes "isError"; the
// result's other members stay (a missing or undecodable result starts empty).
void setToolResultText(mcpwire::Response* response, const std::string& text, bool isError);
// Appends the items to the result's "content" array (a missing or non-array "content"
// becomes just the items). No items, no result, or a result that is not a JSON object:
// unchanged. The JSON-RPC version, id and error stay.
void appendToolContent(mcpwire::Response* response, const std::vector<base::Json>& items);
std::vector<PlaytestScreenshot> extractPlaytestScreenshotsFromText(const std::string& text);
// The text of the first "text" item of the result; empty when there is none.
std::string firstToolResultText(const mcpwire::Response* response);
std::vector<PlaytestScreenshot> extractPlaytestScreenshotsFromResponse(const mcpwire::Response* response);

// One texture a Blender run reported writing with a marker line
// `KAVRINO_VFX_FILE {"path": "...", "kind": "flipbook"}`.
struct VFXFileMarkerEntry {
  std::string path;  // trimmed, as printed
  std::string kind;  // only "flipbook" has a meaning
};
// The output without its markers, and the files they named (one entry per path, compared
// cleaned and in any case; a later "flipbook" kind wins). A line that held only markers
// goes; a marker whose JSON is broken loses the rest of its line, never more.
std::pair<std::string, std::vector<VFXFileMarkerEntry>> takeVFXFileMarkers(const std::string& output);

}  // namespace kavrino::mcp
