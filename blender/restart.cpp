/*
 * Carries the open scene across a change of adapter by running Python in the old Blender, ending
 * it, launching a new one and reopening the file there. The scripts report through a printed
 * marker line, which savedScenePath picks out of the output. Order matters: saving, staging a copy
 * and reading the previous adapter's text come before the shutdown request, because the first two
 * need the old Blender. A failed save ends the restart with the old Blender still running. Failed
 * updates are remembered per version in this process's memory, under a mutex.
 */
#include "blender/restart.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/adapter_script.h"
#include "blender/launch.h"
#include "blender/confined_marker.h"
#include "blender/paths.h"
#include "blender/safe_files.h"
#include "blender/sandbox_fallback.h"
#include "blender/sandbox_launch.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Shared by the scripts that print it and the parser that looks for it at the start of a trimmed
// line, so both sides must change together.
constexpr std::string_view kScenePathMarker = "KAVRINO_SCENE_PATH=";
constexpr auto kUpdateFailureMemory = 3600s;

std::string trimmedText(const std::optional<std::string>& s) { return s ? base::trimSpaceCopy(*s) : std::string(); }

struct UpdateFailures {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> at;  // guarded by mu
};
// Allocated once and not destroyed, so a thread still running at process exit can use the mutex
// and map.
UpdateFailures& updateFailures() {
  static UpdateFailures* f = new UpdateFailures();
  return *f;
}

// The kind lets a caller tell a busy Blender from other save failures without comparing message
// text.
base::Error stuckError(const std::string& detail) {
  return base::Error(fmt::format("could not save the Blender scene: Blender is stuck on an earlier call ({})", detail),
                     kBlenderStuckKind);
}

}  // namespace

std::string blenderSaveSceneCode(const std::string& fallbackPath) {
  // An untitled scene holding only cameras and lights keeps an empty path, so nothing is saved and
  // the marker is printed with nothing after it; one mesh is enough to select the fallback.
  // Generated or edited images are packed first because their pixels may exist only in memory and
  // would be lost with the process. A packing error skips that image, not the save.
  return fmt::format(R"(import bpy
_kv_path = bpy.data.filepath
if not _kv_path and any(o.type not in ("CAMERA", "LIGHT") for o in bpy.data.objects):
    _kv_path = {}
if _kv_path:
    for _kv_image in bpy.data.images:
        try:
            if _kv_image.type == "IMAGE" and not _kv_image.packed_file and (_kv_image.source == "GENERATED" or _kv_image.is_dirty):
                _kv_image.pack()
        except Exception:
            pass
    bpy.ops.wm.save_as_mainfile(filepath=_kv_path)
print({} + _kv_path)
)",
                     pythonQuote(fallbackPath), pythonQuote(kScenePathMarker));
}

std::string blenderOpenSceneCode(const std::string& path) {
  return fmt::format("import bpy\nbpy.ops.wm.open_mainfile(filepath={})\n", pythonQuote(path));
}

std::string blenderCheckpointRestoreCode(const std::string& path, const std::string& scenePath) {
  std::string code = fmt::format("import bpy\nbpy.ops.wm.open_mainfile(filepath={}, load_ui=False)\n", pythonQuote(path));
  // Saving under scenePath makes it Blender's current file again; otherwise later saves would go
  // into the file just opened at path.
  if (!scenePath.empty()) code += fmt::format("bpy.ops.wm.save_as_mainfile(filepath={})\n", pythonQuote(scenePath));
  return code;
}

// An empty string and nullopt mean different things to the callers: "KAVRINO_SCENE_PATH=" alone
// gives an empty string, a save with nothing to keep, while output without the marker gives
// nullopt, a save that didn't report.
std::optional<std::string> savedScenePath(const std::string& output) {
  std::optional<std::string> found;
  for (auto line : base::split(output, '\n')) {
    line = base::trimSpace(line);
    if (base::startsWith(line, kScenePathMarker)) found = base::trimSpaceCopy(line.substr(kScenePathMarker.size()));
  }
  return found;
}

base::Result<std::string> saveBlenderSceneForRestart(const BlenderClient& client) {
  std::string fallback = base::joinPath(blenderWorkDir(), "scene-handoff.blend");
  auto run = runBlenderCode(client, blenderSaveSceneCode(fallback), 120, 130s);
  // Two layers can fail: here the call itself brought no result, and below the code ran but
  // reported an error. A timeout in either becomes the stuck error.
  if (!run) {
    if (isBlenderTimeout(&run.error(), std::nullopt)) return base::fail(stuckError(run.error().text()));
    return base::fail(fmt::format("could not save the Blender scene: {}", run.error().text()));
  }
  if (!run->ok) {
    if (isBlenderTimeout(nullptr, run->error)) return base::fail(stuckError(trimmedText(run->error)));
    return base::fail(fmt::format("could not save the Blender scene: {}", trimmedText(run->error)));
  }
  auto path = savedScenePath(run->output);
  if (!path) {
    return base::fail(fmt::format("could not save the Blender scene: the save did not report where it saved (output {})",
                                  base::goQuote(base::trimSpace(run->output))));
  }
  // Success with nothing to reopen, so the disk check below must not run on it.
  if (path->empty()) return std::string();
  struct stat st;
  // Once Blender is shut down this file is what the restart reopens, so the script's word isn't
  // enough: the path must exist and not be a folder.
  if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::fail(fmt::format("could not save the Blender scene: {} is not on disk after saving", *path));
  }
  return *path;
}

bool blenderConfinedCanRead(const std::string& path) {
  auto real = [](const std::string& p) -> std::string {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  };
  const std::string target = real(path);
  if (target.empty()) return false;
  std::vector<std::string> roots = {blenderRunDir(), blenderCheckpointRoot()};
  if (std::string scratch = blenderScratchRoot(); !scratch.empty()) roots.push_back(scratch);
  for (const auto& root : roots) {
    std::string r = real(root);
    // The added slash keeps sibling folders out: with root /d/run, /d/run/a.blend matches but
    // /d/run2/a.blend doesn't. The root itself is also refused, and a path that doesn't exist has
    // already returned false.
    if (!r.empty() && target.size() > r.size() + 1 && base::startsWith(target, r + "/")) return true;
  }
  return false;
}

std::string blenderSaveStagedCopyCode(const std::string& targetPath) {
  // copy=True leaves Blender's current file name on the user's scene, and relative_remap adjusts
  // relative paths to the copy's folder.
  return fmt::format(R"(import bpy
bpy.ops.wm.save_as_mainfile(filepath={0}, copy=True, relative_remap=True)
print({1} + {0})
)",
                     pythonQuote(targetPath), pythonQuote(kScenePathMarker));
}

base::Result<std::string> saveStagedSceneCopy(const BlenderClient& client, const std::string& scenePath) {
  const std::string stage = base::joinPath(blenderDataDir(), "stage-" + blenderRandomHex(8));
  if (::mkdir(stage.c_str(), 0700) != 0) return base::fail(base::errnoError("make the staging folder", errno));
  // Deletes the staging folder on every return below, along with whatever a failed save left in
  // it.
  struct RemoveStage {
    std::string path;
    ~RemoveStage() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeStage{stage};
  const std::string name = base::baseName(scenePath);
  const std::string target = base::joinPath(stage, name);
  auto run = runBlenderCode(client, blenderSaveStagedCopyCode(target), 120, 130s);
  if (!run) return base::fail(run.error());
  // The reported path must equal the requested one exactly; another path or a missing marker
  // counts as a failed save.
  if (!run->ok || savedScenePath(run->output).value_or("") != target) {
    return base::fail(fmt::format("Blender did not save the copy: {}", trimmedText(run->error)));
  }
  struct stat st;
  // lstat doesn't follow links, so a symlink at the target is refused, as is an empty file.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::fail(fmt::format("the copy at {} is not a saved file on disk", target));
  }
  // Reserves a unique name with an empty file, such as staged-0a1b2c3d4e5f-city.blend, which the
  // move then replaces. If the move fails, the placeholder is removed.
  auto staged = createBlenderFileExclusive(blenderRunDir(), "staged-", "-" + name);
  if (!staged) return base::fail(staged.error());
  if (auto s = moveBlenderFile(target, *staged); !s) {
    (void)removeBlenderFile(*staged);
    return base::fail(s.error());
  }
  return *staged;
}

BlenderRestart restartBlenderKeepingScene(const BlenderClient& client, const std::string& key) {
  auto saved = saveBlenderSceneForRestart(client);
  // Nothing has been stopped yet, so the caller gets its working client back beside the error.
  if (!saved) return {client, saved.error()};

  // A restart into a confined Blender keeps link-safe handling on throughout, and stages a
  // copy of a scene the sandbox could not read.
  auto executable = resolveBlenderExecutable();
  bool confined = executable && blenderLaunchDecision(key, *executable).confine;
  // Remembers whether it raised the counter, because confined may turn false further down; the
  // destructor still lowers exactly what was raised.
  struct RestartCount {
    bool raised;
    explicit RestartCount(bool r) : raised(r) {
      if (raised) ++blenderConfinedRestarts;
    }
    ~RestartCount() {
      if (raised) --blenderConfinedRestarts;
    }
  } restartCount(confined);
  if (confined) {
    // A marker that can't be written turns this into an unconfined restart with a recorded reason,
    // instead of ending it.
    if (auto s = markBlenderConfined(0); !s) {
      noteBlenderSandboxFallback(key, "marker", s.error().text());
      setBlenderUnconfinedReason("it failed: marker: " + s.error().text());
      confined = false;
    }
  }
  std::string staged;
  // This is the last chance to make a readable copy, since only the old Blender has the scene
  // open. A failed copy also falls back to an unconfined launch.
  if (confined && !saved->empty() && !blenderConfinedCanRead(*saved)) {
    if (auto copy = saveStagedSceneCopy(client, *saved)) {
      staged = *copy;
    } else {
      noteBlenderSandboxFallback(key, "stage", copy.error().text());
      setBlenderUnconfinedReason("it failed: stage: " + copy.error().text());
      confined = false;
    }
  }
  auto removeStaged = [&staged] {
    if (!staged.empty()) (void)removeBlenderFile(staged);
    staged.clear();
  };

  // Kept in memory for the second launch attempt. With an empty or unreadable file a download is
  // tried, and if that fails too, there is no second attempt.
  std::optional<std::string> previous;
  if (auto text = base::readRegularFile(blenderLaunchedAdapterPath()); text && !text->empty()) {
    previous = *text;
  } else if (auto downloaded = downloadBlenderAdapterForProtocol(key, "")) {
    previous = *downloaded;
  }

  if (auto state = readBlenderState(); state.state.pid > 0) stopConfinedBlenderOnPurpose(state.state.pid);
  base::Json empty = base::Json::object();
  (void)client.call("POST", "/shutdown", &empty, 3s, nullptr);  // a Blender that stays is adopted below
  // Polls every 300 ms until no Blender answers or 15 seconds have passed, so that the launch
  // doesn't connect to the one shutting down.
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       connectRunningBlender() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
  }

  BlenderRestart out;
  auto launched = connectOrLaunchBlenderMode(key, [&key] { return ensureBlenderAdapterScript(key); }, confined);
  if (!launched) {
    if (!previous) {
      removeStaged();
      return {std::nullopt, base::Error(fmt::format("Blender could not start with the updated Kavrino adapter: {}",
                                                    launched.error().text()))};
    }
    // The second attempt keeps the same confinement choice and writes the remembered text to a
    // path of its own.
    launched = connectOrLaunchBlenderMode(key, [&previous]() -> base::Result<std::string> {
      base::AtomicWriteOptions opts;
      opts.mode = 0600;
      if (auto s = base::atomicWriteFile(blenderPreviousAdapterPath(), *previous, opts); !s) return base::fail(s.error());
      return blenderPreviousAdapterPath();
    }, confined);
    if (!launched) {
      removeStaged();
      return {std::nullopt,
              base::Error(fmt::format("Blender could not start with the updated Kavrino adapter, nor with the previous one: {}",
                                      launched.error().text()))};
    }
    out.problem = base::Error("Blender could not start with the updated Kavrino adapter, so it was restarted with the previous one");
  }
  out.client = *launched;
  if (!saved->empty()) {
    std::string chosen = *saved;
    // Tested again after the launch: an unconfined Blender, or one that can read the original,
    // opens the original and the staged copy is deleted. Otherwise the staged copy is opened, or
    // without one the user is told where the scene lies.
    if (!blenderConfined.load() || blenderConfinedCanRead(*saved)) {
      removeStaged();
    } else if (staged.empty()) {
      out.problem = base::Error(fmt::format(
          "Blender restarted in its sandbox but can't open the scene saved at {}; open that file in Blender to continue",
          *saved));
      return out;
    } else {
      chosen = staged;  // stays in the run folder as the file Blender has open
    }
    auto run = runBlenderCode(*launched, blenderOpenSceneCode(chosen), 120, 130s);
    // A failed reopen still returns the new client, with a problem naming the file to open by
    // hand.
    if (!run) {
      out.problem = base::Error(fmt::format(
          "Blender restarted but could not reopen the scene saved at {} ({}); open that file in Blender to continue", chosen,
          run.error().text()));
    } else if (!run->ok) {
      out.problem = base::Error(fmt::format(
          "Blender restarted but could not reopen the scene saved at {} ({}); open that file in Blender to continue", chosen,
          trimmedText(run->error)));
    }
  } else {
    removeStaged();
  }
  return out;
}

bool blenderUpdateRecentlyFailed(const std::string& version) {
  auto& f = updateFailures();
  std::lock_guard lock(f.mu);
  auto it = f.at.find(version);
  // A failure counts for strictly less than 3600 seconds: at 3599 the version is still held back,
  // at 3600 it isn't. The steady clock keeps wall-clock changes out of this.
  return it != f.at.end() && base::clock().steadyNow() - it->second < kUpdateFailureMemory;
}

void noteBlenderUpdateFailed(const std::string& version) {
  auto& f = updateFailures();
  std::lock_guard lock(f.mu);
  // A repeated failure overwrites the time, so the hour starts again.
  f.at[version] = base::clock().steadyNow();
}

void resetBlenderUpdateFailuresForTesting() {
  auto& f = updateFailures();
  std::lock_guard lock(f.mu);
  f.at.clear();
}

}  // namespace kavrino::blender
