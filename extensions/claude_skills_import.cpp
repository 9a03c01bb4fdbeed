/*
 * Answers an authenticated local GET with the Claude skills found on disk, as JSON. The handler
 * collects the user and project skills folders; readClaudeSkills resolves them, drops repeats and
 * refuses those that overlap Claude's settings; each remaining folder is scanned and its
 * subfolders become candidates or "skipped" lines. Paths travel in pairs: the name the user sees,
 * used in the output, and the physical path below the resolved skills folder, used for opening.
 * Links are resolved and must stay inside that folder. Problems with single files or folders end
 * up in the result and do not fail the request.
 */
#include "extensions/claude_skills_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/dir_root.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "claude/transcript.h"
#include "extensions/skill_sets.h"
#include "extensions/utf8_text.h"
#include "internal/localapi/request_auth.h"
#include "platform/user_dirs.h"

namespace kavrino::extensions {
namespace {

using base::Json;

constexpr size_t kSkillFoldersPerSkillsDir = 200;
// Counted over a skill's whole tree, not for each subfolder, because the count lives in the shared
// Walk.
constexpr size_t kEntriesPerSkillFolder = 200;
// The skill folder itself is depth 0, so "a/b/c/x.md" is still read while "a/b/c/d/" is left out.
constexpr int kMaxWalkDepth = 3;
constexpr size_t kLeftOutMax = 40;
// A marker as much as a text: callers compare against it and substitute a message that names their
// own limit.
constexpr const char* kTooBig = "too big";

// Compares prefixes, so a name such as "node_modules_old" is skipped as well.
bool skippedName(const std::string& name) {
  return base::startsWith(name, ".") || base::startsWith(name, "__MACOSX") || base::startsWith(name, "node_modules");
}

bool isMarkdownName(const std::string& name) { return base::endsWith(base::toLowerAscii(name), ".md"); }

// The path of `path` relative to base when it lies within it ("." for base itself).
std::optional<std::string> relativeWithin(const std::string& path, const std::string& base) {
  std::string p = base::cleanPath(path);
  std::string b = base::cleanPath(base);
  if (p == b) return ".";
  // For the root, the prefix built below would be "//", which no cleaned path starts with.
  if (b == "/") return p.substr(1);
  // The added slash keeps siblings apart: "/a/skills2/x" is not within "/a/skills", while
  // "/a/skills/x/y" gives "x/y".
  if (base::startsWith(p, b + "/")) return p.substr(b.size() + 1);
  return std::nullopt;
}

// Where a link at full resolves to, when it resolves inside the skills folder: its path
// relative to the folder (the physical path, without links).
std::optional<std::string> linkTargetInside(const std::string& full, const std::string& realSkillsDir) {
  auto target = base::evalSymlinks(full);
  // A link that cannot be resolved, for example because its target is gone, is treated like one
  // that leads outside.
  if (!target) return std::nullopt;
  return relativeWithin(*target, realSkillsDir);
}

std::string joinRel(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

struct LeftOut {
  std::string path;
  std::string reason;
};

struct FoundFile {
  std::string rel;       // relative to the skill folder, as the user sees it
  std::string physical;  // relative to the skills folder, no links among its folders
  int depth;             // depth of the folder it lies in
};

// State shared by the whole recursion over one skill. It holds references to the caller's root and
// path, so it must not outlive them.
struct Walk {
  const base::DirRoot& root;
  const std::string& realSkillsDir;
  std::string mainName{};  // the main file's name on disk, passed over in the skill folder
  size_t examined = 0;
  bool truncated = false;
  std::vector<FoundFile> found{};
  std::vector<LeftOut> leftOut{};
};

// Walks one folder of a skill depth-first in name order.
void walkSkillFolder(Walk& w, const std::string& physicalDir, const std::string& relDir, int depth) {
  auto dir = base::rootOpenDir(w.root, physicalDir);
  // An unreadable subfolder is passed over without a line, and the rest of the skill is still
  // offered.
  if (!dir) return;
  auto names = base::rootListNames(*dir);
  if (!names) return;
  for (const auto& name : *names) {
    // The flag may have been set by a deeper call; checking it here ends the loops of the outer
    // calls too.
    if (w.truncated) return;
    // Exactly 200 entries pass; the 201st sets the flag. Hidden names and the main file use up the
    // count too, as it is raised before they are skipped.
    if (w.examined >= kEntriesPerSkillFolder) {
      w.truncated = true;
      return;
    }
    ++w.examined;
    std::string rel = joinRel(relDir, name);
    if (depth == 0 && name == w.mainName) continue;
    if (skippedName(name)) continue;
    std::string physical = joinRel(physicalDir, name);
    std::string full = base::joinPath(w.realSkillsDir, physical);
    struct stat st {};
    // Looks at the entry itself without following it, so that a link is noticed and checked before
    // its target is used.
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      auto inside = linkTargetInside(full, w.realSkillsDir);
      if (!inside) {
        w.leftOut.push_back({rel, "link outside the skills folder"});
        continue;
      }
      if (::stat(full.c_str(), &st) != 0) continue;
      // From here the two paths differ: for a link "docs" to "shared/docs" in the skills folder,
      // rel stays "docs" and physical becomes "shared/docs".
      physical = *inside;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kMaxWalkDepth) {
        w.leftOut.push_back({rel + "/", "folder too deep"});
        continue;
      }
      // A link back to a parent folder cannot recurse forever, since each step down raises the
      // depth and the check above stops it.
      walkSkillFolder(w, physical, rel, depth + 1);
      continue;
    }
    // Sockets, pipes and devices are dropped without a line.
    if (!S_ISREG(st.st_mode)) continue;
    if (!isMarkdownName(name)) {
      w.leftOut.push_back({rel, "not Markdown"});
    } else if (base::equalFoldAscii(name, "SKILL.md")) {
      // Reached for a main file in a subfolder, and in the skill folder itself for a second
      // spelling such as "skill.md" beside the chosen one.
      w.leftOut.push_back({rel, "another skill's SKILL.md"});
    } else {
      w.found.push_back({rel, physical, depth});
    }
  }
}

Json skippedLine(const std::string& scope, const std::string& folder, const std::string& reason) {
  Json j = Json::object();
  j["scope"] = scope;
  j["folder"] = folder;
  j["reason"] = reason;
  return j;
}

Json entryJson(const std::string& path, const std::string& text) {
  Json j = Json::object();
  j["path"] = path;
  j["text"] = text;
  return j;
}

// A skill folder (physical path relative to the skills folder) as a candidate, or the
// reason it is not one.
std::pair<std::optional<Json>, std::string> readClaudeSkillFolder(const base::DirRoot& root,
                                                                  const std::string& realSkillsDir,
                                                                  const std::string& scope, const std::string& folder,
                                                                  const std::string& physicalDir) {
  // Stays unset when opening or listing fails, which keeps an unreadable folder apart from an
  // empty one; the latter is reported as having no SKILL.md.
  std::optional<std::vector<std::string>> names;
  if (auto dir = base::rootOpenDir(root, physicalDir)) {
    if (auto listed = base::rootListNames(*dir)) names = std::move(*listed);
  }
  if (!names) return {std::nullopt, "The folder could not be read."};
  std::string mainName;
  // The exact spelling wins even if another one is listed earlier; otherwise the first name that
  // matches without regard to case is taken.
  if (std::find(names->begin(), names->end(), "SKILL.md") != names->end()) {
    mainName = "SKILL.md";
  } else {
    for (const auto& n : *names) {
      if (base::equalFoldAscii(n, "SKILL.md")) {
        mainName = n;
        break;
      }
    }
  }
  if (mainName.empty()) return {std::nullopt, "It has no SKILL.md, so it isn't a skill."};
  auto [text, err] = readClaudeSkillFile(root, realSkillsDir, joinRel(physicalDir, mainName),
                                         static_cast<long long>(kSkillMainFileMax));
  if (err == kTooBig) return {std::nullopt, "Its SKILL.md is over 32 KB."};
  // The reader's other errors are verb phrases that complete this sentence, as in "Its SKILL.md is
  // not text."; a new error there must read the same way.
  if (!err.empty()) return {std::nullopt, "Its SKILL.md " + err + "."};
  if (base::trimSpace(text).empty()) return {std::nullopt, "Its SKILL.md is empty."};
  std::string_view body = text;
  // Strips a UTF-8 byte order mark from the view alone, so that the header starts at the first
  // byte. The text handed out keeps it.
  if (base::startsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (frontmatterField(body, "name").empty() && frontmatterField(body, "description").empty())
    return {std::nullopt, "Its SKILL.md has no name or description header, so it isn't a Claude skill."};

  Json entries = Json::array();
  // The main file comes first and under this fixed name, however it is spelled on disk.
  entries.push_back(entryJson(folder + "/SKILL.md", text));

  Walk w{root, realSkillsDir, mainName};
  walkSkillFolder(w, physicalDir, "", 0);
  // Added only while it falls within the lines that are output; with 40 lines already collected it
  // would be cut off below.
  if (w.truncated && w.leftOut.size() < kLeftOutMax)
    w.leftOut.push_back({"\xE2\x80\xA6", "the folder has too many files; only the first 200 were looked at"});

  // The order decides who gets the few places: "references/" first, then shallower files, then by
  // name. So "docs/b.md", "a.md" and "references/z.md" are tried as "references/z.md", "a.md",
  // "docs/b.md".
  std::stable_sort(w.found.begin(), w.found.end(), [](const FoundFile& a, const FoundFile& b) {
    bool ra = base::startsWith(a.rel, "references/"), rb = base::startsWith(b.rel, "references/");
    if (ra != rb) return ra;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.rel < b.rel;
  });
  size_t taken = 0;
  long long bytes = 0;
  for (const auto& f : w.found) {
    // Counts files actually taken, so one that is too big or unreadable does not use up a place.
    if (taken >= kSkillReferenceFilesMax) {
      w.leftOut.push_back({f.rel, "over the 5 reference files a skill can have"});
      continue;
    }
    // The limit is what remains of the shared budget. With 60 of 64 KB used, a 10 KB file is left
    // out, yet a later 3 KB file still fits.
    auto [ref, refErr] =
        readClaudeSkillFile(root, realSkillsDir, f.physical, static_cast<long long>(kSkillReferenceBytesMax) - bytes);
    if (refErr == kTooBig) {
      w.leftOut.push_back({f.rel, "over the 64 KB of reference files a skill can have"});
    } else if (!refErr.empty()) {
      w.leftOut.push_back({f.rel, refErr});
    } else {
      bytes += static_cast<long long>(ref.size());
      entries.push_back(entryJson(folder + "/" + f.rel, ref));
      ++taken;
    }
  }

  Json candidate = Json::object();
  candidate["scope"] = scope;
  candidate["folder"] = folder;
  candidate["entries"] = std::move(entries);
  if (!w.leftOut.empty()) {
    Json left = Json::array();
    for (size_t i = 0; i < w.leftOut.size() && i < kLeftOutMax; ++i) {
      Json l = Json::object();
      l["path"] = w.leftOut[i].path;
      l["reason"] = w.leftOut[i].reason;
      left.push_back(std::move(l));
    }
    candidate["left_out"] = std::move(left);
  }
  return {std::move(candidate), ""};
}

// Appends to the "skills" and "skipped" arrays that the caller has already created. The path must
// be resolved, since link targets are compared with it.
void readClaudeSkillsDir(const std::string& scope, const std::string& realSkillsDir, Json& result) {
  auto root = base::openRealDirRoot(realSkillsDir, realSkillsDir);
  if (!root) {
    result["skipped"].push_back(skippedLine(scope, "", "The skills folder could not be opened."));
    return;
  }
  auto names = base::rootListNames(*root);
  if (!names) {
    result["skipped"].push_back(skippedLine(scope, "", "The skills folder could not be read."));
    return;
  }
  size_t folders = 0;
  for (const auto& name : *names) {
    if (skippedName(name)) continue;
    std::string full = base::joinPath(realSkillsDir, name);
    std::string physical = name;
    struct stat st {};
    if (::fstatat(root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      auto inside = linkTargetInside(full, realSkillsDir);
      if (!inside) {
        result["skipped"].push_back(skippedLine(scope, name, "It is a link to a folder outside the skills folder."));
        continue;
      }
      if (::stat(full.c_str(), &st) != 0) continue;
      physical = *inside;
    }
    if (S_ISDIR(st.st_mode)) {
      // The 201st folder produces one line and ends the scan, so names listed after it are not
      // reported at all.
      if (folders >= kSkillFoldersPerSkillsDir) {
        result["skipped"].push_back(skippedLine(scope, name, "Only the first 200 skill folders are read."));
        return;
      }
      // Counted before reading, so folders that turn out not to be skills count towards the limit
      // as well.
      ++folders;
      auto [candidate, reason] = readClaudeSkillFolder(*root, realSkillsDir, scope, name, physical);
      if (candidate) result["skills"].push_back(std::move(*candidate));
      else result["skipped"].push_back(skippedLine(scope, name, reason));
    } else if (isMarkdownName(name)) {
      result["skipped"].push_back(skippedLine(scope, name, "It is a loose file, not a skill folder with a SKILL.md."));
    }
  }
}

}  // namespace

bool pathWithin(const std::string& path, const std::string& base) { return relativeWithin(path, base).has_value(); }

// May name one folder twice, when the configured home is also ".claude" in the user's home;
// readClaudeSkills drops the repeat. User folders come first, so a folder shared with the project
// is reported with the user scope.
std::vector<claudeSkillsDir> claudeSkillsImportDirs(const std::string& projectDir) {
  std::vector<claudeSkillsDir> dirs;
  if (std::string config = claude::claudeCLIConfigHome(); !config.empty())
    dirs.push_back({"user", base::joinPath(config, "skills")});
  if (std::string home = platform::homeDir(); !home.empty())
    dirs.push_back({"user", base::joinPath(base::joinPath(home, ".claude"), "skills")});
  std::string project = base::trimSpaceCopy(projectDir);
  // A relative project path is ignored, as it would otherwise be looked up from this process's
  // working directory.
  if (!project.empty() && project.front() == '/')
    dirs.push_back({"project", base::joinPath(base::joinPath(base::cleanPath(project), ".claude"), "skills")});
  return dirs;
}

std::vector<std::string> claudeConfigHomes() {
  std::vector<std::string> candidates{claude::claudeCLIConfigHome()};
  if (std::string home = platform::homeDir(); !home.empty()) candidates.push_back(base::joinPath(home, ".claude"));
  std::vector<std::string> homes;
  for (const auto& c : candidates) {
    if (base::trimSpace(c).empty()) continue;
    // Resolved because claudeSkillsDirAllowed compares text and is given a resolved skills folder.
    // A home that does not exist is left out.
    if (auto real = base::evalSymlinks(c)) homes.push_back(*real);
  }
  return homes;
}

bool claudeSkillsDirAllowed(const std::string& realSkillsDir, const std::vector<std::string>& configHomes) {
  for (const auto& home : configHomes) {
    // Refuses a folder that is the settings home or contains it: with the home "/h/.claude", a
    // skills folder resolving to "/h" is turned down.
    if (pathWithin(home, realSkillsDir)) return false;
    // Inside a home just its direct "skills" folder passes; "/h/.claude/projects" and
    // "/h/.claude/skills/x" do not. Folders outside the homes, such as a project's, are allowed.
    if (auto rel = relativeWithin(realSkillsDir, home); rel && !base::equalFoldAscii(*rel, "skills")) return false;
  }
  return true;
}

// Returns the text and an error, where an empty error means success. A file of exactly limit bytes
// is accepted.
std::pair<std::string, std::string> readClaudeSkillFile(const base::DirRoot& root, const std::string& realSkillsDir,
                                                        const std::string& physicalRel, long long limit) {
  // Happens when earlier reference files have used up the whole budget; the file is not even
  // opened.
  if (limit <= 0) return {"", kTooBig};
  auto opened = base::rootOpenFile(root, physicalRel);
  if (!opened && opened.error().kind() == "link") {
    // The file itself is a link: read what it names when that stays inside.
    auto inside = linkTargetInside(base::joinPath(realSkillsDir, physicalRel), realSkillsDir);
    if (!inside) return {"", "is a link outside the skills folder"};
    // The resolved path is opened through the same root. If that open reports a link again, it is
    // not followed a second time but reported as unreadable.
    opened = base::rootOpenFile(root, *inside);
  }
  if (!opened) {
    if (opened.error().kind() == "not_regular") return {"", "is not a regular file"};
    return {"", "could not be read"};
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } file{*opened};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return {"", "is not a regular file"};
  if (st.st_size > limit) return {"", kTooBig};
  std::string text;
  // Reads up to one byte past the limit, so a file that grew after the size check is still
  // noticed: with a limit of 100, the 101st byte means too big.
  size_t want = static_cast<size_t>(limit) + 1;
  char buf[16384];
  while (text.size() < want) {
    ssize_t n = ::read(file.fd, buf, std::min(sizeof buf, want - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", "could not be read"};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > static_cast<size_t>(limit)) return {"", kTooBig};
  // A zero byte is taken as the sign of a binary file.
  if (text.find('\0') != std::string::npos) return {"", "is not text"};
  return {std::move(text), ""};
}

Json readClaudeSkills(const std::vector<claudeSkillsDir>& dirs) {
  Json result = Json::object();
  result["success"] = true;
  result["sources"] = Json::array();
  result["skills"] = Json::array();
  result["skipped"] = Json::array();
  std::vector<std::string> homes = claudeConfigHomes();
  std::set<std::string> searched;
  std::set<std::string> read;
  for (const auto& d : dirs) {
    // Compares the paths as given, so each appears once in "sources"; the second set, further
    // down, compares resolved folders.
    if (!searched.insert(d.path).second) continue;
    auto real = base::evalSymlinks(d.path);
    struct stat st {};
    bool found = real && ::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Json source = Json::object();
    source["scope"] = d.scope;
    source["path"] = d.path;
    source["found"] = found;
    result["sources"].push_back(std::move(source));
    // The source line is already added, so a missing or repeated folder is still listed. Two paths
    // that resolve to one folder are read once, under the first one's scope.
    if (!found || !read.insert(lowerUnicode(*real)).second) continue;
    if (claudeSkillsDirAllowed(*real, homes)) {
      readClaudeSkillsDir(d.scope, *real, result);
    } else {
      result["skipped"].push_back(
          skippedLine(d.scope, "", "The skills folder links into the Claude settings folder, so it was not read."));
    }
  }
  return result;
}

void handleClaudeSkillsImport(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") {
    base::net::methodNotAllowed(w, "GET, HEAD");
    return;
  }
  // Checked before the query is used or the disk is read, so an unauthenticated caller learns
  // nothing about the folders.
  if (!localapi::localAPIRequestAuthentication(&r).first) {
    w.header().set("WWW-Authenticate", "KavrinoLocal");
    base::net::writeText(w, 401, "local authentication required");
    return;
  }
  // The status is 200 even when no skill was found; the body's "sources" and "skipped" lists
  // explain why.
  base::net::writeJSON(w, 200, readClaudeSkills(claudeSkillsImportDirs(r.queryValue("project_dir"))));
}

}  // namespace kavrino::extensions
