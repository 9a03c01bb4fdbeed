/*
 * Builds the Blender paths by joining fixed names onto one root, so a change of the user data
 * folder moves them together. Two process-wide atomics steer the choice of work folder and state
 * file and the link check; the code here only reads them. The lookup of user folders tries
 * Documents first, tests it by really creating a file and remembers success in a mutex-guarded
 * set, and otherwise falls back below the data folder.
 */
#include "blender/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {

std::atomic<bool> blenderConfined{false};
std::atomic<int> blenderConfinedRestarts{0};

std::string userDataDir() {
  if (std::string dir = base::env::trimmed("KAVRINO_USERDATA"); !dir.empty()) return dir;
  std::string config = platform::userConfigDir();
  return config.empty() ? "" : base::joinPath(config, "kavrino");
}

std::string blenderDataDir() { return base::joinPath(userDataDir(), "blender"); }

namespace {
std::string inData(const char* name) { return base::joinPath(blenderDataDir(), name); }
}  // namespace

std::string blenderRunDir() { return inData("run"); }
std::string blenderRunStatePath() { return base::joinPath(blenderRunDir(), "adapter-state.json"); }
std::string blenderLegacyStatePath() { return inData("adapter-state.json"); }
std::string blenderTokenPath() { return inData("adapter-token"); }
std::string blenderLockPath() { return inData("launch.lock"); }
std::string blenderRecoverLockPath() { return inData("recover.lock"); }
std::string blenderLogPath() { return inData("blender.log"); }
std::string blenderAdapterScriptPath() { return inData("kavrino_blender_adapter.py"); }
std::string blenderLaunchedAdapterPath() { return inData("kavrino_blender_adapter.launched.py"); }
std::string blenderPreviousAdapterPath() { return inData("kavrino_blender_adapter.previous.py"); }
std::string blenderCheckpointRoot() { return inData("checkpoints"); }
std::string blenderConfinedMarkerPath() { return inData("confined-blender"); }
std::string blenderDocumentsBlockedPath() { return inData("documents-blocked"); }
std::string blenderLaunchRecordPath() { return inData("launched-blenders.json"); }

std::string blenderWorkDir() { return blenderConfined.load() ? blenderRunDir() : blenderDataDir(); }
// With the flag clear this is {data}/adapter-state.json, with it set
// {data}/run/adapter-state.json. The work folder and, through it, the pycache folder switch on the
// same flag, which is loaded anew at each call.
std::string blenderStatePath() { return blenderConfined.load() ? blenderRunStatePath() : blenderLegacyStatePath(); }
std::string blenderPycacheDir() { return base::joinPath(blenderWorkDir(), "pycache"); }

bool blenderLinkSafe() {
  if (blenderConfined.load() || blenderConfinedRestarts.load() > 0) return true;
  struct stat st;
  // lstat looks at the entry itself, so even a marker that is a dangling link counts as present.
  return ::lstat(blenderConfinedMarkerPath().c_str(), &st) == 0;
}

bool blenderFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string documentsKavrinoFolder(const std::string& name) {
  std::string docs = platform::documentsDir();
  if (docs.empty()) return "";
  std::string top = base::joinPath(docs, "Kavrino");
  return name.empty() ? top : base::joinPath(top, name);
}

bool blenderDocumentsBlocked() {
  struct stat st;
  return ::lstat(blenderDocumentsBlockedPath().c_str(), &st) == 0;
}

namespace {
std::mutex gWritableMu;
std::set<std::string> gWritable;  // guarded by gWritableMu; only grows
}  // namespace

bool writableDir(const std::string& path) {
  struct stat st;
  {
    // The lock covers only the lookup, not the slower probe below. Two threads may therefore probe
    // one folder together; the random suffix keeps their files apart and the second insert changes
    // nothing.
    std::lock_guard lock(gWritableMu);
    if (gWritable.count(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  if (!base::makeDirs(path, 0755)) return false;
  auto suffix = base::secureRandomBytes(8);
  if (!suffix) return false;
  std::string probe = base::joinPath(path, ".kavrino-write-check-" + base::hexEncode(*suffix));
  // Creating a file shows what mode bits alone can't, such as a read-only mount. O_EXCL makes the
  // open fail rather than reuse an entry of that name.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  std::lock_guard lock(gWritableMu);
  gWritable.insert(path);
  return true;
}

std::string kavrinoFolder(const std::string& name, const std::string& fallback) {
  std::string docs = documentsKavrinoFolder(name);
  // The blocked check must come before writableDir, which creates the folder it tests: a blocked
  // Documents folder is then never touched.
  if (!docs.empty() && !blenderDocumentsBlocked() && writableDir(docs)) return docs;
  std::string dir = base::joinPath(blenderDataDir(), fallback);
  (void)base::makeDirs(dir, 0755);  // a writer that uses it meets the error itself
  return dir;
}

}  // namespace kavrino::blender
