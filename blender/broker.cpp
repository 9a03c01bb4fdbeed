#include "blender/broker.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/dir_root.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/broker_copy.h"
#include "blender/paths.h"
#include "blender/safe_files.h"
#include "blender/sandbox_launch.h"
#include "platform/path_case.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

// Equal to the copy helper's own limit, so an oversized file can be turned down on its stat size
// before any copying starts.
constexpr int64_t kBrokerInputLimit = kBrokerCopyLimit;
constexpr int kBrokerAncestorLevels = 32;
constexpr size_t kBrokerMaxSidecars = 64;
// 256 << 20 is 268435456 bytes, shared by all the sidecars of one source rather than granted to
// each.
constexpr int64_t kBrokerSidecarBudget = int64_t{256} << 20;
// Longest stretch, in bytes, allowed between a literal's path root (such as / or C:/) and its
// closing quote.
constexpr size_t kBrokerLiteralTail = 1000;
constexpr auto kBrokerStaleCallFolder = std::chrono::hours(24);

// Entries are lower case and keep their dot, because lookups lower the extension, dot included,
// before comparing.
constexpr std::array<std::string_view, 50> kBrokerAssetExtensions = {
    ".blend", ".blend1", ".glb", ".gltf", ".bin", ".fbx", ".obj", ".mtl", ".dae", ".abc", ".usd", ".usda", ".usdc",
    ".usdz", ".ply", ".stl", ".x3d", ".wrl", ".3ds", ".svg", ".bvh", ".rbxm", ".rbxmx", ".mesh", ".png", ".jpg",
    ".jpeg", ".tga", ".bmp", ".tif", ".tiff", ".exr", ".hdr", ".webp", ".gif", ".dds", ".psd", ".ktx2", ".wav",
    ".mp3", ".ogg", ".flac", ".mp4", ".mov", ".mkv", ".webm", ".avi", ".ttf", ".otf", ".vdb"};
constexpr std::array<std::string_view, 10> kBrokerSidecarSources = {".blend", ".dae", ".fbx", ".gltf", ".obj",
                                                              ".ply",   ".stl", ".usd", ".usda", ".usdc"};
// Keep the count equal to the entries. A larger count pads the array with empty views, and those
// would match a file whose extension comes back empty.
constexpr std::array<std::string_view, 12> kBrokerSidecarExtensions = {".bin", ".bmp", ".exr",  ".hdr", ".jpeg", ".jpg",
                                                                 ".mtl", ".png", ".tga",  ".tif", ".tiff", ".webp"};

template <size_t N>
bool brokerListHas(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string brokerLowerExt(const std::string& path) { return base::toLowerAscii(base::extName(base::baseName(path))); }

std::vector<std::string> brokerComponents(const std::string& cleaned) {
  std::vector<std::string> out;
  for (auto c : base::split(cleaned, '/'))
    if (!c.empty()) out.emplace_back(c);
  return out;
}

// Matches a single component: ".config" is private, while "." and ".." are not. The named folders
// are compared in lower case, so "Program Files" matches too.
bool brokerPrivateComponent(const std::string& c) {
  if (c.size() > 1 && c[0] == '.' && c != "..") return true;
  static constexpr std::array<std::string_view, 7> kNames = {"startup",      "windows",       "system32",
                                                             "start menu",   "programdata",   "program files",
                                                             "program files (x86)"};
  return brokerListHas(kNames, base::toLowerAscii(c));
}

std::string brokerHomeFolder() {
  std::string home = platform::homeDir();
  return home.empty() ? "" : base::cleanPath(home);
}

// Escapes a scratch path for a quoted Python literal of the given kind; nullopt when a raw
// literal cannot hold it.
std::optional<std::string> brokerLiteralBody(const std::string& path, char prefix, char quote) {
  // Only r and b prefixes need their own treatment; a u prefix or none takes the ordinary escaping
  // below.
  const bool raw = prefix == 'r' || prefix == 'R';
  const bool bytes = prefix == 'b' || prefix == 'B';
  if (raw) {
    // A raw literal has no escapes to fall back on: a matching quote or a line break would end it
    // early, and a trailing backslash would swallow the closing quote.
    if (path.find(quote) != std::string::npos || path.find('\n') != std::string::npos ||
        path.find('\r') != std::string::npos || path.ends_with('\\')) {
      return std::nullopt;
    }
    return path;
  }
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (bytes && c >= 0x80) {
      // Python bytes literals accept only ASCII characters, so a UTF-8 é (bytes c3 a9) is written
      // as \xc3\xa9. Text literals keep such bytes as they are.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The scratch root held without following a link below it.
std::optional<base::UniqueFd> openBrokerScratchRoot() {
  const std::string root = blenderScratchRoot();
  if (root.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  // realpath settles any links in the configured root first, so O_NOFOLLOW only meets a link if
  // the last component became one in between.
  if (!::realpath(root.c_str(), resolved)) return std::nullopt;
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  return base::UniqueFd(fd);
}

}  // namespace

std::string blenderScratchRendersDir() { return base::joinPath(blenderScratchRoot(), "renders"); }
std::string blenderScratchInDir() { return base::joinPath(blenderScratchRoot(), "in"); }
std::string blenderScratchOutDir() { return base::joinPath(blenderScratchRoot(), "out"); }

void ensureBlenderScratchDirs() {
  const std::string root = blenderScratchRoot();
  if (root.empty() || !base::makeDirs(root, 0700)) return;
  auto held = openBrokerScratchRoot();
  if (!held) return;
  // Each subfolder is opened relative to the held descriptor, not through the root's path again.
  // Results are dropped, so one failure does not stop the rest.
  for (const char* sub : {"files", "renders", "in", "out"}) (void)brokerOpenDirBelow(held->get(), sub, true, 0700);
}

// Only "in" and "out" are swept, since they hold the per-call folders. "files" and "renders"
// mirror user folders and are left alone.
void cleanBlenderScratch() {
  auto held = openBrokerScratchRoot();
  if (!held) return;
  const auto cutoff = std::chrono::system_clock::now() - kBrokerStaleCallFolder;
  for (const char* sub : {"in", "out"}) {
    auto dir = brokerOpenDirBelow(held->get(), sub, false, 0);
    if (!dir) continue;
    // dup gives the DirRoot a descriptor of its own, apart from the one dir keeps for the stat
    // calls below.
    base::DirRoot root(::dup(dir->get()));
    auto names = base::rootListNames(root);
    if (!names) continue;
    for (const auto& name : *names) {
      auto st = brokerStatAt(dir->get(), name);
      if (!st) continue;
      auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
      // An entry changed 25 hours ago goes, one changed 23 hours ago stays. A folder's
      // modification time moves when entries directly in it are added or removed, not when a file
      // inside is rewritten.
      if (changed < cutoff) (void)base::rootRemoveAll(root, name);
    }
  }
}

// mapArgument and translateOut hand their input back untouched when this is false. mapPath and
// rewriteCode do not test it themselves.
bool blenderBrokerOn() { return blenderConfined.load() && !blenderScratchRoot().empty(); }

// mapPath and userPathFor take the first mirror that contains a path, so the order counts if the
// folders ever nest.
std::vector<BlenderBrokerMirror> blenderBrokerMirrors() {
  return {{kavrinoFolder("Blender", "files"), blenderScratchFilesDir()},
          {kavrinoFolder("Renders", "renders"), blenderScratchRendersDir()}};
}

// Meant for comparing and for map keys; file access uses the cleaned path instead.
std::string blenderPathKey(const std::string& path) { return platform::pathNameKey(base::cleanPath(path)); }

// Compares by key but cuts the relative part from the cleaned path, so the caller's spelling
// survives. "/a/b/c" under "/a/b" has the five-character prefix "/a/b/" and yields "c"; the root
// itself yields ".". An empty root contains nothing.
PathUnder blenderPathUnder(const std::string& path, const std::string& root) {
  if (root.empty()) return {};
  const std::string cleanedPath = base::cleanPath(path);
  const std::string pathKey = platform::pathNameKey(cleanedPath);
  const std::string rootKey = blenderPathKey(root);
  if (pathKey == rootKey) return {".", true};
  // The trailing slash keeps "/a/bc" from counting as below "/a/b". For "/" it is already there,
  // and adding another would match nothing.
  const std::string prefix = rootKey == "/" ? "/" : rootKey + "/";
  if (!pathKey.starts_with(prefix)) return {};
  return {cleanedPath.substr(prefix.size()), true};
}

// Only the part from the last dot counts: "scene.old.PNG" is tested as ".png", and a name without
// a dot fails.
bool blenderBrokerAssetPath(const std::string& path) {
  const std::string name = base::baseName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return brokerListHas(kBrokerAssetExtensions, base::toLowerAscii(std::string_view(name).substr(dot)));
}

namespace {

// Below home only the part after home is judged, so a home that itself sits under a system folder
// or a dotted one does not make everything in it private. Home itself is private. A relative path
// is judged by its components alone.
bool privatePathBelowHome(const std::string& path, const std::string& home) {
  const std::string cleaned = base::cleanPath(path);
  std::vector<std::string> parts = brokerComponents(cleaned);
  if (!cleaned.starts_with('/')) return std::any_of(parts.begin(), parts.end(), brokerPrivateComponent);
  if (!home.empty()) {
    if (auto under = blenderPathUnder(cleaned, home); under.contained) {
      if (under.rel == ".") return true;
      auto below = brokerComponents(under.rel);
      // Tested against the first component below home only: "Library/x" is private by this list,
      // "work/library/x" is not.
      static constexpr std::array<std::string_view, 5> kHomeTops = {"appdata", "library", "ntuser.dat",
                                                                    "local settings", "application data"};
      if (brokerListHas(kHomeTops, base::toLowerAscii(below.front()))) return true;
      return std::any_of(below.begin(), below.end(), brokerPrivateComponent);
    }
  }
  if (std::any_of(parts.begin(), parts.end(), brokerPrivateComponent)) return true;
  if (parts.empty()) return false;
  // These match the first component exactly, case included, unlike the lower-cased lists above.
  static constexpr std::array<std::string_view, 17> kSystemTops = {
      "bin", "boot", "dev",  "etc",    "lib",     "lib64", "opt", "proc", "sbin",
      "sys", "usr",  "var",  "System", "private", "run",   "snap", "root"};
  if (!brokerListHas(kSystemTops, parts[0])) return false;
  // "/private/tmp/a.png" and "/private/var/a.png" pass, while "/private/etc" remains private.
  if (parts[0] == "private" && parts.size() > 1 && (parts[1] == "tmp" || parts[1] == "var")) return false;
  // /root is the administrator's home: private unless it is this user's home, handled above.
  return true;
}

// The scratch root may lie inside the data folder, so paths below it are exempted. With an empty
// scratch root the whole data folder counts as helper-only.
bool helperOnlyIn(const std::string& path, const std::string& data, const std::string& scratchRoot) {
  if (data.empty() || !blenderPathUnder(path, data).contained) return false;
  return !blenderPathUnder(path, scratchRoot).contained;
}

}  // namespace

bool blenderBrokerPrivatePath(const std::string& path) { return privatePathBelowHome(path, brokerHomeFolder()); }

bool blenderBrokerHelperOnly(const std::string& path) { return helperOnlyIn(path, userDataDir(), blenderScratchRoot()); }

// Looked up once, on first use, then kept for the object's life, so every path in a call is judged
// against the same folders.
const BlenderBrokerCall::Places& BlenderBrokerCall::places() {
  if (!places_) places_ = Places{blenderScratchRoot(), userDataDir(), brokerHomeFolder(), blenderBrokerMirrors()};
  return *places_;
}

// Climbs from parent until something exists: for "/a/b/c" with only "/a" present it returns "/a".
// The result is empty when the first thing found is not a directory, when the climb reaches "/",
// or after 32 levels.
std::string blenderNearestExistingDir(const std::string& parent) {
  std::string dir = base::cleanPath(parent);
  for (int level = 0; level < kBrokerAncestorLevels; ++level) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) || dir == "/") return "";
      return dir;
    }
    if (dir == "/") return "";
    dir = base::dirName(dir);
  }
  return "";
}

// The random id keeps this call's folders apart from those of other calls in the shared "in" and
// "out" folders.
BlenderBrokerCall newBlenderBrokerCall() {
  BlenderBrokerCall call;
  call.id = blenderRandomHex(6);
  return call;
}

// The number is the count of mappings so far, so two files both named a.png land in "id-0" and
// "id-1". Take the folder name before adding to byUser, or the number shifts. A failed mapping
// adds nothing, and the next attempt reuses the same number.
std::string BlenderBrokerCall::callFolder(const std::string& parent) const {
  return base::joinPath(parent, fmt::format("{}-{}", id, byUser.size()));
}

// Returns false without recording anything if the copy cannot be made. Size and copy failures also
// leave a note; a folder that cannot be created does not.
std::pair<std::string, bool> BlenderBrokerCall::copyIn(const std::string& cleaned, int64_t size) {
  if (size > kBrokerInputLimit) {
    notes.push_back(fmt::format("{} is too large for Kavrino to hand to Blender ({} MB)", cleaned, size / 1048576));
    return {cleaned, false};
  }
  const std::string folder = callFolder(blenderScratchInDir());
  if (!ensureBlenderDir(folder, 0700)) return {cleaned, false};
  const std::string scratch = base::joinPath(folder, base::baseName(cleaned));
  if (auto s = blenderBrokerCopyUserFile(cleaned, scratch); !s) {
    notes.push_back(fmt::format("couldn't give Blender {} ({})", cleaned, s.error().text()));
    return {cleaned, false};
  }
  // Sidecars go beside the copy so that relative references, such as an .obj naming its .mtl,
  // still resolve. Their failures do not fail the main copy.
  blenderBrokerCopySidecars(cleaned, folder);
  const std::string key = blenderPathKey(cleaned);
  in[key] = scratch;
  byUser[key] = scratch;
  // The flag is true only for files copied in here; output files and folders are recorded with
  // false.
  outs.push_back({scratch, cleaned, true});
  return {scratch, true};
}

// The order of checks matters: known paths, then scratch paths, mirrors, private places, and last
// the file system. On refusal the caller gets its original spelling back, not the cleaned one.
std::pair<std::string, bool> BlenderBrokerCall::mapPath(const std::string& path) {
  const std::string cleaned = base::cleanPath(path);
  if (!cleaned.starts_with('/') || cleaned == "/") return {path, false};
  const std::string key = blenderPathKey(cleaned);
  // A path used twice in one call resolves to the same scratch path, so an output written under it
  // can be read back later.
  if (auto it = byUser.find(key); it != byUser.end()) return {it->second, true};
  const Places& where = places();
  // A path already in scratch is left alone, so mapping a mapped path does not copy it again.
  if (blenderPathUnder(cleaned, where.scratchRoot).contained) return {path, false};

  // Mirrors come before the private checks, so a mirrored folder is mapped even if it lies
  // somewhere those checks would refuse.
  for (const auto& mirror : where.mirrors) {
    auto under = blenderPathUnder(cleaned, mirror.user);
    if (!under.contained) continue;
    const std::string scratch = base::joinPath(mirror.scratch, under.rel);
    // Recorded even when nothing gets copied, since the path may be a new output. No outs entry is
    // needed, because the reverse lookups consult the mirrors.
    byUser[key] = scratch;
    struct stat st;
    // Copies only when scratch has no file there yet, so an existing scratch version is not
    // overwritten. lstat means a symbolic link is not taken as a regular file.
    if (under.rel != "." && ::lstat(cleaned.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        blenderBrokerAssetPath(cleaned) && st.st_size <= kBrokerInputLimit && !brokerStat(scratch)) {
      if (ensureBlenderDir(base::dirName(scratch), 0700)) (void)blenderBrokerCopyUserFile(cleaned, scratch);
    }
    return {scratch, true};
  }
  if (helperOnlyIn(cleaned, where.dataDir, where.scratchRoot) || privatePathBelowHome(cleaned, where.home)) {
    return {path, false};
  }

  struct stat st;
  if (::stat(cleaned.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (!blenderBrokerAssetPath(cleaned)) return {path, false};
      auto mapped = copyIn(cleaned, st.st_size);
      return mapped.second ? mapped : std::pair<std::string, bool>{path, false};
    }
    if (!S_ISDIR(st.st_mode)) return {path, false};
    // A folder maps to a scratch folder of the same name, and its contents are not copied in.
    const std::string scratch = base::joinPath(callFolder(blenderScratchOutDir()), base::baseName(cleaned));
    if (!ensureBlenderDir(scratch, 0700)) return {path, false};
    byUser[key] = scratch;
    outs.push_back({scratch, cleaned, false});
    return {scratch, true};
  }
  // errno still comes from the stat above, so no call may be placed in between. Only a missing
  // path with an asset extension is treated as a future output.
  if (errno != ENOENT || !blenderBrokerAssetPath(cleaned)) return {path, false};
  const std::string parent = base::dirName(cleaned);
  struct stat pst;
  // The parent may be missing as long as some ancestor below "/" exists: "/mnt/new/x.png" is
  // accepted when "/mnt" is a directory.
  if (!(::stat(parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode)) && blenderNearestExistingDir(parent).empty()) {
    return {path, false};
  }
  const std::string folder = callFolder(blenderScratchOutDir());
  if (!ensureBlenderDir(folder, 0700)) return {path, false};
  const std::string scratch = base::joinPath(folder, base::baseName(cleaned));
  byUser[key] = scratch;
  outs.push_back({scratch, cleaned, false});
  return {scratch, true};
}

std::string BlenderBrokerCall::mapArgument(const std::string& argument) {
  if (!blenderBrokerOn() || base::trimSpace(argument).empty()) return argument;
  auto [scratch, mapped] = mapPath(argument);
  return mapped ? scratch : argument;
}

// Expects a whole literal, optional one-letter prefix and both quotes included, as rewriteCode
// cuts it. Whenever a step fails, the literal comes back exactly as written.
std::string BlenderBrokerCall::rewriteLiteral(const std::string& literal) {
  const bool prefixed = literal[0] != '"' && literal[0] != '\'';
  const char prefix = prefixed ? literal[0] : '\0';
  const char open = literal[prefixed ? 1 : 0];
  const char close = literal.back();
  // The scan in rewriteCode stops at either kind of quote, so a path containing the other kind
  // arrives cut short and is left alone.
  if (open != close) return literal;
  // Drops the prefix and both quotes: r"/a.png" has 9 characters, and 6 are taken from index 2,
  // giving /a.png.
  std::string path = literal.substr(prefixed ? 2 : 1, literal.size() - (prefixed ? 3 : 2));
  // Outside raw literals a doubled backslash stands for one. Other escape sequences are not
  // decoded.
  if (prefix != 'r' && prefix != 'R') path = base::replaceAll(path, "\\\\", "\\");
  if (path.starts_with("~/")) {
    const std::string home = places().home;
    if (home.empty()) return literal;
    path = base::joinPath(home, path.substr(2));
  }
  auto [scratch, mapped] = mapPath(path);
  if (!mapped) return literal;
  auto body = brokerLiteralBody(scratch, prefix, open);
  if (!body) return literal;
  std::string out;
  if (prefixed) out += prefix;
  out += open;
  out += *body;
  out += close;
  return out;
}

// Walks the code once, copying text between candidates unchanged and passing each quoted path to
// rewriteLiteral. Code without a candidate comes back identical.
std::string BlenderBrokerCall::rewriteCode(const std::string& code) {
  const size_t n = code.size();
  // stop[i]: the first quote or line break at or after i, so each candidate costs O(1).
  std::vector<uint32_t> stop(n + 1, static_cast<uint32_t>(n));
  for (size_t i = n; i-- > 0;) {
    const char c = code[i];
    stop[i] = (c == '"' || c == '\'' || c == '\r' || c == '\n') ? static_cast<uint32_t>(i) : stop[i + 1];
  }
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  auto isPrefix = [](char c) { return c == 'r' || c == 'R' || c == 'b' || c == 'B' || c == 'u' || c == 'U'; };
  // The end (one past the closing quote) of a literal whose opening quote is at q; 0 when none.
  auto literalEnd = [&](size_t q) -> size_t {
    size_t p = q + 1;
    size_t start = 0;
    // Only literals that begin like a path qualify: a drive such as C:/, a leading slash, or ~/.
    // Anything else returns 0 before the closing quote is sought.
    if (p + 2 < n && std::isalpha(static_cast<unsigned char>(code[p])) && code[p + 1] == ':' &&
        (code[p + 2] == '/' || code[p + 2] == '\\')) {
      start = 3;
    } else if (p < n && code[p] == '/') {
      start = 1;
    } else if (p + 1 < n && code[p] == '~' && code[p + 1] == '/') {
      start = 2;
    } else {
      return 0;
    }
    const size_t from = p + start;
    const size_t end = stop[from];
    // A line break before the quote means the literal does not close on its line. For "/a.png"
    // with q = 0, from is 2, end is 7, and the result is 8.
    if (end >= n || !isQuote(code[end]) || end - from > kBrokerLiteralTail) return 0;
    return end + 1;
  };
  auto concatTail = [&](size_t at) {
    size_t i = at;
    while (i > 0 && (code[i - 1] == ' ' || code[i - 1] == '\t')) --i;
    // In base + "/out.png" the literal starts with a slash but is only the tail of a longer path,
    // so it must not be mapped as absolute.
    return i > 0 && code[i - 1] == '+';
  };

  std::string out;
  out.reserve(n + 256);
  size_t copied = 0;
  size_t i = 0;
  while (i < n) {
    size_t begin = std::string::npos, end = 0;
    if (isPrefix(code[i]) && i + 1 < n && isQuote(code[i + 1])) {
      // begin sits on the prefix letter, because rewriteLiteral needs it to choose the escaping.
      if ((end = literalEnd(i + 1))) begin = i;
    }
    if (begin == std::string::npos && isQuote(code[i])) {
      if ((end = literalEnd(i))) begin = i;
    }
    if (begin == std::string::npos) {
      ++i;
      continue;
    }
    out.append(code, copied, begin - copied);
    const std::string literal = code.substr(begin, end - begin);
    out += concatTail(begin) ? literal : rewriteLiteral(literal);
    // Jumping past the closing quote keeps it from being tried as the opening of another literal.
    copied = i = end;
  }
  out.append(code, copied, std::string::npos);
  return out;
}

std::string BlenderBrokerCall::translateOut(const std::string& text) const {
  if (text.empty() || !blenderBrokerOn()) return text;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& o : outs) pairs.emplace_back(o.scratch, o.user);
  for (const auto& m : blenderBrokerMirrors()) pairs.emplace_back(m.scratch, m.user);
  // Longest scratch path first: with /s/a and /s/a/b, replacing the shorter one first would
  // rewrite the head of the longer and its own entry would no longer match.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out = text;
  for (const auto& [from, to] : pairs) {
    if (!from.empty()) out = base::replaceAll(out, from, to);
  }
  return out;
}

// Entries in outs match as whole paths, while a mirror matches anything below it and keeps the
// relative part. An empty result means the path has no user counterpart.
std::string BlenderBrokerCall::userPathFor(const std::string& path) const {
  const std::string key = blenderPathKey(path);
  for (const auto& o : outs) {
    if (blenderPathKey(o.scratch) == key) return o.user;
  }
  for (const auto& m : blenderBrokerMirrors()) {
    if (auto under = blenderPathUnder(path, m.scratch); under.contained) return base::joinPath(m.user, under.rel);
  }
  return "";
}

// Copies neighbours by extension, without reading which ones the source refers to. The target
// folder must exist beforehand; copyIn creates it.
void blenderBrokerCopySidecars(const std::string& source, const std::string& folder) {
  if (!brokerListHas(kBrokerSidecarSources, brokerLowerExt(source))) return;
  const std::string dir = base::dirName(source);
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return;
  base::DirRoot listed(fd);
  auto names = base::rootListNames(listed);
  if (!names) return;
  auto target = openBlenderDir(folder, false, 0);
  if (!target) return;
  size_t copied = 0;
  int64_t budget = kBrokerSidecarBudget;
  for (const auto& name : *names) {
    if (copied >= kBrokerMaxSidecars || budget <= 0) break;
    auto st = brokerStatAt(listed.fd(), name);
    // A file larger than the remaining budget is skipped, not a reason to stop: with 56 MB left, a
    // 60 MB texture is passed over and a later 10 MB one still goes in.
    if (!st || !S_ISREG(st->st_mode) || !brokerListHas(kBrokerSidecarExtensions, brokerLowerExt(name)) || st->st_size > budget) continue;
    const std::string from = base::joinPath(dir, name);
    if (from == base::cleanPath(source)) continue;
    // Only successful copies count against the file limit and the budget.
    if (blenderBrokerCopyUserFileAt(from, target->fd.get(), name, base::joinPath(folder, name))) {
      ++copied;
      budget -= st->st_size;
    }
  }
}

}  // namespace kavrino::blender
