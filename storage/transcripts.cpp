/*
 * Locates the transcript files of the Claude and Codex command-line tools and returns each with a
 * logical path starting with claude/projects/ or codex/. Candidate roots are built from
 * environment variables and the home folder, walkMatchingFiles collects files below them, and
 * readJSONLPrefix reads just the start of a candidate to confirm that it belongs to the requested
 * id. A Claude session is first tried at paths derived from its project directory and then
 * searched for; a Codex thread is found by search alone. Files are opened only for reading, and
 * nothing is cached between calls.
 */
#include "storage/transcripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "claude/transcript.h"
#include "platform/user_dirs.h"

namespace kavrino::storage {

namespace {

// Size of one read, not a limit on line length; readJSONLPrefix joins a line that spans several
// reads.
constexpr size_t kReadBuffer = 4096;

// {user} of the WSL candidates: $USER, else the last element of the home folder.
std::string wslUser(const std::string& home) {
  std::string user = base::env::trimmed("USER");
  // "/home/dev/" gives "dev". The result is empty when neither source is set, and callers then add
  // no /mnt/c candidate.
  if (user.empty() && !home.empty()) user = base::baseName(base::cleanPath(home));
  return user;
}

// Used for comparing paths and for building logical ones, not for a path that is opened, since a
// backslash can be part of a file name here.
std::string slashes(std::string_view p) { return base::replaceAll(p, "\\", "/"); }

// The path below root, when pathHasPrefix(path, root) holds and both are absolute or both
// relative. The prefix test ignores case, so the remainder is taken by elements, not bytes.
std::optional<std::string> relativeBelow(const std::string& path, const std::string& root) {
  if (!pathHasPrefix(path, root)) return std::nullopt;
  std::string p = slashes(base::cleanPath(path));
  std::string r = slashes(base::cleanPath(root));
  if (p.starts_with('/') != r.starts_with('/')) return std::nullopt;
  // For root "/home/u/.codex" and path "/Home/u/.codex/sessions/a.jsonl" the root's elements are
  // skipped by count, leaving "sessions/a.jsonl" in its original case.
  size_t rootElements = r == "." ? 0 : base::split(r, '/').size();
  auto parts = base::split(p, '/');
  // The path is the root itself.
  if (parts.size() <= rootElements) return std::string(".");
  std::string rel;
  for (size_t i = rootElements; i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

// A session id names a file; one that could reach another folder is never looked up.
bool isPlainFileStem(std::string_view id) {
  // An empty id would pass, so the caller rejects that case first.
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos && id != "." &&
         id != "..";
}

// Walks the folder open at dirFd. Entries whose kind or content cannot be read are passed
// over; folders are opened below their parent without following a link.
void walkFolder(int dirFd, const std::string& path, const WalkMatch& match, std::vector<std::string>& out,
                int depth = 0) {
  // On success the stream takes over dirFd and closedir releases it; on failure the descriptor is
  // still ours to close. Either way the caller must not use or close it again.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    entries.push_back({std::string(name), e->d_type});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Still owned by dir, and needed for each openat below, so the stream is closed only after the
  // loop. The walk therefore holds one open descriptor per level.
  const int fd = ::dirfd(dir);
  // Keeps a walk that starts at "/" from producing paths with a double slash.
  const std::string prefix = path == "/" ? path : path + "/";
  for (Entry& entry : entries) {
    unsigned char type = entry.type;
    // Some file systems do not report the kind with the entry, so it is looked up, again without
    // following a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Whatever is neither a folder nor a regular file is treated as a link, which no branch
      // below handles, so it is passed over.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    std::string child = prefix + entry.name;
    if (type == DT_REG) {
      if (match(child, entry.name)) out.push_back(std::move(child));
    } else if (type == DT_DIR) {
      // Bounds both the recursion and the number of descriptors held open.
      if (depth >= base::kMaxTreeDepth) {
        KLOG("[STORAGE] transcript search skipped {}", base::folderTooDeepText(child));
        continue;
      }
      // Opened relative to the parent's descriptor. If the folder was swapped for a link since it
      // was listed, O_NOFOLLOW makes the open fail and it is skipped.
      int sub = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkFolder(sub, child, match, out, depth + 1);
    }
  }
  ::closedir(dir);
}

}  // namespace

// Keeps the first occurrence in its place, so the order of a root list still expresses priority.
// Values are compared as text: "/a" and "/a/" both stay.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    std::string t = base::trimSpaceCopy(v);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Follows links and accepts anything but a folder. That the target is a regular file is checked
// later, in openFileShared.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The candidates are not checked for existence; a root that is not there simply yields no files in
// the search.
std::vector<std::string> getClaudeHomes() {
  const std::string home = platform::homeDir();
  std::vector<std::string> homes{home, base::env::trimmed("USERPROFILE")};
  if (std::string user = wslUser(home); !user.empty()) homes.push_back(base::joinPath("/mnt/c/Users", user));
  return uniqueNonEmptyStrings(homes);
}

std::vector<std::string> getClaudeProjectsRoots() {
  std::vector<std::string> roots;
  if (std::string cli = claude::claudeCLIConfigHome(); !cli.empty()) roots.push_back(base::joinPath(cli, "projects"));
  for (const auto& home : getClaudeHomes()) roots.push_back(base::joinPath(home, ".claude/projects"));
  return uniqueNonEmptyStrings(roots);
}

std::vector<std::string> getCodexHomes() {
  std::vector<std::string> homes;
  // May be empty when the variable is unset; uniqueNonEmptyStrings drops it at the end.
  homes.push_back(base::env::trimmed("CODEX_HOME"));
  const std::string home = platform::homeDir();
  // Without a home folder this is a relative path, taken from the current working directory.
  homes.push_back(home.empty() ? std::string(".codex") : base::joinPath(home, ".codex"));
  if (std::string profile = base::env::trimmed("USERPROFILE"); !profile.empty()) {
    homes.push_back(base::joinPath(profile, ".codex"));
  }
  if (std::string user = wslUser(home); !user.empty()) {
    homes.push_back(base::joinPath(base::joinPath("/mnt/c/Users", user), ".codex"));
  }
  return uniqueNonEmptyStrings(homes);
}

std::vector<std::string> getSessionsRoots() {
  std::vector<std::string> roots;
  // Cleaned before duplicates are dropped, so "/h/.codex/" and "/h/.codex" lead to one search
  // instead of two.
  for (const auto& home : getCodexHomes()) roots.push_back(base::cleanPath(base::joinPath(home, "sessions")));
  return uniqueNonEmptyStrings(roots);
}

// A blank root, one that cannot be opened and one without matches all give an empty list; the
// caller cannot tell them apart.
std::vector<std::string> walkMatchingFiles(const std::string& root, const WalkMatch& match) {
  std::vector<std::string> out;
  std::string trimmed = base::trimSpaceCopy(root);
  if (trimmed.empty()) return out;
  // The root is the caller's (a home folder from the environment) and may itself be a
  // link to a folder; below it nothing is followed.
  int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  // walkFolder takes over fd, so there is nothing to close here.
  walkFolder(fd, base::cleanPath(trimmed), match, out);
  return out;
}

std::vector<std::string> listFilesNamed(const std::string& root, const std::string& name) {
  return walkMatchingFiles(root, [&](const std::string&, std::string_view entry) { return entry == name; });
}

std::vector<std::string> listRolloutFiles(const std::string& root) {
  return walkMatchingFiles(root, [](const std::string&, std::string_view name) {
    return name.starts_with("rollout-") && name.ends_with(".jsonl");
  });
}

bool pathHasPrefix(const std::string& path, const std::string& prefix) {
  std::string p = base::lowerUnicode(slashes(base::cleanPath(path)));
  std::string r = base::lowerUnicode(slashes(base::cleanPath(prefix)));
  if (p == r) return true;
  // The slash after the prefix is required: "/a/bc" is not below "/a/b", while "/A/B/c" is.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

// Two examples: "/home/dev/app" becomes "-home-dev-app", and "C:\work\app" becomes "C--work-app",
// with one dash for the colon and one for the backslash.
base::Result<std::string> encodeClaudeProjectDir(const std::string& projectDir) {
  std::string dir = base::trimSpaceCopy(projectDir);
  if (dir.empty()) return base::fail(base::Error("missing Claude project directory"));
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The Windows forms skip absPath, which would treat them as relative on this system and put the
  // working directory in front. "C:work" has no slash after the colon and does take that route.
  const bool driveForm = dir.size() >= 3 && isLetter(dir[0]) && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  const bool uncForm = dir.starts_with("\\\\") || dir.starts_with("//");
  if (!driveForm && !uncForm) {
    auto abs = base::absPath(dir);
    if (!abs) return base::fail(abs.error());
    dir = *abs;
  }
  for (char& c : dir) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return dir;
}

// Only composes the path under the native home folder; it checks neither that the file exists nor
// that the id is a plain name, which resolveClaudeSessionPath does beforehand.
base::Result<std::string> buildClaudeSessionPath(const std::string& sessionID, const std::string& projectDir) {
  auto folder = encodeClaudeProjectDir(projectDir);
  if (!folder) return base::fail(folder.error());
  std::string projects = base::joinPath(base::joinPath(platform::homeDir(), ".claude/projects"), *folder);
  return base::joinPath(projects, base::trimSpaceCopy(sessionID) + ".jsonl");
}

// The first line carrying a non-empty string sessionId decides. A different id fails at once, even
// if a later line would match, and an id beyond the line or byte limit counts as not found.
base::Status validateClaudeSessionContent(const std::string& path, const std::string& sessionID) {
  const std::string id = base::trimSpaceCopy(sessionID);
  auto lines = readJSONLPrefix(path, kClaudeCheckMaxLines, kTranscriptCheckMaxBytes);
  if (!lines) return base::fail(lines.error());
  if (lines->empty()) return base::fail(base::Error("Claude session file is empty: " + path));
  for (const std::string& line : *lines) {
    auto doc = base::parseJson(line);
    // Lines that are not JSON objects, such as one still being written, are passed over rather
    // than failing the file.
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("sessionId");
    if (it == doc->end() || !it->is_string()) continue;
    const auto& got = it->get_ref<const std::string&>();
    if (got.empty()) continue;
    if (got == id) return {};
    return base::fail(base::Error("Claude session mismatch in " + path));
  }
  return base::fail(base::Error("Claude session id " + id + " was not found in " + path));
}

// A file at {root}/-home-dev-app/s1.jsonl becomes "claude/projects/-home-dev-app/s1.jsonl".
// Outside the known roots only the file name is kept.
std::string buildClaudeLogicalPath(const std::string& path) {
  for (const auto& root : getClaudeProjectsRoots()) {
    if (auto rel = relativeBelow(path, root)) return "claude/projects/" + *rel;
  }
  return "claude/projects/" + base::baseName(slashes(path));
}

base::Result<chatSyncResolvedFile> resolveClaudeSessionPath(const std::string& sessionID,
                                                            const std::string& projectDir) {
  const std::string id = base::trimSpaceCopy(sessionID);
  if (id.empty()) return base::fail(base::Error("missing Claude session id"));
  if (!isPlainFileStem(id)) return base::fail(base::Error("invalid Claude session id " + id));

  if (!base::trimSpace(projectDir).empty()) {
    // The CLI's own folder name first (it keeps only ASCII letters and digits), then this
    // system's encoding, which keeps spaces, dots and underscores.
    struct Direct {
      std::string path;
      // Name of the project folder, which becomes the middle part of the logical path.
      std::string folder;
    };
    std::vector<Direct> direct;
    if (auto cli = claude::claudeCLITranscriptPath(id, projectDir); cli.found) {
      direct.push_back({cli.path, base::baseName(base::dirName(cli.path))});
    }
    auto built = buildClaudeSessionPath(id, projectDir);
    if (!built) return base::fail(built.error());
    direct.push_back({*built, base::baseName(base::dirName(*built))});
    for (const Direct& d : direct) {
      if (!fileExists(d.path)) continue;
      // The first candidate that exists settles the matter: if its content does not fit, the error
      // is returned and neither the other candidate nor the search is tried.
      if (auto ok = validateClaudeSessionContent(d.path, id); !ok) return base::fail(ok.error());
      return chatSyncResolvedFile{d.path, "claude/projects/" + d.folder + "/" + id + ".jsonl"};
    }
  }

  // Reached without a project directory, or when none of its direct paths exists.
  std::vector<std::string> found;
  for (const auto& root : getClaudeProjectsRoots()) {
    auto files = listFilesNamed(root, id + ".jsonl");
    found.insert(found.end(), files.begin(), files.end());
  }
  // Orders the hits of all roots by path, so the same files give the same answer on each call,
  // regardless of root priority.
  std::sort(found.begin(), found.end());
  for (const std::string& path : found) {
    // Here a file that fails the check is skipped, unlike a direct path above.
    if (validateClaudeSessionContent(path, id)) return chatSyncResolvedFile{path, buildClaudeLogicalPath(path)};
  }
  return base::fail(base::Error("Claude session file not found for " + id));
}

base::Result<chatSyncResolvedFile> resolveCodexRolloutPath(const std::string& threadID) {
  const std::string id = base::trimSpaceCopy(threadID);
  if (id.empty()) return base::fail(base::Error("missing Codex thread id"));
  std::vector<std::string> files;
  for (const auto& root : getSessionsRoots()) {
    auto found = listRolloutFiles(root);
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::sort(files.begin(), files.end());
  // Files with the id in their name are read first, each group staying sorted. This is only a
  // shortcut: the rest are still tried, and the content decides in both groups.
  std::stable_partition(files.begin(), files.end(),
                        [&](const std::string& p) { return base::baseName(p).find(id) != std::string::npos; });
  for (const std::string& path : files) {
    auto lines = readJSONLPrefix(path, kCodexCheckMaxLines, kTranscriptCheckMaxBytes);
    if (!lines || lines->empty()) continue;
    // Only the first non-empty line is considered; it must be a session_meta object whose
    // payload.id equals the requested id exactly.
    auto doc = base::parseJson(lines->front());
    if (!doc || !doc->is_object()) continue;
    auto type = doc->find("type");
    if (type == doc->end() || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") continue;
    auto payload = doc->find("payload");
    if (payload == doc->end() || !payload->is_object()) continue;
    auto got = payload->find("id");
    if (got == payload->end() || !got->is_string() || got->get_ref<const std::string&>() != id) continue;

    std::string logical;
    // The homes are tried in priority order, and the first one containing the file gives the
    // logical path, for example "codex/sessions/rollout-1.jsonl".
    for (const auto& home : getCodexHomes()) {
      if (auto rel = relativeBelow(path, home)) {
        logical = "codex/" + *rel;
        break;
      }
    }
    if (logical.empty()) logical = "codex/" + slashes(path);
    return chatSyncResolvedFile{path, logical};
  }
  return base::fail(base::Error("could not find Codex rollout for thread " + id));
}

base::Result<base::UniqueFd> openFileShared(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; for a regular file it
  // changes nothing.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::errnoError("open " + path, errno));
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file that is checked is the file
  // that gets read.
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::errnoError("stat " + path, errno));
  // Opening a folder read-only succeeds, so the error a read would give is reported here.
  if (S_ISDIR(st.st_mode)) return base::fail(base::errnoError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("read " + path + ": not a regular file", "not_regular"));
  return fd;
}

// Reads until the end of the file instead of trusting a size taken beforehand, so a transcript
// that grows meanwhile is read up to its current end.
base::Result<std::string> readFileShared(const std::string& path) {
  auto fd = openFileShared(path);
  if (!fd) return base::fail(fd.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Returns the non-empty lines without their line endings, up to maxLines (zero or less means no
// line limit) and within the first maxBytes bytes.
base::Result<std::vector<std::string>> readJSONLPrefix(const std::string& path, int maxLines, size_t maxBytes) {
  auto fd = openFileShared(path);
  if (!fd) return base::fail(fd.error());
  std::vector<std::string> lines;
  // total counts every byte handed to a piece; a piece without its line feed counts only
  // when the file ended before the cap.
  size_t total = 0;
  size_t readSoFar = 0;
  std::string piece;
  // Appends a finished piece; true when the line cap is reached.
  auto take = [&](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Blank lines are dropped and do not count towards maxLines.
    if (text.empty()) return false;
    lines.emplace_back(text);
    return maxLines > 0 && static_cast<int>(lines.size()) >= maxLines;
  };
  char buf[kReadBuffer];
  while (readSoFar < maxBytes) {
    // The last read is shortened to what the cap still allows: with maxBytes 5000 the reads ask
    // for 4096 and then at most 904 bytes.
    size_t want = std::min(sizeof buf, maxBytes - readSoFar);
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read " + path, errno));
    if (n == 0) break;
    readSoFar += static_cast<size_t>(n);
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // The line is not finished in this chunk; piece keeps its beginning until the next read.
        piece.append(chunk);
        break;
      }
      // The line feed goes into piece so that total counts it; take strips it again.
      piece.append(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      total += piece.size();
      if (take(piece)) return lines;
      piece.clear();
    }
  }
  if (!piece.empty()) {
    total += piece.size();
    // Reaching the cap means the last piece may be cut off, so it is dropped. With maxBytes 10,
    // "abc\nde" totals 4 + 2 = 6 and keeps "de", while "abc\ndefghijkl" stops after "defghi" at 10
    // and returns only "abc".
    if (total < maxBytes) take(piece);
  }
  return lines;
}

}  // namespace kavrino::storage
