/*
 * Uploads rendered images through a tool call that is rewritten before it is sent and whose reply
 * is rewritten afterwards. prepareBlenderImageUpload picks the files, has Blender load them and
 * leaves a BlenderImageUpload in call.prepared; finishBlenderImageUpload takes such a record with
 * the response, saves the asset ids in the render manifest, updates the gallery and writes the
 * final text. The content hash links the two halves: byHash maps each hash to the files that share
 * it. Textures loaded in Blender stay there until release, so each way out of the finish step
 * calls it.
 */
#include "blender/image_upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/broker.h"
#include "blender/json_fields.h"
#include "blender/render_manifest.h"
#include "blender/render_roots.h"
#include "blender/render_tool.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"
#include "platform/path_case.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

std::string withoutExtension(const std::string& name) {
  std::string ext = base::extName(name);
  return name.substr(0, name.size() - ext.size());
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Accepts one string or an array. Blank and non-string entries are dropped silently, so ["  ", 5]
// counts as no request at all and resolveUploadFiles falls back to its default choice.
std::vector<std::string> requestedImages(const base::Json& arguments) {
  std::vector<std::string> out;
  auto it = arguments.find("images");
  if (it == arguments.end()) return out;
  if (it->is_string()) {
    if (!base::trimSpace(it->get<std::string>()).empty()) out.push_back(base::trimSpaceCopy(it->get<std::string>()));
  } else if (it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string() && !base::trimSpace(e.get<std::string>()).empty()) out.push_back(base::trimSpaceCopy(e.get<std::string>()));
  }
  return out;
}

std::string nowStamp() { return base::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(base::clock().wallNow())); }

}  // namespace

std::string latestRenderFolderForSession(const std::string& sessionID) {
  if (sessionID.empty()) return "";
  const std::string renders = rendersFolder();
  DIR* d = ::opendir(renders.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting, together with the strict "later" test below, makes the
  // first name by sort order win when two manifests have the same time.
  std::sort(names.begin(), names.end());
  std::string best;
  struct timespec bestTime {};
  for (const auto& name : names) {
    const std::string dir = base::joinPath(renders, name);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // This overwrites st, so the times compared below are those of renders.json, not of the
    // folder.
    if (::stat(base::joinPath(dir, "renders.json").c_str(), &st) != 0) continue;
    bool later = st.st_mtim.tv_sec > bestTime.tv_sec ||
                 (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec);
    // Compared before the manifest is read, so folders that can't win cost no parsing. The best
    // time moves only on a session match; otherwise a newer folder of another session would hide
    // this session's own.
    if (!later) continue;
    if (readRenderManifest(dir).sessionId == sessionID) {
      best = name;
      bestTime = st.st_mtim;
    }
  }
  return best;
}

// The folder comes from the argument, else from the last render folder known for the session, else
// from a search on disk. An empty folder is no error yet, because absolute paths in images can
// still be uploaded without one. Named images must all be found, or the whole call fails.
base::Result<UploadChoice> resolveUploadFiles(const std::string& sessionID, const base::Json& arguments) {
  UploadChoice choice;
  const std::string requestedFolder = jsonString(arguments, "folder");
  if (!base::trimSpace(requestedFolder).empty()) {
    choice.folder = renderFolderName(requestedFolder);
  } else if (auto last = lastRenderFolder(sessionID)) {
    choice.folder = *last;
  } else {
    choice.folder = latestRenderFolderForSession(sessionID);
  }

  RenderManifest manifest;
  std::vector<RenderImage> usable;
  if (!choice.folder.empty()) {
    choice.dir = base::joinPath(rendersFolder(), choice.folder);
    manifest = readRenderManifest(choice.dir);
    for (const auto& e : manifest.images.value_or(std::vector<RenderImage>{})) {
      // Only plain file names count: for "../x.png" the base name is "x.png", which differs, so
      // the entry is skipped. The inside test after it checks the joined path as well.
      if (e.file.empty() || base::baseName(e.file) != e.file) continue;
      if (!isInsideAny(base::joinPath(choice.dir, e.file), {choice.dir})) continue;
      usable.push_back(e);
    }
  }
  auto fromEntry = [&](const RenderImage& e) {
    return UploadFile{e.name, base::joinPath(choice.dir, e.file), e.studioPath, true};
  };

  const auto requested = requestedImages(arguments);
  if (!requested.empty()) {
    std::vector<std::string> unknown;
    for (const auto& text : requested) {
      if (text.starts_with("/")) {
        // Cleaned before the roots test, so ".." parts are resolved first and the path tested is
        // the one later loaded.
        const std::string path = base::cleanPath(text);
        auto roots = uploadRoots();
        if (!isInsideAny(path, roots)) {
          return base::fail(fmt::format("{} is outside {}; only images there can be uploaded", text, joinedWith(roots, " and ")));
        }
        UploadFile file{withoutExtension(base::baseName(path)), path, "", false};
        for (const auto& e : usable) {
          // A path that names a file of the current folder takes over its manifest entry. Without
          // this the upload would work, but finishBlenderImageUpload wouldn't save the asset id,
          // since fromManifest would stay false.
          if (platform::samePathName(base::joinPath(choice.dir, e.file), path)) file = fromEntry(e);
        }
        choice.files.push_back(std::move(file));
        continue;
      }
      auto it = std::find_if(usable.begin(), usable.end(), [&](const RenderImage& e) {
        return base::equalFoldAscii(e.name, text) || base::equalFoldAscii(withoutExtension(e.file), text);
      });
      if (it == usable.end()) {
        // Collected rather than returned at once, so one error names all the missing images
        // together with those that exist.
        unknown.push_back(text);
      } else {
        choice.files.push_back(fromEntry(*it));
      }
    }
    if (!unknown.empty()) {
      std::string where = "no render folder";
      if (!choice.folder.empty()) {
        std::vector<std::string> names;
        for (const auto& e : usable) names.push_back(e.name);
        where = fmt::format("folder {} has: {}", base::goQuote(choice.folder), joinedWith(names, ", "));
      }
      return base::fail(fmt::format("no render named {} ({})", joinedWith(unknown, ", "), where));
    }
  } else {
    for (const auto& e : usable) {
      // Without a request only the newest batch is taken, plus entries that carry no batch. With
      // galleryId "g2", images of batches "g1", "g2" and "" give the last two; older ones must be
      // asked for by name.
      if (e.batch.empty() || e.batch == manifest.galleryId) choice.files.push_back(fromEntry(e));
    }
    if (choice.files.empty()) {
      return base::fail("nothing to upload: render images with kavrino_blender_render first, or pass folder or images");
    }
  }
  // Too many images fail the call instead of being cut off, so none is left out unnoticed.
  if (choice.files.size() > kMaxUploadFiles) {
    return base::fail(fmt::format("that is {} images; upload at most {} per call (pass images)", choice.files.size(),
                                  kMaxUploadFiles));
  }
  return choice;
}

// Sends the chosen files to Blender, groups its answer by content hash and rewrites the call's
// arguments from that. Files Blender couldn't read go into failures and are reported at the end;
// the call fails only when no image at all is usable. The errors returned here already start with
// "Error: ", so the caller adds no prefix.
base::Result<std::shared_ptr<BlenderImageUpload>> loadUploadImages(mcp::MCPProxy& proxy, const BlenderClient& client,
                                                                    const UploadChoice& choice, mcp::ToolCall& call) {
  // A confined Blender reads scratch copies of the images; this call record is never finished.
  std::optional<BlenderBrokerCall> broker;
  if (blenderBrokerOn()) broker = newBlenderBrokerCall();
  base::Json files = base::Json::array();
  std::map<std::string, UploadFile> bySentPath;
  for (const auto& f : choice.files) {
    const std::string sent = broker ? broker->mapArgument(f.path) : f.path;
    files.push_back({{"path", sent}, {"name", f.name}});
    // Blender's answer names the paths it was sent, which may be scratch copies. This map leads
    // back to the original file; both sides use the cleaned path so that spelling differences
    // don't matter.
    bySentPath[base::cleanPath(sent)] = f;
  }
  base::Json request = {{"files", files}, {"timeout", 120}};
  base::Json answer;
  // The wait of 130 s is longer than the 120 in the request, which leaves Blender time to report
  // its own time-out.
  if (auto s = client.call("POST", "/images/load", &request, 130s, &answer); !s) {
    return base::fail("Error: could not load the images in Blender: " + s.error().text());
  }
  if (!(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
    return base::fail("Error: " + base::trimSpaceCopy(jsonString(answer, "error")));
  }
  auto upload = std::make_shared<BlenderImageUpload>();
  upload->client = client;
  upload->dir = choice.dir;
  upload->folder = choice.folder;
  if (!choice.dir.empty()) upload->galleryID = readRenderManifest(choice.dir).galleryId;
  if (auto it = answer.find("errors"); it != answer.end() && it->is_array()) {
    for (const auto& e : *it) upload->failures.push_back(fmt::format("{}: {}", jsonString(e, "name"), jsonString(e, "error")));
  }
  base::Json images = base::Json::array();
  if (auto it = answer.find("images"); it != answer.end() && it->is_array()) {
    for (const auto& img : *it) {
      auto file = bySentPath.find(base::cleanPath(jsonString(img, "path")));
      // An answer for a path that wasn't sent has no file to belong to and is ignored.
      if (file == bySentPath.end()) continue;
      const std::string hash = jsonString(img, "hash");
      auto slot = std::find_if(upload->byHash.begin(), upload->byHash.end(), [&](const auto& e) { return e.first == hash; });
      // Identical images are sent once. If a.png and b.png share a hash, the manifest gets one
      // entry and byHash one pair holding both files, so a single asset id later serves both.
      if (slot == upload->byHash.end()) {
        images.push_back({{"name", jsonString(img, "name")},
                          {"hash", hash},
                          {"width", jsonInt(img, "width")},
                          {"height", jsonInt(img, "height")}});
        upload->byHash.emplace_back(hash, std::vector<UploadFile>{});
        // emplace_back may move the vector's storage and always invalidates end(), which slot was,
        // so slot must be set again before it is used.
        slot = upload->byHash.end() - 1;
      }
      slot->second.push_back(file->second);
    }
  }
  if (images.empty()) return base::fail("Error: none of the images could be read: " + joinedWith(upload->failures, "; "));
  // The call carries names, hashes and sizes but no pixels; Blender's address and the token from
  // its answer go with them.
  call.arguments["manifest"] = base::dumpJson(base::Json{{"images", images}});
  call.arguments["source_url"] = client.baseURL;
  call.arguments["fetch_token"] = jsonString(answer, "fetchToken");
  call.arguments["timeout"] = 240;
  // Both other spellings are removed so that a value from the caller can't compete with the 240
  // set above.
  call.arguments.erase("timeout_seconds");
  call.arguments.erase("timeoutSeconds");
  call.argumentsChanged = true;
  proxy.logf("tools/call blender_upload_ready images={} unreadable={}", images.size(), upload->failures.size());
  return upload;
}

// Returns an empty string on success, else the error text. The files are chosen first, so a wrong
// name or folder is reported before Blender is needed.
std::string prepareBlenderImageUpload(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto choice = resolveUploadFiles(proxy.sessionID(), call.arguments);
  if (!choice) return "Error: " + choice.error().text();
  auto ready = ensureRenderBlender(proxy, false);
  if (!ready) {
    proxy.logf("tools/call blender_upload_prepare_failed err={}", base::goQuote(ready.error().text()));
    return "Error: " + ready.error().text();
  }
  auto upload = loadUploadImages(proxy, ready->client, *choice, call);
  if (!upload) return upload.error().text();
  call.prepared = *upload;
  return "";
}

// Does nothing when no image was loaded. The result is ignored and the wait kept to 3 s, because a
// failed release must not change the outcome of the upload.
void BlenderImageUpload::release() const {
  if (client.baseURL.empty() || byHash.empty()) return;
  base::Json hashes = base::Json::array();
  for (const auto& [hash, files] : byHash) hashes.push_back(hash);
  base::Json body = {{"hashes", hashes}};
  (void)client.call("POST", "/textures/release", &body, 3s, nullptr);
}

// Turns the reply into asset ids, gallery entries and the final text. A failed call keeps its
// response as it is; only the gallery learns of the failure. A successful reply that isn't a JSON
// object becomes an error, after which the textures are released and nothing else is changed.
void finishBlenderImageUpload(mcp::MCPProxy& proxy, const BlenderImageUpload& upload, mcpwire::Response& response) {
  const bool failed = response.Error.has_value() || mcp::hasToolError(&response);
  std::string reply = base::trimSpaceCopy(mcp::firstToolResultText(&response));
  if (reply.empty() && response.Error) reply = response.Error->Message;
  base::Json studio = base::Json::object();
  if (!failed) {
    auto doc = base::parseJson(reply);
    if (!doc || !doc->is_object()) {
      mcp::setToolResultText(&response, "Studio's reply didn't list the uploaded images: " + reply, true);
      upload.release();
      return;
    }
    studio = std::move(*doc);
  }
  const std::string now = nowStamp();
  std::unique_lock<std::mutex> lock;
  RenderManifest manifest;
  if (!upload.dir.empty()) {
    // Held from this read until after the write below; otherwise another upload or render in this
    // process could save the manifest in between and its change would be lost. Without a folder
    // the lock stays empty.
    lock = std::unique_lock(renderManifestLock());
    manifest = readRenderManifest(upload.dir);
  }
  auto filesOf = [&](const std::string& hash) -> const std::vector<UploadFile>* {
    for (const auto& [h, files] : upload.byHash)
      if (h == hash) return &files;
    return nullptr;
  };
  // Starts with the files Blender couldn't read, so the final text lists them beside those refused
  // later.
  std::vector<std::string> notUploaded = upload.failures;
  std::vector<std::string> uploadedLines;
  std::vector<GalleryImage> gallery;
  int reused = 0;
  const base::Json uploadedList = studio.contains("uploaded") && studio["uploaded"].is_array() ? studio["uploaded"] : base::Json::array();
  for (const auto& u : uploadedList) {
    const bool wasReused = u.is_object() && u.contains("reused") && u["reused"].is_boolean() && u["reused"].get<bool>();
    if (wasReused) ++reused;
    const std::string assetId = jsonString(u, "assetId");
    const auto* files = filesOf(jsonString(u, "hash"));
    if (!files) continue;
    for (const auto& f : *files) {
      // Only files taken from the manifest have an entry there; one given by an outside path gets
      // its id in the gallery and the text alone.
      if (f.fromManifest) (void)manifest.setAssetID(base::baseName(f.path), assetId, now);
      gallery.push_back(GalleryImage{f.name, galleryPath(f.path), 0, 0, assetId, ""});
      std::string line = fmt::format("{}: rbxassetid://{}", f.name, assetId);
      if (!f.studioPath.empty()) line += " (" + f.studioPath + ")";
      if (wasReused) line += " [same image as an earlier upload: its id reused]";
      uploadedLines.push_back(std::move(line));
    }
  }
  if (auto it = studio.find("failures"); it != studio.end() && it->is_array()) {
    for (const auto& fail : *it) {
      const auto* files = filesOf(jsonString(fail, "hash"));
      if (!files) continue;
      for (const auto& f : *files) {
        gallery.push_back(GalleryImage{f.name, galleryPath(f.path), 0, 0, "", jsonString(fail, "error")});
        notUploaded.push_back(f.name + ": " + jsonString(fail, "error"));
      }
    }
  }
  // On failure studio is still an empty object, so both loops above added nothing, and each loaded
  // file is now listed once with the same reply as its error.
  if (failed) {
    for (const auto& [hash, files] : upload.byHash) {
      for (const auto& f : files) {
        gallery.push_back(GalleryImage{f.name, galleryPath(f.path), 0, 0, "", reply});
        notUploaded.push_back(f.name + ": " + reply);
      }
    }
  }
  // Skipped when no upload was listed, since the manifest then holds nothing new.
  if (!upload.dir.empty() && !uploadedList.empty()) {
    if (auto s = writeRenderManifest(upload.dir, manifest); !s) {
      proxy.logf("tools/call render_manifest_write_failed dir={} err={}", base::goQuote(upload.dir),
                 base::goQuote(s.error().text()));
    }
  }
  bool anyFromManifest = false;
  for (const auto& [hash, files] : upload.byHash)
    for (const auto& f : files) anyFromManifest = anyFromManifest || f.fromManifest;
  // The render's own gallery is updated only if at least one file came from its manifest. If all
  // were given by outside paths, a separate "Uploads" gallery shows them, even when a render
  // folder was found.
  if (upload.galleryID.empty() || !anyFromManifest) {
    sendRenderGallery(proxy, newGalleryID("uploads"), "Uploads", base::joinPath(rendersFolder(), "Uploads"), gallery);
  } else {
    sendRenderGallery(proxy, upload.galleryID, upload.folder, upload.dir, gallery);
  }
  if (failed) {
    // Unlocked first, because release may wait up to 3 s for Blender and would hold up others that
    // need the manifest. The owns_lock test is needed: unlocking an empty unique_lock throws.
    if (lock.owns_lock()) lock.unlock();
    upload.release();
    return;
  }
  std::string text = fmt::format("Uploaded {} image(s) as Image assets", uploadedLines.size());
  if (reused > 0) text += fmt::format(" ({} were uploaded before, marked below; their ids are reused)", reused);
  text += ":\n" + joinedWith(uploadedLines, "\n");
  if (!notUploaded.empty()) text += "\nNot uploaded:\n" + joinedWith(notUploaded, "\n");
  if (!upload.dir.empty()) {
    text += "\nThe ids are saved in " + base::joinPath(upload.dir, "renders.json") + " and shown on the images in the chat.";
  }
  if (std::string hint = base::trimSpaceCopy(jsonString(studio, "hint")); !hint.empty()) text += "\n" + hint;
  text +=
      "\nNew images may be pending Roblox moderation, so the thumbnail API can report Pending for a while. Asset "
      "delivery answers 401 to any request without the user's login, whatever the moderation state. Neither means the "
      "upload failed, so don't investigate them.";
  // A reply that lists no usable upload counts as an error even though the call itself succeeded,
  // so the text with the reasons isn't taken for a success.
  mcp::setToolResultText(&response, text, uploadedLines.empty());
  if (lock.owns_lock()) lock.unlock();
  upload.release();
}

}  // namespace kavrino::blender
