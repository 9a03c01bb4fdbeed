/*
 * Maps a chat and a path or identifier to a video file on disk, and prepares the folder new videos
 * are saved into. Both sides meet in the folder name from attachmentChatFolder:
 * resolveChatAttachment demands it as the parent of the file, first in the path as spelled and
 * again after links are resolved, and then opens the file to check it. Saving goes through
 * openAttachmentChatRoot, which works relative to an open directory handle. No result is cached,
 * so each call sees the file system as it is then.
 */
#include "media/attachments_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "blender/paths.h"
#include "blender/render_roots.h"
#include "media/vfx_inputs.h"
#include "storage/files.h"

namespace kavrino::media {

namespace {

// Counted in bytes after escaping, where one escaped byte takes three. It keeps the folder name
// well below the usual 255-byte limit of a file name.
constexpr size_t kChatFolderMax = 120;
constexpr size_t kNameMax = 120;

struct ExtType {
  const char* ext;
  const char* mime;
};
// The order is also the order in which resolveChatAttachment looks for a file when it is given
// only an identifier.
constexpr std::array<ExtType, 5> kExtensions = {{{".mp4", "video/mp4"},
                                                 {".m4v", "video/mp4"},
                                                 {".mov", "video/quicktime"},
                                                 {".webm", "video/webm"},
                                                 {".mkv", "video/x-matroska"}}};
// Separate from kExtensions so that each type leads to one extension: "video/mp4" gives ".mp4",
// while ".m4v" is reachable only through the file name.
constexpr std::array<ExtType, 4> kMimeExtensions = {{{".mp4", "video/mp4"},
                                                     {".mov", "video/quicktime"},
                                                     {".webm", "video/webm"},
                                                     {".mkv", "video/x-matroska"}}};

bool acceptedExtension(std::string_view ext) {
  for (auto& e : kExtensions)
    if (ext == e.ext) return true;
  return false;
}

// The extension from the last "." after the last "/", dot included, lower-cased.
std::string lowerExtension(std::string_view name) {
  // A dot before the last slash belongs to a folder: "dir.mp4/clip" has no extension.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::toLowerAscii(name.substr(dot));
}

const char* kNotThisChat = "only videos the user attached in this chat can be opened; use the path given in the prompt";

}  // namespace

const base::Error& errAttachmentGone() {
  static const base::Error e(
      "this video isn't on this computer any more (attachments are kept 14 days, and stay on the computer they were "
      "attached on)",
      "attachment_gone");
  return e;
}

bool isAttachmentGone(const base::Error& e) { return e.is(errAttachmentGone()); }

std::string attachmentsDir() {
  std::string data = blender::userDataDir();
  return data.empty() ? "" : base::joinPath(data, "attachments");
}

// Capitals are escaped too, so "Chat" and "chat" stay apart even where the file system ignores
// case. Escaping "^" itself keeps short names one-to-one. For example "Chat 1" becomes
// "^43hat^201": 43 is "C", 20 is the space, and the last 1 is the digit itself.
base::Result<std::string> attachmentChatFolder(std::string_view chatID) {
  if (auto ok = storage::validateStorageID(chatID, "chat_id"); !ok) return base::fail(ok.error());
  std::string out;
  for (unsigned char c : chatID) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += char(c);
    } else {
      out += fmt::format("^{:02x}", c);
    }
  }
  // An escape is "^" and a hex digit, and "h" is not one, so a hashed name cannot equal an escaped
  // one. Sixty capital letters would need 180 bytes and become 34 instead.
  if (out.size() > kChatFolderMax) out = "^h" + base::hexEncode(base::sha256(chatID).substr(0, 16));
  return out;
}

bool sameAttachmentRoot(const std::string& a, const std::string& b) { return base::cleanPath(a) == base::cleanPath(b); }

// A null times argument sets both the access and the modification time to now.
void touchAttachment(const std::string& path) { (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

base::Result<std::string> resolveChatAttachment(const std::string& chatID, const std::string& path,
                                                const std::string& id) {
  auto folder = attachmentChatFolder(chatID);
  std::string dir = attachmentsDir();
  if (!folder || dir.empty()) return base::fail("the video tools only open videos the user attached in this chat");
  std::string wantPath = base::trimSpaceCopy(path);
  std::string wantID = base::trimSpaceCopy(id);
  std::string candidate;
  if (!wantPath.empty()) {
    // Cleaning resolves ".." and doubled slashes first, so the parent checks below look at the
    // folders the path really names.
    candidate = base::cleanPath(wantPath);
  } else {
    // The identifier becomes part of a file name below; 24 hex digits leave no room for a slash or
    // "..".
    if (!isAttachmentID(wantID)) return base::fail("pass path: the attached video's path, as given in the prompt");
    for (auto& e : kExtensions) {
      std::string p = base::joinPath(base::joinPath(dir, *folder), wantID + e.ext);
      if (blender::blenderFileExists(p)) {
        candidate = p;
        break;
      }
    }
    if (candidate.empty()) return base::fail(errAttachmentGone());
  }

  // First check, on the spelling alone: a path outside the chat's folder is refused before the
  // file itself is looked up, with the same message whether or not it exists. The attachments
  // folder may be spelled as configured or with its links resolved, since this function returns
  // the resolved form and must accept it again on a recheck.
  std::string parent = base::dirName(candidate);
  std::string grandparent = base::dirName(parent);
  if (!candidate.starts_with("/") || !acceptedExtension(lowerExtension(candidate)) ||
      base::baseName(parent) != *folder ||
      !(sameAttachmentRoot(grandparent, dir) || sameAttachmentRoot(grandparent, blender::realPath(dir)))) {
    return base::fail(kNotThisChat);
  }

  // Second check, on the real location. The spelling can be right while the file or the chat's
  // folder is a link to somewhere else, so parent and grandparent are compared again after
  // resolving.
  auto resolved = base::evalSymlinks(candidate);
  if (!resolved) {
    if (resolved.error().sysErrno() == ENOENT) return base::fail(errAttachmentGone());
    return base::fail(resolved.error());
  }
  auto realDir = base::evalSymlinks(dir);
  if (!realDir) return base::fail(errAttachmentGone());
  std::string realParent = base::dirName(*resolved);
  if (base::baseName(realParent) != *folder || !sameAttachmentRoot(base::dirName(realParent), *realDir)) {
    return base::fail("this attachment is a link that leads out of the chat's attachments folder, so it can't be opened");
  }

  // Non-blocking and no-follow: a FIFO or a link swapped in since the check hangs nothing.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + *resolved, errno));
  // Checks the opened descriptor and not the path, so a file swapped in under the same name after
  // the open does not affect the answer.
  auto checked = vfxCheckOpened(fd);
  ::close(fd);
  if (!checked) return base::fail("this attachment can't be opened: " + checked.error().text());
  return *resolved;
}

videoInput attachmentVideoInput(const std::string& chatID, const std::string& resolvedPath) {
  videoInput in;
  in.path = resolvedPath;
  // Captures copies, so the callback can outlive the caller's strings. It passes the resolved path
  // with an empty identifier, because the path decides when both are given.
  in.recheck = [chatID, resolvedPath] { return resolveChatAttachment(chatID, resolvedPath, ""); };
  return in;
}

std::optional<std::string> attachmentExtension(std::string_view fileName, std::string_view contentType) {
  std::string ext = lowerExtension(base::trimSpace(fileName));
  if (acceptedExtension(ext)) return ext;
  // Parameters after the first ";" are cut off, so "video/webm; codecs=vp9" compares as
  // "video/webm". Without a ";" the whole text is used.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  std::string type = base::toLowerAscii(base::trimSpace(media));
  for (auto& e : kMimeExtensions)
    if (type == e.mime) return std::string(e.ext);
  return std::nullopt;
}

std::string attachmentMimeType(std::string_view extension) {
  for (auto& e : kExtensions)
    if (extension == e.ext) return e.mime;
  return "";
}

std::string cleanAttachmentName(std::string_view name) {
  std::string s = base::replaceAll(base::trimSpace(name), "\\", "/");
  // A name ending in a slash leaves nothing here and ends up as "video" below; a lone "/" is left
  // for that same check.
  if (size_t slash = s.rfind('/'); slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  std::string kept;
  for (size_t i = 0; i < s.size();) {
    auto [len, cp] = base::decodeUTF8(s, i);
    if (len == 0) {  // not UTF-8: keep the byte
      kept += s[i++];
      continue;
    }
    // Covers the controls below 0x20, DEL, and the range 0x80 to 0x9f, which takes two bytes in
    // UTF-8; hence the test on the code point and not on bytes.
    bool control = cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
    if (!control && cp != '`') kept.append(s, i, len);
    i += len;
  }
  kept = base::trimSpaceCopy(kept);
  if (kept.empty() || kept == "." || kept == "/") return "video";
  return base::firstCodePoints(kept, kNameMax);
}

std::string newAttachmentID() {
  // Twelve bytes give the 24 hex digits that isAttachmentID requires; the two must change
  // together.
  auto raw = base::secureRandomBytes(12);
  // The system's random source does not fail on Linux; a failure here is a broken system.
  if (!raw) throw std::runtime_error(raw.error().text());
  return base::hexEncode(*raw);
}

bool isAttachmentID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Status checkAttachmentChatFolder(const base::DirRoot& root, const std::string& folder) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link to a folder would report its target and pass the directory
  // test.
  if (::fstatat(root.fd(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(base::errnoError("lstat " + folder, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("the chat's attachments folder is a link; Kavrino only saves into a plain folder");
  return {};
}

base::Result<base::DirRoot> openAttachmentChatRoot(const std::string& folder) {
  std::string dir = attachmentsDir();
  if (auto made = base::makeDirs(dir, 0700); !made) return base::fail(made.error());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + dir, errno));
  base::DirRoot root(fd);
  // An existing entry is no failure, but EEXIST is also what a link or a plain file gives, so the
  // check after it must stay. Creating relative to the handle keeps the work in the folder opened
  // above, even if its path is replaced meanwhile.
  if (::mkdirat(root.fd(), folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::errnoError("mkdir " + base::joinPath(dir, folder), errno));
  if (auto ok = checkAttachmentChatFolder(root, folder); !ok) return base::fail(ok.error());
  return root;
}

}  // namespace kavrino::media
