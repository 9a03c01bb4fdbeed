/*
 * Locates values in a JSON body as byte offsets and edits the body by copying the stretches
 * between them. codexTopLevelJSONFields builds the map of spans, which codexJSONStringField and
 * codexSpliceTopLevelJSON then use against the same bytes. Spans are plain offsets with no tie to
 * their body, so after a splice they must be collected again from the new text.
 */
#include "codex/supervision/json_spans.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_spans.h"
#include "base/strings.h"

namespace kavrino::codex::supervision {

namespace {

constexpr base::JsonSpanRules kTrusting{.trusting = true};

// The text of a raw JSON string (quotes included); nullopt when it does not decode.
std::optional<std::string> spanDecodeString(std::string_view raw) {
  // The length test also rejects a lone quote, which is both front and back and would make
  // raw.size() - 2 wrap.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Without a backslash the raw bytes already are the text, so the JSON parser is used only for
  // strings with escapes.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  try {
    auto j = nlohmann::json::parse(raw);
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::pair<size_t, bool> codexJSONSkipString(std::string_view data, size_t i) {
  if (i >= data.size() || data[i] != '"') return {i, false};
  auto end = base::scanJsonString(data, i, kTrusting);
  // An unclosed string reports the end of the data as its position, whereas codexJSONSkipValue
  // reports the start it was given.
  if (!end) return {data.size(), false};
  return {*end, true};
}

std::pair<size_t, bool> codexJSONSkipValue(std::string_view data, size_t i) {
  // The caller must skip white space first; a position on a space is refused, not moved forward.
  if (i >= data.size() || base::isJsonSpace(data[i])) return {i, false};
  auto span = base::scanJsonValue(data, i, kTrusting);
  if (!span) return {i, false};
  return {span->end, true};
}

std::optional<codexJSONFields> codexTopLevelJSONFields(std::string_view data) {
  size_t i = base::skipJsonSpace(data, 0);
  if (i >= data.size() || data[i] != '{') return std::nullopt;
  codexJSONFields fields;
  auto end = base::forEachJsonMember(data, i, kTrusting, [&](std::string_view rawName, std::string_view value) {
    auto name = spanDecodeString(rawName);
    if (!name) return false;
    // The value is a view into data, so the pointer difference is its offset. In {"a":12} the
    // value of a starts at 5 and its span is [5, 7).
    const auto start = static_cast<size_t>(value.data() - data.data());
    fields[std::move(*name)] = codexJSONSpan{start, start + value.size()};
    return true;
  });
  if (!end) return std::nullopt;
  return fields;
}

std::string codexJSONStringField(std::string_view data, const codexJSONFields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return "";
  const codexJSONSpan span = it->second;
  // The limit counts quotes and escapes: a plain string of 4094 characters just passes, one of
  // 4095 does not. Longer values are refused before any decoding.
  if (span.end <= span.start || span.end - span.start > 4096) return "";
  auto decoded = spanDecodeString(data.substr(span.start, span.end - span.start));
  return decoded ? base::trimSpaceCopy(*decoded) : "";
}

std::optional<codexJSONSpan> codexJSONLastArrayElement(std::string_view data, codexJSONSpan array) {
  if (array.end > data.size() || array.end <= array.start + 1 || data[array.start] != '[') return std::nullopt;
  const size_t last = array.end - 1;
  size_t i = base::skipJsonSpace(data, array.start + 1);
  std::optional<codexJSONSpan> element;
  // Walks from the front, as a value's start cannot be told from its end. For [1, 2] last is 5;
  // the elements found are [1, 2) and then [4, 5), which is returned. For [] the loop never runs
  // and the result is empty.
  while (i < last) {
    auto [end, ok] = codexJSONSkipValue(data, i);
    if (!ok) return std::nullopt;
    element = codexJSONSpan{i, end};
    i = base::skipJsonSpace(data, end);
    if (i < data.size() && data[i] == ',') ++i;
    i = base::skipJsonSpace(data, i);
  }
  return element;
}

// With {"a":1,"b":2} and replacements a=9, c=3 the result is {"c":3,"a":9,"b":2}. Values are raw
// JSON text, so a string value must bring its own quotes and escapes.
std::optional<std::string> codexSpliceTopLevelJSON(std::string_view data, const codexJSONFields& fields,
                                                   const std::map<std::string, std::string>& replacements) {
  struct Edit {
    codexJSONSpan span;
    const std::string* value;
  };
  std::vector<Edit> edits;
  std::string insertion;
  for (const auto& [name, value] : replacements) {  // a std::map: ascending byte order
    if (auto it = fields.find(name); it != fields.end()) {
      edits.push_back({it->second, &value});
    } else {
      insertion += nlohmann::json(name).dump();
      insertion += ':';
      insertion += value;
      // Each inserted member ends in a comma because an existing member follows it. An object
      // without members would be left with a trailing comma, hence the refusal below.
      insertion += ',';
    }
  }
  // The edits were gathered in name order, but the single forward copy below needs them in body
  // order.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.start < b.span.start; });
  const size_t brace = base::skipJsonSpace(data, 0);
  if (brace >= data.size() || data[brace] != '{') return std::nullopt;
  if (!insertion.empty() && fields.empty()) return std::nullopt;
  std::string out;
  out.reserve(data.size() + insertion.size() + 64 * 1024);
  out.append(data.substr(0, brace + 1));
  out += insertion;
  size_t at = brace + 1;
  for (const auto& e : edits) {
    // Refuses spans that overlap, precede the brace or run past the body; it also keeps the
    // subtraction in the next line from wrapping.
    if (e.span.start < at || e.span.end > data.size()) return std::nullopt;
    out.append(data.substr(at, e.span.start - at));
    out += *e.value;
    at = e.span.end;
  }
  out.append(data.substr(at));
  return out;
}

}  // namespace kavrino::codex::supervision
