/*
 * Wraps a piece of Lua so that its output also carries the scripts it changed, then takes that
 * list back out of the response and posts diffs from it. wrapStudioEditContextLua returns the
 * program with its marker, and that same marker must be given to extractStudioEditScriptDiffs,
 * which walks the result JSON, cuts the list out and gathers the changes.
 * emitStudioEditScriptDiffs then turns the changes into chat posts. The marker is the only link
 * between the steps; nothing is kept here between calls.
 */
#include "sourcecontrol/edit_context.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "sourcecontrol/json_fields.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {

extern const std::string_view kEditContextWrapperLua;

namespace {

constexpr std::string_view kCodeSlot = "--[[KAVRINO_CODE]]";
constexpr std::string_view kMarkerSlot = "--[[KAVRINO_MARKER]]";
constexpr std::string_view kCompletedOutput = "Script completed.\nOutput:";
constexpr std::string_view kConsoleSection = "\n\n=== Console Errors/Warnings";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// {"changes": [...]}; false when any member has the wrong type.
bool decodePayload(std::string_view json, std::vector<studioEditScriptChange>* out) {
  auto doc = base::parseJson(json);
  if (!doc || !doc->is_object()) return false;
  auto list = doc->find("changes");
  if (list == doc->end() || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& item : *list) {
    // A bad item fails the whole list, though items before it are already in `out`; the caller
    // therefore decodes into a vector of its own and reads it only on success.
    if (!item.is_object()) return false;
    studioEditScriptChange c;
    if (!jsonStringField(item, "path", c.Path) || !jsonStringField(item, "name", c.Name) ||
        !jsonStringField(item, "className", c.ClassName) ||
        !jsonStringField(item, "originalContent", c.OriginalContent) ||
        !jsonStringField(item, "editedContent", c.EditedContent) || !jsonBoolField(item, "deleted", c.Deleted)) {
      return false;
    }
    out->push_back(std::move(c));
  }
  return true;
}

}  // namespace

std::string newStudioEditDiffMarker() {
  auto bytes = base::secureRandomBytes(12);
  std::string hex = bytes ? base::hexEncode(*bytes) : std::string(24, '0');
  return "__KAVRINO_SCRIPT_DIFFS__" + hex + "__";
}

std::pair<std::string, std::string> wrapStudioEditContextLua(const std::string& code) {
  // The empty marker makes extractStudioEditScriptDiffs return early, so a caller can pass the
  // pair along without a special case for blank code.
  if (base::trimSpace(code).empty()) return {code, ""};
  std::string marker = newStudioEditDiffMarker();
  std::string_view t = kEditContextWrapperLua;
  // Both positions are taken in the template before anything is inserted, so slot text inside the
  // agent's code is left alone. The template must contain both slots, the code slot first, or the
  // lengths below come out wrong.
  size_t codeAt = t.find(kCodeSlot);
  size_t markerAt = t.find(kMarkerSlot);
  std::string out;
  out.reserve(t.size() + code.size() + marker.size());
  out.append(t.substr(0, codeAt));
  out.append(code);
  out.append(t.substr(codeAt + kCodeSlot.size(), markerAt - codeAt - kCodeSlot.size()));
  out.append(marker);
  out.append(t.substr(markerAt + kMarkerSlot.size()));
  return {std::move(out), std::move(marker)};
}

std::string collapseEmptyStudioEditOutput(std::string_view text) {
  if (text.size() < kCompletedOutput.size() || !text.starts_with(kCompletedOutput)) return std::string(text);
  std::string_view rest = text.substr(kCompletedOutput.size());
  // Only the text ahead of the console section is tested for blankness, so a warning does not
  // count as output. The section is copied with its two leading newlines, which keep it apart from
  // the first line.
  size_t console = rest.find(kConsoleSection);
  std::string_view output = console == std::string_view::npos ? rest : rest.substr(0, console);
  if (!base::trimSpace(output).empty()) return std::string(text);
  std::string out = "Script completed.";
  if (console != std::string_view::npos) out.append(rest.substr(console));
  return out;
}

std::string stripStudioEditDiffMarkerFromString(std::string_view text, std::string_view marker,
                                                std::vector<studioEditScriptChange>& changes) {
  // An empty marker would be found at position 0, so the next line rules it out. Text without the
  // marker also skips the collapse at the end and comes back exactly as it was.
  size_t at = text.find(marker);
  if (marker.empty() || at == std::string_view::npos) return std::string(text);
  size_t valueAt = at + marker.size();
  while (valueAt < text.size() && isJsonSpace(text[valueAt])) ++valueAt;
  size_t cutEnd = base::jsonValueEnd(text, valueAt);
  std::vector<studioEditScriptChange> found;
  if (cutEnd != std::string_view::npos && decodePayload(text.substr(valueAt, cutEnd - valueAt), &found)) {
    for (auto& c : found) {
      if (!base::trimSpace(c.Path).empty() && c.OriginalContent != c.EditedContent) changes.push_back(std::move(c));
    }
  } else {
    // Without a readable list only the marker's own line goes; its newline stays to separate the
    // neighbours, so "before", the marker line and "after" become "before\nafter".
    cutEnd = text.find('\n', at + marker.size());
    if (cutEnd == std::string_view::npos) cutEnd = text.size();
  }
  // The newline ahead of the marker goes with it: "ok\n" followed by the list leaves "ok".
  size_t cutBegin = at > 0 && text[at - 1] == '\n' ? at - 1 : at;
  std::string_view before = text.substr(0, cutBegin);
  std::string_view after = text.substr(cutEnd);
  // When the list stood right under the heading, the newline kept in `before` and the one opening
  // `after` would together start the output with an empty line.
  if (before.ends_with("Script completed.\nOutput:\n") && after.starts_with('\n')) after.remove_prefix(1);
  std::string joined;
  joined.reserve(before.size() + after.size());
  joined.append(before).append(after);
  return collapseEmptyStudioEditOutput(joined);
}

base::Json stripStudioEditDiffMarkers(const base::Json& value, std::string_view marker,
                                      std::vector<studioEditScriptChange>& changes) {
  if (value.is_string()) return stripStudioEditDiffMarkerFromString(value.get_ref<const std::string&>(), marker, changes);
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = stripStudioEditDiffMarkers(*it, marker, changes);
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& item : value) out.push_back(stripStudioEditDiffMarkers(item, marker, changes));
    return out;
  }
  return value;
}

std::vector<studioEditScriptChange> extractStudioEditScriptDiffs(mcpwire::Response* response,
                                                                 std::string_view marker) {
  std::vector<studioEditScriptChange> changes;
  if (response == nullptr || response->Result.empty() || marker.empty()) return changes;
  auto doc = base::parseJson(response->Result);
  if (!doc) return changes;
  base::Json cleaned = stripStudioEditDiffMarkers(*doc, marker, changes);
  // Rewritten even when no change was found, so the text may differ from the input in key order
  // and spacing.
  response->Result = base::dumpJsonSorted(cleaned);
  return changes;
}

EditDiffCounts emitStudioEditScriptDiffs(const std::string& sessionID, int64_t messageIndex,
                                         const std::vector<studioEditScriptChange>& changes,
                                         const std::function<void(const std::string&, const std::string&)>& logFailure) {
  EditDiffCounts counts;
  for (const auto& c : changes) {
    // Every change ends in exactly one of the two counters, so emitted + skipped equals
    // changes.size(), and a failed post does not stop the ones after it.
    if (base::trimSpace(c.Path).empty() || c.Deleted || c.OriginalContent == c.EditedContent) {
      ++counts.skipped;
      continue;
    }
    DiffPost d;
    d.scriptPath = c.Path;
    d.scriptType = c.ClassName.empty() ? inferScriptType(c.Path, c.Name) : c.ClassName;
    d.fileName = c.Name.empty() ? base::baseName(c.Path) : c.Name;
    d.diff = generateDiffWithContext(c.OriginalContent, c.EditedContent, 4);
    // The texts differ at this point, so an empty diff means they exceed the line limit of
    // generateDiffWithContext.
    if (d.diff.empty()) {
      ++counts.skipped;
      continue;
    }
    d.originalContent = c.OriginalContent;
    d.editedContent = c.EditedContent;
    auto posted = sendDiffToUIContext(nullptr, sessionID, generateMessageID(), messageIndex, d, false);
    if (!posted) {
      if (logFailure) logFailure(c.Path, posted.error().text());
      ++counts.skipped;
      continue;
    }
    ++counts.emitted;
  }
  return counts;
}

}  // namespace kavrino::sourcecontrol
