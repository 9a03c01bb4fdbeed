/*
 * Finds the transcript on disk that belongs to a chat. For Claude, the project path is turned into
 * candidate folder names, these are matched against the folders below one or two projects roots,
 * and a file is taken by session id or else by newest modification time. For Codex, the whole
 * sessions tree is listed newest first, and a file is taken by the thread id in its name or by the
 * folder recorded in its first line. Both ways build on listFolderStat(), whose entries describe
 * links themselves and not their targets. The two lookups return failures in their error field
 * rather than throwing them.
 */
#include "storage/chat_sync_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/transcript.h"
#include "feed/context_usage.h"
#include "platform/user_dirs.h"
#include "storage/transcripts.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

// st means something only while statOK is true, so callers test that before they look at the mode
// or the time.
struct StatEntry {
  std::string name;
  struct stat st {};
  bool statOK = false;
};

// The entries of a folder (without "." and ".."), with their own information (links not
// followed); names whose information cannot be read have statOK false.
Result<std::vector<StatEntry>> listFolderStat(const std::string& dir) {
  // O_DIRECTORY makes the open fail for anything but a folder, so a file or pipe at this path is
  // reported as an error.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(base::errnoError("open " + dir, errno));
  // Once this succeeds the stream owns fd and closedir() closes it; only on failure does fd have
  // to be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Kept before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(base::errnoError("open " + dir, err));
  }
  std::vector<StatEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    StatEntry entry;
    entry.name = std::string(name);
    // A failure is noted for this entry alone: a file that vanishes between readdir() and here
    // does not spoil the rest of the listing.
    entry.statOK = ::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

// Nanoseconds count only when the seconds are equal: {5, 1} is newer than {4, 999}. Equal times
// give false both ways round, and callers use that to notice a tie and decide it by name or path.
bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Exists (links followed) and is not a folder.
bool existsNotFolder(const std::string& path) {
  // A link whose target is gone fails here and counts as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The CLI's own projects folder, then the one in the home folder.
std::vector<std::string> claudeProjectsRoots(std::optional<Error>& homeError) {
  std::vector<std::string> roots;
  if (!base::env::trimmed("CLAUDE_CONFIG_DIR").empty()) {
    roots.push_back(base::joinPath(claude::claudeCLIConfigHome(), "projects"));
  }
  auto dir = claudeProjectsDir();
  if (dir) {
    // The configured folder may be the one in the home folder; it is then listed once, in its
    // first place.
    if (std::find(roots.begin(), roots.end(), *dir) == roots.end()) roots.push_back(*dir);
  } else {
    // Handed out beside the roots instead of failing, because a configured folder is still usable
    // without a known home.
    homeError = dir.error();
  }
  return roots;
}

}  // namespace

// The path is cleaned first, which drops a trailing slash, and then a "-" is written only if the
// last character written is not one already. For "/p/my - game" the space, hyphen and space give a
// single "-", and the result is "-p-my-game". Other characters, such as "." and "_", and the case
// of letters are kept.
std::string normalizeClaudeProjectSlug(std::string_view path) {
  std::string_view trimmed = base::trimSpace(path);
  if (trimmed.empty()) return "";
  std::string cleaned = base::cleanPath(trimmed);
  if (cleaned == ".") return "";
  std::string out;
  out.reserve(cleaned.size());
  for (char c : cleaned) {
    bool hyphen = c == '/' || c == '\\' || c == ':' || c == ' ' || c == '-';
    if (hyphen) {
      if (out.empty() || out.back() != '-') out.push_back('-');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The order of the names is an order of preference: resolveClaudeProjectFolder() takes the first
// one that has a folder.
std::vector<std::string> claudeProjectSlugCandidates(const std::string& projectDir) {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    if (name.empty()) return;
    for (const auto& n : names) {
      if (base::equalFoldAscii(n, name)) return;
    }
    names.push_back(std::move(name));
  };
  add(normalizeClaudeProjectSlug(projectDir));
  if (!base::trimSpace(projectDir).empty()) {
    // Matters for a relative path; for an absolute one it normally gives the first name again,
    // which add() drops.
    if (auto abs = base::absPath(base::trimSpace(projectDir))) add(normalizeClaudeProjectSlug(*abs));
  }
  // The CLI names the folder after the working directory it ran in, every character but
  // an ASCII letter or digit a "-", which none of the names above matches for a path with
  // "." or "_" in it.
  if (!base::trimSpace(projectDir).empty()) {
    claude::ProjectKey key = claude::claudeCLIProjectKey(claude::claudeCLIWorkingDir(projectDir));
    if (key.found) add(key.key);
  }
  return names;
}

Result<std::string> claudeProjectsDir() {
  std::string home = base::trimSpaceCopy(platform::homeDir());
  if (home.empty()) return fail(Error("resolve user home: home directory is not known"));
  return base::joinPath(base::joinPath(home, ".claude"), "projects");
}

Result<std::string> resolveClaudeProjectFolder(const std::string& root, const std::string& projectDir) {
  std::vector<std::string> candidates = claudeProjectSlugCandidates(projectDir);
  if (candidates.empty()) {
    return fail(Error(fmt::format("could not derive Claude project slug for {}", base::goQuote(projectDir))));
  }
  auto entries = listFolderStat(root);
  if (!entries) {
    return fail(base::wrap(entries.error(), fmt::format("read Claude projects root {}", base::goQuote(root))));
  }
  // Lower-cased name -> the folder's own name; of names equal without regard to case the
  // last in byte order wins.
  std::sort(entries->begin(), entries->end(), [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> index;
  for (const auto& e : *entries) {
    // Links to folders are left out as well, since the entry describes the link and not its
    // target.
    if (!e.statOK || !S_ISDIR(e.st.st_mode)) continue;
    std::string lower = base::toLowerAscii(e.name);
    auto it = std::find_if(index.begin(), index.end(), [&](const auto& p) { return p.first == lower; });
    if (it != index.end()) {
      // The entries arrive in byte order, so overwriting keeps the last one: with "-p-Game" and
      // "-p-game" the second wins, as "G" sorts before "g".
      it->second = e.name;
    } else {
      index.emplace_back(std::move(lower), e.name);
    }
  }
  // The candidates form the outer loop, so an earlier name beats a later one whatever folders
  // exist. The path returned uses the folder's own spelling, which matters where file names are
  // case-sensitive.
  for (const auto& c : candidates) {
    std::string lower = base::toLowerAscii(c);
    auto it = std::find_if(index.begin(), index.end(), [&](const auto& p) { return p.first == lower; });
    if (it != index.end()) return base::joinPath(root, it->second);
  }
  return fail(Error(fmt::format("no Claude project folder matched {}", base::goQuote(projectDir))));
}

chatFileLookup resolveClaudeChatFile(const std::string& projectDir, const std::string& sessionID) {
  chatFileLookup out;
  std::optional<Error> homeError;
  std::vector<std::string> roots = claudeProjectsRoots(homeError);
  // Empty only when no folder is configured and the home lookup failed, so homeError is set by
  // then.
  if (roots.empty()) {
    out.error = homeError.value_or(Error("resolve user home: home directory is not known"));
    return out;
  }
  std::vector<std::string> folders;
  std::optional<Error> firstError;
  for (const auto& root : roots) {
    auto folder = resolveClaudeProjectFolder(root, projectDir);
    if (folder) {
      folders.push_back(*folder);
    } else if (!firstError) {
      firstError = folder.error();
    }
  }
  if (folders.empty()) {
    // With no folder found, the first root has failed, so firstError holds a value; the errors of
    // later roots are dropped.
    out.error = *firstError;
    return out;
  }
  // An id is looked for in all matched folders, but the fallback to the newest file reads this one
  // alone, the match in the earliest root.
  const std::string& folder = folders.front();
  if (!sessionID.empty()) {
    for (const auto& f : folders) {
      // The bare name serves an id that already carries its extension: "old.jsonl" is tried as
      // "old.jsonl.jsonl" and then as "old.jsonl".
      for (const std::string& name : {sessionID + ".jsonl", sessionID}) {
        std::string path = base::joinPath(f, name);
        if (existsNotFolder(path)) {
          out.path = path;
          return out;
        }
      }
    }
    out.warnings.push_back(fmt::format("requested Claude session {} was not found in {}; falling back to newest session",
                                       base::goQuote(sessionID), base::goQuote(folder)));
  }
  auto entries = listFolderStat(folder);
  if (!entries) {
    out.error = base::wrap(entries.error(), fmt::format("read Claude project folder {}", base::goQuote(folder)));
    return out;
  }
  // Points into *entries, so that list must stay unchanged until the path has been built from it.
  const StatEntry* best = nullptr;
  for (const auto& e : *entries) {
    if (!e.statOK || S_ISDIR(e.st.st_mode)) continue;
    // Compared in lower case, so a file named "new.JSONL" counts too.
    if (!base::endsWith(base::toLowerAscii(e.name), ".jsonl")) continue;
    // Equal times: the name first in byte order, so the answer does not depend on the
    // order the folder lists its entries in.
    if (best == nullptr || newer(e.st.st_mtim, best->st.st_mtim) ||
        (!newer(best->st.st_mtim, e.st.st_mtim) && e.name < best->name)) {
      best = &e;
    }
  }
  if (best == nullptr) {
    out.error = Error(fmt::format("no Claude session JSONL files found in {}", base::goQuote(folder)));
    return out;
  }
  out.path = base::joinPath(folder, best->name);
  return out;
}

// Meant for comparing and not for opening files: "/P/Game/" and "/p/game" both become "/p/game".
std::string normalizeComparablePath(std::string_view path) {
  if (base::trimSpace(path).empty()) return "";
  return base::toLowerAscii(base::cleanPath(path));
}

// Walks the tree with its own stack of folders instead of recursion. The order of the visits does
// not matter, because the list is sorted at the end. A root that is missing or cannot be read
// gives an empty list, the same as a root without rollouts.
std::vector<codexRolloutCandidate> listCodexRolloutFiles(const std::string& root) {
  std::vector<codexRolloutCandidate> out;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = listFolderStat(dir);
    if (!entries) continue;
    for (auto& e : *entries) {
      // Leaving links out keeps the walk below root and out of loops.
      if (!e.statOK || S_ISLNK(e.st.st_mode)) continue;
      std::string path = base::joinPath(dir, e.name);
      if (S_ISDIR(e.st.st_mode)) {
        pending.push_back(std::move(path));
        continue;
      }
      // Links and pipes are no rollouts the CLI wrote.
      if (!S_ISREG(e.st.st_mode)) continue;
      std::string lower = base::toLowerAscii(e.name);
      if (base::startsWith(lower, "rollout-") && base::endsWith(lower, ".jsonl")) {
        out.push_back({std::move(path), e.st.st_mtim});
      }
    }
  }
  // The tie on path makes the order, and so the file chosen by resolveCodexChatFile(), the same
  // from run to run.
  std::sort(out.begin(), out.end(), [](const codexRolloutCandidate& a, const codexRolloutCandidate& b) {
    if (newer(a.modTime, b.modTime)) return true;
    if (newer(b.modTime, a.modTime)) return false;
    return a.path < b.path;
  });
  return out;
}

Result<codexRolloutMeta> readCodexRolloutMeta(const std::string& path) {
  // A pipe in a rollout's place must not hold the push: regular files only.
  auto fd = openFileShared(path);
  if (!fd) return fail(fd.error());
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::errnoError("read " + path, errno));
    // At the end of the file the text gathered so far counts as the first line, even without a
    // line feed.
    if (n == 0) break;
    std::string_view piece(buf, static_cast<size_t>(n));
    size_t lf = piece.find('\n');
    // Without a line feed lf is npos and the whole piece is added; with one, only the text before
    // it. For "ab\ncd" lf is 2, "ab" is added and the loop ends, so the rest of a long rollout is
    // not read through.
    line.append(piece.substr(0, lf));
    if (lf != std::string_view::npos) break;
  }
  std::string_view trimmed = base::trimSpace(line);
  if (trimmed.empty()) return fail(Error("empty first line"));
  auto doc = base::parseJson(trimmed);
  if (!doc || !doc->is_object()) return fail(Error("first line is not a JSON object"));
  auto type = doc->find("type");
  auto payload = doc->find("payload");
  if (type == doc->end() || !type->is_string() || payload == doc->end() || !payload->is_object()) {
    return fail(Error("first line is not a rollout entry"));
  }
  if (base::trimSpace(type->get_ref<const std::string&>()) != "session_meta") {
    return fail(Error("first line is not session_meta"));
  }
  codexRolloutMeta meta;
  // A missing or non-string field gives an empty string and not an error, so callers must be ready
  // for an empty id or cwd.
  auto field = [&](const char* name) -> std::string {
    auto it = payload->find(name);
    return it != payload->end() && it->is_string() ? base::trimSpaceCopy(it->get_ref<const std::string&>()) : "";
  };
  meta.id = field("id");
  meta.cwd = field("cwd");
  return meta;
}

chatFileLookup resolveCodexChatFile(const std::string& projectDir, const std::string& threadID) {
  chatFileLookup out;
  std::string root = base::joinPath(feed::codexHomeDir(), "sessions");
  std::vector<codexRolloutCandidate> files = listCodexRolloutFiles(root);
  if (files.empty()) {
    out.error = Error(fmt::format("no Codex rollout files found under {}", base::goQuote(root)));
    return out;
  }
  if (!threadID.empty()) {
    for (const auto& f : files) {
      // The files come newest first, so the first hit is the newest. Only the file name is
      // searched, so an id that appears in a folder's name does not match.
      if (base::baseName(f.path).find(threadID) != std::string::npos) {
        out.path = f.path;
        return out;
      }
    }
    // Unlike the Claude lookup, an id that is not found ends in an error here, with no fallback to
    // the project's newest file.
    out.error = Error(fmt::format("Codex thread {} not found under {}", base::goQuote(threadID), base::goQuote(root)));
    return out;
  }
  std::string want = normalizeComparablePath(projectDir);
  for (const auto& f : files) {
    // Files are opened one by one until a folder matches, so those older than the match are not
    // read. One with an unusable first line is passed over, as it must not hide an older good one.
    auto meta = readCodexRolloutMeta(f.path);
    if (!meta) continue;
    if (normalizeComparablePath(meta->cwd) == want) {
      out.path = f.path;
      return out;
    }
  }
  out.error = Error(fmt::format("no Codex rollout file matched project {}", base::goQuote(projectDir)));
  return out;
}

}  // namespace kavrino::storage
