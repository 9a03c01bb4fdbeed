/*
 * Merges the managed kavrino server into the text of a Codex config. The text is cut into entries,
 * and the merge first decides whether an existing definition is the user's, in which case it stops
 * with a skipped error. Otherwise it sorts the entries into text before the section, settings to
 * keep inside it and text after it, renders a fresh section and joins the parts again.
 * upsertCodexMCPServer runs this inside a file update and has the result checked before it is
 * handed back for writing. Paths are compared in canonical form, with parts joined by
 * kTOMLPathSeparator.
 */
#include "extensions/codex_config_toml.h"

#include <algorithm>

#include "base/strings.h"
#include "base/toml_string.h"
#include "extensions/host_files.h"

namespace kavrino::extensions {
namespace {

// Refers to the static inside kavrinoTOMLPath, which is built on first call, so it is ready before
// the next constant needs it.
const std::string& kManagedPath = kavrinoTOMLPath();
const std::string kManagedEnvPath = kavrinoTOMLPath() + kTOMLPathSeparator + "env";

// Any of these directly below the entry means a server reached by URL, which the user must have
// set up.
const char* const kHTTPServerKeys[] = {"url", "bearer_token_env_var", "http_headers", "env_http_headers",
                                       "http_headers_helper"};
const char* const kPackageRunners[] = {"bun", "npx", "uvx", "docker", "node", "pnpm", "yarn", "bunx", "deno"};

bool isHTTPServerKey(std::string_view part) {
  return std::any_of(std::begin(kHTTPServerKeys), std::end(kHTTPServerKeys),
                     [&](const char* k) { return part == k; });
}

// The variables the merge replaces. A variable passed in env but not named here would be written
// anew while the user's old line is also kept, so the key would appear twice.
bool isManagedEnvName(std::string_view name) { return name == "KAVRINO_USERDATA" || name == "KAVRINO_EDGE_URL"; }

bool isManagedComment(const tomlEntry& e) {
  return e.kind == tomlEntryKind::comment && trimTOMLSpace(e.text) == kCodexManagedComment;
}

std::string rtrimTOML(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string lastPathElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Only CRLF pairs change; a lone carriage return still counts as a difference.
std::string withoutCR(std::string_view s) { return base::replaceAll(s, "\r\n", "\n"); }

}  // namespace

const base::Error& errKavrinoEntryUserOwned() {
  static const base::Error e =
      hostSkipped("existing kavrino MCP entry is user-configured (different transport); left unchanged");
  return e;
}

const base::Error& errCodexTOMLUnsafe() {
  static const base::Error e = hostSkipped(
      "Codex config uses TOML this writer can't safely update (an unterminated string, unbalanced brackets, or an "
      "inline env with multi-line, nested or triple-quoted values); left unchanged");
  return e;
}

const std::string& kavrinoTOMLPath() {
  static const std::string path = std::string("mcp_servers") + kTOMLPathSeparator + "kavrino";
  return path;
}

// The separator check keeps siblings out: mcp_servers.kavrino2 starts with the same text, but the
// next character is "2", so it does not match.
bool isKavrinoTOMLPath(std::string_view p) {
  return p == kManagedPath || (p.size() > kManagedPath.size() && base::startsWith(p, kManagedPath) &&
                               p[kManagedPath.size()] == kTOMLPathSeparator);
}

std::string fullTOMLPath(const tomlEntry& e) {
  if (e.table.empty()) return e.key;
  return e.table + kTOMLPathSeparator + e.key;
}

// Backslashes become slashes so that Windows paths split too: C:\Tools\Kavrino-Ruroz.EXE gives
// kavrino-ruroz.exe, then kavrino-ruroz, which matches. Being a prefix test, it also accepts names
// with a suffix.
bool isKavrinoHelperCommand(std::string_view command) {
  std::string c = base::replaceAll(base::trimSpace(command), "\\", "/");
  std::string name = base::toLowerAscii(lastPathElement(c));
  if (base::endsWith(name, ".exe")) name.resize(name.size() - 4);
  return base::startsWith(name, "kavrino-ruroz");
}

// The checks run from strongest to weakest. An HTTP key or an unreadable command makes the entry
// the user's, even with the marker comment present. The product's own helper makes it managed even
// without the marker. A package runner makes it the user's again. Only for other commands, or
// none, does the marker count, and a first argument "mcp" can stand in for it when there is a
// command.
bool isCodexKavrinoEntryManaged(const std::vector<tomlEntry>& entries) {
  bool marker = std::any_of(entries.begin(), entries.end(), isManagedComment);
  std::optional<std::string> command, firstArg;
  bool commandSeen = false;
  for (const auto& e : entries) {
    if (e.kind == tomlEntryKind::header && isKavrinoTOMLPath(e.table) && e.table != kManagedPath) {
      // Skips the managed path and one separator, so below[0] is the first part under the entry,
      // such as http_headers in [mcp_servers.kavrino.http_headers].
      auto below = splitTOMLPath(std::string_view(e.table).substr(kManagedPath.size() + 1));
      if (isHTTPServerKey(below[0])) return false;
    }
    if (e.kind != tomlEntryKind::keyValue || e.table != kManagedPath) continue;
    auto parts = splitTOMLPath(e.key);
    // Testing the first part also catches dotted keys such as http_headers.name.
    if (isHTTPServerKey(parts[0])) return false;
    if (e.key == "args") firstArg = firstTOMLString(e.value);
    if (e.key == "command") {
      command = tomlStringValue(e.value);
      commandSeen = true;
    }
  }
  // A command that is present but gives no string differs from a missing command, where the marker
  // decides.
  if (commandSeen && !command) return false;
  std::string cmd = base::trimSpaceCopy(command.value_or(""));
  if (cmd.empty()) return marker;
  if (isKavrinoHelperCommand(cmd)) return true;
  std::string name = lastPathElement(base::replaceAll(cmd, "\\", "/"));
  if (base::endsWith(name, ".exe")) name.resize(name.size() - 4);
  name = base::toLowerAscii(name);
  // On Windows npx is often started as npx.cmd, which must still count as a package runner.
  if (base::endsWith(name, ".cmd")) name.resize(name.size() - 4);
  if (std::any_of(std::begin(kPackageRunners), std::end(kPackageRunners), [&](const char* r) { return name == r; }))
    return false;
  return marker || firstArg == "mcp";
}

// True when the entry is defined without a header of its own, as with kavrino.command under
// [mcp_servers]. Adding a [mcp_servers.kavrino] header would then define the table twice.
bool hasInlineCodexKavrinoDefinition(const std::vector<tomlEntry>& entries) {
  for (const auto& e : entries) {
    if (e.kind != tomlEntryKind::keyValue) continue;
    std::string full = fullTOMLPath(e);
    // An inline mcp_servers table cannot be extended by a later header, so it counts whether or
    // not it holds kavrino.
    if (full == "mcp_servers") return true;
    if (isKavrinoTOMLPath(full) && !isKavrinoTOMLPath(e.table)) return true;
  }
  return false;
}

void writeTOMLEntryLines(std::string& out, const std::vector<tomlEntry>& entries) {
  for (const auto& e : entries) {
    out += e.text;
    // The last line of a file may lack its newline; without this the next line written would run
    // on from it.
    if (e.text.empty() || e.text.back() != '\n') out += '\n';
  }
}

// The order of the parts matters, because a TOML key belongs to the last header above it. Plain
// settings and dotted env keys therefore come before the env table, and the other sub-tables come
// last with their own headers.
std::optional<std::string> renderCodexMCPServerSection(const std::string& command, const std::vector<std::string>& args,
                                                       const EnvMap& env, const std::vector<tomlEntry>& kept,
                                                       const std::vector<tomlEntry>& keptEnv,
                                                       const std::vector<std::vector<tomlEntry>>& subTables,
                                                       bool addStartupTimeout, codexEnvStyle style) {
  auto cmd = base::tomlQuote(command);
  if (!cmd) return std::nullopt;
  std::string out = std::string(kCodexManagedComment) + "\n[mcp_servers.kavrino]\ncommand = " + *cmd + "\nargs = [";
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = base::tomlQuote(args[i]);
    if (!a) return std::nullopt;
    out += (i ? ", " : "") + *a;
  }
  out += "]\n";
  if (addStartupTimeout) out += "startup_timeout_sec = 45\n";
  writeTOMLEntryLines(out, kept);
  std::string vars;
  for (const auto& [name, value] : env) {
    auto v = base::tomlQuote(value);
    if (!v) return std::nullopt;
    // With the inline style these lines are not written out, since the kept entries already hold
    // the rewritten env line.
    vars += (style == codexEnvStyle::dotted ? "env." : "") + name + " = " + *v + "\n";
  }
  if (style == codexEnvStyle::dotted) out += vars;
  // With no variables at all, the env header is left out.
  if (style == codexEnvStyle::table && (!env.empty() || !keptEnv.empty())) {
    out += "\n[mcp_servers.kavrino.env]\n" + vars;
    writeTOMLEntryLines(out, keptEnv);
  }
  for (const auto& group : subTables) {
    out += "\n";
    writeTOMLEntryLines(out, group);
  }
  return out;
}

// New variables come first, then the user's others. With KAVRINO_EDGE_URL = "y" in env, { A = "1",
// KAVRINO_EDGE_URL = "x" } becomes { KAVRINO_EDGE_URL = "y", A = "1" }.
std::optional<tomlEntry> rewriteCodexInlineEnv(const tomlEntry& entry, const EnvMap& env) {
  auto table = parseTOMLInlineTable(entry.value, false);
  if (!table) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& [name, value] : env) {
    auto v = base::tomlQuote(value);
    if (!v) return std::nullopt;
    items.push_back(name + " = " + *v);
  }
  for (const auto& item : table->items)
    if (!(item.path.size() == 1 && isManagedEnvName(item.path[0]))) items.push_back(item.raw);
  // Only the text is replaced; the copied value still holds the old table, which is fine because
  // rendering uses the text alone.
  tomlEntry out = entry;
  if (items.empty()) {
    out.text = "env = {}";
  } else {
    out.text = "env = { ";
    for (size_t i = 0; i < items.size(); ++i) out.text += (i ? ", " : "") + items[i];
    out.text += " }";
  }
  if (!table->trailingComment.empty()) out.text += " " + table->trailingComment;
  out.text += "\n";
  return out;
}

base::Result<codexMerge> mergeCodexMCPServerSectionParts(std::string_view text, const std::string& command,
                                                         const std::vector<std::string>& args, const EnvMap& env) {
  auto scanned = scanTOMLEntries(text);
  if (!scanned) return base::fail(errCodexTOMLUnsafe());
  const auto& entries = *scanned;
  auto notUTF8 = [] { return base::fail(hostSkipped("a value of the kavrino entry is not valid UTF-8; left unchanged")); };
  // The index of the first kavrino header; entries.size() means there is none.
  size_t first = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].kind == tomlEntryKind::header && isKavrinoTOMLPath(entries[i].table)) {
      first = i;
      break;
    }
  // This comes before the append below, which would otherwise add a second definition to a file
  // that has only an inline or dotted one.
  if (hasInlineCodexKavrinoDefinition(entries)) return base::fail(errKavrinoEntryUserOwned());
  if (first == entries.size()) {
    auto section = renderCodexMCPServerSection(command, args, env, {}, {}, {}, true, codexEnvStyle::table);
    if (!section) return notUTF8();
    std::string base = rtrimTOML(text);
    // The section goes at the end after one blank line; an empty file gets the section alone.
    return codexMerge{base + (base.empty() ? "" : "\n\n") + *section, *section};
  }
  if (!isCodexKavrinoEntryManaged(entries)) return base::fail(errKavrinoEntryUserOwned());

  // The prefix and the tail are most of a large file: kept as text and pointers, not copies.
  std::string prefixText;
  // These point into scanned, which must stay unchanged until the output is joined.
  std::vector<const tomlEntry*> tail;
  std::vector<tomlEntry> kept, keptEnv;
  std::vector<std::vector<tomlEntry>> groups;
  // Old marker comments are dropped here and below because the rendered section brings its own;
  // otherwise they would pile up with each merge.
  for (size_t i = 0; i < first; ++i)
    if (!isManagedComment(entries[i])) prefixText += entries[i].text;
  codexEnvStyle style = codexEnvStyle::table;
  bool addTimeout = true;
  // Goes on to the end of the file, since kavrino tables may be scattered. They are all gathered
  // at the place of the first one, and other entries keep their order in the tail.
  for (size_t i = first; i < entries.size();) {
    const tomlEntry& h = entries[i];
    if (!(h.kind == tomlEntryKind::header && isKavrinoTOMLPath(h.table))) {
      if (!isManagedComment(h)) tail.push_back(&h);
      ++i;
      continue;
    }
    size_t next = i + 1;
    while (next < entries.size() && entries[next].kind != tomlEntryKind::header) ++next;
    // Comments and blank lines after the last key most likely belong to the next table, so they go
    // to the tail. With the header at 4, keys at 5 and 6, a blank at 7, a comment at 8 and the
    // next header at 9, bodyEnd is 7 and entries 7 and 8 move out.
    size_t bodyEnd = i + 1;  // one past the body's last key/value
    for (size_t j = i + 1; j < next; ++j)
      if (entries[j].kind == tomlEntryKind::keyValue) bodyEnd = j + 1;
    if (h.table == kManagedPath) {
      for (size_t j = i + 1; j < bodyEnd; ++j) {
        const tomlEntry& e = entries[j];
        if (isManagedComment(e)) continue;
        if (e.kind != tomlEntryKind::keyValue) {
          kept.push_back(e);
          continue;
        }
        auto parts = splitTOMLPath(e.key);
        // Both are rendered anew from the arguments, so the old lines are dropped.
        if (e.key == "command" || e.key == "args") continue;
        if (e.key == "env") {
          auto rewritten = rewriteCodexInlineEnv(e, env);
          if (!rewritten) return base::fail(errCodexTOMLUnsafe());
          style = codexEnvStyle::inlineTable;
          kept.push_back(std::move(*rewritten));
          continue;
        }
        if (parts[0] == "env") {
          style = codexEnvStyle::dotted;
          // Other env.* keys of the user are kept, and the new variables follow the same dotted
          // form.
          if (parts.size() == 2 && isManagedEnvName(parts[1])) continue;
        }
        // The user's own timeout wins; writing the default as well would repeat the key.
        if (e.key == "startup_timeout_sec") addTimeout = false;
        kept.push_back(e);
      }
    } else if (h.table == kManagedEnvPath) {
      for (size_t j = i + 1; j < bodyEnd; ++j) {
        const tomlEntry& e = entries[j];
        if (isManagedComment(e)) continue;
        if (e.kind == tomlEntryKind::keyValue && isManagedEnvName(e.key)) continue;
        keptEnv.push_back(e);
      }
    } else {
      groups.emplace_back(entries.begin() + i, entries.begin() + bodyEnd);
    }
    for (size_t j = bodyEnd; j < next; ++j)
      if (!isManagedComment(entries[j])) tail.push_back(&entries[j]);
    i = next;
  }
  // TOML does not allow env to be both a table with a header and an inline or dotted one, so such
  // a file is left alone.
  if (style != codexEnvStyle::table && !keptEnv.empty()) return base::fail(errKavrinoEntryUserOwned());
  auto section = renderCodexMCPServerSection(command, args, env, kept, keptEnv, groups, addTimeout, style);
  if (!section) return notUTF8();
  std::string out = rtrimTOML(prefixText);
  if (!out.empty()) out += "\n\n";
  out += *section;
  // Leading blank lines are skipped because one is added below; otherwise the gap would grow with
  // each merge.
  size_t t = 0;
  while (t < tail.size() && tail[t]->kind == tomlEntryKind::blank) ++t;
  if (t < tail.size()) {
    out += "\n";
    for (; t < tail.size(); ++t) out += tail[t]->text;
  }
  return codexMerge{std::move(out), *section};
}

base::Result<std::string> mergeCodexMCPServerSection(std::string_view text, const std::string& command,
                                                     const std::vector<std::string>& args, const EnvMap& env) {
  auto m = mergeCodexMCPServerSectionParts(text, command, args, env);
  if (!m) return base::fail(m.error());
  return std::move(m->text);
}

base::Result<bool> upsertCodexMCPServer(const std::string& path, const std::string& command,
                                        const std::vector<std::string>& args, const EnvMap& env) {
  return updateHostFile(
      path,
      [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        std::string text = current.value_or("");
        auto merged = mergeCodexMCPServerSectionParts(text, command, args, env);
        if (!merged) return base::fail(merged.error());
        // The section is rendered with plain newlines, so a CRLF file would differ each time if
        // line endings counted. Returning nullopt leaves the file as it is.
        if (withoutCR(text) == withoutCR(merged->text)) return std::nullopt;
        // Runs before the text is handed back, so a merge that fails the check becomes a skipped
        // error and is not written.
        if (auto problem = codexMergeProblem(text, *merged, command, args, env))
          return base::fail(hostSkipped("the merged Codex config did not check out (" + *problem + "); left unchanged"));
        return std::move(merged->text);
      });
}

}  // namespace kavrino::extensions
