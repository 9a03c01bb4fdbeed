/*
 * Records chat output as entries made of typed blocks and renders them back into a prompt.
 * Assistant text and tool calls gather in the last assistant entry, and a tool call's input is
 * first reduced to a short summary by name-based rules or a generic member list. isUserTurn marks
 * the boundaries used for trimming, truncating and turn numbering. The ConversationHistory methods
 * lock the same non-recursive mutex, so none of them may call another while holding it.
 */
#include "session/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "session/json_scan.h"

namespace kavrino::session {
namespace {

// Both limits count bytes and exclude the added dots, so a stored summary can reach 203 bytes.
constexpr size_t kToolInputSummaryMax = 200;
constexpr size_t kGenericValueMax = 50;
constexpr std::string_view kReconstructionHeader =
    "[Previous conversation context - reconstructed session. Tool activity and results are shown below. Prior "
    "assistant claims about Studio or tool availability are not evidence for the current turn. Retry failed, "
    "empty, or unusable tool results. Avoid repeating only successful reads whose usable results are already "
    "present.]\n\n";

std::string cutWithEllipsis(std::string s, size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

// A float64 as a %v verb prints it: shortest digits, exponent form below 1e-4 and from 1e6.
std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // parts are then separated: 1.234567e+06 yields digits "1234567" and exp 6.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  std::string out = negative ? "-" : "";
  // 123456 has exp 5 and is written in full, while 1234567 has exp 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    // Appended, not "." + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
    if (digits.size() > 1) out.append(".").append(digits, 1);
    // The exponent has at least two digits, as in 1e-05.
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    // For 0.00012 the digits are "12" and exp is -4, so three zeros stand between the point and
    // the digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // For 1200 the digits are "12" and exp is 3, so two zeros are appended. Zero itself has digit
    // "0" and exp 0 and needs no padding.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// The plain rendering of a decoded JSON value, as %v prints a generic value.
std::string plainValue(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  // Integers go through double too, so they also switch to exponent form from one million.
  if (v.is_number()) return goFloat(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      out += plainValue(item);
    }
    return out + "]";
  }
  // What remains is an object. Its members are sorted by key, so {"b":2,"a":1} gives map[a:1 b:2];
  // holding pointers avoids copying nested values.
  std::vector<std::pair<std::string, const base::Json*>> items;
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + plainValue(*value);
  }
  return out + "]";
}

// Works on raw JSON text: a string is unescaped without a full parse, and text that does not parse
// is returned unchanged.
std::string plainValue(std::string_view span) {
  if (jsonscan::kindOf(span) == jsonscan::Kind::String) return jsonscan::unescape(span);
  auto parsed = base::parseJson(span);
  return parsed ? plainValue(*parsed) : std::string(span);
}

// A rule applies when the lower-cased tool name contains one of nameParts. Its keys are tried in
// order, and the first with a string value wins.
struct SummaryRule {
  std::vector<std::string_view> nameParts;
  std::vector<std::string_view> keys;
};

// Order matters because matching is by substring: a name containing "readscript" meets the "read"
// rule first. A rule that applies but finds no string value falls through to the next one.
const std::vector<SummaryRule>& summaryRules() {
  static const std::vector<SummaryRule> rules = {
      {{"read", "write", "edit"}, {"file_path", "path"}},
      {{"grep", "search"}, {"pattern", "query"}},
      {{"glob", "find"}, {"pattern"}},
      {{"bash", "command", "execute"}, {"command"}},
      {{"requestscript", "readscript"}, {"path"}},
      {{"commitscript"}, {"path"}},
  };
  return rules;
}

}  // namespace

// Tool results are also held under role "user", so the type of the first block is what separates a
// prompt from them.
bool isUserTurn(const HistoryEntry& e) {
  return e.Role == "user" && !e.Blocks.empty() && e.Blocks.front().Type == "text";
}

HistoryEntry userTextEntry(std::string text) {
  HistoryEntry e{.Role = "user"};
  e.Blocks.push_back(HistoryBlock{.Type = "text", .Text = std::move(text)});
  return e;
}

std::string summarizeToolInput(std::string_view name, std::string_view input) {
  // Input shorter than three bytes, such as "{}", has nothing to summarise.
  if (input.size() < 3) return "";
  // Members in document order; a later duplicate key replaces the earlier value.
  std::vector<std::pair<std::string, std::string_view>> members;
  bool isObject = jsonscan::forEachMember(input, [&](std::string_view rawKey, std::string_view value) {
    // Keys are compared after unescaping, so two spellings of the same key count as duplicates.
    std::string key = jsonscan::unescape(rawKey);
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it != members.end()) {
      // The new value takes the old position: {"a":1,"b":2,"a":3} is listed as a="3", b="2".
      it->second = value;
    } else {
      members.emplace_back(std::move(key), value);
    }
    return true;
  });
  // Arrays and malformed text come back as they are; AddToolUse still cuts them to its limit.
  if (!isObject) return std::string(input);
  auto textMember = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : members) {
      // Values that are not strings are passed over, so Edit with {"path":7} matches no rule key
      // and ends in the generic list as path="7".
      if (k == key && jsonscan::kindOf(v) == jsonscan::Kind::String) return jsonscan::unescape(v);
    }
    return std::nullopt;
  };
  std::string lowerName = base::toLowerAscii(name);
  for (const auto& rule : summaryRules()) {
    bool applies = std::any_of(rule.nameParts.begin(), rule.nameParts.end(),
                               [&](std::string_view part) { return lowerName.find(part) != std::string::npos; });
    if (!applies) continue;
    for (std::string_view key : rule.keys) {
      // The value is not shortened here; the only length limit on this form is the one in
      // AddToolUse.
      if (auto v = textMember(key)) return std::string(key) + "=" + base::goQuote(*v);
    }
  }
  std::string out;
  for (const auto& [key, value] : members) {
    if (!out.empty()) out += ", ";
    // Cutting comes before quoting, so a shortened value still has its closing quote.
    out += key + "=" + base::goQuote(cutWithEllipsis(plainValue(value), kGenericValueMax));
  }
  return out;
}

void ConversationHistory::AddAssistantText(std::string_view text) {
  // Returning early keeps empty output from opening an assistant entry.
  if (text.empty()) return;
  std::lock_guard lock(mu);
  if (entries.empty() || entries.back().Role != "assistant") entries.push_back(HistoryEntry{.Role = "assistant"});
  auto& blocks = entries.back().Blocks;
  // Text after a tool call starts a new block, which preserves the order of speech and calls.
  if (!blocks.empty() && blocks.back().Type == "text") {
    blocks.back().Text.append(text);
  } else {
    blocks.push_back(HistoryBlock{.Type = "text", .Text = std::string(text)});
  }
}

void ConversationHistory::AddToolUse(std::string_view name, std::string_view id, std::string_view input) {
  // Summarised before taking the lock: a large input must not hold up other writers.
  std::string summary = cutWithEllipsis(summarizeToolInput(name, input), kToolInputSummaryMax);
  std::lock_guard lock(mu);
  if (entries.empty() || entries.back().Role != "assistant") entries.push_back(HistoryEntry{.Role = "assistant"});
  entries.back().Blocks.push_back(HistoryBlock{
      .Type = "tool_use", .ToolName = std::string(name), .ToolID = std::string(id), .ToolInput = std::move(summary)});
}

void ConversationHistory::Append(HistoryEntry entry) {
  std::lock_guard lock(mu);
  entries.push_back(std::move(entry));
}

bool ConversationHistory::RemoveLastIfUserTurn(std::string_view text) {
  std::lock_guard lock(mu);
  if (entries.empty()) return false;
  const auto& last = entries.back();
  // The check and the removal share one lock, so an entry appended by another thread cannot be
  // popped by mistake.
  if (last.Role != "user" || last.Blocks.size() != 1 || last.Blocks[0].Type != "text" || last.Blocks[0].Text != text) {
    return false;
  }
  entries.pop_back();
  return true;
}

void ConversationHistory::TrimToRecentUserTurns(int n) {
  std::lock_guard lock(mu);
  // Handled first because a negative n would turn into a huge value in the size_t casts below.
  if (n <= 0) {
    entries.clear();
    return;
  }
  std::vector<size_t> turns;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (isUserTurn(entries[i])) turns.push_back(i);
  }
  // With no more than n user turns everything stays, including entries before the first of them.
  if (static_cast<size_t>(n) >= turns.size()) return;
  // With user turns at indexes 0, 2 and 4 and n = 2, first is 2, so entries 0 and 1 are erased.
  size_t first = turns[turns.size() - static_cast<size_t>(n)];
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first));
}

void ConversationHistory::TruncateAtUserTurn(int64_t n) {
  std::lock_guard lock(mu);
  if (n < 1) {
    entries.clear();
    return;
  }
  int64_t seen = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only user turns advance seen. With n = 2, the third one is erased together with all that
    // follows it.
    if (isUserTurn(entries[i]) && ++seen > n) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end());
      return;
    }
  }
}

std::string ConversationHistory::BuildReconstructionPrompt(std::string_view prompt) const {
  std::lock_guard lock(mu);
  if (entries.empty()) return std::string(prompt);
  // One allocation of about the final size: a long chat's prompt is hundreds of KB, and
  // growing it (then copying it behind the header) costed more than writing it.
  size_t estimate = kReconstructionHeader.size() + prompt.size() + 32;
  // The 32 bytes per block leave room for labels and line breaks; a low estimate only costs a
  // reallocation.
  for (const auto& e : entries) {
    for (const auto& b : e.Blocks) estimate += b.Text.size() + b.Result.size() + b.ToolName.size() + b.ToolInput.size() + 32;
  }
  std::string body(kReconstructionHeader);
  body.reserve(estimate);
  int turn = 0;
  int items = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (isUserTurn(e)) {
      const std::string& text = e.Blocks.front().Text;
      // A prompt already recorded as the last entry is skipped because it is added under "[Current
      // request]". The same text earlier in the chat is kept as a normal turn.
      if (i + 1 == entries.size() && text == prompt) continue;
      // Blank turns are dropped before the counter moves, so the numbering has no gaps.
      if (isBlank(text)) continue;
      ++turn;
      fmt::format_to(std::back_inserter(body), "--- Turn {} ---\nUser: {}\n\n", turn, text);
      ++items;
    } else if (e.Role == "user") {
      for (const auto& b : e.Blocks) {
        if (b.Type != "tool_result" || isBlank(b.Result)) continue;
        body += b.IsError ? "[Error] " : "[Result] ";
        body += b.Result;
        body += '\n';
        ++items;
      }
      // Closes the group of results with an empty line. It is not counted in items, so blank
      // results alone cannot bring in the header.
      body += '\n';
    } else if (e.Role == "assistant") {
      for (const auto& b : e.Blocks) {
        if (b.Type == "text" && !b.Text.empty()) {
          body += "Assistant: ";
          body += b.Text;
          body += "\n\n";
          ++items;
        } else if (b.Type == "tool_use") {
          body += "[Tool: " + b.ToolName + "]";
          if (!b.ToolInput.empty()) body += " " + b.ToolInput;
          body += '\n';
          ++items;
        }
      }
    }
  }
  // Nothing worth showing was found, so the header already in body is discarded and the bare
  // prompt is returned.
  if (items == 0) return std::string(prompt);
  body += "[Current request]\n";
  body += prompt;
  return body;
}

size_t ConversationHistory::Len() const {
  std::lock_guard lock(mu);
  return entries.size();
}

std::vector<HistoryEntry> ConversationHistory::Entries() const {
  std::lock_guard lock(mu);
  return entries;
}

void ConversationHistory::Visit(const std::function<void(const HistoryEntry&)>& fn) const {
  std::lock_guard lock(mu);
  for (const auto& e : entries) fn(e);
}

}  // namespace kavrino::session
