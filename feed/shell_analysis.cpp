#include "feed/shell_analysis.h"

#include <re2/re2.h>

#include <deque>
#include <optional>
#include <set>
#include <unordered_set>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/regex_util.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

}  // namespace

const RE2& codexCommandPathPatternForTesting() {
  static const RE2 re(R"((?i)(?:\.\.?[\\/])?(?:src(?:[\\/.][a-z0-9_.-]+)*|(?:server|desktop)(?:[\\/][a-z0-9_.-]+)*))");
  return re;
}

namespace {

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

inline char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline bool pathClassByte(char c) {
  c = lowerByte(c);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}
bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lowerByte(s[at + k]) != word[k]) return false;
  }
  return true;
}

// The end of a path body ("src" or "server"/"desktop" and their segments) at j, or npos.
size_t pathBodyEnd(std::string_view s, size_t j) {
  std::string_view seps;
  size_t e;
  if (startsWithFold(s, j, "src")) {
    e = j + 3;
    seps = "\\/.";
  } else if (startsWithFold(s, j, "server")) {
    e = j + 6;
    seps = "\\/";
  } else if (startsWithFold(s, j, "desktop")) {
    e = j + 7;
    seps = "\\/";
  } else {
    return std::string_view::npos;
  }
  while (e + 1 < s.size() && seps.find(s[e]) != std::string_view::npos && pathClassByte(s[e + 1])) {
    e += 2;
    while (e < s.size() && pathClassByte(s[e])) ++e;
  }
  return e;
}

// The matches of codexCommandPathPattern, found by a scanner of their own: with
// thousands of paths in a long command the per-match cost of the general engine
// dominated the analysis. The pattern is kept (and tested against) as the definition.
template <class F>
void forEachCommandPath(std::string_view s, F&& onMatch) {
  size_t i = 0;
  while (i < s.size()) {
    char c = lowerByte(s[i]);
    if (c != '.' && c != 's' && c != 'd') {
      ++i;
      continue;
    }
    size_t end = std::string_view::npos;
    if (c == '.') {
      // (?:\.\.?[\\/])? then the body; the longer prefix is tried first.
      for (size_t dots : {size_t{2}, size_t{1}}) {
        size_t k = i + dots;
        if (dots == 2 && (k > s.size() || s[i + 1] != '.')) continue;
        if (k < s.size() && (s[k] == '/' || s[k] == '\\')) {
          end = pathBodyEnd(s, k + 1);
          if (end != std::string_view::npos) break;
        }
      }
    } else {
      end = pathBodyEnd(s, i);
    }
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    onMatch(s.substr(i, end - i));
    i = end;
  }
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
  std::string_view t = trimView(field);
  if (t.size() > 8) return false;
  std::string l = lowerAscii(t);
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
bool walkSearch(const std::vector<std::string>& fields, SearchWalk& w, OnPath onPath) {
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return false;
  for (++i; i < fields.size(); ++i) {
    std::string_view t = trimView(fields[i]);
    if (t.empty()) continue;
    if (!t.starts_with("-")) {
      if (!w.patternSeen && !w.filesMode) {
        w.pattern = std::string(t);
        w.patternSeen = true;
      } else {
        w.paths.emplace_back(t);
        if (onPath(w.paths.back())) return true;
      }
      continue;
    }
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
      w.pattern = std::string(t.substr(2));
      w.patternSeen = true;
    } else if (isSearchValueFlag(t)) {
      ++i;
    }
  }
  return true;
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s.size(), '\0');
  // Branch-free so that the compiler can do many bytes at once: long commands are
  // lowered a few times per hint.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    out[i] = static_cast<char>(c | ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
  }
  return out;
}

bool isSearchValueFlag(std::string_view field) {
  if (field.size() < 2 || field.size() > 16 || field[0] != '-') return false;
  if (field == "-A" || field == "-B" || field == "-C" || field == "-T") return true;
  static const std::set<std::string, std::less<>> lower = {
      "-g", "-m", "-t", "--glob", "--iglob", "--type", "--type-not", "--context", "--max-count",
      "--after-context", "--before-context"};
  return lower.contains(lowerAscii(field));
}

std::string codexTruncate(std::string_view s, int n) {
  s = trimView(s);
  if (n <= 0 || s.size() <= static_cast<size_t>(n)) return std::string(s);
  if (n > 3) return std::string(s.substr(0, utf8CutBefore(s, n - 3))) + "...";
  return std::string(s.substr(0, utf8CutBefore(s, n)));
}

std::string codexStripOuterQuotes(std::string_view s) {
  s = trimView(s);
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
  for (auto f : whiteFields(trimView(stripped))) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

std::vector<std::string> codexShellFields(std::string_view cmd) {
  std::vector<std::string> fields;
  std::string cur;
  char quote = 0;
  size_t i = 0;
  while (i < cmd.size()) {
    // Copy a run of ordinary bytes at once; only backslashes, quotes and (outside quotes)
    // white space need a decision. Bytes are copied whole, so characters stay whole.
    size_t run = i;
    while (run < cmd.size()) {
      char c = cmd[run];
      if (c == '\\') break;
      if (quote != 0 ? c == quote : (c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
      ++run;
    }
    cur.append(cmd.substr(i, run - i));
    i = run;
    if (i >= cmd.size()) break;
    char c = cmd[i];
    if (c == '\\') {
      if (i + 1 >= cmd.size()) {
        cur += '\\';
        ++i;
        continue;
      }
      size_t n = utf8SeqLen(cmd, i + 1);
      if (n == 0) n = 1;
      cur.append(cmd.substr(i + 1, n));
      i += 1 + n;
    } else if (quote != 0) {
      quote = 0;
      ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
      ++i;
    } else {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
      ++i;
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  return fields;
}

std::string codexNormalizePathToken(std::string_view token) {
  std::string_view v = trimView(token);
  if (v.empty()) return "";
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
  v = trimView(v);
  v = trimRightChars(v, ")]};,");
  v = trimLeftChars(v, "([{");
  v = trimChars(v, "\"'");
  v = trimView(v);
  std::string r(v);
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  std::string_view w = trimPrefix(r, "./");
  w = trimPrefix(w, ".//");
  w = trimView(w);
  if (w.size() == r.size()) return r;
  return std::string(w);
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
  if (trimView(cmd).empty() || flags.empty()) return out;
  std::set<std::string, std::less<>> wanted;
  for (const auto& f : flags) wanted.insert(lowerAscii(trimView(f)));
  forEachMatch(flagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) {
    if (!wanted.contains(lowerAscii(trimView(std::string_view(g[1].data(), g[1].size()))))) return;
    std::string v = codexNormalizePathToken(std::string_view(g[2].data(), g[2].size()));
    if (!v.empty()) out.push_back(std::move(v));
  });
  return out;
}

std::vector<std::string> codexCommandPathMatches(std::string_view cmd) {
  std::vector<std::string> out;
  forEachCommandPath(cmd, [&](std::string_view m) { out.emplace_back(m); });
  return out;
}

std::vector<std::string> codexExtractCommandPaths(std::string_view cmd) {
  std::vector<std::string> flagValues = codexExtractFlagValues(cmd, {"-path", "-literalpath"});
  std::vector<std::string> quoted = codexExtractQuotedPaths(cmd);
  std::vector<std::string> matches;
  forEachCommandPath(cmd, [&](std::string_view m) { matches.emplace_back(m); });
  // A deque keeps every string in place, so the set may hold views of them.
  std::deque<std::string> kept;
  std::unordered_set<std::string_view, FoldHash, FoldEq> seen;
  auto add = [&](std::string_view raw) {
    std::string p = codexNormalizePathToken(raw);
    if (p.empty()) return;
    kept.push_back(std::move(p));
    if (!seen.insert(kept.back()).second) kept.pop_back();
  };
  for (const auto& m : matches) add(m);
  for (const auto& v : flagValues) add(v);
  for (const auto& v : quoted) add(v);
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

namespace {
// The last element, as Go's filepath.Base: trailing slashes ignored, "." for empty.
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}
}  // namespace

std::vector<std::string> codexDisplayPaths(const std::vector<std::string>& paths) {
  std::vector<std::string_view> names;
  names.reserve(paths.size());
  std::unordered_map<std::string_view, int, FoldHash, FoldEq> counts;
  for (const auto& p : paths) {
    names.push_back(lastElement(p));
    counts[names.back()]++;
  }
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view n = names[i];
    bool whole = n.empty() || n == "." || counts[n] > 1;
    out.emplace_back(whole ? std::string_view(paths[i]) : n);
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
  s = trimView(s);
  return contains(s, "\n") || s.starts_with("- ");
}

bool codexIsScriptMirrorPath(std::string_view p) {
  std::string buf;
  buf.reserve(p.size());
  for (char c : trimView(p)) buf += c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::string_view t = trimView(buf);
  t = trimChars(t, "\"'");
  t = trimPrefix(t, "./");
  t = trimPrefix(t, ".//");
  t = trimSuffix(t, "/");
  auto mirror = [](std::string_view x) {
    return x == "src" || x.starts_with("src/") || x.ends_with("/src") || contains(x, "/src/");
  };
  if (mirror(t)) return true;
  if (!contains(t, ".")) return false;
  return mirror(base::replaceAll(t, ".", "/"));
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
  std::string s = base::replaceAll(trimView(p), "\\", "/");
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

namespace {
bool writesFilesLowered(std::string_view cmd, std::string_view l, const std::vector<std::string>& fields) {
  if (trimView(cmd).empty()) return false;
  for (std::string_view w : {"apply_patch", "set-content", "add-content", "out-file"}) {
    if (contains(l, w)) return true;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = trimView(fields[i]);
    if (f == ">" || f == ">>") return true;
    if (base::equalFoldAscii(f, "tee") && i + 1 < fields.size()) return true;
  }
  return false;
}

bool listsFilesLowered(std::string_view l) {
  return contains(l, " --files") || l.starts_with("rg --files") || contains(l, "get-childitem");
}

std::string summarizeFileReadsLowered(std::string_view cmd, std::string_view l) {
  if (!contains(l, "get-content") && !contains(l, "cat ") && !contains(l, "rg ") && !contains(l, "sed ")) return "";
  auto paths = codexExtractCommandPaths(cmd);
  if (paths.size() < 2) return "";
  std::string out = "files:\n" + codexFormatPathList(paths, 6);
  if (paths.size() > 6) out += fmt::format("\n- ... (+{} more)", paths.size() - 6);
  return out;
}
}  // namespace

bool codexCommandLikelyWritesFiles(std::string_view cmd) {
  return writesFilesLowered(cmd, lowerAscii(cmd), codexShellFields(cmd));
}

bool codexCommandListsFiles(std::string_view cmd) { return listsFilesLowered(lowerAscii(cmd)); }

namespace {
bool searchTargetsScriptMirror(const std::vector<std::string>& fields) {
  SearchWalk w;
  bool found = false;
  walkSearch(fields, w, [&](const std::string& path) { return found = codexIsScriptMirrorPath(path); });
  return found;
}

std::string extractSearchTerm(const std::vector<std::string>& fields) {
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return "";
  for (++i; i < fields.size(); ++i) {
    std::string_view t = trimView(fields[i]);
    if (t.empty()) continue;
    if (!t.starts_with("-")) {
      if (!codexIsScriptMirrorPath(t)) return codexTruncate(t, 80);
      continue;
    }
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
}  // namespace

bool codexSearchTargetsScriptMirror(std::string_view cmd) { return searchTargetsScriptMirror(codexShellFields(cmd)); }

std::string codexExtractSearchTerm(std::string_view cmd) { return extractSearchTerm(codexShellFields(cmd)); }

std::string codexSummarizeFileReads(std::string_view cmd) { return summarizeFileReadsLowered(cmd, lowerAscii(cmd)); }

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
    std::string flag = lowerAscii(trimView(std::string_view(g[1].data(), g[1].size())));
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
  bool mirror = false;
  for (const auto& p : paths) mirror = mirror || codexIsScriptMirrorPath(p);
  // The two lists are built only by the steps that show them: long commands name
  // thousands of paths.
  std::optional<std::string> listCache, scriptsCache;
  auto listOf = [&]() -> const std::string& {
    if (!listCache) listCache = codexFormatPathList(paths, 6);
    return *listCache;
  };
  auto scriptsOf = [&]() -> const std::string& {
    if (!scriptsCache) scriptsCache = codexFormatScriptMirrorPathList(paths, 6);
    return *scriptsCache;
  };
  auto hint = [](std::string label, std::string detail = "") { return StatusHint{std::move(label), std::move(detail), true}; };
  auto byCount = [&](const char* plural, const char* single) {
    const std::string& list = listOf();
    if (paths.size() >= 2 && !list.empty()) return hint(plural, list);
    if (!list.empty()) return hint(single, list);
    return hint(plural);
  };
  auto scriptListing = [&] {
    return hint(completed ? "Listed scripts" : "Listing scripts", codexSummarizeScriptListing(n));
  };

  if (contains(l, "git diff")) return mirror ? hint("Checking script changes", scriptsOf()) : hint("Checking diff", listOf());
  const auto fields = codexShellFields(n);
  if (writesFilesLowered(n, l, fields)) {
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
      const std::string& scripts = scriptsOf();
      if (codexPathListHasMultipleItems(scripts)) return hint("Reading scripts", scripts);
      if (!scripts.empty()) return hint("Reading script", scripts);
      return hint("Reading scripts");
    }
    return byCount("Reading files", "Reading file");
  }
  if (contains(l, "get-childitem")) {
    if (mirror) return scriptListing();
    std::string listing = codexSummarizeFileListing(n);
    return hint("Listing files", listing.empty() ? listOf() : listing);
  }
  if (contains(l, "rg ") || l.starts_with("rg") || contains(l, "grep ")) {
    if (!searchTargetsScriptMirror(fields)) return hint("Searching files", listOf());
    if (!listsFilesLowered(l)) {
      return hint(completed ? "Searched scripts" : "Searching scripts", extractSearchTerm(fields));
    }
    return scriptListing();
  }
  if (mirror) return hint(completed ? "Checked scripts" : "Checking scripts", scriptsOf());
  const std::string& list = listOf();
  if (paths.size() == 1 && !list.empty()) return hint("Working with file", list);
  if (paths.size() > 1 && !list.empty()) return hint("Working with files", list);
  return {};
}

}  // namespace kavrino::feed
