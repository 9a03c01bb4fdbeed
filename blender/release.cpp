/*
 * Picks the downloadable release for a system and processor, derives its install paths, and stores
 * the progress of an install as JSON. A lookup takes the test row from the environment first and
 * the built-in table second, then refuses a row whose digest is not 64 hex digits. Progress goes
 * from a record through blenderProgressJSON into a file and back through readInstallProgressAt,
 * and describe turns it into a status line. The test row, mirrors and timings are function-local
 * statics, so the environment is read at first use and later changes have no effect.
 */
#include "blender/release.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

// The publisher's digests cannot be obtained in this build, so no row carries one: a row
// without a digest counts as no release rather than an unchecked download.
const std::map<std::string, blenderRelease>& builtInReleases() {
  // Keys are spelt the way blenderReleaseFor joins them: system, slash, processor. A pair without
  // a row, such as linux/arm64, ends in that function's first failure.
  static const std::map<std::string, blenderRelease> table = {
      {"windows/amd64", {"5.2.1", "blender-5.2.1-windows-x64.zip", "", 404851964, "zip"}},
      {"windows/arm64", {"5.2.1", "blender-5.2.1-windows-arm64.zip", "", 274046853, "zip"}},
      {"darwin/arm64", {"5.2.1", "blender-5.2.1-macos-arm64.dmg", "", 346264899, "dmg"}},
      {"darwin/amd64", {"4.5.14", "blender-4.5.14-macos-x64.dmg", "", 340090796, "dmg"}},
      {"linux/amd64", {"5.2.1", "blender-5.2.1-linux-x64.tar.xz", "", 383688088, "tar.xz"}},
  };
  return table;
}

// The test row needs only to be a JSON object: members that are missing or of another type stay
// empty or 0. A value that does not parse, or is not an object, gives nullopt and sends the lookup
// to the built-in table.
const std::optional<blenderRelease>& testRelease() {
  static const std::optional<blenderRelease> row = []() -> std::optional<blenderRelease> {
    auto doc = base::parseJson(base::env::trimmed("KAVRINO_BLENDER_RELEASE_FOR_TESTING"));
    if (!doc || !doc->is_object()) return std::nullopt;
    blenderRelease r;
    auto str = [&](const char* k) { return doc->contains(k) && (*doc)[k].is_string() ? (*doc)[k].get<std::string>() : ""; };
    r.Version = str("Version");
    r.File = str("File");
    r.SHA256 = str("SHA256");
    r.Kind = str("Kind");
    if (doc->contains("Size") && (*doc)["Size"].is_number_integer()) r.Size = (*doc)["Size"].get<int64_t>();
    return r;
  }();
  return row;
}

bool isDigest(std::string_view s) { return s.size() == 64 && base::isHex(s); }

}  // namespace

// Only the first two parts count, so "5.2.1" gives "Blender5.2", while a bare "5" gives
// "Blender5".
std::string blenderRelease::seriesDir() const {
  auto parts = base::split(Version, '.');
  std::string series = "Blender" + std::string(parts.empty() ? "" : parts[0]);
  if (parts.size() > 1) series += "." + std::string(parts[1]);
  return series;
}

std::string blenderRelease::installDir() const { return base::joinPath(blenderManagedInstallDir(), Version); }

// Kind selects the layout inside the install folder; anything other than "dmg" and "zip", an empty
// Kind included, gets the plain "blender" name.
std::string blenderRelease::executable() const {
  if (Kind == "dmg") return base::joinPath(installDir(), "Blender.app/Contents/MacOS/Blender");
  if (Kind == "zip") return base::joinPath(installDir(), "blender.exe");
  return base::joinPath(installDir(), "blender");
}

base::Result<blenderRelease> blenderReleaseFor(const std::string& system, const std::string& processor) {
  const std::string key = system + "/" + processor;
  // The test row wins whatever the key is, so it applies to any system and processor; the key then
  // serves only the failure text.
  std::optional<blenderRelease> row = testRelease();
  if (!row) {
    auto it = builtInReleases().find(key);
    if (it != builtInReleases().end()) row = it->second;
  }
  if (!row) {
    return base::fail(fmt::format(
        "Kavrino can't install Blender on {} yet; set KAVRINO_BLENDER_PATH to a Blender 4.2+ executable", key));
  }
  if (!isDigest(row->SHA256)) {
    return base::fail(fmt::format("Kavrino can't install Blender on {} yet (no pinned checksum for {} in this build); "
                                  "set KAVRINO_BLENDER_PATH to a Blender 4.2+ executable",
                                  key, row->File));
  }
  // Gives callers the lower-case form the field promises, whatever case the digest was written in.
  // row is a copy, so the shared table and test row stay as they were.
  row->SHA256 = base::toLowerAscii(row->SHA256);
  return *row;
}

base::Result<blenderRelease> currentBlenderRelease() {
  return blenderReleaseFor(platform::osName(), platform::archName());
}

std::vector<std::string> mirrorListSetting(std::string_view envName, std::vector<std::string> defaults) {
  std::string v = base::env::trimmed(envName);
  std::vector<std::string> out;
  // A JSON array keeps its string elements and drops the others. Other non-empty text is split at
  // commas and blank pieces are dropped: "a, ,b" gives "a" and "b".
  if (auto doc = base::parseJson(v); doc && doc->is_array()) {
    for (const auto& e : *doc)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (!v.empty()) {
    for (auto part : base::split(v, ','))
      if (!base::trimSpace(part).empty()) out.emplace_back(base::trimSpace(part));
  }
  return out.empty() ? defaults : out;
}

const std::vector<std::string>& blenderReleaseMirrors() {
  static const std::vector<std::string> mirrors = mirrorListSetting(
      "KAVRINO_BLENDER_MIRRORS_FOR_TESTING",
      {"https://mirrors.ocf.berkeley.edu/blender/release", "https://mirror.clarkson.edu/blender/release",
       "https://ftp.halifax.rwth-aachen.de/blender/release", "https://ftp.nluug.nl/pub/graphics/blender/release",
       "https://mirrors.dotsrc.org/blender/blender-release", "https://download.blender.org/release"});
  return mirrors;
}

std::string blenderManagedInstallDir() { return base::joinPath(blenderDataDir(), "install"); }
std::string blenderProgressPath() { return base::joinPath(blenderManagedInstallDir(), "progress.json"); }
std::string blenderInstallLockPath() { return base::joinPath(blenderManagedInstallDir(), "install.lock"); }

// Adding half a million before the integer division does the rounding: 1499999 gives 1 MB and
// 1500000 gives 2 MB.
std::string megabytes(int64_t bytes) { return fmt::format("{} MB", (bytes + 500000) / 1000000); }

std::string blenderInstallProgress::describe() const {
  if (state == "error") return "failed: " + error;
  if (state == "ready") return version;
  if (state == "verifying") return "verifying download";
  if (state == "extracting") return "unpacking";
  if (state == "downloading") {
    // A total of 0 would divide by zero below. With 145000000 of 346264899 bytes the integer
    // division gives 41, hence "41% · 145 MB of 346 MB".
    if (total <= 0) return "downloading";
    return fmt::format("{}% \u00b7 {} of {}", received * 100 / total, megabytes(received), megabytes(total));
  }
  return "starting";
}

std::string blenderProgressJSON(const blenderInstallProgress& r) {
  base::Json j = base::Json::object();
  j["state"] = r.state;
  j["version"] = r.version;
  j["received"] = r.received;
  j["total"] = r.total;
  if (!r.error.empty()) j["error"] = r.error;
  j["updatedAt"] = r.updatedAt;
  return base::dumpJson(j);
}

void writeBlenderProgress(blenderInstallProgress record) { writeInstallProgressAt(blenderProgressPath(), std::move(record)); }

std::optional<blenderInstallProgress> readBlenderProgress() { return readInstallProgressAt(blenderProgressPath()); }

// record is taken by value, so the stamp goes into this function's copy and the caller's record
// keeps its old updatedAt.
void writeInstallProgressAt(const std::string& path, blenderInstallProgress record) {
  record.updatedAt = base::rfc3339NanoLocal(base::clock().wallNow());
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  opts.tempPrefix = "progress.json.tmp-";
  (void)base::atomicWriteFile(path, blenderProgressJSON(record), opts);
}

std::optional<blenderInstallProgress> readInstallProgressAt(const std::string& path) {
  auto text = base::readRegularFile(path, 1 << 16);
  if (!text) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // From here a reader gets a record whatever the members hold: wrong types become empty or 0, so
  // {} reads back with an empty state, which describe shows as "starting".
  blenderInstallProgress r;
  auto str = [&](const char* k) { return doc->contains(k) && (*doc)[k].is_string() ? (*doc)[k].get<std::string>() : ""; };
  auto num = [&](const char* k) -> int64_t {
    return doc->contains(k) && (*doc)[k].is_number_integer() ? (*doc)[k].get<int64_t>() : 0;
  };
  r.state = str("state");
  r.version = str("version");
  r.received = num("received");
  r.total = num("total");
  r.error = str("error");
  r.updatedAt = str("updatedAt");
  return r;
}

const BlenderInstallTimings& blenderInstallTimings() {
  static const BlenderInstallTimings timings = [] {
    BlenderInstallTimings t;
    auto doc = base::parseJson(base::env::trimmed("KAVRINO_BLENDER_INSTALL_TIMINGS_FOR_TESTING"));
    if (!doc || !doc->is_object()) return t;
    auto set = [&](const char* k, std::chrono::milliseconds& into) { base::setPositiveMillis(*doc, k, into); };
    set("headerMs", t.header);
    set("stallMs", t.stall);
    set("pillowMs", t.pillow);
    set("waitMs", t.wait);
    set("pollMs", t.poll);
    return t;
  }();
  return timings;
}

}  // namespace kavrino::blender
