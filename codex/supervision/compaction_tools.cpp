/*
 * Remembers the tools of ordinary requests and puts them back into compaction requests that lack
 * them. Prepare sorts a body into one of three results: a snapshot to remember, a rebuilt body, or
 * nothing to do. It does not change the table; that happens in Commit, which the caller makes
 * separately, so a snapshot that is never committed leaves no trace. Entries are matched on model
 * and cache key together, and a body missing either is left alone.
 */
#include "codex/supervision/compaction_tools.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/env.h"
#include "base/strings.h"
#include "codex/supervision/json_spans.h"

namespace kavrino::codex::supervision {

namespace {

bool toolsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool hasCompactionMarker(std::string_view text) {
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_horspool_searcher(kCodexCompactionMarker.begin(), kCodexCompactionMarker.end())) !=
         text.end();
}

std::string_view toolsSpanText(std::string_view data, codexJSONSpan s) { return data.substr(s.start, s.end - s.start); }

// Whether the body's last "input" element carries the marker.
bool lastInputHasCompactionMarker(std::string_view body, const codexJSONFields& fields) {
  // Only the last element counts, so a marker quoted earlier in the conversation does not turn an
  // ordinary request into a compaction.
  auto input = fields.find("input");
  if (input == fields.end()) return false;
  auto last = codexJSONLastArrayElement(body, input->second);
  return last && hasCompactionMarker(toolsSpanText(body, *last));
}

}  // namespace

codexCompactionPrepared codexCompactionTools::Prepare(std::string_view body) const {
  codexCompactionPrepared out;
  if (body.empty()) return out;
  auto fields = codexTopLevelJSONFields(body);
  if (!fields) return out;
  std::string model = codexJSONStringField(body, *fields, "model");
  std::string cacheKey = codexJSONStringField(body, *fields, "prompt_cache_key");
  if (model.empty() || cacheKey.empty()) return out;

  if (auto tools = fields->find("tools"); tools != fields->end()) {
    std::string_view raw = toolsSpanText(body, tools->second);
    // Starts past the '[' and skips blanks to tell an empty array from a filled one: "[ ]" stops
    // at ']' and is treated like a body with no tools.
    size_t i = 1;
    while (i < raw.size() && toolsBlank(raw[i])) ++i;
    if (raw.size() > 1 && raw.front() == '[' && i < raw.size() && raw[i] != ']') {
      // Tools over 4 MiB are not remembered, and an entry already stored for the same key stays as
      // it was.
      if (raw.size() > kCodexCompactionMaxTools) return out;
      auto snapshot = std::make_shared<codexToolsSnapshot>();
      // Moving model and cacheKey out is fine only because this branch returns; the lookup further
      // down needs them intact.
      snapshot->model = std::move(model);
      snapshot->cacheKey = std::move(cacheKey);
      // The snapshot holds its own copy because body is a view that may be gone by the time of the
      // commit.
      snapshot->tools = std::string(raw);
      if (auto parallel = fields->find("parallel_tool_calls"); parallel != fields->end()) {
        snapshot->parallelToolCalls = std::string(toolsSpanText(body, parallel->second));
      }
      out.snapshot = std::move(snapshot);
      return out;
    }
  }

  if (!lastInputHasCompactionMarker(body, *fields)) return out;
  // The lookup returns a copy, so the splice runs without the lock and a commit on another task
  // cannot change it midway.
  auto stored = lookup(model, cacheKey);
  if (!stored) return out;
  // Replacements are raw JSON, which is why the word none carries its own quotes.
  std::map<std::string, std::string> replacements{{"tools", stored->tools}, {"tool_choice", "\"none\""}};
  if (stored->parallelToolCalls) replacements.emplace("parallel_tool_calls", *stored->parallelToolCalls);
  out.restored = codexSpliceTopLevelJSON(body, *fields, replacements);
  return out;
}

void codexCompactionTools::Commit(const std::shared_ptr<codexToolsSnapshot>& snapshot) {
  if (!snapshot) return;
  std::lock_guard lock(mu);
  // The number is renewed when an entry is replaced too, so eviction goes by latest commit and not
  // by first arrival. With eight entries numbered 3 to 10, a commit for a new key gets 11 and
  // overwrites number 3.
  snapshot->seq = ++seq;
  for (auto& e : entries) {
    // Replacing in place keeps at most one entry per key, which lets lookup stop at its first
    // match.
    if (e.model == snapshot->model && e.cacheKey == snapshot->cacheKey) {
      e = *snapshot;
      return;
    }
  }
  if (entries.size() < kCodexCompactionMaxEntries) {
    entries.push_back(*snapshot);
    return;
  }
  auto oldest = std::min_element(entries.begin(), entries.end(),
                                 [](const codexToolsSnapshot& a, const codexToolsSnapshot& b) { return a.seq < b.seq; });
  *oldest = *snapshot;
}

std::optional<codexToolsSnapshot> codexCompactionTools::lookup(const std::string& model,
                                                               const std::string& cacheKey) const {
  std::lock_guard lock(mu);
  for (const auto& e : entries) {
    if (e.model == model && e.cacheKey == cacheKey) return e;
  }
  return std::nullopt;
}

std::unique_ptr<codexCompactionTools> newCodexCompactionTools() {
  std::string v = base::toLowerAscii(
      base::trimSpaceCopy(base::env::get("KAVRINO_CODEX_DISABLE_COMPACTION_TOOLS_RESTORE")));
  if (v == "1" || v == "true" || v == "yes") return nullptr;
  return std::make_unique<codexCompactionTools>();
}

bool codexIsCompactionRequest(std::string_view path, std::string_view body) {
  if (base::endsWith(path, "/responses/compact")) return true;
  // The plain text search comes first so that bodies without the marker are not parsed. It cannot
  // decide alone, as the marker may sit outside the last input element.
  if (!base::endsWith(path, "/responses") || !hasCompactionMarker(body)) return false;
  auto fields = codexTopLevelJSONFields(body);
  return fields && lastInputHasCompactionMarker(body, *fields);
}

}  // namespace kavrino::codex::supervision
