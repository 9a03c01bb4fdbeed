/*
 * Detects a model that is stuck, from the items it completes. Each item is reduced to a
 * fingerprint, and the latest ones are kept with their times in two parallel queues. A tail that
 * repeats itself gives a "repeat_cycle" verdict; failing that, a long run of shell calls with
 * nothing else between them gives "no_progress". Items of an unknown kind change nothing,
 * recognised ones without a fingerprint clear all of this, and the caller reports progress or
 * reasoning through the note methods.
 */
#include "codex/supervision/degeneration_guard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "feed/codex_items.h"

namespace kavrino::codex::supervision {

using base::Json;

namespace {

// Must hold the longest cycle looked for, period 4 times 3 repeats = 12 entries; a window below
// that would make the longer periods undetectable.
constexpr size_t kWindow = 16;
constexpr int kNoProgressCalls = 30;
constexpr int kNoOpCalls = 12;

// A key holding null counts as absent, so the next spelling is tried. The result points into obj
// and is valid while obj is unchanged.
const Json* firstPresent(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string trimmedString(const Json* v) {
  return v && v->is_string() ? base::trimSpaceCopy(v->get_ref<const std::string&>()) : std::string();
}

std::string commandValueText(const Json* v) {
  if (!v) return "";
  if (v->is_string()) return base::trimSpaceCopy(v->get_ref<const std::string&>());
  if (!v->is_array()) return "";
  std::string out;
  // An element that is not a string adds nothing but its separator: ["ls", 1, "x"] gives "ls", two
  // spaces and "x".
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ' ';
    if ((*v)[i].is_string()) out += (*v)[i].get_ref<const std::string&>();
  }
  return base::trimSpaceCopy(out);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // The space is written just before the next visible character, so leading and trailing space
    // vanish: "  ls \n -a " becomes "ls -a".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string fileChangeContent(const Json& item) {
  for (const char* key : {"changes", "diff", "patch", "unified_diff", "unifiedDiff", "content"}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) continue;
    if (it->is_string()) {
      std::string t = base::trimSpaceCopy(it->get_ref<const std::string&>());
      if (!t.empty()) return t;
    }
    std::string enc;
    // dump() throws on a string that is not valid UTF-8; the next key is then tried.
    try {
      enc = it->dump();
    } catch (const std::exception&) {
      continue;
    }
    // Empty values say nothing about the change, so a later key may still supply the content.
    if (enc == "null" || enc == "\"\"" || enc == "{}" || enc == "[]") continue;
    return enc;
  }
  return "";
}

std::string lower(std::string s) { return base::toLowerAscii(s); }

// Splits at "&&", "||", ";", "|" and line breaks.
std::vector<std::string_view> shellSegments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    // A doubled operator is taken whole, so "a || b" gives two segments and no empty one between
    // them.
    if ((s[i] == '&' || s[i] == '|') && i + 1 < s.size() && s[i + 1] == s[i]) {
      len = 2;
    } else if (s[i] == ';' || s[i] == '|' || s[i] == '\n' || s[i] == '\r') {
      len = 1;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += len;
    start = i;
  }
  // The tail is added even when empty, so text without a separator yields exactly one segment. The
  // segments are views into s and must not outlive it.
  out.push_back(s.substr(start));
  return out;
}

std::string_view firstWord(std::string_view seg) {
  seg = base::trimSpace(seg);
  size_t end = seg.find_first_of(" \t\v\f");
  return seg.substr(0, end);
}

}  // namespace

std::string codexDegenShellCommandText(const Json& item) {
  std::string cmd = commandValueText(firstPresent(item, {"command"}));
  if (!cmd.empty()) return cmd;
  // Tool calls carry the command inside their arguments. Arguments that are not an object give
  // empty text, which the no-op test answers with false.
  const Json* args = firstPresent(item, {"arguments", "args"});
  if (!args || !args->is_object()) return "";
  for (const char* key : {"cmd", "command", "shell_command", "shellCommand"}) {
    auto it = args->find(key);
    if (it == args->end()) continue;
    std::string t = commandValueText(&*it);
    if (!t.empty()) return t;
  }
  return "";
}

// A loop, not recursion: a model-written "sh sh sh ..." of any length cannot exhaust the
// stack. Segments are split without regard to quotes, so a shell's rest never holds a
// separator and is judged as one segment.
bool codexDegenIsPureNoOpShellCommand(std::string_view text) {
  std::string_view cmd = base::trimSpace(text);
  // Redirection and substitution can have effects behind a harmless first word, so "echo x > f" is
  // not a no-op.
  if (cmd.empty() || cmd.find_first_of("<>`") != std::string_view::npos || cmd.find("$(") != std::string_view::npos) {
    return false;
  }
  for (std::string_view seg : shellSegments(cmd)) {
    std::string_view rest = base::trimSpace(seg);
    if (rest.empty()) continue;
    // Each round removes one shell wrapper. For bash -lc "echo hi" the first word is bash, the
    // option and the quotes go, and the next round finds echo and accepts the segment. One segment
    // that starts with any other word makes the whole command count as real work.
    for (;;) {
      std::string_view word = firstWord(rest);
      if (word == ":" || word == "echo" || word == "true" || word == "printf") break;
      if (word != "sh" && word != "bash" && word != "zsh") return false;
      rest = base::trimSpace(rest.substr(word.size()));
      while (!rest.empty() && rest.front() == '-') {
        size_t sp = rest.find(' ');
        rest = sp == std::string_view::npos ? std::string_view() : base::trimSpace(rest.substr(sp + 1));
      }
      while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
      rest = base::trimSpace(rest);
      // A shell with no command left, such as "bash -l", is not counted as a no-op.
      if (rest.empty()) return false;
    }
  }
  return true;
}

codexDegenFingerprint codexDegenToolCallFingerprint(const Json& item) {
  codexDegenFingerprint fp;
  if (!item.is_object()) return fp;
  const Json* kindValue = firstPresent(item, {"type"});
  if (!kindValue) kindValue = firstPresent(item, {"kind"});
  const std::string kind = feed::codexCanonicalItemType(trimmedString(kindValue));
  if (kind == "command_execution") {
    // Collapsed, so the same command with different spacing still matches.
    fp.fingerprint = "cmd|" + collapseSpace(commandValueText(firstPresent(item, {"command"})));
    fp.counted = fp.recognised = true;
  } else if (kind == "mcp_tool_call") {
    std::string server = lower(trimmedString(firstPresent(item, {"server", "serverName"})));
    std::string tool = trimmedString(firstPresent(item, {"tool", "toolName"}));
    if (tool.empty()) {
      if (const Json* action = firstPresent(item, {"action"}); action && action->is_object()) {
        tool = trimmedString(firstPresent(*action, {"tool"}));
      }
    }
    tool = lower(tool);
    std::string args;
    const Json* a = firstPresent(item, {"arguments", "args"});
    try {
      // Sorted keys make equal arguments give equal text whatever their order. Absent arguments
      // become "null", and ones that cannot be dumped leave the part empty.
      args = a ? base::dumpJsonSorted(*a) : "null";
    } catch (const std::exception&) {
      args.clear();
    }
    fp.fingerprint = "mcp|" + server + "|" + tool + "|" + args;
    // Just these two tools count towards no progress; a call to another tool ends such a run.
    fp.counted = tool == "exec_command" || tool == "shell_command";
    fp.recognised = true;
  } else if (kind == "filechange" || kind == "file_change" || kind == "scriptchange" || kind == "script_change") {
    std::string content = fileChangeContent(item);
    // Without content the fingerprint stays empty while the item is still recognised, which makes
    // the guard clear its state.
    if (!content.empty()) fp.fingerprint = "file|" + feed::codexScriptChangeDetail(item) + "|" + content;
    fp.recognised = true;
  } else if (kind == "web_search" || kind == "collab_tool_call" || kind == "function_call_output") {
    fp.recognised = true;
  }
  return fp;
}

// Leaves the fingerprints alone, so a file change can end a no-progress run and still be seen
// repeating.
void codexDegenerationGuard::resetNoProgress() {
  noProgressCalls_ = 0;
  noProgressStartedAt_ = {};
  noOpCalls_ = 0;
}

std::optional<codexDegenerationVerdict> codexDegenerationGuard::observeCompletedItem(const Json& item) {
  if (!item.is_object() || item.empty()) return std::nullopt;
  codexDegenFingerprint fp = codexDegenToolCallFingerprint(item);
  if (!fp.recognised) return std::nullopt;
  if (fp.fingerprint.empty()) {
    fingerprints_.clear();
    fingerprintAt_.clear();
    resetNoProgress();
    return std::nullopt;
  }
  const TimePoint t = clock();
  fingerprints_.push_back(fp.fingerprint);
  fingerprintAt_.push_back(t);
  // Both queues are trimmed together, so one index means the same call in each.
  while (fingerprints_.size() > kWindow) {
    fingerprints_.pop_front();
    fingerprintAt_.pop_front();
  }
  const size_t n = fingerprints_.size();
  for (int period = 1; period <= 4; ++period) {
    // One call must occur 6 times in a row, a longer pattern 3 times. For period 2 the last 6
    // entries are examined, and A B A B A B matches because each of the last 4 equals the entry
    // two before it. Shorter periods come first, so six equal calls are reported as period 1.
    const int repeats = period == 1 ? 6 : 3;
    const size_t span = static_cast<size_t>(period * repeats);
    if (n < span) continue;
    bool cycle = true;
    for (size_t i = n - span + period; i < n && cycle; ++i) cycle = fingerprints_[i] == fingerprints_[i - period];
    if (!cycle) continue;
    // The time given is that of the first call in the repeating span.
    return codexDegenerationVerdict{"repeat_cycle", period, repeats, 0, fp.fingerprint, fingerprintAt_[n - span]};
  }
  if (!fp.counted) {
    resetNoProgress();
    return std::nullopt;
  }
  if (noProgressCalls_ == 0 && noOpCalls_ == 0) noProgressStartedAt_ = t;
  ++noProgressCalls_;
  // Any other command restarts the no-op streak at 0, while the no-progress count grows with both
  // kinds.
  noOpCalls_ = codexDegenIsPureNoOpShellCommand(codexDegenShellCommandText(item)) ? noOpCalls_ + 1 : 0;
  if (noProgressCalls_ >= kNoProgressCalls || noOpCalls_ >= kNoOpCalls) {
    TimePoint cutoff = noProgressStartedAt_ == TimePoint{} ? t : noProgressStartedAt_;
    // The no-op streak can be the larger number: 8 no-ops, a reasoning note and 4 more leave the
    // counts at 4 and 12, and 12 is reported.
    return codexDegenerationVerdict{"no_progress", 0, 0, std::max(noProgressCalls_, noOpCalls_), fp.fingerprint,
                                    cutoff};
  }
  return std::nullopt;
}

bool codexDegenerationGuard::takeRepeatNudge(const codexDegenerationVerdict& verdict) {
  // True at most once for a guard, and just for a repeat. Clearing the fingerprints means a
  // further verdict of that kind needs a full new cycle; the no-progress counts are kept.
  if (repeatNudged_ || verdict.guard != "repeat_cycle") return false;
  repeatNudged_ = true;
  fingerprints_.clear();
  fingerprintAt_.clear();
  return true;
}

void codexDegenerationGuard::noteProgress() {
  fingerprints_.clear();
  fingerprintAt_.clear();
  resetNoProgress();
}

void codexDegenerationGuard::noteReasoning() {
  noProgressCalls_ = 0;
  // Reasoning does not end a streak of no-ops, so the start time is kept while one is running.
  if (noOpCalls_ == 0) noProgressStartedAt_ = {};
}

}  // namespace kavrino::codex::supervision
