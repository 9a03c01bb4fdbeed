/*
 * Serves image files named by absolute path and decides which paths qualify. handleChatMedia puts
 * the same path check to three names in turn: the one asked for, the one it resolves to and the
 * one the open descriptor reports. After that it works only on that descriptor, for the size, the
 * leading bytes and the body, so a renamed file cannot change the answer halfway. The one piece of
 * shared state is the playtest check, which can be replaced while requests run.
 */
#include "media/chat_media_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/env.h"
#include "base/net/http.h"
#include "base/net/serve_content.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "blender/render_roots.h"
#include "agentenv/session_manager.h"
#include "internal/localapi/localapi.h"
#include "media/chat_images.h"
#include "platform/open_file_path.h"
#include "runtimes/codex_account.h"

namespace kavrino::media {
namespace {

std::mutex gCheckMu;
std::function<bool(const std::string&)> gPlaytestCheck;  // guarded by gCheckMu

// Copies the check under the lock and calls it after unlocking, so a slow check blocks nobody and
// one that calls the setter does not deadlock. With no check set the answer is no.
bool playtestImagePathAllowed(const std::string& path) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(gCheckMu);
    check = gPlaytestCheck;
  }
  return check && check(path);
}

void imageNotFound(base::net::ResponseWriter& w) { base::net::writeText(w, 404, "Image not found"); }

}  // namespace

// A request that has already copied the old check may still call it after this returns, so
// anything it refers to must outlive such calls.
void setPlaytestImagePathCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(gCheckMu);
  gPlaytestCheck = std::move(check);
}

bool chatMediaExtensionAllowed(const std::string& path) {
  std::string ext = base::toLowerAscii(base::extName(path));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

// Name and bytes must agree: PNG bytes in a file called a.jpg give an empty type.
std::string chatMediaImageType(const std::string& path, std::string_view b) {
  std::string ext = base::toLowerAscii(base::extName(path));
  if (ext == ".png" && b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if ((ext == ".jpg" || ext == ".jpeg") && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (ext == ".gif" && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr(8,
  // 4) throws on fewer than 8 bytes.
  if (ext == ".webp" && b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

std::vector<std::string> chatMediaRoots() {
  std::vector<std::string> roots;
  auto add = [&](std::string dir) {
    if (!dir.empty()) roots.push_back(std::move(dir));
  };
  // With the variable set to more than blanks, the chat images folder counts without the ownership
  // test.
  bool ownUserData = !base::trimSpace(base::env::get("KAVRINO_USERDATA")).empty();
  std::string chatImages = chatImagesDir();
  // A fallback folder in a shared temporary folder counts only when it is our own.
  if (ownUserData || isOwnPrivateDir(chatImages)) add(chatImages);
  add(blender::kavrinoFolder("Renders", "renders"));
  add(blender::kavrinoFolder("Blender", "files"));
  add(blender::kavrinoFolder("Images", "images"));
  if (std::string fallback = chatImagesFallbackDir(); isOwnPrivateDir(fallback)) add(fallback);
  add(blender::documentsKavrinoFolder(""));
  add(localapi::ResolveUserDataDir());
  for (const auto& home : runtimes::codexHomeCandidates()) add(base::joinPath(home, "generated_images"));
  for (auto& dir : agentenv::sessionManager().projectDirs()) add(std::move(dir));
  return roots;
}

bool isAllowedChatMediaPath(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  // A NUL would end the name early in the system calls, so the path checked and the path opened
  // could differ.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::string clean = base::cleanPath(path);
  if (clean.empty() || clean[0] != '/' || !chatMediaExtensionAllowed(clean)) return false;
  if (playtestImagePathAllowed(path)) return true;
  return blender::isInsideAny(clean, chatMediaRoots());
}

void handleChatMedia(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return base::net::methodNotAllowed(w, "GET, HEAD");
  std::string path = base::trimSpaceCopy(r.queryValue("path"));
  if (!isAllowedChatMediaPath(path)) return imageNotFound(w);
  std::string resolved = blender::realPath(base::cleanPath(path));
  // A link inside an allowed folder may lead out of it, so the target has to pass by itself.
  if (!chatMediaExtensionAllowed(resolved) || !isAllowedChatMediaPath(resolved)) return imageNotFound(w);
  // Non-blocking and no-follow: a FIFO cannot hold this task and a link swapped in after
  // the checks is not followed.
  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return imageNotFound(w);
  struct stat st {};
  // The upper limit is inclusive: 20971520 bytes pass, one more is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kChatMediaMaxBytes) {
    return imageNotFound(w);
  }
  // What was opened must itself be allowed, whatever happened to the name meanwhile.
  auto opened = platform::openFilePath(fd.get());
  if (!opened || !isAllowedChatMediaPath(*opened)) return imageNotFound(w);
  char head[16];
  // Sixteen bytes cover the longest signature, the 12 of WebP. pread leaves the file offset where
  // it was.
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n <= 0) return imageNotFound(w);
  std::string type = chatMediaImageType(resolved, std::string_view(head, static_cast<size_t>(n)));
  if (type.empty()) return imageNotFound(w);
  w.header().set("Content-Type", type);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-store");
  // Fractions of a second are dropped, as HTTP dates carry whole seconds.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  base::net::serveContent(w, r, fd.get(), st.st_size, mtime);
}

}  // namespace kavrino::media
