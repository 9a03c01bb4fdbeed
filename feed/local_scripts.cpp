/*
 * Keeps the table of mirror file paths and answers lookups whose spelling may differ from the
 * stored key. Writers change the map and its separator counters together under one mutex, and the
 * tolerant lookups use those counters to skip passes that cannot match. Separately from the table,
 * percent-escaped segments are decoded and likely script paths are picked out of shell commands.
 */
#include "feed/local_scripts.h"

#include <map>
#include <mutex>

#include "base/strings.h"
#include "feed/shell_analysis.h"
#include "feed/shell_hints.h"
#include "feed/shell_scan.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

struct Table {
  std::mutex mu;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::string, std::less<>> paths;  // guarded by mu
  // How many keys hold a backslash or a slash, so that lookups skip the separator forms
  // no key can match.
  size_t backslashKeys = 0;  // guarded by mu
  size_t slashKeys = 0;      // guarded by mu

  // Call with mu held. A delta of -1 converted to size_t wraps around, and the unsigned addition
  // then takes exactly one off. A key with both separators counts in both.
  void count(const std::string& key, int delta) {
    if (contains(key, "\\")) backslashKeys += delta;
    if (contains(key, "/")) slashKeys += delta;
  }
};

// Allocated once and never deleted, so the table stays usable while other static objects are
// destroyed at exit.
Table& table() {
  static Table* t = new Table();
  return *t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void setLocalScriptGamePath(const std::string& localPath, const std::string& gamePath) {
  std::lock_guard lock(table().mu);
  auto [it, added] = table().paths.insert_or_assign(localPath, gamePath);
  // Overwriting the game path of a known key must not count it again, or the counter would stay
  // above zero after the key is removed.
  if (added) table().count(localPath, 1);
}

void removeLocalScriptGamePath(const std::string& localPath) {
  std::lock_guard lock(table().mu);
  // Removing an unknown path must leave the counters alone; from 0 they would wrap to a huge
  // value.
  if (table().paths.erase(localPath) > 0) table().count(localPath, -1);
}

void clearLocalScriptGamePaths() {
  std::lock_guard lock(table().mu);
  table().paths.clear();
  table().backslashKeys = table().slashKeys = 0;
}

namespace {

// The lookup of one path in all its forms, under the table's lock; swapped is a buffer
// reused across calls for the forms with the other separator.
const std::string* findAnyFormLocked(Table& t, std::string_view path, const std::vector<std::string>& wslForms,
                                     std::string& swapped) {
  // The pointer leads into the map and holds only under the lock, so callers copy the text before
  // releasing it.
  auto find = [&](std::string_view key) -> const std::string* {
    auto it = t.paths.find(key);
    return it == t.paths.end() ? nullptr : &it->second;
  };
  if (auto* g = find(path)) return g;
  for (const auto& w : wslForms) {
    if (auto* g = find(w)) return g;
  }
  // Turns every matching separator, so C:/a\b becomes C:\a\b; the buffer is overwritten on each
  // use.
  auto swap = [&](char from, char to) {
    swapped.assign(path);
    for (char& c : swapped) {
      if (c == from) c = to;
    }
    return find(swapped);
  };
  // The swapped path holds a backslash, so it can match only if some key does too. Without a slash
  // in the path the swap would just repeat the exact lookup.
  if (t.backslashKeys > 0 && contains(path, "/")) {
    if (auto* g = swap('/', '\\')) return g;
  }
  if (t.slashKeys > 0 && contains(path, "\\")) {
    if (auto* g = swap('\\', '/')) return g;
  }
  return nullptr;
}

}  // namespace

std::string localScriptGamePathAnyForm(std::string_view path, const std::vector<std::string>& wslForms) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (t.paths.empty()) return "";
  std::string swapped;
  const std::string* g = findAnyFormLocked(t, path, wslForms, swapped);
  return g == nullptr ? "" : *g;
}

std::string firstLocalScriptGamePathAnyForm(std::span<const std::string_view> paths) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // Leaving early on an empty table spares trimming and building drive forms for each path.
  if (t.paths.empty()) return "";
  std::string swapped;
  for (auto p : paths) {
    std::string_view v = trimView(p);
    if (v.empty()) continue;
    if (const std::string* g = findAnyFormLocked(t, v, wslMountLocalPathAlternates(v), swapped)) return *g;
  }
  return "";
}

std::string localScriptGamePath(std::string_view localPath) {
  std::lock_guard lock(table().mu);
  auto it = table().paths.find(localPath);
  return it == table().paths.end() ? "" : it->second;
}

std::string firstLocalScriptGamePath(const std::vector<std::string>& localPaths) {
  std::lock_guard lock(table().mu);
  for (const auto& p : localPaths) {
    if (auto it = table().paths.find(p); it != table().paths.end()) return it->second;
  }
  return "";
}

std::string decodeMirrorPathSegment(std::string_view segment) {
  if (!contains(segment, "%")) return std::string(segment);
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // A malformed escape returns the whole segment undecoded, dropping what was decoded so far:
    // "%41%2" stays as it is, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= segment.size()) return std::string(segment);
    int hi = hexValue(segment[i + 1]), lo = hexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::string(segment);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace scan {

void localScriptCommandPathHints(std::string_view cmd, Views fields, Paths& out) {
  commandPaths(cmd, out);
  for (auto f : fields) {
    std::string_view p = normalizePathToken(f, out.arena);
    if (p.empty()) continue;
    // A relative path has no slash before its first folder, hence the separate test for a leading
    // src/. lib/mysrc/a matches none of the three.
    if (containsFold(p, "/kavrino-src/") || containsFold(p, "/src/") || startsWithFold(p, "src/")) out.list.push_back(p);
  }
}

}  // namespace scan

std::vector<std::string> codexExtractLocalScriptCommandPathHints(std::string_view cmd) {
  scan::Fields fields;
  scan::shellFields(cmd, fields);
  scan::Paths hints;
  scan::localScriptCommandPathHints(cmd, fields.list, hints);
  // Copied into owned strings here, before the local fields and hints are destroyed.
  return {hints.list.begin(), hints.list.end()};
}

}  // namespace kavrino::feed
