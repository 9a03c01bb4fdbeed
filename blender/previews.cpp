/*
 * Fetches a GLB preview of the scene from the running Blender, keeps it in a private folder under
 * a name made from its hash, tells the UI server where it is and serves the file over HTTP. Saving
 * and serving both open the folder through the same ownership and mode check and then work
 * relative to that descriptor. A preview already on disk is reused without a download, and files
 * older than a week are pruned after each new save.
 */
#include "blender/previews.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/serve_content.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/json_fields.h"
#include "blender/launch.h"
#include "blender/safe_files.h"
#include "internal/localapi/server_post.h"
#include "mcp/proxy.h"
#include "platform/path_case.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxPreviewBytes = size_t{256} << 20;
constexpr auto kPreviewMaxAge = std::chrono::hours(24 * 7);

// The preview folder opened without following a link, when it is a folder of this user
// that only this user can enter; with create, a missing one is made 0700 first.
base::Result<base::UniqueFd> openPreviewDir(bool create) {
  const std::string dir = blenderPreviewDir();
  // An existing entry is accepted at this point whatever it is; the open and the checks below
  // decide whether it can be used.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::errnoError("create the preview folder", errno));
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open the preview folder", errno));
  base::UniqueFd held(fd);
  struct stat st;
  // The descriptor is examined, not the path, so the folder that passes is the very one later
  // calls use. The mode must be exactly 0700: an existing folder with 0755 is refused, not
  // corrected.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return base::fail(base::Error("the preview folder is not a private folder of this user"));
  }
  return held;
}

base::Result<std::string> downloadPreview(const BlenderClient& client, const std::string& path) {
  base::net::ClientRequest req;
  req.method = "GET";
  req.url = client.baseURL + path;
  req.headers.set("X-Kavrino-Token", client.token);
  req.timeout = 20s;
  req.maxBodyBytes = kMaxPreviewBytes;
  // The request goes straight to the adapter even when a proxy is configured.
  req.noProxy = true;
  auto resp = base::net::fetch(req);
  if (!resp) {
    if (resp.error().hasKind("too_large")) return base::fail("the preview is larger than 256 MiB");
    return base::fail(resp.error());
  }
  if (resp->status != 200) return base::fail(fmt::format("Blender adapter returned HTTP {}", resp->status));
  return std::move(resp->body);
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop drops what was written and goes on with
    // the rest. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("write the preview", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void pruneAt(int dirFd) {
  // closedir closes the descriptor the stream was made from, so a duplicate is handed over and the
  // caller's stays open. A duplicate shares its read position with the original, which is why the
  // stream is rewound before reading.
  int fd = ::dup(dirFd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  ::rewinddir(d);
  const auto now = base::clock().wallNow();
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    // Not following links means that a link is judged by its own age and removed itself, not its
    // target. Folders are skipped, which also covers "." and "..".
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A file last modified 8 days ago goes, one of 6 days stays. Names aren't checked, so
    // temporary files left by an interrupted save are removed as well.
    if (now - modified > kPreviewMaxAge) (void)::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::string blenderPreviewDir() {
  std::string tmp = base::env::get("TMPDIR");
  return base::joinPath(tmp.empty() ? "/tmp" : tmp, "kavrino-blender-previews");
}

bool isAllowedBlenderPreviewPath(const std::string& path) {
  std::string p(base::trimSpace(path));
  if (p.empty()) return false;
  p = base::cleanPath(p);
  if (!p.starts_with("/") || base::toLowerAscii(base::extName(p)) != ".glb") return false;
  // The parent must be the preview folder itself. With TMPDIR unset,
  // /tmp/kavrino-blender-previews/ab.GLB passes, but a file in a subfolder doesn't, and a path
  // with ".." is judged only after cleaning.
  return platform::samePathName(base::dirName(p), base::cleanPath(blenderPreviewDir()));
}

std::string blenderImportName(const base::Json& arguments) {
  // A blank name falls through to the collection: a name of spaces with the collection "Car" gives
  // "Car".
  for (const char* key : {"name", "collection"}) {
    std::string v = base::trimSpaceCopy(jsonString(arguments, key));
    if (!v.empty()) return v;
  }
  return "";
}

void pruneBlenderPreviews(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  pruneAt(fd);
  ::close(fd);
}

base::Result<SavedPreview> saveBlenderPreview(const BlenderClient& client, const base::Json& arguments) {
  base::Json body = base::Json::object();
  body["timeout"] = 20;
  if (arguments.is_object()) {
    // Arguments are copied after the default, so a timeout among them replaces the 20 set above.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) body[it.key()] = it.value();
  }
  base::Json answer;
  if (auto s = client.call("POST", "/preview", &body, 30s, &answer); !s) return base::fail(s.error());
  if (!answer.is_object()) answer = base::Json::object();
  // Only a boolean true counts as success. A missing "ok", the string "true" or an answer that
  // wasn't an object ends in the error.
  if (!(answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
    return base::fail(fmt::format("preview failed: {}", base::trimSpaceCopy(jsonString(answer, "error"))));
  }
  const int64_t objects = answer.contains("objects") && answer["objects"].is_number() ? answer["objects"].get<int64_t>() : 0;
  // Nothing to show isn't an error: without a hash or with zero objects a default result goes
  // back, and the caller looks at its saved field before telling the UI.
  if (!answer.contains("hash") || answer["hash"].is_null() || objects == 0) return SavedPreview{};
  const std::string hash = answer["hash"].is_string() ? answer["hash"].get<std::string>() : base::dumpJson(answer["hash"]);
  // The hash becomes both a file name and part of a URL. Allowing just 8 to 64 lower-case hex
  // digits keeps slashes and dots out, so the name can't lead outside the folder. A hash sent as a
  // JSON number is turned into text first and must pass the same test.
  static const re2::RE2 hashPattern("^[0-9a-f]{8,64}$");
  if (!re2::RE2::FullMatch(hash, hashPattern)) return base::fail(fmt::format("unexpected preview hash {}", base::goQuote(hash)));

  auto dir = openPreviewDir(true);
  if (!dir) return base::fail(dir.error());
  const std::string name = hash + ".glb";
  const std::string path = base::joinPath(blenderPreviewDir(), name);
  struct stat st;
  // The hash names the content, so a file already there is taken as the same preview. This path
  // returns without a download or pruning, and it leaves the file's age as it was.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    return SavedPreview{path, objects, true};
  }
  auto glb = downloadPreview(client, "/preview/" + hash);
  if (!glb) return base::fail(glb.error());
  // A name of our own per download: two sessions saving the same hash never share a file.
  const std::string temp = fmt::format(".{}.{}.tmp", name, blenderRandomHex(8));
  int fd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("create the preview file", errno));
  auto written = writeAll(fd, *glb);
  ::close(fd);
  // The final name appears only after the whole body is written, and the rename replaces any file
  // of that name in one step. Someone reading the preview meanwhile never meets a half-written
  // one.
  if (written && ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
    written = base::fail(base::errnoError("save the preview file", errno));
  }
  // Covers a failed write and a failed rename alike, so neither leaves the temporary file behind.
  if (!written) {
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return base::fail(written.error());
  }
  pruneAt(dir->get());
  return SavedPreview{path, objects, true};
}

void sendBlenderPreviewToUI(mcp::MCPProxy& proxy, const std::string& tool, const base::Json& arguments,
                            const std::string& name) {
  // A preview is an extra beside the tool's own result, so this function returns nothing. A
  // missing session or Blender ends it quietly, and failures to save or post are only logged.
  if (base::trimSpace(proxy.sessionID()).empty()) return;
  // The export request shows by itself whether Blender answers: no health round trip first.
  auto client = ownedRunningBlender();
  if (!client) return;
  auto saved = saveBlenderPreview(*client, arguments);
  if (!saved) {
    proxy.logf("blender_preview_failed tool={} err={}", base::goQuote(tool), base::goQuote(saved.error().text()));
    return;
  }
  if (!saved->saved) return;
  base::Json record = base::Json::object();
  record["type"] = "blender_preview";
  record["session_id"] = proxy.sessionID();
  record["tool"] = tool;
  record["path"] = saved->path;
  // The UI server receives the path and details, not the model data; the file is fetched
  // separately through the preview handler.
  record["objects"] = saved->objects;
  record["name"] = base::trimSpaceCopy(name);
  if (auto s = localapi::postToServerContext(nullptr, "/blender-preview", record); !s) {
    proxy.logf("blender_preview_post_failed err={}", base::goQuote(s.error().text()));
  }
}

void handleBlenderPreviewFile(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return base::net::methodNotAllowed(w, "GET, HEAD");
  const std::string path = base::cleanPath(base::trimSpace(r.queryValue("path")));
  if (!isAllowedBlenderPreviewPath(path)) return base::net::writeText(w, 400, "Invalid preview path");
  auto dir = openPreviewDir(false);
  if (!dir) return base::net::writeText(w, 404, "Preview not found");
  // Only the last part of the path is used from here on, opened relative to the checked folder.
  // That ties the file to the folder just examined even if the path is changed in between.
  const std::string name = base::baseName(path);
  // O_NONBLOCK matters if the name is a FIFO, since a plain read-only open would wait for a
  // writer. The open then succeeds and the regular file test below turns it away. A link makes the
  // open fail and is answered with 500, not 404.
  int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::net::writeText(w, 404, "Preview not found");
    KLOG("[BLENDER PREVIEW] Failed to open {}: {}", base::goQuote(path), base::errnoError("open", errno).text());
    return base::net::writeText(w, 500, "Failed to open preview");
  }
  base::UniqueFd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::net::writeText(w, 500, "Failed to stat preview");
  if (!S_ISREG(st.st_mode)) {
    KLOG("[BLENDER PREVIEW] Failed to open {}: not a regular file", base::goQuote(path));
    return base::net::writeText(w, 500, "Failed to open preview");
  }
  w.header().set("Content-Type", "model/gltf-binary");
  // A browser may keep the answer for a day (86,400 s), which suits files named by their hash.
  w.header().set("Cache-Control", "private, max-age=86400");
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  // The size and time come from the open descriptor, so they describe the file being sent even if
  // its name is replaced or pruned meanwhile. The descriptor is closed when this function returns.
  base::net::serveContent(w, r, fd, st.st_size, modified);
}

}  // namespace kavrino::blender
