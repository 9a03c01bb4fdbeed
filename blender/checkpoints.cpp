/*
 * Saves, lists, prunes and restores numbered .blend files in one folder per session, driving
 * Blender with generated Python and doing the file work here. A save takes its turn number from
 * the record on disk, has Blender write under a temporary name, stores the scene's own path in a
 * JSON side file and renames last, so the index list shows finished checkpoints. A restore picks
 * from that sorted list, has Blender open a copy, then deletes the undone turns. Checkpoint state
 * lives on disk and not in memory, which lets separate processes share it.
 */
#include "blender/checkpoints.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/dir_root.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/recovery.h"
#include "blender/restart.h"
#include "blender/safe_files.h"
#include "mcp/proxy.h"
#include "platform/path_case.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeptCheckpoints = 20;
constexpr auto kStaleChatFolder = std::chrono::hours(24 * 7);

// Each disallowed byte becomes one underscore, so "../x" turns into "___x" and cannot climb out of
// the checkpoint root. An empty id stays empty and would name the root itself, hence the blank
// tests in the callers.
std::string safeSessionName(const std::string& sessionID) {
  std::string out = sessionID;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

// The whole text must be one number: "12" parses, while "", "12x" and a value beyond int64 give
// nullopt.
std::optional<int64_t> parseTurn(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string sidePath(const std::string& sessionID, int64_t turn) {
  return base::joinPath(blenderCheckpointDir(sessionID), fmt::format("turn-{}.json", turn));
}

}  // namespace

int sweepStaleBlenderCheckpoints() {
  auto root = base::openRealDirRoot(blenderDataDir(), blenderCheckpointRoot());
  if (!root) return 0;
  auto names = base::rootListNames(*root);
  if (!names) return 0;
  const auto now = base::clock().wallNow();
  int removed = 0;
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A folder's modification time moves when an entry is added, renamed or removed in it, not
    // when a file inside is rewritten in place. A failed removal is not counted.
    if (now - modified > kStaleChatFolder && base::rootRemoveAll(*root, name)) ++removed;
  }
  return removed;
}

void removeBlenderChatCheckpoints(const std::string& sessionID) {
  // A blank id names the root itself.
  if (base::trimSpace(sessionID).empty()) return;
  auto root = base::openRealDirRoot(blenderDataDir(), blenderCheckpointRoot());
  if (!root) return;
  (void)base::rootRemoveAll(*root, safeSessionName(sessionID));
}

std::string blenderCheckpointDir(const std::string& sessionID) {
  return base::joinPath(blenderCheckpointRoot(), safeSessionName(sessionID));
}

std::string blenderCheckpointPath(const std::string& sessionID, int64_t turn) {
  return base::joinPath(blenderCheckpointDir(sessionID), fmt::format("turn-{}.blend", turn));
}

void noteBlenderTurn(const std::string& sessionID, int64_t turn) {
  if (base::trimSpace(sessionID).empty()) return;
  std::string text = std::to_string(turn);
  (void)writeBlenderFileAtomic(base::joinPath(blenderCheckpointDir(sessionID), "current-turn"), 0600, true,
                               [&](int fd) -> base::Status {
                                 // A short write has to fail, because a cut-off number still
                                 // parses: the first two bytes of "123" would read back as turn
                                 // 12.
                                 if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                                   return base::fail(base::errnoError("write current-turn", errno));
                                 }
                                 return {};
                               });
}

int64_t blenderTurnIndex(mcp::MCPProxy& proxy) {
  if (auto text = readBlenderRegular(base::joinPath(blenderCheckpointDir(proxy.sessionID()), "current-turn"))) {
    if (auto turn = parseTurn(base::trimSpace(*text))) return *turn;
  }
  return proxy.currentMessageIndex();
}

// Packing puts generated and unsaved images into the .blend, which would otherwise lose their
// pixels; the try block keeps one bad image from stopping the save. With copy=True the session
// stays on its own file, so the printed bpy.data.filepath is the user's scene path and not the
// checkpoint's.
std::string blenderCheckpointSaveCode(const std::string& path) {
  return fmt::format(R"(import bpy
for image in bpy.data.images:
    try:
        if image.type == "IMAGE" and not image.packed_file and (image.source == "GENERATED" or image.is_dirty):
            image.pack()
    except Exception:
        pass
bpy.ops.wm.save_as_mainfile(filepath={}, copy=True)
print({} + bpy.data.filepath)
)",
                     pythonQuote(path), pythonQuote("KAVRINO_SCENE_PATH="));
}

void checkpointBlenderTurn(mcp::MCPProxy& proxy, const BlenderClient& client) {
  const std::string& session = proxy.sessionID();
  if (base::trimSpace(session).empty()) return;
  const int64_t turn = blenderTurnIndex(proxy);
  const std::string target = blenderCheckpointPath(session, turn);
  // An existing file already holds the scene from before this turn's first use of Blender. Saving
  // again would replace it with a half-changed scene.
  if (blenderFileExists(target)) return;
  auto failed = [&](const std::string& err) {
    proxy.logf("blender_checkpoint_failed index={} err={}", turn, base::goQuote(err));
  };
  const std::string dir = blenderCheckpointDir(session);
  if (auto s = ensureBlenderDir(dir, 0700); !s) return failed(s.error().text());
  const std::string saving = base::joinPath(dir, fmt::format("saving-{}.blend", turn));
  // The request waits 10 seconds longer than the 120 given to the adapter, leaving it time to
  // answer with its own time-out error.
  auto run = runBlenderCode(client, blenderCheckpointSaveCode(saving), 120, 130s);
  if (!run) return failed(run.error().text());
  if (!run->ok) {
    failed(base::trimSpaceCopy(run->error.value_or("")));
    (void)removeBlenderFile(saving);
    return;
  }
  base::Json side = base::Json::object();
  side["filepath"] = savedScenePath(run->output).value_or("");
  // The side file goes first and the rename last, since turn-N.blend is what makes a checkpoint
  // visible. In the other order, a stop between the two steps would leave a listed checkpoint
  // without its scene path.
  if (auto s = writeBlenderBytes(sidePath(session, turn), base::dumpJson(side), 0600); !s) {
    failed(s.error().text());
    (void)removeBlenderFile(saving);
    return;
  }
  if (auto s = renameBlenderFile(saving, target); !s) {
    failed(s.error().text());
    (void)removeBlenderFile(saving);
    return;
  }
  proxy.logf("blender_checkpoint_saved index={}", turn);
  pruneBlenderCheckpoints(session);
}

std::vector<int64_t> blenderCheckpointIndexes(const std::string& sessionID) {
  static const re2::RE2 turnName("^turn-(\\d+)\\.blend$");
  std::vector<int64_t> out;
  auto dir = openBlenderDir(blenderCheckpointDir(sessionID), false, 0700);
  if (!dir) return out;
  auto names = base::rootListNames(base::DirRoot(::dup(dir->fd.get())));
  if (!names) return out;
  for (const auto& name : *names) {
    std::string digits;
    if (!re2::RE2::FullMatch(name, turnName, &digits)) continue;
    // The pattern accepts any run of digits, so a number too large for int64 gets this far and is
    // skipped here.
    if (auto turn = parseTurn(digits)) out.push_back(*turn);
  }
  // Restore and prune both depend on ascending numeric order; by name, turn-10 would come before
  // turn-9.
  std::sort(out.begin(), out.end());
  return out;
}

void removeBlenderCheckpoint(const std::string& sessionID, int64_t turn) {
  (void)removeBlenderFile(blenderCheckpointPath(sessionID, turn));
  (void)removeBlenderFile(sidePath(sessionID, turn));
}

void pruneBlenderCheckpoints(const std::string& sessionID) {
  auto turns = blenderCheckpointIndexes(sessionID);
  // With 23 checkpoints, i + 20 < 23 holds for i = 0, 1 and 2, so the three lowest turns go.
  // Adding on the left avoids unsigned wrap-around when there are fewer than 20.
  for (size_t i = 0; i + kKeptCheckpoints < turns.size(); ++i) removeBlenderCheckpoint(sessionID, turns[i]);
  (void)sweepStaleBlenderCheckpoints();
}

base::Status restoreBlenderCheckpoint(const std::string& sessionID, int64_t turn) {
  if (base::trimSpace(sessionID).empty() || turn < 0) return {};
  auto turns = blenderCheckpointIndexes(sessionID);
  // A turn with no checkpoint of its own falls through to the next one. With checkpoints 2, 5 and
  // 9, a rewind to turn 4 reopens 5, then deletes 5 and 9 and keeps 2.
  auto chosen = std::find_if(turns.begin(), turns.end(), [turn](int64_t t) { return t >= turn; });
  if (chosen == turns.end()) return {};
  const int64_t c = *chosen;
  // The destructor deletes the undone turns on every return below, errors included. It must run
  // after the chosen checkpoint has been copied, which scope exit ensures.
  struct RemoveUndone {
    const std::string& session;
    std::vector<int64_t> turns;
    ~RemoveUndone() {
      for (int64_t t : turns) removeBlenderCheckpoint(session, t);
    }
  } removeUndone{sessionID, std::vector<int64_t>(chosen, turns.end())};

  auto running = connectRunningBlender();
  if (!running) return {};
  std::string scenePath;
  if (auto text = readBlenderRegular(sidePath(sessionID, c))) {
    if (auto doc = base::parseJson(*text); doc && doc->is_object() && doc->contains("filepath") &&
                                           (*doc)["filepath"].is_string()) {
      scenePath = checkpointScenePath((*doc)["filepath"].get<std::string>());
    }
  }
  // Blender opens this copy because the checkpoint itself is deleted on return. The name does not
  // match the turn pattern, so it is never listed as a checkpoint.
  const std::string restored = base::joinPath(blenderCheckpointDir(sessionID), "restored.blend");
  if (auto s = copyBlenderFile(blenderCheckpointPath(sessionID, c), restored); !s) return s;
  // A checkpoint saved while an earlier restore was open can record restored.blend as its scene
  // path. That is a working copy, so it is treated as no path.
  if (!scenePath.empty() && platform::samePathName(base::cleanPath(scenePath), base::cleanPath(restored))) {
    scenePath.clear();
  }
  auto run = runBlenderCode(*running, blenderCheckpointRestoreCode(restored, scenePath), 120, 130s);
  if (!run) return base::fail(fmt::format("could not reach Blender: {}", run.error().text()));
  if (!run->ok) {
    return base::fail(fmt::format("Blender could not reopen the checkpoint: {}", base::trimSpaceCopy(run->error.value_or(""))));
  }
  return {};
}

}  // namespace kavrino::blender
