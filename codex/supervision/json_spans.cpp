#include "codex/supervision/json_spans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/strings.h"

namespace kavrino::codex::supervision {

namespace {

bool spanBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t spanSkipBlanks(std::string_view data, size_t i) {
  while (i < data.size() && spanBlank(data[i])) ++i;
  return i;
}

// Bytes the bracket walk stops at.
constexpr std::array<bool, 256> kSpanStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"[]{}")) t[c] = true;
  return t;
}();

// The text of a raw JSON string (quotes included); nullopt when it does not decode.
std::optional<std::string> spanDecodeString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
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
  const size_t open = i;
  size_t from = i + 1;
  while (from < data.size()) {
    const void* hit = std::memchr(data.data() + from, '"', data.size() - from);
    if (hit == nullptr) return {data.size(), false};
    size_t q = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    size_t backslashes = 0;
    for (size_t k = q; k > open + 1 && data[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 0) return {q + 1, true};
    from = q + 1;
  }
  return {data.size(), false};
}

std::pair<size_t, bool> codexJSONSkipValue(std::string_view data, size_t i) {
  if (i >= data.size()) return {i, false};
  const char first = data[i];
  if (first == '"') return codexJSONSkipString(data, i);
  if (first == '[' || first == '{') {
    int depth = 0;
    size_t j = i;
    const size_t n = data.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    while (j < n) {
      while (j < n && !kSpanStructural[p[j]]) ++j;
      if (j >= n) break;
      const char c = data[j];
      if (c == '"') {
        auto [after, ok] = codexJSONSkipString(data, j);
        if (!ok) return {n, false};
        j = after;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else {
        if (depth == 1) return {j + 1, true};
        --depth;
      }
      ++j;
    }
    return {n, false};
  }
  size_t j = i;
  while (j < data.size()) {
    const char c = data[j];
    if (spanBlank(c) || c == ',' || c == ']' || c == '}') break;
    ++j;
  }
  return {j, j > i};
}

std::optional<codexJSONFields> codexTopLevelJSONFields(std::string_view data) {
  size_t i = spanSkipBlanks(data, 0);
  if (i >= data.size() || data[i] != '{') return std::nullopt;
  i = spanSkipBlanks(data, i + 1);
  codexJSONFields fields;
  if (i < data.size() && data[i] == '}') return fields;
  while (true) {
    if (i >= data.size() || data[i] != '"') return std::nullopt;
    auto [nameEnd, nameOK] = codexJSONSkipString(data, i);
    if (!nameOK) return std::nullopt;
    auto name = spanDecodeString(data.substr(i, nameEnd - i));
    if (!name) return std::nullopt;
    i = spanSkipBlanks(data, nameEnd);
    if (i >= data.size() || data[i] != ':') return std::nullopt;
    i = spanSkipBlanks(data, i + 1);
    auto [valueEnd, valueOK] = codexJSONSkipValue(data, i);
    if (!valueOK) return std::nullopt;
    fields[std::move(*name)] = codexJSONSpan{i, valueEnd};
    i = spanSkipBlanks(data, valueEnd);
    if (i >= data.size()) return std::nullopt;
    if (data[i] == '}') return fields;
    if (data[i] != ',') return std::nullopt;
    i = spanSkipBlanks(data, i + 1);
  }
}

std::string codexJSONStringField(std::string_view data, const codexJSONFields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return "";
  const codexJSONSpan span = it->second;
  if (span.end <= span.start || span.end - span.start > 4096) return "";
  auto decoded = spanDecodeString(data.substr(span.start, span.end - span.start));
  return decoded ? base::trimSpaceCopy(*decoded) : "";
}

std::optional<codexJSONSpan> codexJSONLastArrayElement(std::string_view data, codexJSONSpan array) {
  if (array.end > data.size() || array.end <= array.start + 1 || data[array.start] != '[') return std::nullopt;
  const size_t last = array.end - 1;
  size_t i = spanSkipBlanks(data, array.start + 1);
  std::optional<codexJSONSpan> element;
  while (i < last) {
    auto [end, ok] = codexJSONSkipValue(data, i);
    if (!ok) return std::nullopt;
    element = codexJSONSpan{i, end};
    i = spanSkipBlanks(data, end);
    if (i < data.size() && data[i] == ',') ++i;
    i = spanSkipBlanks(data, i);
  }
  return element;
}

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
      insertion += ',';
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.start < b.span.start; });
  const size_t brace = spanSkipBlanks(data, 0);
  if (brace >= data.size() || data[brace] != '{') return std::nullopt;
  if (!insertion.empty() && fields.empty()) return std::nullopt;
  std::string out;
  out.reserve(data.size() + insertion.size() + 64 * 1024);
  out.append(data.substr(0, brace + 1));
  out += insertion;
  size_t at = brace + 1;
  for (const auto& e : edits) {
    if (e.span.start < at || e.span.end > data.size()) return std::nullopt;
    out.append(data.substr(at, e.span.start - at));
    out += *e.value;
    at = e.span.end;
  }
  out.append(data.substr(at));
  return out;
}

}  // namespace kavrino::codex::supervision
