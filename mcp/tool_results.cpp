/*
 * Reads and rewrites the JSON text held in a response's Result, and separately takes file markers
 * out of plain output. The response functions parse Result afresh and the ones that change it
 * encode the whole document back, so no parsed state is shared between calls. Text readers go
 * through contentItems, which decides which shapes count, and the screenshot search runs on the
 * joined text. Cost collection is a recursive walk that builds a stripped copy while it sums.
 * Marker removal goes line by line, decoding each marker's JSON in place and keeping the text
 * around it.
 */
#include "mcp/tool_results.h"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::mcp {
namespace {

// The whole text must be a number, as a strict float parser reads it.
double parseFloatText(const std::string& s) {
  // strtod skips leading whitespace by itself, so a strict reading has to refuse it beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Stopping before the last character means trailing text, as in "0.5x"; ERANGE marks a value a
  // double cannot hold.
  if (end != s.c_str() + s.size() || errno == ERANGE) return 0;
  return v;
}

// Items with "type" and "text" that are texts where present; nullopt for other shapes.
std::optional<std::vector<std::pair<std::string, std::string>>> contentItems(const mcpwire::Response* r) {
  if (r == nullptr || r->Result.empty()) return std::nullopt;
  auto doc = base::parseJson(r->Result);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  auto it = doc->find("content");
  // A missing or null "content" is an empty list, not a wrong shape, so callers get a value with
  // nothing in it.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& item : *it) {
    if (item.is_null()) {
      // A null item keeps its place as an entry with empty type and text, which the "text" filters
      // then pass over.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    std::pair<std::string, std::string> entry;
    for (auto [key, dest] : {std::pair{"type", &entry.first}, std::pair{"text", &entry.second}}) {
      auto m = item.find(key);
      if (m == item.end() || m->is_null()) continue;
      // One field of the wrong type rejects the whole list, including items already read.
      if (!m->is_string()) return std::nullopt;
      *dest = m->get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

double parseKavrinoActionsCost(const base::Json& value) {
  if (value.is_string()) return parseFloatText(base::trimSpaceCopy(value.get_ref<const std::string&>()));
  if (value.is_number()) return value.get<double>();
  return 0;
}

std::pair<base::Json, double> stripResultMetadataAndCollectCost(const base::Json& value) {
  double sum = 0;
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "_metadata") {
        if (it->is_object()) {
          if (auto c = it->find("cost_kavrinoActions"); c != it->end()) sum += parseKavrinoActionsCost(*c);
        }
        // The member is dropped whatever its type, and the walk does not descend into it, so costs
        // nested inside metadata are not counted.
        continue;
      }
      auto [v, s] = stripResultMetadataAndCollectCost(*it);
      out[it.key()] = std::move(v);
      sum += s;
    }
    return {std::move(out), sum};
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : value) {
      auto [v, s] = stripResultMetadataAndCollectCost(e);
      out.push_back(std::move(v));
      sum += s;
    }
    return {std::move(out), sum};
  }
  return {value, 0};
}

double extractKavrinoActionsCostAndStripMetadata(mcpwire::Response* response) {
  if (response == nullptr || response->Result.empty()) return 0;
  auto doc = base::parseJson(response->Result);
  // Undecodable text returns before the write below, so Result keeps its exact bytes.
  if (!doc) return 0;
  auto [stripped, sum] = stripResultMetadataAndCollectCost(*doc);
  response->Result = base::dumpJsonSorted(stripped);
  return sum;
}

bool hasToolError(const mcpwire::Response* response) {
  if (response == nullptr || response->Result.empty()) return false;
  auto doc = base::parseJson(response->Result);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("isError");
  // Only a JSON boolean counts; the text "true" is not an error flag.
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::string successfulPlaytestLifecycleEvent(bool isStart, bool isStop, const mcpwire::Response* response) {
  // Equal flags mean the call was neither a start nor a stop, or claimed to be both, and neither
  // case names one event.
  if (response == nullptr || response->Error || hasToolError(response) || isStart == isStop) return "";
  return isStart ? "start" : "stop";
}

void setToolResultText(mcpwire::Response* response, const std::string& text, bool isError) {
  if (response == nullptr) return;
  base::Json result = base::Json::object();
  if (auto doc = base::parseJson(response->Result); doc && doc->is_object()) result = std::move(*doc);
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  // array() is spelled out because a bare brace list can be read by the JSON library as something
  // other than a one-element array.
  result["content"] = base::Json::array({item});
  if (isError) {
    result["isError"] = true;
  } else {
    // Removes a flag left from the earlier result; erasing an absent key does nothing.
    result.erase("isError");
  }
  response->Result = base::dumpJson(result);
}

void appendToolContent(mcpwire::Response* response, const std::vector<base::Json>& items) {
  if (response == nullptr || items.empty() || response->Result.empty()) return;
  auto result = base::parseJson(response->Result);
  if (!result || !result->is_object()) return;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) {
    (*result)["content"] = base::Json::array();
    // The assignment may have inserted a member, which can invalidate the iterator, so it is
    // looked up again before use.
    content = result->find("content");
  }
  for (const auto& item : items) content->push_back(item);
  response->Result = base::dumpJson(*result);
}

std::string extractToolResultText(const mcpwire::Response* response) {
  auto items = contentItems(response);
  if (!items) return "";
  std::string out;
  bool first = true;
  for (const auto& [type, text] : *items) {
    // Trimming only decides whether a text is blank; a kept text is appended with its own spaces.
    if (type != "text" || base::trimSpace(text).empty()) continue;
    if (!first) out += '\n';
    out += text;
    first = false;
  }
  return out;
}

std::vector<PlaytestScreenshot> extractPlaytestScreenshotsFromText(const std::string& text) {
  // With (?m) the $ matches at each line end, and the dot stops at a line break, so a capture
  // cannot run on into the following line.
  static const RE2 pattern(R"((?m)Screenshot saved to:\s*(.+)$)");
  std::vector<PlaytestScreenshot> out;
  std::set<std::string> seen;
  // A view into text that FindAndConsume moves past each match, which is what ends the loop.
  re2::StringPiece input(text);
  std::string captured;
  while (RE2::FindAndConsume(&input, pattern, &captured)) {
    std::string path = base::trimSpaceCopy(captured);
    // The set drops repeats while the vector keeps the order of first appearance.
    if (path.empty() || !seen.insert(path).second) continue;
    out.push_back({base::baseName(path), path});
  }
  return out;
}

std::vector<PlaytestScreenshot> extractPlaytestScreenshotsFromResponse(const mcpwire::Response* response) {
  return extractPlaytestScreenshotsFromText(extractToolResultText(response));
}

std::string firstToolResultText(const mcpwire::Response* response) {
  auto items = contentItems(response);
  if (!items) return "";
  for (const auto& [type, text] : *items) {
    // Unlike extractToolResultText, this returns a blank first text as it is.
    if (type == "text") return text;
  }
  return "";
}

namespace {

constexpr std::string_view kVFXFileMarker = "KAVRINO_VFX_FILE";


// The "{" of the next `KAVRINO_VFX_FILE[ \t]*{` at or after from: (marker start, brace).
std::optional<std::pair<size_t, size_t>> nextVFXMarker(std::string_view line, size_t from) {
  // A marker name without a brace after it is passed over, and the search resumes one character
  // further on.
  for (size_t at = line.find(kVFXFileMarker, from); at != std::string_view::npos;
       at = line.find(kVFXFileMarker, at + 1)) {
    size_t i = at + kVFXFileMarker.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '{') return std::make_pair(at, i);
  }
  return std::nullopt;
}

// The entry of one marker's JSON; nullopt when it is not an object of string fields.
std::optional<VFXFileMarkerEntry> decodeVFXMarker(std::string_view json) {
  auto value = base::parseJson(json);
  if (!value || !value->is_object()) return std::nullopt;
  VFXFileMarkerEntry e;
  for (auto [key, field] : {std::pair{"path", &e.path}, std::pair{"kind", &e.kind}}) {
    auto it = value->find(key);
    // Absent and null fields stay empty; members other than these two are ignored.
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return e;
}

}  // namespace

std::pair<std::string, std::vector<VFXFileMarkerEntry>> takeVFXFileMarkers(const std::string& output) {
  std::vector<VFXFileMarkerEntry> entries;
  // Output without the marker name is returned as it came, skipping the split and rejoin.
  if (output.find(kVFXFileMarker) == std::string::npos) return {output, entries};
  // Maps a normalised path to its index in entries; an index stays valid when the vector grows.
  std::map<std::string, size_t> byKey;
  auto add = [&](const VFXFileMarkerEntry& e) {
    const std::string path = base::trimSpaceCopy(e.path);
    if (path.empty()) return;
    // " /R/x/../Fire.png " is trimmed, cleaned to "/R/Fire.png" and lowered to "/r/fire.png". The
    // key serves comparison only; the entry stores the trimmed path.
    const std::string key = base::lowerUnicode(base::cleanPath(path));
    if (auto it = byKey.find(key); it != byKey.end()) {
      // Other kinds leave the first entry as it was, so a later "other" does not undo "flipbook".
      if (e.kind == "flipbook") entries[it->second].kind = "flipbook";
      return;
    }
    byKey.emplace(key, entries.size());
    entries.push_back({path, e.kind});
  };
  std::vector<std::string> kept;
  for (std::string_view line : base::split(output, '\n')) {
    // A bare marker name alone on its line goes too, though it has no JSON to register.
    if (base::trimSpace(line) == kVFXFileMarker) continue;
    std::string text;
    bool found = false;
    size_t pos = 0;
    while (auto marker = nextVFXMarker(line, pos)) {
      found = true;
      text += line.substr(pos, marker->first - pos);
      // The end lies one past the JSON value, so the search resumes right behind it; npos means no
      // complete value was found on this line.
      const size_t end = base::jsonValueEnd(line, marker->second);
      std::optional<VFXFileMarkerEntry> entry;
      if (end != std::string_view::npos) entry = decodeVFXMarker(line.substr(marker->second, end - marker->second));
      if (!entry) {
        // Moving to the line's end makes the final substr empty, so the text and any markers after
        // the broken one go with it, while text before it stays.
        pos = line.size();
        break;
      }
      // An entry with a blank path is not registered, but its marker still leaves the line.
      add(*entry);
      pos = end;
    }
    if (!found) {
      kept.emplace_back(line);
      continue;
    }
    // Adds what follows the last marker: "a M{..} b M{..} c", with M for the marker name, gathers
    // "a ", " b " and " c" into "a  b  c".
    text += line.substr(pos);
    // Applies only to lines that had a marker; lines that were blank from the start were kept
    // above.
    if (!base::trimSpace(text).empty()) kept.push_back(std::move(text));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return {out, entries};
}

}  // namespace kavrino::mcp
