#include "feed/shell_analysis.h"

#include <re2/re2.h>

#include <set>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/regex_util.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

const RE2& commandPathPattern() {
  static const RE2 re(R"((?i)(?:\.\.?[\\/])?(?:src(?:[\\/.][a-z0-9_.-]+)*|(?:server|desktop)(?:[\\/][a-z0-9_.-]+)*))");
  return re;
}
const RE2& flagValuePattern() {
  static const RE2 re(R"re((?i)(?:^|\s)(-[a-z][a-z0-9-]*)\s+("[^"]+"|'[^']+'|\S+))re");
  return re;
}
// "--glob" and its value, read like the single-dash flags above.
const RE2& globFlagValuePattern() {
  static const RE2 re(R"re((?i)(?:^|\s)(--glob)\s+("[^"]+"|'[^']+'|\S+))re");
  return re;
}
// "-file" as a word of its own, so that "-Filter" is not taken for it.
const RE2& fileSwitchPattern() {
  static const RE2 re(R"((?i)(?:^|[^a-z0-9-])-file(?:$|[^a-z0-9-]))");
  return re;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view stripExe(std::string_view s) { return trimSuffix(s, ".exe"); }

bool isRgOrGrep(std::string_view field) {
  std::string l = lowerAscii(base::trimSpace(field));
  std::string_view name = stripExe(l);
  return name == "rg" || name == "grep";
}

// The rg/grep walk shared by the two search readers.
struct SearchWalk {
  std::string pattern;
  bool patternSeen = false;
  bool filesMode = false;
  std::vector<std::string> paths;
};

template <class OnPath>
bool walkSearch(std::string_view cmd, SearchWalk& w, OnPath onPath) {
  auto fields = codexShellFields(cmd);
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return false;
  for (++i; i < fields.size(); ++i) {
    std::string t = trimmed(fields[i]);
    if (t.empty()) continue;
    std::string l = lowerAscii(t);
    if (l == "--files") {
      w.filesMode = true;
    } else if (l == "-e" || l == "--regexp") {
      if (i + 1 < fields.size()) {
        w.pattern = fields[i + 1];
        ++i;
      }
      w.patternSeen = true;
    } else if (l.starts_with("-e") && t.size() > 2) {
      w.pattern = t.substr(2);
      w.patternSeen = true;
    } else if (isSearchValueFlag(t)) {
      ++i;
    } else if (t.starts_with("-")) {
    } else if (!w.patternSeen && !w.filesMode) {
      w.pattern = t;
      w.patternSeen = true;
    } else {
      w.paths.push_back(t);
      if (onPath(t)) return true;
    }
  }
  return true;
}

}  // namespace

std::string lowerAscii(std::string_view s) { return base::toLowerAscii(s); }

bool isSearchValueFlag(std::string_view field) {
  if (field == "-A" || field == "-B" || field == "-C" || field == "-T") return true;
  static const std::set<std::string, std::less<>> lower = {
      "-g", "-m", "-t", "--glob", "--iglob", "--type", "--type-not", "--context", "--max-count",
      "--after-context", "--before-context"};
  return lower.contains(lowerAscii(field));
}

std::string codexTruncate(std::string_view s, int n) {
  s = base::trimSpace(s);
  if (n <= 0 || s.size() <= static_cast<size_t>(n)) return std::string(s);
  if (n > 3) return std::string(s.substr(0, utf8CutBefore(s, n - 3))) + "...";
  return std::string(s.substr(0, utf8CutBefore(s, n)));
}

std::string codexStripOuterQuotes(std::string_view s) {
  s = base::trimSpace(s);
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::string codexExtractAfterFlag(std::string_view s, std::string_view marker) {
  size_t at = lowerAscii(s).find(lowerAscii(marker));
  if (at == std::string::npos) return "";
  return trimmed(codexStripOuterQuotes(s.substr(at + marker.size())));
}

std::string codexNormalizeCommand(std::string_view cmd) {
  std::string c = trimmed(cmd);
  if (c.empty()) return "";
  std::string after = codexExtractAfterFlag(c, "-lc ");
  if (after.empty()) after = c;
  std::string ps = codexExtractAfterFlag(after, "-command ");
  if (!ps.empty()) after = ps;
  if (size_t bar = after.find('|'); bar != std::string::npos) {
    std::string head = trimmed(std::string_view(after).substr(0, bar));
    if (!head.empty()) after = head;
  }
  std::string stripped = codexStripOuterQuotes(after);
  std::string out;
  for (auto f : whiteFields(base::trimSpace(stripped))) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

std::vector<std::string> codexShellFields(std::string_view cmd) {
  std::vector<std::string> fields;
  std::string cur;
  char quote = 0;
  auto charLen = [&](size_t i) {
    size_t n = utf8SeqLen(cmd, i);
    return n == 0 ? size_t{1} : n;
  };
  for (size_t i = 0; i < cmd.size();) {
    char c = cmd[i];
    if (c == '\\') {
      if (i + 1 >= cmd.size()) {
        cur += '\\';
        ++i;
        continue;
      }
      size_t n = charLen(i + 1);
      cur.append(cmd.substr(i + 1, n));
      i += 1 + n;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        ++i;
        continue;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
      ++i;
      continue;
    }
    size_t n = charLen(i);
    cur.append(cmd.substr(i, n));
    i += n;
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  return fields;
}

std::string codexNormalizePathToken(std::string_view token) {
  std::string_view t = base::trimSpace(token);
  if (t.empty()) return "";
  std::string s = codexStripOuterQuotes(t);
  std::string_view v = base::trimSpace(s);
  v = trimRightChars(v, ")]};,");
  v = trimLeftChars(v, "([{");
  v = trimChars(v, "\"'");
  v = base::trimSpace(v);
  std::string r = base::replaceAll(v, "\\", "/");
  std::string_view w = trimPrefix(r, "./");
  w = trimPrefix(w, ".//");
  return trimmed(w);
}

std::vector<std::string> codexExtractQuotedPaths(std::string_view cmd) {
  std::vector<std::string> out;
  for (auto f : whiteFields(cmd)) {
    std::string p = codexNormalizePathToken(f);
    if (contains(p, "/") && (p.starts_with("src/") || p.starts_with("server/") || p.starts_with("desktop/"))) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::string> codexExtractFlagValues(std::string_view cmd, const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  if (base::trimSpace(cmd).empty() || flags.empty()) return out;
  std::set<std::string, std::less<>> wanted;
  for (const auto& f : flags) wanted.insert(lowerAscii(base::trimSpace(f)));
  forEachMatch(flagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) {
    if (!wanted.contains(lowerAscii(base::trimSpace(std::string_view(g[1].data(), g[1].size()))))) return;
    std::string v = codexNormalizePathToken(std::string_view(g[2].data(), g[2].size()));
    if (!v.empty()) out.push_back(std::move(v));
  });
  return out;
}

std::vector<std::string> codexExtractCommandPaths(std::string_view cmd) {
  std::vector<std::string> raw;
  forEachMatch(commandPathPattern(), cmd, 0,
               [&](const re2::StringPiece* g) { raw.emplace_back(g[0].data(), g[0].size()); });
  for (auto& v : codexExtractFlagValues(cmd, {"-path", "-literalpath"})) raw.push_back(std::move(v));
  for (auto& v : codexExtractQuotedPaths(cmd)) raw.push_back(std::move(v));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : raw) {
    std::string p = codexNormalizePathToken(r);
    if (p.empty()) continue;
    if (!seen.insert(lowerAscii(p)).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> codexDisplayPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  std::unordered_map<std::string, int> counts;
  for (const auto& p : paths) {
    names.push_back(base::baseName(p));
    counts[lowerAscii(names.back())]++;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& n = names[i];
    bool whole = n.empty() || n == "." || counts[lowerAscii(n)] > 1;
    out.push_back(whole ? paths[i] : n);
  }
  return out;
}

std::string codexFormatPathList(const std::vector<std::string>& paths, int n) {
  if (paths.empty()) return "";
  auto display = codexDisplayPaths(paths);
  if (display.size() == 1) return codexTruncate(display[0], 100);
  size_t take = (n <= 0 || static_cast<size_t>(n) >= display.size()) ? display.size() : static_cast<size_t>(n);
  std::vector<std::string> lines;
  for (size_t i = 0; i < take; ++i) lines.push_back("- " + codexTruncate(display[i], 90));
  return joinLines(lines);
}

bool codexPathListHasMultipleItems(std::string_view s) {
  s = base::trimSpace(s);
  return contains(s, "\n") || s.starts_with("- ");
}

bool codexIsScriptMirrorPath(std::string_view p) {
  std::string r = base::replaceAll(p, "\\", "/");
  std::string l = lowerAscii(base::trimSpace(r));
  std::string_view t = trimChars(l, "\"'");
  t = trimPrefix(t, "./");
  t = trimPrefix(t, ".//");
  t = trimSuffix(t, "/");
  auto mirror = [](std::string_view x) {
    return x == "src" || x.starts_with("src/") || x.ends_with("/src") || contains(x, "/src/");
  };
  return mirror(t) || mirror(base::replaceAll(t, ".", "/"));
}

std::string codexDisplayScriptMirrorPath(std::string_view p) {
  std::string tok = codexNormalizePathToken(p);
  if (tok.empty()) return "";
  std::string l = lowerAscii(tok);
  std::string_view tv = tok;
  if (l == "src") return "";
  if (size_t at = l.rfind("/src/"); at != std::string::npos) return std::string(trimChars(tv.substr(at + 5), "/"));
  if (l.starts_with("src/")) return std::string(trimChars(tv.substr(4), "/"));
  if (l.starts_with("src.")) return std::string(trimChars(tv.substr(4), "."));
  if (l.ends_with("/src")) return "";
  std::string dotted = base::replaceAll(l, ".", "/");
  if (size_t at = dotted.rfind("/src/"); at != std::string::npos && at + 5 < dotted.size()) {
    return std::string(trimChars(tv.substr(at + 5), "."));
  }
  return std::string(trimChars(tv, "/"));
}

std::string scriptMirrorDisplayToGamePath(std::string_view p) {
  std::string s = base::replaceAll(base::trimSpace(p), "\\", "/");
  std::string_view v = trimChars(s, "/");
  if (v.empty()) return "";
  std::string l = lowerAscii(v);
  for (std::string_view suffix : {".server.lua", ".client.lua", ".server.luau", ".client.luau", ".lua", ".luau"}) {
    if (l.ends_with(suffix)) {
      v = v.substr(0, v.size() - suffix.size());
      break;
    }
  }
  std::string out = "game";
  for (auto seg : base::split(v, '/')) {
    out += '.';
    out += decodeMirrorPathSegment(seg);
  }
  return out;
}

std::string codexFormatScriptMirrorPathList(const std::vector<std::string>& paths, int n) {
  std::vector<std::string> forms;
  for (const auto& p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string d = codexDisplayScriptMirrorPath(p);
    if (!d.empty()) forms.push_back(std::move(d));
  }
  return codexFormatPathList(forms, n);
}

std::string codexFormatScriptMirrorGamePathList(const std::vector<std::string>& paths, int n) {
  std::vector<std::string> entries;
  for (const auto& p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string d = codexDisplayScriptMirrorPath(p);
    if (d.empty()) continue;
    std::string l = lowerAscii(d);
    bool script = l.ends_with(".lua") || l.ends_with(".luau") || (contains(d, ".") && !contains(d, "/"));
    if (!script) continue;
    std::string g = scriptMirrorDisplayToGamePath(d);
    entries.push_back(g.empty() ? d : g);
  }
  return codexFormatPathList(entries, n);
}

bool codexCommandLikelyWritesFiles(std::string_view cmd) {
  if (base::trimSpace(cmd).empty()) return false;
  std::string l = lowerAscii(cmd);
  for (std::string_view w : {"apply_patch", "set-content", "add-content", "out-file"}) {
    if (contains(l, w)) return true;
  }
  auto fields = codexShellFields(cmd);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string f = lowerAscii(base::trimSpace(fields[i]));
    if (f == ">" || f == ">>") return true;
    if (f == "tee" && i + 1 < fields.size()) return true;
  }
  return false;
}

bool codexCommandListsFiles(std::string_view cmd) {
  std::string l = lowerAscii(cmd);
  return contains(l, " --files") || l.starts_with("rg --files") || contains(l, "get-childitem");
}

bool codexSearchTargetsScriptMirror(std::string_view cmd) {
  SearchWalk w;
  bool found = false;
  walkSearch(cmd, w, [&](const std::string& path) { return found = codexIsScriptMirrorPath(path); });
  return found;
}

std::string codexExtractSearchTerm(std::string_view cmd) {
  auto fields = codexShellFields(cmd);
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return "";
  for (++i; i < fields.size(); ++i) {
    std::string t = trimmed(fields[i]);
    if (t.empty()) continue;
    std::string l = lowerAscii(t);
    if (l == "--files") return "";
    if (l == "-e" || l == "--regexp") return i + 1 < fields.size() ? codexTruncate(fields[i + 1], 80) : "";
    if (l.starts_with("-e") && t.size() > 2) return codexTruncate(t.substr(2), 80);
    if (isSearchValueFlag(t)) {
      ++i;
      continue;
    }
    if (t.starts_with("-")) continue;
    if (!codexIsScriptMirrorPath(t)) return codexTruncate(t, 80);
  }
  return "";
}

std::string codexSummarizeFileReads(std::string_view cmd) {
  std::string l = lowerAscii(cmd);
  if (!contains(l, "get-content") && !contains(l, "cat ") && !contains(l, "rg ") && !contains(l, "sed ")) return "";
  auto paths = codexExtractCommandPaths(cmd);
  if (paths.size() < 2) return "";
  std::string out = "files:\n" + codexFormatPathList(paths, 6);
  if (paths.size() > 6) out += fmt::format("\n- ... (+{} more)", paths.size() - 6);
  return out;
}

std::string codexCommandSummary(std::string_view cmd) {
  std::string n = codexNormalizeCommand(cmd);
  if (n.empty()) return "";
  std::string reads = codexSummarizeFileReads(n);
  return reads.empty() ? codexTruncate(n, 110) : reads;
}

std::string codexSummarizeFileListing(std::string_view cmd) {
  auto roots = codexExtractFlagValues(cmd, {"-path", "-literalpath"});
  auto patterns = codexExtractFlagValues(cmd, {"-filter", "-include"});
  std::string l = lowerAscii(cmd);
  bool recursive = contains(l, "-recurse");
  bool filesOnly = RE2::PartialMatch(l, fileSwitchPattern());
  if (roots.empty() && patterns.empty() && !recursive && !filesOnly) return "";
  std::vector<std::string> lines;
  if (roots.empty()) {
    lines.push_back("- root: workspace");
  } else if (roots.size() == 1) {
    lines.push_back("- root: " + codexTruncate(codexDisplayPaths(roots)[0], 90));
  } else {
    lines.push_back("- roots:");
    std::string list = codexFormatPathList(roots, 4);
    for (auto line : base::split(list, '\n')) lines.push_back("  " + std::string(line));
    if (roots.size() >= 5) lines.push_back(fmt::format("  - ... (+{} more)", roots.size() - 4));
  }
  if (!patterns.empty()) lines.push_back("- pattern: " + codexTruncate(patterns[0], 50));
  if (recursive) lines.push_back("- recursive");
  if (filesOnly) lines.push_back("- files only");
  return joinLines(lines);
}

std::string codexSummarizeScriptListing(std::string_view cmd) {
  // The earliest value of -filter, -include, -g or --glob.
  size_t bestPos = std::string_view::npos;
  std::string found;
  auto consider = [&](const re2::StringPiece* g, bool wanted) {
    if (!wanted) return;
    size_t pos = static_cast<size_t>(g[0].data() - cmd.data());
    if (pos >= bestPos) return;
    std::string v = codexNormalizePathToken(std::string_view(g[2].data(), g[2].size()));
    if (v.empty()) return;
    bestPos = pos;
    found = std::move(v);
  };
  forEachMatch(flagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) {
    std::string flag = lowerAscii(base::trimSpace(std::string_view(g[1].data(), g[1].size())));
    consider(g, flag == "-filter" || flag == "-include" || flag == "-g");
  });
  forEachMatch(globFlagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) { consider(g, true); });
  if (found.empty()) return "";
  return "pattern: " + codexTruncate(found, 50);
}

StatusHint codexHumanCommandHint(std::string_view cmd, bool completed) {
  std::string n = codexNormalizeCommand(cmd);
  if (n.empty()) return {};
  std::string l = lowerAscii(n);
  auto paths = codexExtractCommandPaths(cmd);
  std::string list = codexFormatPathList(paths, 6);
  bool mirror = false;
  for (const auto& p : paths) mirror = mirror || codexIsScriptMirrorPath(p);
  std::string scripts = codexFormatScriptMirrorPathList(paths, 6);
  auto hint = [](std::string label, std::string detail = "") { return StatusHint{std::move(label), std::move(detail), true}; };
  auto byCount = [&](const char* plural, const char* single) {
    if (paths.size() >= 2 && !list.empty()) return hint(plural, list);
    if (!list.empty()) return hint(single, list);
    return hint(plural);
  };
  auto scriptListing = [&] {
    return hint(completed ? "Listed scripts" : "Listing scripts", codexSummarizeScriptListing(n));
  };

  if (contains(l, "git diff")) return mirror ? hint("Checking script changes", scripts) : hint("Checking diff", list);
  if (codexCommandLikelyWritesFiles(n)) {
    if (mirror) {
      std::string g = codexFormatScriptMirrorGamePathList(paths, 6);
      if (codexPathListHasMultipleItems(g)) return hint("Editing scripts", g);
      if (!g.empty()) return hint("Editing", g);
      return hint("Editing scripts");
    }
    return byCount("Editing files", "Editing file");
  }
  if (contains(l, "get-content") || l.starts_with("cat ") || contains(l, " sed -n") || l.starts_with("sed -n")) {
    if (mirror) {
      if (codexPathListHasMultipleItems(scripts)) return hint("Reading scripts", scripts);
      if (!scripts.empty()) return hint("Reading script", scripts);
      return hint("Reading scripts");
    }
    return byCount("Reading files", "Reading file");
  }
  if (contains(l, "get-childitem")) {
    if (mirror) return scriptListing();
    std::string listing = codexSummarizeFileListing(n);
    return hint("Listing files", listing.empty() ? list : listing);
  }
  if (contains(l, "rg ") || l.starts_with("rg") || contains(l, "grep ")) {
    if (!codexSearchTargetsScriptMirror(n)) return hint("Searching files", list);
    if (!codexCommandListsFiles(n)) {
      return hint(completed ? "Searched scripts" : "Searching scripts", codexExtractSearchTerm(n));
    }
    return scriptListing();
  }
  if (mirror) return hint(completed ? "Checked scripts" : "Checking scripts", scripts);
  if (paths.size() == 1 && !list.empty()) return hint("Working with file", list);
  if (paths.size() > 1 && !list.empty()) return hint("Working with files", list);
  return {};
}

}  // namespace kavrino::feed
