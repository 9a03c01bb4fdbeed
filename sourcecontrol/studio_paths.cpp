/*
 * Turns the text of a Studio path into a list of plain names, and from that list builds either the
 * canonical key or the mirror file path. Splitting keeps brackets and quotes on a segment and
 * decoding removes them, so the two steps must run in that order. The reverse direction finds a
 * mirror root from a local file, by the mirror folder's prefix or by the file layout a script path
 * would produce. Nothing is cached: the temporary folder and environment are read at each call.
 */
#include "sourcecontrol/studio_paths.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {
namespace {

// In bytes, hash tag included. The file suffix comes on top, so the longest file name is 200 + 11
// (".server.lua") = 211.
constexpr size_t kMaxMirrorSegment = 200;

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool isContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::string trimDotsAndSpacesRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// Split, decode, drop empty names.
std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& raw : splitStudioPath(path)) {
    std::string name = decodeStudioPathSegment(raw);
    // The splitter drops only empty text; a segment such as [''] becomes empty here.
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// One pass over the bytes, tracking bracket depth, the open quote and a pending backslash.
// "game['a.b'].c" gives game, ['a.b'] and c. An unclosed bracket or quote takes the rest of the
// text into the last segment.
std::vector<std::string> splitStudioPath(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  bool escaped = false;
  auto emit = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (char c : path) {
    // Tested before the quote state, so an escaped quote can't end the quoted name.
    if (escaped) {
      cur += c;
      escaped = false;
    } else if (quote != 0) {
      cur += c;
      if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      cur += c;
      quote = c;
    } else if (c == '.') {
      if (depth == 0) {
        emit();
      } else {
        cur += c;
      }
    } else if (c == '[') {
      // A bracket ends the name before it, as in game['x'], where no dot separates the two.
      if (depth == 0) emit();
      cur += c;
      ++depth;
    } else if (c == ']') {
      cur += c;
      // A stray closing bracket stays an ordinary character and can't push the depth below zero.
      if (depth > 0) {
        if (depth == 1) emit();
        --depth;
      }
    } else {
      cur += c;
    }
  }
  emit();
  return out;
}

std::string decodeStudioPathSegment(std::string_view segment) {
  std::string_view s = base::trimSpace(segment);
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::string(s);
  // Trims only around the quotes: [ 'a ' ] gives "a " with its inner space kept.
  std::string_view inner = base::trimSpace(s.substr(1, s.size() - 2));
  for (char q : {'"', '\''}) {
    if (inner.size() >= 2 && inner.front() == q && inner.back() == q) {
      // Undoes only the escaped form of the enclosing quote; other backslashes stay as they are.
      std::string escapedQuote = std::string("\\") + q;
      return base::replaceAll(inner.substr(1, inner.size() - 2), escapedQuote, std::string(1, q));
    }
  }
  return std::string(inner);
}

std::string formatCanonicalStudioPathSegment(std::string_view name) {
  // Outer spaces need the bracket form, because decoding trims a bare segment.
  bool plain = name.find_first_of(".[]\"'") == std::string_view::npos && base::trimSpace(name).size() == name.size();
  if (plain) return "." + std::string(name);
  return "[\"" + base::replaceAll(name, "\"", "\\\"") + "\"]";
}

std::string canonicalizeStudioPath(std::string_view path) {
  std::vector<std::string> segs = decodedSegments(path);
  if (segs.empty()) return std::string(path);
  std::string out = "game";
  for (size_t i = 0; i < segs.size(); ++i) {
    // Only a leading "game" is the root; a later one is a real name and is kept.
    if (i == 0 && segs[i] == "game") continue;
    out += formatCanonicalStudioPathSegment(segs[i]);
  }
  return out;
}

// The order of checks decides: a name containing "module" under ServerScriptService is still a
// Script. Containers match as substrings anywhere in the lowercased path, and "game." is the last
// resort, so "game.Workspace.Door" is a Script but "Workspace.Door" is a file.
std::string inferScriptType(std::string_view path, std::string_view name) {
  if (path.empty() || path == name || path.find('.') == std::string_view::npos) return "file";
  std::string p = base::toLowerAscii(path);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  if (has("serverscriptservice")) return "Script";
  if (has("starterplayerscripts") || has("startercharacterscripts") || has("startergui") || has("starterpack")) {
    return "LocalScript";
  }
  if (has("replicatedstorage") || has("replicatedfirst") || has("serverstorage") ||
      base::toLowerAscii(name).find("module") != std::string::npos) {
    return "ModuleScript";
  }
  if (base::startsWith(p, "game.")) return "Script";
  return "file";
}

std::string scriptFileSuffix(std::string_view scriptType) {
  if (scriptType == "Script") return ".server.lua";
  if (scriptType == "LocalScript") return ".client.lua";
  return ".lua";
}

std::string studioPathToLocalPath(std::string_view path, std::string_view scriptType) {
  std::vector<std::string> segs = decodedSegments(path);
  // A path without segments gives just "src" plus the suffix. Otherwise each name is encoded
  // before it is capped, since escaping can triple its length.
  std::string out = "src";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i == 0 && segs[i] == "game") continue;
    // Appended, not "/" + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
    out.append("/").append(capMirrorPathSegment(encodeMirrorPathSegment(segs[i])));
  }
  return out + scriptFileSuffix(scriptType);
}

std::string encodeMirrorPathSegment(std::string_view name) {
  // Marks where the closing run of spaces and dots begins; from there each byte is escaped. For
  // ".." that is index 0, giving "%2E%2E", which can't act as a parent folder.
  size_t trailing = name.size();
  while (trailing > 0 && (name[trailing - 1] == ' ' || name[trailing - 1] == '.')) --trailing;
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The percent sign is escaped too, so decoding can tell an escape from a literal one. Bytes
    // from 0x80 up pass through, keeping UTF-8 readable.
    bool escape = i >= trailing || c < 0x20 || c == 0x7F ||
                  std::string_view("<>:\"/\\|?*%").find(char(c)) != std::string_view::npos;
    if (escape) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string capMirrorPathSegment(std::string_view segment) {
  if (segment.size() <= kMaxMirrorSegment) return std::string(segment);
  // Six hash bytes make 12 hex digits, 13 characters with "~", leaving 187 for the name. The hash
  // covers the full segment, so long names with the same beginning still get different files.
  std::string tag = "~" + base::hexEncode(base::sha256(segment).substr(0, 6));
  size_t cut = kMaxMirrorSegment - tag.size();
  while (cut > 0 && isContinuationByte(static_cast<unsigned char>(segment[cut]))) --cut;
  size_t pct = segment.substr(0, cut).rfind('%');
  // Avoids splitting an escape: with cut = 187, a "%" at 186 or 185 moves the cut there, while one
  // at 184 is complete and stays.
  if (pct != std::string_view::npos && pct + 2 >= cut) cut = pct;
  // The cut can expose a space or dot that was in the middle of the name and so was not escaped.
  return trimDotsAndSpacesRight(std::string(segment.substr(0, cut))) + tag;
}

std::string decodeMirrorPathSegment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // One broken escape returns the whole input unchanged, never a partly decoded name.
    if (i + 2 >= segment.size() || !base::isHex(segment.substr(i + 1, 2))) return std::string(segment);
    out += char(std::stoi(std::string(segment.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string mirrorBaseDir() { return base::joinPath(base::tempDir(), "kavrino-src"); }

std::string codexMirrorRootOfLocalPath(std::string_view path) {
  std::string_view trimmed = base::trimSpace(path);
  if (trimmed.empty()) return "";
  std::string p = base::cleanPath(trimmed);
  if (p == ".") return "";
  std::string mirror = mirrorBaseDir();
  // The slash stops a sibling folder such as kavrino-src2 from matching, and rules out the mirror
  // folder itself.
  std::string base = mirror + "/";
  if (!base::startsWith(base::toLowerAscii(p), base::toLowerAscii(base))) return "";
  std::string rest = p.substr(base.size());
  std::string first = rest.substr(0, rest.find('/'));
  if (first.empty() || first == "..") return "";
  // The comparison ignores ASCII case, but the result uses the mirror's own spelling, so
  // differently cased paths give the same root.
  return base::joinPath(mirror, first);
}

std::string codexMirrorPlaceOf(std::string_view path) {
  std::string root = codexMirrorRootOfLocalPath(path);
  return root.empty() ? "" : base::baseName(root);
}

std::string codexMirrorRootOf(std::string_view scriptPath, const ScriptMapping& mapping) {
  std::string p = base::cleanPath(mapping.LocalPath);
  // The recorded class goes first, then the others, because the file may carry the suffix of
  // another class.
  for (const std::string& cls : {mapping.ScriptType, std::string("Script"), std::string("LocalScript"),
                                 std::string("ModuleScript")}) {
    // Appended, not "/" + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
    const std::string s = std::string("/").append(studioPathToLocalPath(scriptPath, cls));
    // The leading slash makes the match begin at a whole "src" folder, and the strict size test
    // leaves a non-empty root.
    if (s.size() < p.size() && base::endsWith(p, s)) return p.substr(0, p.size() - s.size());
  }
  return "";
}

bool useKavrinoHarnessPathFormat() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_HARNESS_PATH_FORMAT"));
  return v == "1" || v == "yes" || v == "true" || v == "linux" || v == "posix";
}

std::string sourceControlAgentLocalPath(const std::string& path) {
  if (!useKavrinoHarnessPathFormat()) return path;
  std::string p = base::cleanPath(path);
#ifdef __APPLE__
  // Everything before the mirror folder is replaced: "/var/x/kavrino-src/1/a.lua" becomes
  // "/tmp/kavrino-src/1/a.lua".
  size_t at = p.find("/kavrino-src/");
  if (at != std::string::npos) return "/tmp/" + p.substr(at + 1);
  // The folder itself has no slash after it, so the search above misses it.
  if (base::endsWith(p, "/kavrino-src")) return "/tmp/kavrino-src";
  return path;
#else
  // The /tmp form is for a harness that sees the mirror below /tmp. Here the mirror lives in
  // the server's private temporary folder, so a /tmp path would send the agent's edits to the
  // shared /tmp (where another account may have planted the folder), never to the files the
  // server collects: on this platform the format changes only how a path is written.
  return p;
#endif
}

}  // namespace kavrino::sourcecontrol
