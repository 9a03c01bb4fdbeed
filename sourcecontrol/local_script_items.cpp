/*
 * Answers questions about loosely shaped JSON items: which item this is, whether it failed,
 * whether it may write, and which files and Studio scripts it names. Single fields are looked up
 * under several spellings, and the first non-empty one wins. Paths are gathered by one
 * depth-limited walk that hands strings to a visitor together with their key; the visitor filters
 * by key and by text, and the lists are then deduplicated. The last functions turn a mirror path
 * into a Studio path and a class. No state is kept between calls.
 */
#include "sourcecontrol/local_script_items.h"

#include <sys/stat.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include "base/strings.h"
#include "feed/codex_items.h"
#include "feed/shell_analysis.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

using base::Json;

// Bounds the recursion for deep items and for JSON text nested inside JSON text, since parsing a
// string costs a level just as an object or array does.
constexpr int kMaxItemDepth = 6;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A missing key and a value that is not an object both give "", so callers can chain fallbacks
// without testing the shape first.
std::string objectText(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : feed::codexString(*it);
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool pathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string stripPrefix(std::string_view s, std::string_view prefix) {
  if (base::startsWith(s, prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

// Makes "a/src/A.lua" and "b/src/A.lua" equal, so that both sides of a diff collapse into one
// entry. The inner result is a temporary that lives until the outer call has made its own copy.
std::string withoutDiffSide(std::string_view s) { return stripPrefix(stripPrefix(s, "a/"), "b/"); }

}  // namespace

// Text that fails to parse and the literal null look the same to the caller.
Json codexJSONValue(std::string_view text) {
  auto parsed = base::parseJson(text);
  return parsed ? std::move(*parsed) : Json();
}

// The result is in the canonical form that codexLocalScriptDiffItemLikelyWrites compares with, so
// raw type strings should pass through here first.
std::string codexLocalScriptDiffItemType(const Json& item) {
  std::string t = objectText(item, "type");
  if (t.empty()) t = objectText(item, "kind");
  return feed::codexCanonicalItemType(t);
}

std::string codexCommandFromItem(const Json& item) {
  if (!item.is_object()) return "";
  // An action that is not an object becomes null here, and objectText turns that into "".
  Json action = item.contains("action") && item["action"].is_object() ? item["action"] : Json();
  return firstNonEmpty({feed::codexFieldString(item, {"command", "cmd", "shell_command", "shellCommand"}),
                        objectText(action, "command"), objectText(action, "cmd")});
}

// Looks at the item itself, then at its "action" object, then at the name in its "function"
// object.
std::string codexLocalScriptDiffToolName(const Json& item) {
  if (!item.is_object()) return "";
  if (auto n = feed::codexFieldString(item, {"name", "tool", "toolName", "tool_name", "functionName", "function_name"});
      !n.empty()) {
    return n;
  }
  if (auto a = item.find("action"); a != item.end() && a->is_object()) {
    for (const char* k : {"name", "tool", "toolName", "tool_name", "functionName", "function_name"}) {
      if (auto t = objectText(*a, k); !t.empty()) return t;
    }
  }
  if (auto f = item.find("function"); f != item.end() && f->is_object()) return objectText(*f, "name");
  return "";
}

// The key has to come out the same at an item's start and at its completion. Real ids come first;
// without one, the command text serves, and then the tool name with the path hints, as in
// "write_file src/A.lua". Items without an id that run the same command share a key. The result is
// "" when nothing identifies the item.
std::string codexLocalScriptDiffItemKey(const Json& params, const Json& item) {
  if (auto k = objectText(params, "itemId"); !k.empty()) return k;
  if (!item.is_object()) return "";
  if (auto k = feed::codexFieldString(
          item, {"id", "itemId", "call_id", "callId", "command_id", "commandId", "tool_call_id", "toolCallId"});
      !k.empty()) {
    return k;
  }
  if (auto c = codexCommandFromItem(item); !c.empty()) return c;
  std::string hints;
  for (const auto& h : codexExtractLocalScriptItemPathHints(item)) {
    if (!hints.empty()) hints += '\n';
    hints += h;
  }
  // The trim removes the joining space when the tool name or the hints are missing.
  return base::trimSpaceCopy(codexLocalScriptDiffToolName(item) + " " + hints);
}

// A numeric exit code outranks the status: code 0 with status "failed" counts as success. The
// status is read only when the code is not a number, for example null while the command is still
// running.
bool codexLocalScriptDiffItemFailed(const Json& item) {
  if (!item.is_object()) return false;
  Json code = feed::codexField(item, {"exit_code", "exitCode"});
  if (code.is_number_integer() || code.is_number_unsigned()) return code.get<int64_t>() != 0;
  if (code.is_number_float()) {
    double d = code.get<double>();
    // The fraction is dropped first, so 1.0 is a failure and 0.5 is not; NaN and infinity do not
    // count as failures.
    return std::isfinite(d) && std::trunc(d) != 0;
  }
  std::string status = feed::codexFieldString(item, {"status", "state"});
  if (status.empty()) {
    // Some items keep their status one level down. A result that is plain text or null simply
    // yields "".
    if (auto r = item.find("result"); r != item.end()) status = objectText(*r, "status");
  }
  status = base::toLowerAscii(status);
  return status == "failed" || status == "error" || status == "errored" || status == "cancelled" ||
         status == "canceled";
}

bool codexLocalScriptDiffItemLikelyWrites(std::string_view type, const Json& item,
                                          const std::vector<std::string>& pathHints,
                                          const std::vector<std::string>& scriptPaths) {
  // An item that names no file and no script gives nothing to read or compare, whatever its type.
  if (pathHints.empty() && scriptPaths.empty()) return false;
  if (type == "filechange" || type == "file_change" || type == "scriptchange" || type == "script_change") return true;
  if (type == "command_execution") {
    // The app-server reports the command wrapped ("/bin/bash -lc \"…\""), which hides a
    // redirection inside one shell word: the inner command is read as well.
    std::string command = codexCommandFromItem(item);
    // Command items are decided here and never reach the tool name test below.
    return feed::codexCommandLikelyWritesFiles(command) ||
           feed::codexCommandLikelyWritesFiles(feed::codexNormalizeCommand(command));
  }
  std::string lower = base::toLowerAscii(type);
  if (contains(lower, "filechange") || contains(lower, "scriptchange")) return true;
  std::string tool = base::toLowerAscii(codexLocalScriptDiffToolName(item));
  // Substrings are enough, so names such as "apply_patch" and "write_file" both match.
  return contains(tool, "patch") || contains(tool, "edit") || contains(tool, "write");
}

void codexWalkLocalScriptDiffItem(const Json& value, const std::string& key, int depth,
                                  const std::function<void(const std::string&, const std::string&)>& visit) {
  if (depth > kMaxItemDepth || value.is_null()) return;
  if (value.is_object()) {
    // Each member brings its own name, which replaces the key handed down from above.
    for (auto it = value.begin(); it != value.end(); ++it) codexWalkLocalScriptDiffItem(it.value(), it.key(), depth + 1, visit);
    return;
  }
  if (value.is_array()) {
    // Elements have no name of their own and are reported under the array's key: {"paths":
    // ["src/A.lua"]} visits "src/A.lua" with "paths".
    for (const Json& e : value) {
      if (e.is_string()) {
        visit(key, e.get_ref<const std::string&>());
      } else {
        codexWalkLocalScriptDiffItem(e, key, depth + 1, visit);
      }
    }
    return;
  }
  if (!value.is_string()) return;
  const std::string& s = value.get_ref<const std::string&>();
  // The raw text is visited before any JSON inside it, because the text as a whole may be a patch.
  visit(key, s);
  std::string_view t = base::trimSpace(s);
  // Checking the first character saves a parse attempt on ordinary strings. Parsed content keeps
  // the outer key until an inner member replaces it.
  if (base::startsWith(t, "{") || base::startsWith(t, "[")) {
    Json parsed = codexJSONValue(t);
    if (!parsed.is_null()) codexWalkLocalScriptDiffItem(parsed, key, depth + 1, visit);
  }
}

std::vector<std::string> codexExtractLocalScriptItemPathHints(const Json& item) {
  std::vector<std::string> out;
  codexWalkLocalScriptDiffItem(item, "", 0, [&](const std::string& key, const std::string& text) {
    // Patch headers are searched for under any key, since a patch can arrive as an argument or as
    // command text. Plain paths, below, need a key that announces a path.
    for (auto& p : codexExtractPatchFilePaths(text)) {
      if (codexLooksLikeLocalScriptPathHint(p)) out.push_back(std::move(p));
    }
    if (codexLocalScriptDiffPathKey(key)) {
      std::string n = feed::codexNormalizePathToken(text);
      if (codexLooksLikeLocalScriptPathHint(n)) out.push_back(std::move(n));
    }
  });
  return codexDedupeLocalScriptDiffStrings(out);
}

std::vector<std::string> codexExtractLocalScriptItemScriptPaths(const Json& item) {
  std::vector<std::string> out;
  codexWalkLocalScriptDiffItem(item, "", 0, [&](const std::string& key, const std::string& text) {
    std::string t = base::trimSpaceCopy(text);
    // Both kinds of key are accepted because the text itself must start with "game." or "game/"; a
    // Studio path under plain "path" is found too.
    if (codexLooksLikeStudioScriptPath(t) && (codexLocalScriptDiffScriptPathKey(key) || codexLocalScriptDiffPathKey(key))) {
      out.push_back(std::move(t));
    }
  });
  return codexDedupeLocalScriptDiffStrings(out);
}

// Adds to the paths the shell analysis finds the words that merely look like mirror paths. The
// list may repeat a path, as the outer and the inner command can both supply it.
std::vector<std::string> codexExtractLocalScriptCommandPathHints(std::string_view command) {
  std::vector<std::string> out = feed::codexExtractCommandPaths(command);
  auto addFields = [&](std::string_view cmd) {
    for (const auto& field : feed::codexShellFields(cmd)) {
      std::string n = feed::codexNormalizePathToken(field);
      std::string lower = base::toLowerAscii(n);
      if (contains(lower, "/kavrino-src/") || contains(lower, "/src/") || base::startsWith(lower, "src/")) {
        out.push_back(std::move(n));
      }
    }
  };
  addFields(command);
  // The words of a wrapped command ("/bin/bash -lc \"…\"") too.
  if (std::string inner = feed::codexNormalizeCommand(command); inner != command) addFields(inner);
  return out;
}

std::vector<std::string> codexExtractPatchFilePaths(std::string_view text) {
  // A cheap test that spares ordinary text the split into lines.
  if (!contains(text, "*** ") && !contains(text, "diff --git ") && !contains(text, "--- ") && !contains(text, "+++ ")) {
    return {};
  }
  std::vector<std::string> out;
  for (std::string_view raw : base::split(text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    bool found = false;
    for (std::string_view d : {"*** Update File: ", "*** Add File: ", "*** Delete File: "}) {
      if (base::startsWith(line, d)) {
        out.push_back(feed::codexNormalizePathToken(line.substr(d.size())));
        found = true;
        break;
      }
    }
    if (found) continue;
    if (base::startsWith(line, "--- ") || base::startsWith(line, "+++ ")) {
      std::string_view rest = base::trimSpace(line.substr(4));
      // "/dev/null" stands for the missing side of an added or deleted file.
      if (rest != "/dev/null") out.push_back(feed::codexNormalizePathToken(withoutDiffSide(rest)));
      continue;
    }
    if (base::startsWith(line, "diff --git ")) {
      std::vector<std::string_view> words;
      for (std::string_view w : base::split(line, ' ')) {
        if (!w.empty()) words.push_back(w);
      }
      // Starts at 2 to skip "diff" and "--git". For "diff --git a/src/A.lua b/src/A.lua" both
      // remaining words become "src/A.lua", and the final dedupe keeps one.
      for (size_t i = 2; i < words.size(); ++i) out.push_back(feed::codexNormalizePathToken(withoutDiffSide(words[i])));
    }
  }
  return codexDedupeLocalScriptDiffStrings(out);
}

bool codexLooksLikeLocalScriptPathHint(std::string_view text) {
  std::string n = base::toLowerAscii(feed::codexNormalizePathToken(text));
  if (n.empty()) return false;
  // The dotted form "src." is accepted because normalizeScriptMappingRelativePath can turn it into
  // a slash path for matching.
  return contains(n, "/kavrino-src/") || contains(n, "/src/") || base::startsWith(n, "src/") ||
         base::startsWith(n, "src.") || base::endsWith(n, ".lua");
}

bool codexLooksLikeStudioScriptPath(std::string_view text) {
  std::string t = base::toLowerAscii(base::trimSpace(text));
  return base::startsWith(t, "game.") || base::startsWith(t, "game/");
}

namespace {
// Folds the spellings of a key together: "file_path", "File-Path" and "filePath" all become
// "filepath".
std::string keyForm(std::string_view key) {
  std::string out;
  for (char c : base::trimSpace(key)) {
    if (c != '_' && c != '-' && c != ' ') out += c;
  }
  return base::toLowerAscii(out);
}
}  // namespace

bool codexLocalScriptDiffPathKey(std::string_view key) {
  std::string k = keyForm(key);
  for (std::string_view known :
       {"path", "target", "filename", "filepath", "localpath", "writepath", "outputpath", "targetfile"}) {
    if (k == known) return true;
  }
  // Keys with "scriptpath" are left to the other predicate. The two still overlap: "instancepath"
  // and "gamepath" satisfy both.
  return contains(k, "path") && !contains(k, "scriptpath");
}

bool codexLocalScriptDiffScriptPathKey(std::string_view key) {
  std::string k = keyForm(key);
  return k == "gamepath" || contains(k, "scriptpath") || contains(k, "instancepath");
}

// Compares without regard to ASCII case but keeps the first spelling and the order of arrival.
// Blank entries are dropped.
std::vector<std::string> codexDedupeLocalScriptDiffStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& s : list) {
    std::string t = base::trimSpaceCopy(s);
    if (t.empty()) continue;
    std::string lower = base::toLowerAscii(t);
    bool dup = false;
    for (const auto& l : seen) {
      if (l == lower) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(std::move(lower));
    out.push_back(std::move(t));
  }
  return out;
}

// Any of three reasons lets the candidate win: it exists and the current one does not, it is
// absolute and the current one is not, or it is longer. Equal length keeps the current path.
bool codexPreferLocalScriptPathCandidate(const std::string& candidate, const std::string& current) {
  if (pathExists(candidate) && !pathExists(current)) return true;
  if (base::startsWith(candidate, "/") && !base::startsWith(current, "/")) return true;
  return candidate.size() > current.size();
}

std::string codexLocalScriptMirrorRelativePath(std::string_view path) {
  std::string s = trimScriptPathHint(path);
  std::string lower = base::toLowerAscii(s);
  // The search runs on the lowered copy, but the cut is made in the original so that names keep
  // their case; ASCII lowering leaves offsets unchanged. Taking the last match turns
  // "/home/src/kavrino-src/4711/src/Workspace/Door.lua" into "Workspace/Door.lua".
  if (size_t at = lower.rfind("/src/"); at != std::string::npos) {
    std::string rest = s.substr(at + 5);
    if (base::startsWith(rest, "/")) rest.erase(0, 1);
    return rest;
  }
  if (base::startsWith(lower, "src/")) return s.substr(4);
  return "";
}

bool codexInferLocalScriptMirror(std::string_view path, codexInferredScript* out) {
  std::string rel = codexLocalScriptMirrorRelativePath(path);
  if (rel.empty()) return false;
  std::string_view r = rel;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  std::vector<std::string_view> parts = base::split(r, '/');
  if (parts.empty()) return false;
  std::string fileName(parts.back());
  std::string lower = base::toLowerAscii(fileName);
  std::string name, type;
  // The longer suffixes are tested first because ".lua" would match them too and leave ".server"
  // in the name. Both ".server.lua" and ".client.lua" have 11 characters.
  if (base::endsWith(lower, ".server.lua")) {
    name = fileName.substr(0, fileName.size() - 11);
    type = "Script";
  } else if (base::endsWith(lower, ".client.lua")) {
    name = fileName.substr(0, fileName.size() - 11);
    type = "LocalScript";
  } else if (base::endsWith(lower, ".lua")) {
    name = fileName.substr(0, fileName.size() - 4);
    type = "ModuleScript";
  } else {
    return false;
  }
  // A file called just ".lua" or ".server.lua" leaves no script name and is rejected.
  if (base::trimSpace(name).empty()) return false;
  std::string studio = "game";
  // Walks the folders, leaving out the last part, which is the file. Each formatted segment brings
  // its own separator, so Workspace and Door give "game.Workspace.Door".
  for (size_t i = 0; i + 1 < parts.size(); ++i) studio += formatCanonicalStudioPathSegment(decodeMirrorPathSegment(parts[i]));
  studio += formatCanonicalStudioPathSegment(decodeMirrorPathSegment(name));
  studio = canonicalizeStudioPath(studio);
  // An explicit .server or .client suffix is final. A bare .lua may be reclassified by its
  // location, and an answer of "" or "file" leaves it a ModuleScript.
  if (type == "ModuleScript") {
    std::string inferred = inferScriptType(studio, fileName);
    if (!inferred.empty() && inferred != "file") type = inferred;
  }
  if (out) *out = {studio, type, fileName};
  return true;
}

}  // namespace kavrino::sourcecontrol
