/*
 * Turns a shell command line into short text for people: a status label with its detail, a
 * summary, or a list of paths. The widest route is codexHumanCommandHint, which normalises the
 * command, lower-cases a copy for substring tests and tries one kind of command after another
 * until one fits. Splitting, path finding and list formatting are left to the scan functions,
 * whose views are copied into strings before a result is returned. Helpers ending in Lowered need
 * text that has already been through lowerAscii, so a caller that holds it need not lower it
 * twice.
 */
#include "feed/shell_analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "feed/regex_util.h"
#include "feed/shell_analysis_detail.h"
#include "feed/shell_scan.h"
#include "feed/text.h"

namespace kavrino::feed {

using shell_detail::flagValuePattern;
using shell_detail::lastElement;
using shell_detail::stripOuterQuotesView;

namespace {

// "--glob" and its value, read like the single-dash flags of flagValuePattern.
const RE2& globFlagValuePattern() {
  // Group 1 is the flag and group 2 the value with any quotes still on it, the same two groups the
  // callbacks read from flagValuePattern.
  static const RE2 re(R"re((?i)(?:^|\s)(--glob)\s+("[^"]+"|'[^']+'|\S+))re");
  return re;
}
// "-file" as a word of its own, so that "-Filter" is not taken for it.
const RE2& fileSwitchPattern() {
  // A hyphen is excluded on the left as well, so "--file" does not match either.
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

// The limit of 8 is the length of "grep.exe", the longest name accepted. A tool given with its
// directory, such as "/usr/bin/rg", is therefore not recognised.
bool isRgOrGrep(std::string_view field) {
  std::string_view t = trimView(field);
  if (t.size() > 8) return false;
  if (t.size() >= 4 && scan::equalFold(t.substr(t.size() - 4), ".exe")) t.remove_suffix(4);
  return scan::equalFold(t, "rg") || scan::equalFold(t, "grep");
}

std::vector<std::string> toStrings(scan::Views views) { return {views.begin(), views.end()}; }

// The views point into the given strings, so the vector must outlive every use of the result.
std::vector<std::string_view> toViews(const std::vector<std::string>& strings) { return {strings.begin(), strings.end()}; }

bool listsFilesLowered(std::string_view l) {
  return contains(l, " --files") || l.starts_with("rg --files") || contains(l, "get-childitem");
}

// Expects l to be the lower-cased form of cmd: l serves the cheap substring tests, while cmd keeps
// the letter case of the paths that are shown. Fewer than two paths give "", which makes
// codexCommandSummary fall back to the command text.
std::string summarizeFileReadsLowered(std::string_view cmd, std::string_view l) {
  if (!contains(l, "get-content") && !contains(l, "cat ") && !contains(l, "rg ") && !contains(l, "sed ")) return "";
  scan::Paths paths;
  scan::commandPaths(cmd, paths);
  if (paths.list.size() < 2) return "";
  std::string out = "files:\n" + scan::formatPathList(paths.list, 6);
  // The 6 must equal the limit passed to formatPathList above, or the count would be off. With 8
  // paths the last line reads "(+2 more)".
  if (paths.list.size() > 6) out += fmt::format("\n- ... (+{} more)", paths.list.size() - 6);
  return out;
}

// Tells whether a search looks inside the script mirror by the role of each field after the first
// rg or grep. The first plain field is the pattern and is not tested as a path, so the fields rg,
// src/, lib give false, while rg, foo, src/a give true.
bool searchTargetsScriptMirror(scan::Views fields) {
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return false;
  bool patternSeen = false, filesMode = false;
  for (++i; i < fields.size(); ++i) {
    std::string_view t = trimView(fields[i]);
    if (t.empty()) continue;
    if (!t.starts_with("-")) {
      // With --files or an explicit -e seen earlier there is no positional pattern, so the first
      // plain field is already a path.
      if (!patternSeen && !filesMode) {
        patternSeen = true;
      } else if (codexIsScriptMirrorPath(t)) {
        return true;
      }
      continue;
    }
    if (scan::equalFold(t, "--files")) {
      filesMode = true;
    } else if (scan::equalFold(t, "-e") || scan::equalFold(t, "--regexp")) {
      // Steps over the pattern given to -e, which could otherwise be taken for a path. The bounds
      // test covers a command that ends in the flag.
      if (i + 1 < fields.size()) ++i;
      patternSeen = true;
    } else if (scan::startsWithFold(t, "-e") && t.size() > 2) {
      patternSeen = true;
    } else if (isSearchValueFlag(t)) {
      // The flag's value is neither pattern nor path; without the skip, the "*.ts" of "-g *.ts"
      // would use up the pattern's place.
      ++i;
    }
  }
  return false;
}

// Returns the pattern of the first rg or grep, cut to 80 bytes, or "" when there is none. For the
// fields rg, -n, -g, *.ts, foo, src it passes over -n, skips -g with its value and returns foo.
std::string extractSearchTerm(scan::Views fields) {
  size_t i = 0;
  while (i < fields.size() && !isRgOrGrep(fields[i])) ++i;
  if (i == fields.size()) return "";
  for (++i; i < fields.size(); ++i) {
    std::string_view t = trimView(fields[i]);
    if (t.empty()) continue;
    if (!t.starts_with("-")) {
      // A plain field that looks like a mirror path is passed over, and the scan goes on to the
      // next one.
      if (!codexIsScriptMirrorPath(t)) return codexTruncate(t, 80);
      continue;
    }
    // A --files search lists names and has no term to show.
    if (scan::equalFold(t, "--files")) return "";
    // The field after -e is the term whatever it looks like, even if it starts with a dash or
    // resembles a mirror path.
    if (scan::equalFold(t, "-e") || scan::equalFold(t, "--regexp")) return i + 1 < fields.size() ? codexTruncate(fields[i + 1], 80) : "";
    if (scan::startsWithFold(t, "-e") && t.size() > 2) return codexTruncate(t.substr(2), 80);
    if (isSearchValueFlag(t)) ++i;
  }
  return "";
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s.size(), '\0');
  // Eight bytes a step: long commands are lowered once or twice per hint.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // Copying through memcpy avoids an unaligned read, since the text may start at any address.
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    w = lowerAscii8(w);
    std::memcpy(out.data() + i, &w, 8);
  }
  // Handles the last 0 to 7 bytes; for 19 bytes the loop above does two steps and this one does
  // bytes 16 to 18.
  for (; i < s.size(); ++i) {
    char c = s[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// The upper bound of 16 is the length of "--before-context", the longest flag listed. A value
// attached with "=", as in "--glob=*.ts", makes the field differ from each name, so the caller
// does not skip the field after it.
bool isSearchValueFlag(std::string_view field) {
  if (field.size() < 2 || field.size() > 16 || field[0] != '-') return false;
  // These are compared with their case kept, so that -a, -b and -c do not count as taking a value.
  if (field == "-A" || field == "-B" || field == "-C" || field == "-T") return true;
  for (std::string_view f : {"-g", "-m", "-t", "--glob", "--iglob", "--type", "--type-not", "--context", "--max-count",
                             "--after-context", "--before-context"}) {
    if (scan::equalFold(field, f)) return true;
  }
  return false;
}

// Trims first and then measures, so blanks around the text do not use up the limit. A limit of
// zero or less means no cut. Above 3, three bytes are set aside for the dots: with n = 80, a text
// of 100 bytes keeps at most 77 and the result stays within 80. For n of 1 to 3 the cut carries no
// dots.
std::string codexTruncate(std::string_view s, int n) {
  s = trimView(s);
  if (n <= 0 || s.size() <= static_cast<size_t>(n)) return std::string(s);
  if (n > 3) return std::string(s.substr(0, utf8CutBefore(s, n - 3))) + "...";
  return std::string(s.substr(0, utf8CutBefore(s, n)));
}

std::string codexStripOuterQuotes(std::string_view s) { return std::string(stripOuterQuotesView(s)); }

std::string codexExtractAfterFlag(std::string_view s, std::string_view marker) {
  return std::string(scan::afterFlag(s, marker));
}

std::string codexNormalizeCommand(std::string_view cmd) { return scan::normalizeCommand(cmd); }

std::vector<std::string> codexShellFields(std::string_view cmd) {
  scan::Fields f;
  scan::shellFields(cmd, f);
  return toStrings(f.list);
}

std::string codexNormalizePathToken(std::string_view token) {
  scan::TextArena arena;
  return std::string(scan::normalizePathToken(token, arena));
}

// Splits with whiteFields rather than the quote-aware shellFields, then keeps the fields that
// start with one of three fixed directories once normalised. Order and duplicates are kept.
std::vector<std::string> codexExtractQuotedPaths(std::string_view cmd) {
  std::vector<std::string> out;
  scan::TextArena arena;
  for (auto f : whiteFields(cmd)) {
    std::string_view p = scan::normalizePathToken(f, arena);
    if (contains(p, "/") && (p.starts_with("src/") || p.starts_with("server/") || p.starts_with("desktop/"))) {
      out.emplace_back(p);
    }
  }
  return out;
}

// Returns the normalised values of the given flags in the order they stand in the command,
// duplicates included. Flag names are matched without regard to ASCII case, and a value that
// normalises to nothing is dropped.
std::vector<std::string> codexExtractFlagValues(std::string_view cmd, const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  if (trimView(cmd).empty() || flags.empty()) return out;
  std::set<std::string, std::less<>> wanted;
  bool anyNamed = false;
  for (const auto& f : flags) {
    auto [it, added] = wanted.insert(lowerAscii(trimView(f)));
    // A flag that the command does not name cannot match.
    anyNamed = anyNamed || findFoldAscii(cmd, *it) != std::string_view::npos;
  }
  // Spares the regular expression pass when no wanted flag occurs anywhere in the command.
  if (!anyNamed) return out;
  scan::TextArena arena;
  forEachMatch(flagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) {
    // The pattern is shared and also finds flags that were not asked for, so each match is checked
    // against the set.
    if (!wanted.contains(lowerAscii(trimView(std::string_view(g[1].data(), g[1].size()))))) return;
    std::string_view v = scan::normalizePathToken(std::string_view(g[2].data(), g[2].size()), arena);
    if (!v.empty()) out.emplace_back(v);
  });
  return out;
}

std::vector<std::string> codexExtractCommandPaths(std::string_view cmd) {
  scan::Paths paths;
  scan::commandPaths(cmd, paths);
  return toStrings(paths.list);
}

// Shortens each path to its last element unless that would be ambiguous or empty: "a/x.ts",
// "b/x.ts" and "c/y.ts" become "a/x.ts", "b/x.ts" and "y.ts". The result has the same length and
// order as the input, which codexSummarizeFileListing relies on when it takes element 0.
std::vector<std::string> codexDisplayPaths(const std::vector<std::string>& paths) {
  std::vector<std::string_view> names;
  names.reserve(paths.size());
  std::unordered_map<std::string_view, int, FoldHash, FoldEq> counts;
  // All names are counted before any is chosen, because a clash may come from a later path.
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
  return scan::formatPathList(toViews(paths), n);
}

// Used by codexHumanCommandHint to pick a plural label from an already formatted list: a line
// break or a leading "- " means several items.
bool codexPathListHasMultipleItems(std::string_view s) {
  s = trimView(s);
  return contains(s, "\n") || s.starts_with("- ");
}

// Accepts a path with "src" as a whole element, in any ASCII case and with either kind of slash.
// "./Src\Foo.ts" becomes "src/foo.ts" and passes; "mysrc/a" does not. A second try reads dots as
// separators, so "src.util.a" passes as "src/util/a".
bool codexIsScriptMirrorPath(std::string_view p) {
  std::string_view tp = trimView(p);
  // Short paths, nearly all of them, are mapped on the stack.
  char small[256];
  std::string big;
  char* buf = small;
  // Exactly 256 bytes still fit on the stack; only longer paths allocate.
  if (tp.size() > sizeof small) {
    big.resize(tp.size());
    buf = big.data();
  }
  for (size_t i = 0; i < tp.size(); ++i) {
    char c = tp[i];
    buf[i] = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view t = trimView(std::string_view(buf, tp.size()));
  t = trimChars(t, "\"'");
  t = trimPrefix(t, "./");
  t = trimPrefix(t, ".//");
  t = trimSuffix(t, "/");
  // The four tests cover the element alone, at the start, at the end and in the middle; the
  // slashes in them keep names such as "srcfoo" out.
  auto mirror = [](std::string_view x) {
    return x == "src" || x.starts_with("src/") || x.ends_with("/src") || contains(x, "/src/");
  };
  if (mirror(t)) return true;
  if (!contains(t, ".")) return false;
  // t is a read-only view into buf, so w points at the same bytes to make them writable, and the
  // second test sees the changed text through t. This must follow the first test, which needs the
  // path as it was.
  char* w = buf + (t.data() - buf);
  for (size_t i = 0; i < t.size(); ++i) {
    if (w[i] == '.') w[i] = '/';
  }
  return mirror(t);
}

std::string codexDisplayScriptMirrorPath(std::string_view p) {
  scan::TextArena arena;
  return std::string(scan::displayScriptMirrorPath(p, arena));
}

std::string scriptMirrorDisplayToGamePath(std::string_view p) {
  std::string out;
  // When the conversion fails, whatever is in out is dropped and the caller gets an empty string.
  return scan::appendGamePath(p, out) ? out : std::string();
}

std::string codexFormatScriptMirrorPathList(const std::vector<std::string>& paths, int n) {
  return scan::formatScriptMirrorPathList(toViews(paths), n);
}

std::string codexFormatScriptMirrorGamePathList(const std::vector<std::string>& paths, int n) {
  return scan::formatScriptMirrorGamePathList(toViews(paths), n);
}

bool codexCommandLikelyWritesFiles(std::string_view cmd) {
  scan::Fields f;
  scan::shellFields(cmd, f);
  return scan::writesFiles(cmd, lowerAscii(cmd), f.list);
}

bool codexCommandListsFiles(std::string_view cmd) { return listsFilesLowered(lowerAscii(cmd)); }

bool codexSearchTargetsScriptMirror(std::string_view cmd) {
  scan::Fields f;
  scan::shellFields(cmd, f);
  return searchTargetsScriptMirror(f.list);
}

std::string codexExtractSearchTerm(std::string_view cmd) {
  scan::Fields f;
  scan::shellFields(cmd, f);
  return extractSearchTerm(f.list);
}

std::string codexSummarizeFileReads(std::string_view cmd) { return summarizeFileReadsLowered(cmd, lowerAscii(cmd)); }

// A command that reads two or more files is summarised as its path list, which is not cut to 110
// bytes; anything else shows the normalised command within that limit.
std::string codexCommandSummary(std::string_view cmd) {
  std::string n = codexNormalizeCommand(cmd);
  if (n.empty()) return "";
  std::string reads = codexSummarizeFileReads(n);
  return reads.empty() ? codexTruncate(n, 110) : reads;
}

// Describes a listing by its roots, pattern and switches, and returns "" when none of them is
// given, so that the caller can show something else. Flag values are taken from cmd to keep their
// letter case; the lower-cased copy serves only the two switch tests.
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
    // The indent places the paths under the "- roots:" line.
    for (auto line : base::split(list, '\n')) lines.push_back("  " + std::string(line));
    // Four roots are shown above, so six roots end with "(+2 more)".
    if (roots.size() >= 5) lines.push_back(fmt::format("  - ... (+{} more)", roots.size() - 4));
  }
  // Only the first pattern is shown, even if the command has several.
  if (!patterns.empty()) lines.push_back("- pattern: " + codexTruncate(patterns[0], 50));
  if (recursive) lines.push_back("- recursive");
  if (filesOnly) lines.push_back("- files only");
  return joinLines(lines);
}

std::string codexSummarizeScriptListing(std::string_view cmd) {
  // The earliest value of -filter, -include, -g or --glob.
  size_t bestPos = std::string_view::npos;
  std::string found;
  // Keeps the match that starts earliest in cmd across both passes. In "rg --files --glob *.ts -g
  // *.js" the first pass takes the value of -g, and the second replaces it because --glob stands
  // further left.
  auto consider = [&](const re2::StringPiece* g, bool wanted) {
    if (!wanted) return;
    size_t pos = static_cast<size_t>(g[0].data() - cmd.data());
    if (pos >= bestPos) return;
    std::string v = codexNormalizePathToken(std::string_view(g[2].data(), g[2].size()));
    // An empty value returns before bestPos is set, so it does not block a usable one further on.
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

// The first test that fits decides the label, so their order matters: a command that both writes
// and reads counts as editing, and the paths alone are consulted last. The completed flag changes
// the wording only for listing, searching and checking scripts; the other labels stay in the
// present form. An empty command, or one that nothing fits, gives a hint with present false.
StatusHint codexHumanCommandHint(std::string_view cmd, bool completed) {
  std::string n = scan::normalizeCommand(cmd);
  if (n.empty()) return {};
  std::string l = lowerAscii(n);
  // The command's paths, and the two lists of them, are found only by the steps that
  // need them: a search names thousands of files that a search of scripts never shows.
  std::optional<scan::Paths> pathsCache;
  auto pathsOf = [&]() -> scan::Views {
    // Paths are taken from cmd as it was given, whereas the substring and field tests use the
    // normalised n. The views stay valid because pathsCache lives until the function returns.
    if (!pathsCache) scan::commandPaths(cmd, pathsCache.emplace());
    return pathsCache->list;
  };
  std::optional<bool> mirrorCache;
  auto mirrorOf = [&] {
    if (!mirrorCache) {
      scan::Views pv = pathsOf();
      // One mirror path among many is enough to treat the whole command as work on scripts.
      mirrorCache = std::any_of(pv.begin(), pv.end(), [](std::string_view p) { return codexIsScriptMirrorPath(p); });
    }
    return *mirrorCache;
  };
  std::optional<std::string> listCache, scriptsCache;
  auto listOf = [&]() -> const std::string& {
    if (!listCache) listCache = scan::formatPathList(pathsOf(), 6);
    return *listCache;
  };
  auto scriptsOf = [&]() -> const std::string& {
    if (!scriptsCache) scriptsCache = scan::formatScriptMirrorPathList(pathsOf(), 6);
    return *scriptsCache;
  };
  auto hint = [](std::string label, std::string detail = "") { return StatusHint{std::move(label), std::move(detail), true}; };
  // Two or more paths take the plural label and one takes the single label, each with the list;
  // with nothing to list, the plural label stands alone.
  auto byCount = [&](const char* plural, const char* single) {
    const std::string& list = listOf();
    if (pathsOf().size() >= 2 && !list.empty()) return hint(plural, list);
    if (!list.empty()) return hint(single, list);
    return hint(plural);
  };
  auto scriptListing = [&] {
    return hint(completed ? "Listed scripts" : "Listing scripts", codexSummarizeScriptListing(n));
  };

  // Tested before the write check, so that a diff is reported as checking whatever else the
  // command holds.
  if (contains(l, "git diff")) {
    return mirrorOf() ? hint("Checking script changes", scriptsOf()) : hint("Checking diff", listOf());
  }
  scan::Fields fields;
  // The same fields serve the write check here and the search branch further down.
  scan::shellFields(n, fields);
  if (scan::writesFiles(n, l, fields.list)) {
    if (mirrorOf()) {
      std::string g = scan::formatScriptMirrorGamePathList(pathsOf(), 6);
      // The label follows the formatted list and not the number of paths, which also counts those
      // outside the mirror.
      if (codexPathListHasMultipleItems(g)) return hint("Editing scripts", g);
      if (!g.empty()) return hint("Editing", g);
      return hint("Editing scripts");
    }
    return byCount("Editing files", "Editing file");
  }
  // The blank before "sed -n" and the tests at the start keep words that merely end in "sed" or
  // "cat" from counting as reads.
  if (contains(l, "get-content") || l.starts_with("cat ") || contains(l, " sed -n") || l.starts_with("sed -n")) {
    if (mirrorOf()) {
      const std::string& scripts = scriptsOf();
      if (codexPathListHasMultipleItems(scripts)) return hint("Reading scripts", scripts);
      if (!scripts.empty()) return hint("Reading script", scripts);
      return hint("Reading scripts");
    }
    return byCount("Reading files", "Reading file");
  }
  if (contains(l, "get-childitem")) {
    if (mirrorOf()) return scriptListing();
    std::string listing = codexSummarizeFileListing(n);
    // If the command names no root, pattern or switch, the paths found in it are shown instead.
    return hint("Listing files", listing.empty() ? listOf() : listing);
  }
  if (contains(l, "rg ") || l.starts_with("rg") || contains(l, "grep ")) {
    // Judged by the position of the fields rather than by mirrorOf, because a search pattern can
    // itself look like a mirror path.
    if (!searchTargetsScriptMirror(fields.list)) return hint("Searching files", listOf());
    // Commands with get-childitem have returned above, so here only the --files forms lead to a
    // listing.
    if (!listsFilesLowered(l)) {
      return hint(completed ? "Searched scripts" : "Searching scripts", extractSearchTerm(fields.list));
    }
    return scriptListing();
  }
  // No known verb was found, so the label rests on the paths alone.
  if (mirrorOf()) return hint(completed ? "Checked scripts" : "Checking scripts", scriptsOf());
  const std::string& list = listOf();
  if (pathsOf().size() == 1 && !list.empty()) return hint("Working with file", list);
  if (pathsOf().size() > 1 && !list.empty()) return hint("Working with files", list);
  return {};
}

}  // namespace kavrino::feed
