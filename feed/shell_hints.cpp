#include "feed/shell_hints.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/gofmt.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/regex_util.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

const RE2& shellTypeCommandPattern() {
  static const RE2 re(R"re((?i)(?:^|\s)(?:cmd(?:\.exe)?\s+[-/]c\s+)?type\s+("[^"]+"|'[^']+'|[^\s&|<>]+))re");
  return re;
}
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

StatusHint hint(std::string label, std::string detail = "") { return {std::move(label), std::move(detail), true}; }

std::string piece(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

}  // namespace

StatusHint shellCommandStatusHint(std::string_view cmd) {
  if (base::trimSpace(cmd).empty()) return {};
  if (auto h = shellGrepStatusHint(cmd); h.present) return h;
  if (auto h = shellSedReadStatusHint(cmd); h.present) return h;
  auto targets = shellTypeReadTargets(cmd);
  if (!targets.empty()) {
    if (auto d = scriptPathDetailForShellCommand(targets); !d.empty()) return hint("Inspecting script", d);
    if (auto d = codexFormatPathList(targets, 1); !d.empty()) return hint("Inspecting file", d);
    return hint("Inspecting");
  }
  return {};
}

StatusHint shellGrepStatusHint(std::string_view cmd) {
  std::string c = trimmed(cmd);
  std::string inner = codexExtractAfterFlag(c, "-lc ");
  if (inner.empty()) inner = c;
  if (auto ps = codexExtractAfterFlag(inner, "-command "); !ps.empty()) inner = ps;
  inner = trimmed(codexStripOuterQuotes(inner));
  if (inner.empty()) return {};
  auto fields = codexShellFields(inner);
  if (fields.empty()) return {};
  auto assignments = shellCommandVariableAssignments(fields);
  auto clean = [](std::string_view f) { return trimmed(trimChars(f, ";")); };
  size_t i = 0;
  for (; i < fields.size(); ++i) {
    std::string l = lowerAscii(clean(fields[i]));
    std::string_view name = trimSuffix(l, ".exe");
    if (name == "grep" || name == "rg") break;
  }
  if (i == fields.size()) return {};
  std::string pattern;
  std::vector<std::string> paths;
  for (++i; i < fields.size(); ++i) {
    std::string d = clean(fields[i]);
    if (d.empty()) continue;
    std::string l = lowerAscii(d);
    if (l == "|" || l == "&&" || l == "||") break;
    if (l == "--files") return {};
    if ((l == "-e" || l == "--regexp") && i + 1 < fields.size()) {
      if (pattern.empty()) pattern = trimmed(fields[i + 1]);
      ++i;
    } else if (l.starts_with("--regexp=")) {
      if (pattern.empty()) pattern = trimmed(std::string_view(d).substr(9));
    } else if (l.starts_with("-e") && d.size() >= 3) {
      if (pattern.empty()) pattern = trimmed(std::string_view(d).substr(2));
    } else if (isSearchValueFlag(d)) {
      ++i;
    } else if (d.starts_with("-")) {
    } else if (pattern.empty()) {
      pattern = d;
    } else if (auto p = shellCommandResolveField(d, assignments); !p.empty()) {
      paths.push_back(std::move(p));
    }
  }
  std::string p = trimmed(pattern);
  if (p.empty()) return hint("Searching");
  p = codexTruncate(p, 80);
  std::string where = scriptSearchPathDetailForShellCommand(paths);
  if (where.empty()) where = codexFormatPathList(paths, 1);
  if (where.empty()) return hint("Searching", base::goQuote(p));
  return hint("Searching", base::goQuote(p) + " in " + where);
}

StatusHint shellSedReadStatusHint(std::string_view cmd) {
  std::string n = codexNormalizeCommand(cmd);
  re2::StringPiece g[3];
  if (!shellSedReadPattern().Match(re2::StringPiece(n), 0, n.size(), RE2::UNANCHORED, g, 3)) return {};
  std::string range = codexNormalizePathToken(piece(g[1]));
  std::string r(trimSuffix(trimChars(range, "\"'"), "p"));
  if (r.empty()) return {};
  if (size_t comma = r.find(','); comma != std::string::npos) r[comma] = '-';
  auto assignments = shellCommandVariableAssignments(codexShellFields(n));
  std::string f = shellCommandResolveField(piece(g[2]), assignments);
  std::string detail = scriptGamePathDetailForShellCommand({f});
  if (detail.empty()) detail = shellCommandPathBase(f);
  return hint("Reading L" + r, detail);
}

std::vector<std::string> shellTypeReadTargets(std::string_view cmd) {
  std::string n = codexNormalizeCommand(cmd);
  std::vector<std::string> out;
  forEachMatch(shellTypeCommandPattern(), n, 1, [&](const re2::StringPiece* g) {
    std::string t = codexNormalizePathToken(piece(g[1]));
    if (!t.empty()) out.push_back(std::move(t));
  });
  return out;
}

StatusHint shellCommandWriteStatusHint(std::string_view cmd) {
  if (base::trimSpace(cmd).empty() || !codexCommandLikelyWritesFiles(cmd)) return {};
  // The path hints may name one file twice (once as a path, once as a field); a single
  // script must still read as one.
  std::vector<std::string> hints;
  for (auto& h : codexExtractLocalScriptCommandPathHints(cmd)) {
    if (std::find(hints.begin(), hints.end(), h) == hints.end()) hints.push_back(std::move(h));
  }
  if (hints.empty()) return {};
  std::string d = scriptPathDetailForShellCommand(hints);
  if (d.empty()) return hint("Editing script");
  if (codexPathListHasMultipleItems(d)) return hint("Editing scripts", d);
  return hint("Editing", d);
}

ShellAssignments shellCommandVariableAssignments(const std::vector<std::string>& fields) {
  ShellAssignments out;
  for (const auto& field : fields) {
    std::string f = trimmed(trimRightChars(field, ";"));
    size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name = std::string_view(f).substr(0, eq);
    if (!isShellName(name)) continue;
    out[std::string(name)] = codexNormalizePathToken(std::string_view(f).substr(eq + 1));
  }
  return out;
}

std::string shellCommandResolveField(std::string_view field, const ShellAssignments& assignments) {
  std::string s = trimmed(codexStripOuterQuotes(field));
  s = trimmed(trimChars(s, "\"'"));
  if (s.size() > 1 && s[0] == '$') {
    std::string_view name = trimChars(std::string_view(s).substr(1), "{}");
    if (auto it = assignments.find(name); it != assignments.end() && !it->second.empty()) return it->second;
  }
  return codexNormalizePathToken(s);
}

std::string shellCommandPathBase(std::string_view token) {
  std::string t = trimmed(codexNormalizePathToken(token));
  if (t.empty()) return "";
  t = base::replaceAll(t, "\\", "/");
  size_t slash = t.rfind('/');
  if (slash == std::string::npos || slash + 1 == t.size()) return t;
  return t.substr(slash + 1);
}

std::vector<std::string> wslMountLocalPathAlternates(std::string_view path) {
  std::string_view v = base::trimSpace(path);
  if (v.size() < 7) return {};
  for (size_t k = 0; k < 5; ++k) {
    char c = v[k] == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(v[k])));
    if (c != "/mnt/"[k]) return {};
  }
  std::string t = base::replaceAll(base::trimSpace(path), "\\", "/");
  if (t.size() < 7 || lowerAscii(t.substr(0, 5)) != "/mnt/" || t[6] != '/') return {};
  char letter = t[5];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) return {};
  std::string drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":" + t.substr(6);
  return {drive, base::replaceAll(drive, "/", "\\")};
}

std::string gamePathForLocalScriptPath(std::string_view path) {
  std::string p = trimmed(path);
  if (p.empty()) return "";
  return localScriptGamePathAnyForm(p, wslMountLocalPathAlternates(p));
}

std::string scriptPathDetailForShellCommand(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto g = gamePathForLocalScriptPath(p); !g.empty()) return g;
  }
  return codexFormatScriptMirrorGamePathList(paths, 1);
}

std::string scriptGamePathDetailForShellCommand(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto g = gamePathForLocalScriptPath(p); !g.empty()) return g;
  }
  for (const auto& p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string d = codexDisplayScriptMirrorPath(p);
    if (!d.empty()) return scriptMirrorDisplayToGamePath(d);
  }
  return "";
}

std::string scriptSearchPathDetailForShellCommand(const std::vector<std::string>& paths) {
  std::string d = scriptGamePathDetailForShellCommand(paths);
  return d.empty() ? codexFormatPathList(paths, 1) : d;
}

}  // namespace kavrino::feed
