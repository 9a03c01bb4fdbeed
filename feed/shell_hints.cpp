/*
 * Turns a shell command into a short label and detail by recognising a search, a sed line range, a
 * type read or a write to a script. shellCommandStatusHint tries these readers in turn and the
 * first hint wins; writes have their own entry point. Operands are cleaned, a "$NAME" is looked up
 * among the command's own assignments, and the path becomes a game path where one is known or can
 * be derived, else a file name. Many steps pass views, so the text, fields and arena behind them
 * must outlive their use.
 */
#include "feed/shell_hints.h"

#include <re2/re2.h>

#include <optional>
#include <unordered_set>

#include "base/quote.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/regex_util.h"
#include "feed/shell_scan.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

const RE2& shellTypeCommandPattern() {
  static const RE2 re(R"re((?i)(?:^|\s)(?:cmd(?:\.exe)?\s+[-/]c\s+)?type\s+("[^"]+"|'[^']+'|[^\s&|<>]+))re");
  return re;
}
// Group 1 is the range and group 2 the file. The range is one line number or a pair followed by p,
// as in 5p or '1,80p'; the file is a quoted text or a bare word that ends before a blank, &, |, <
// or >.
const RE2& shellSedReadPattern() {
  static const RE2 re(
      R"re((?i)(?:^|\s)sed\s+-n\s+("[0-9]+(?:,[0-9]+)?p"|'[0-9]+(?:,[0-9]+)?p'|[0-9]+(?:,[0-9]+)?p)\s+("[^"]+"|'[^']+'|[^\s&|<>]+))re");
  return re;
}

bool isShellName(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

StatusHint shellHint(std::string label, std::string detail = "") { return {std::move(label), std::move(detail), true}; }


}  // namespace

namespace {

// At least two characters are needed: a lone quote is its own front and back, and its length minus
// two would wrap around.
std::string_view stripQuotes(std::string_view s) {
  s = trimView(s);
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) return s.substr(1, s.size() - 2);
  return s;
}

// Later assignments replace earlier ones, so "DIR=a DIR=b" leaves b. The value is copied because
// the arena it may point into ends with this function.
ShellAssignments assignmentsOf(scan::Views fields) {
  ShellAssignments out;
  scan::TextArena arena;
  for (auto field : fields) {
    std::string_view f = trimView(trimRightChars(field, ";"));
    size_t eq = f.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = f.substr(0, eq);
    if (!isShellName(name)) continue;
    out.insert_or_assign(std::string(name), std::string(scan::normalizePathToken(f.substr(eq + 1), arena)));
  }
  return out;
}

// The assignments of a command's fields, read only when a field names a variable.
class LazyAssignments {
 public:
  explicit LazyAssignments(scan::Views fields) : fields_(fields) {}
  const ShellAssignments& get() {
    if (!built_) {
      assignments_ = assignmentsOf(fields_);
      built_ = true;
    }
    return assignments_;
  }

 private:
  scan::Views fields_;
  bool built_ = false;
  ShellAssignments assignments_;
};

// Only a field that is one variable as a whole is looked up: "${DIR}" gives DIR, but $DIR/sub asks
// for a name that cannot exist and stays as written. assignments is called only after a "$" is
// seen, so a caller may build the map that late. The result can point into the map, the arena or
// the field, and these must outlive it.
template <class GetAssignments>
std::string_view resolveField(std::string_view field, GetAssignments&& assignments, scan::TextArena& arena) {
  std::string_view s = trimView(stripQuotes(field));
  s = trimView(trimChars(s, "\"'"));
  if (s.size() > 1 && s[0] == '$') {
    std::string_view name = trimChars(s.substr(1), "{}");
    const ShellAssignments& a = assignments();
    if (auto it = a.find(name); it != a.end() && !it->second.empty()) return it->second;
  }
  return scan::normalizePathToken(s, arena);
}

// A path known to the local script table wins over one derived from its place in the mirror, and
// the table is asked about the whole list first.
std::string gamePathDetail(scan::Views paths) {
  if (auto g = firstLocalScriptGamePathAnyForm(paths); !g.empty()) return g;
  scan::TextArena arena;
  for (auto p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string_view d = scan::displayScriptMirrorPath(p, arena);
    if (!d.empty()) return scriptMirrorDisplayToGamePath(d);
  }
  return "";
}

std::string searchPathDetail(scan::Views paths) {
  std::string d = gamePathDetail(paths);
  return d.empty() ? scan::formatPathList(paths, 1) : d;
}

// With several scripts the list is cut to its first entry but keeps its bullet, "- game.A.x",
// which is how shellCommandWriteStatusHint tells one script from many.
std::string pathDetail(scan::Views paths) {
  if (auto g = firstLocalScriptGamePathAnyForm(paths); !g.empty()) return g;
  return scan::formatScriptMirrorGamePathList(paths, 1);
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& strings) { return {strings.begin(), strings.end()}; }

// The sed and type readers on a normalised command. Neither pattern can match a command
// without its command word, which spares long commands a pass of the general engine.
StatusHint sedReadHint(const std::string& n) {
  size_t word = findFoldAscii(n, "sed");
  if (word == std::string::npos) return {};
  // A match begins at the blank before "sed" at the earliest.
  size_t from = word > 0 ? word - 1 : 0;
  re2::StringPiece g[3];
  if (!shellSedReadPattern().Match(re2::StringPiece(n), from, n.size(), RE2::UNANCHORED, g, 3)) return {};
  scan::TextArena arena;
  std::string_view range = scan::normalizePathToken(std::string_view(g[1].data(), g[1].size()), arena);
  // The range has lost its quotes by now, so dropping the p and turning the comma into a dash
  // makes 120-160 of '120,160p'.
  std::string r(trimSuffix(trimChars(range, "\"'"), "p"));
  if (r.empty()) return {};
  if (size_t comma = r.find(','); comma != std::string::npos) r[comma] = '-';
  scan::Fields fields;
  std::optional<ShellAssignments> assigned;
  auto assignments = [&]() -> const ShellAssignments& {
    if (!assigned) {
      scan::shellFields(n, fields);
      assigned = assignmentsOf(fields.list);
    }
    return *assigned;
  };
  std::string f(resolveField(std::string_view(g[2].data(), g[2].size()), assignments, arena));
  std::string_view one[] = {f};
  std::string detail = gamePathDetail(one);
  if (detail.empty()) detail = shellCommandPathBase(f);
  return shellHint("Reading L" + r, detail);
}

std::vector<std::string> typeReadTargets(const std::string& n) {
  std::vector<std::string> out;
  if (findFoldAscii(n, "type") == std::string::npos) return out;
  scan::TextArena arena;
  forEachMatch(shellTypeCommandPattern(), n, 1, [&](const re2::StringPiece* g) {
    std::string_view t = scan::normalizePathToken(std::string_view(g[1].data(), g[1].size()), arena);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

bool endsWithExe(std::string_view s) { return s.size() >= 4 && scan::equalFold(s.substr(s.size() - 4), ".exe"); }

}  // namespace

StatusHint shellCommandStatusHint(std::string_view cmd) {
  if (base::trimSpace(cmd).empty()) return {};
  // The search reader must see the raw command: normalising ends it at the first "|", even one
  // inside a quoted pattern such as "a|b".
  if (auto h = shellGrepStatusHint(cmd); h.present) return h;
  std::string n = scan::normalizeCommand(cmd);
  if (auto h = sedReadHint(n); h.present) return h;
  auto targets = typeReadTargets(n);
  if (!targets.empty()) {
    auto views = viewsOf(targets);
    if (auto d = pathDetail(views); !d.empty()) return shellHint("Inspecting script", d);
    if (auto d = scan::formatPathList(views, 1); !d.empty()) return shellHint("Inspecting file", d);
    return shellHint("Inspecting");
  }
  return {};
}

StatusHint shellGrepStatusHint(std::string_view cmd) {
  std::string_view c = trimView(cmd);
  std::string_view inner = scan::afterFlag(c, "-lc ");
  if (inner.empty()) inner = c;
  if (auto ps = scan::afterFlag(inner, "-command "); !ps.empty()) inner = ps;
  inner = trimView(stripQuotes(inner));
  if (inner.empty()) return {};
  scan::Fields fields;
  scan::shellFields(inner, fields);
  const auto& list = fields.list;
  if (list.empty()) return {};
  LazyAssignments assignments(list);
  auto clean = [](std::string_view f) { return trimView(trimChars(f, ";")); };
  // The search may follow other commands, as in "DIR=x; rg foo $DIR", so the first field named
  // grep or rg is looked for, with or without .exe.
  size_t i = 0;
  for (; i < list.size(); ++i) {
    std::string_view name = clean(list[i]);
    if (endsWithExe(name)) name.remove_suffix(4);
    if (scan::equalFold(name, "grep") || scan::equalFold(name, "rg")) break;
  }
  if (i == list.size()) return {};
  std::string pattern;
  std::vector<std::string_view> paths;
  scan::TextArena arena;
  // The first plain word is the pattern unless a flag has given one, and later words are paths.
  // The branches go from special to general: the -e and --regexp forms have to come before the
  // test for a leading dash, which drops a flag unread.
  for (++i; i < list.size(); ++i) {
    std::string_view d = clean(list[i]);
    if (d.empty()) continue;
    // What follows belongs to another command; without the stop, head and its arguments would read
    // as paths.
    if (d == "|" || d == "&&" || d == "||") break;
    if (scan::equalFold(d, "--files")) return {};
    if ((scan::equalFold(d, "-e") || scan::equalFold(d, "--regexp")) && i + 1 < list.size()) {
      // The first pattern wins: "-e a -e b" shows a. The value is stepped over even when unused,
      // or b would be taken for a path.
      if (pattern.empty()) pattern = trimmed(list[i + 1]);
      ++i;
    } else if (scan::startsWithFold(d, "--regexp=")) {
      if (pattern.empty()) pattern = trimmed(d.substr(9));
    } else if (scan::startsWithFold(d, "-e") && d.size() >= 3) {
      if (pattern.empty()) pattern = trimmed(d.substr(2));
    } else if (isSearchValueFlag(d)) {
      // The 2 of "-C 2" would otherwise be taken for the pattern.
      ++i;
    } else if (d.starts_with("-")) {
    } else if (pattern.empty()) {
      pattern = d;
    } else if (auto p = resolveField(d, [&]() -> const ShellAssignments& { return assignments.get(); }, arena);
               !p.empty()) {
      paths.push_back(p);
    }
  }
  std::string p = trimmed(pattern);
  if (p.empty()) return shellHint("Searching");
  // Cut before quoting, so that no escape is split and the closing quote stays.
  p = codexTruncate(p, 80);
  std::string where = searchPathDetail(paths);
  if (where.empty()) return shellHint("Searching", base::goQuote(p));
  return shellHint("Searching", base::goQuote(p) + " in " + where);
}

StatusHint shellSedReadStatusHint(std::string_view cmd) { return sedReadHint(scan::normalizeCommand(cmd)); }

std::vector<std::string> shellTypeReadTargets(std::string_view cmd) { return typeReadTargets(scan::normalizeCommand(cmd)); }

StatusHint shellCommandWriteStatusHint(std::string_view cmd) {
  if (base::trimSpace(cmd).empty()) return {};
  scan::Fields fields;
  scan::shellFields(cmd, fields);
  // Works on the raw command, since normalising would cut off a "| tee out.log" and with it the
  // sign of a write.
  if (!scan::writesFiles(cmd, lowerAscii(cmd), fields.list)) return {};
  scan::Paths found;
  scan::localScriptCommandPathHints(cmd, fields.list, found);
  // The path hints may name one file twice (once as a path, once as a field); a single
  // script must still read as one.
  std::vector<std::string_view> hints;
  std::unordered_set<std::string_view> seen;
  for (auto h : found.list) {
    if (seen.insert(h).second) hints.push_back(h);
  }
  // A write that names no local script, such as "echo hi > notes.txt", is left without a hint.
  if (hints.empty()) return {};
  std::string d = pathDetail(hints);
  // Paths were found but none names a script, as with a folder, so the label stands alone.
  if (d.empty()) return shellHint("Editing script");
  if (codexPathListHasMultipleItems(d)) return shellHint("Editing scripts", d);
  return shellHint("Editing", d);
}

ShellAssignments shellCommandVariableAssignments(const std::vector<std::string>& fields) {
  return assignmentsOf(viewsOf(fields));
}

std::string shellCommandResolveField(std::string_view field, const ShellAssignments& assignments) {
  scan::TextArena arena;
  return std::string(resolveField(field, [&]() -> const ShellAssignments& { return assignments; }, arena));
}

std::string shellCommandPathBase(std::string_view token) {
  std::string t = trimmed(codexNormalizePathToken(token));
  if (t.empty()) return "";
  t = base::replaceAll(t, "\\", "/");
  size_t slash = t.rfind('/');
  // "dir/" has no name after its last slash and is returned whole rather than empty.
  if (slash == std::string::npos || slash + 1 == t.size()) return t;
  return t.substr(slash + 1);
}

std::vector<std::string> wslMountLocalPathAlternates(std::string_view path) {
  std::string_view v = base::trimSpace(path);
  if (v.size() < 7) return {};
  // Turns away other paths before a copy is made; either slash and any case will do.
  for (size_t k = 0; k < 5; ++k) {
    char c = v[k] == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(v[k])));
    if (c != "/mnt/"[k]) return {};
  }
  std::string t = base::replaceAll(base::trimSpace(path), "\\", "/");
  // A slash has to follow the drive letter, so /mnt/data is no drive.
  if (t.size() < 7 || lowerAscii(t.substr(0, 5)) != "/mnt/" || t[6] != '/') return {};
  char letter = t[5];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) return {};
  // substr(6) keeps that slash: /mnt/c/proj gives C:/proj, and the second form returned is
  // C:\proj.
  std::string drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":" + t.substr(6);
  return {drive, base::replaceAll(drive, "/", "\\")};
}

std::string gamePathForLocalScriptPath(std::string_view path) {
  std::string p = trimmed(path);
  if (p.empty()) return "";
  return localScriptGamePathAnyForm(p, wslMountLocalPathAlternates(p));
}

std::string scriptPathDetailForShellCommand(const std::vector<std::string>& paths) { return pathDetail(viewsOf(paths)); }

std::string scriptGamePathDetailForShellCommand(const std::vector<std::string>& paths) {
  return gamePathDetail(viewsOf(paths));
}

std::string scriptSearchPathDetailForShellCommand(const std::vector<std::string>& paths) {
  return searchPathDetail(viewsOf(paths));
}

}  // namespace kavrino::feed
