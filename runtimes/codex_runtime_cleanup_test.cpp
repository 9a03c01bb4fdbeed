/*
 * Runs the cleanup against a real folder tree under a private user data folder and checks both the
 * counters it returns and what is left on disk. The cleanup tests fill a Runtime with launch
 * copies whose file times are set back and call runCodexRuntimeCleanup directly, without delay or
 * background task. The removal hook is process-wide, so a test that replaces it has to put a
 * working one back.
 */
#include "runtimes/codex_runtime_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <csignal>

#include "base/file_lock.h"
#include "base/process.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_copy.h"
#include "runtimes/codex_runtime_lock.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_runtime_cleanup_test {

using testing::LogCapture;
using testing::ManagedRuntime;
namespace fs = std::filesystem;

const std::string kMarker(kCodexRuntimeCopyMarker);
const std::string kHex = "0123456789abcdef";

// USERDATA/codex/runtime with launch-copy folders made to order.
struct Runtime : ManagedRuntime {
  Runtime() {
    makeComplete();
    root = userData + "/codex/runtime";
    current = fs::path(*codexRuntimeCopyDir(P)).filename();
    fs::create_directories(root);
  }
  // A folder with these files, everything in it last changed `age` ago.
  std::string copy(const std::string& name, const std::map<std::string, std::string>& files,
                   std::chrono::seconds age = std::chrono::hours(25)) {
    std::string folder = root + "/" + name;
    fs::create_directories(folder);
    for (const auto& [file, content] : files) {
      EXPECT_TRUE(base::atomicWriteFile(folder + "/" + file, content, {.mode = file == kMarkerName ? 0644u : 0755u}));
    }
    // Ageing comes last, because writing a file also renews the folder's own modification time.
    age_(folder, age);
    return folder;
  }
  // Stamps the direct entries and the folder without following links. Fractions of a second are
  // cut off, so things look up to one second older, which margins such as 25 h against 24 h
  // absorb.
  void age_(const std::string& folder, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    for (const auto& e : fs::directory_iterator(folder)) {
      ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    ::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  static constexpr const char* kMarkerName = ".kavrino-runtime-copy";
  std::string root, current;
};

// Has to stay below kMarker: objects of one source file are initialised in order of declaration,
// and the marker text is copied here.
const std::map<std::string, std::string> kCopyFiles = {
    {"codex", "exe"}, {"codex-code-mode-host", "host"}, {Runtime::kMarkerName, kMarker}};

// Candidates are the stale, recent and marker-only copies; the current one, though 48 h old, is
// counted apart. The seven unknown entries are the six in keep and the loose file.
TEST(CodexRuntimeCleanup, JudgesEveryFolderShape) {
  Runtime rt;
  rt.copy(rt.current, kCopyFiles, std::chrono::hours(48));
  std::string stale = rt.copy("0.1.0-" + kHex, kCopyFiles);
  std::string recent = rt.copy("0.2.0-" + kHex, kCopyFiles, std::chrono::hours(23));
  std::string markerOnly = rt.copy("0.3.0-" + kHex, {{Runtime::kMarkerName, kMarker}});
  // Six near misses, by index: a foreign marker text, an unexpected file name, a 65-character
  // version, upper-case hex digits, and two that get a subfolder and a symlink below.
  std::string keep[] = {
      rt.copy("0.4.0-" + kHex, {{"codex", "exe"}, {Runtime::kMarkerName, "another marker\n"}}),
      rt.copy("0.5.0-" + kHex, {{"codex", "exe"}, {"notes.txt", "x"}}),
      rt.copy(std::string(65, 'a') + "-" + kHex, kCopyFiles),
      rt.copy("0.6.0-0123456789ABCDEF", kCopyFiles),
      rt.copy("0.7.0-" + kHex, {{"codex", "exe"}}),
      rt.copy("0.8.0-" + kHex, {{"codex", "exe"}}),
  };
  // Both changes renew the folder's time after ageing, yet the folders are expected under
  // kept_unknown and not kept_recent: being recognised comes before being old enough.
  fs::create_directories(keep[4] + "/sub");
  fs::create_symlink("/bin/sh", keep[5] + "/codex-code-mode-host");
  ASSERT_TRUE(base::atomicWriteFile(rt.root + "/loose-file", "x"));

  codexRuntimeCleanupResult r = runCodexRuntimeCleanup(false);
  EXPECT_EQ(r.summary(),
            "candidates=3 removed=2 kept_current=1 kept_in_use=0 kept_recent=1 kept_unknown=7 remnants=0 "
            "remnants_done=0 failed=0 budget_expired=false skipped=");
  // The stale copy gives 3 (exe), 4 (host) and 38 (marker) bytes, the marker-only one another 38.
  EXPECT_EQ(r.bytes_freed, 3 + 4 + 38 + 38);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(markerOnly));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(rt.root + "/" + rt.current));
  for (const auto& k : keep) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(fs::exists(keep[4] + "/sub"));
}

// With the 60 s cutoff of shutdown, the current copy at 120 s is old enough to go, the one at 10 s
// is not, and the third, also at 120 s, stays because a process runs from it.
TEST(CodexRuntimeCleanup, ShutdownRemovesTheIdleCurrentCopyButNotOneInUse) {
  Runtime rt;
  std::string current = rt.copy(rt.current, kCopyFiles, std::chrono::seconds(120));
  std::string fresh = rt.copy("0.1.0-" + kHex, kCopyFiles, std::chrono::seconds(10));
  std::string running = rt.copy("0.2.0-" + kHex, {{Runtime::kMarkerName, kMarker}}, std::chrono::seconds(120));
  fs::copy_file("/bin/sleep", running + "/codex");
  // Copying the executable in renewed the times; without a second ageing the folder could be kept
  // as recent instead of in use.
  rt.age_(running, std::chrono::seconds(120));
  base::SpawnOptions opts;
  opts.path = running + "/codex";
  opts.args = {"60"};
  auto child = base::Process::spawn(opts);
  ASSERT_TRUE(child) << child.error().text();

  codexRuntimeCleanupResult r = runCodexRuntimeCleanup(true);
  (void)(*child)->signal(SIGKILL);
  (void)(*child)->wait();
  EXPECT_EQ(r.candidates, 3);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.kept_in_use, 1);
  EXPECT_EQ(r.kept_recent, 1);
  EXPECT_FALSE(fs::exists(current));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(running + "/codex"));
}

TEST(CodexRuntimeCleanup, RefusesRedirectedRootsAndYieldsToOtherHolders) {
  Runtime rt;
  std::string stale = rt.copy("0.1.0-" + kHex, kCopyFiles);
  {  // held through another open file of the lock, as another process would
    base::FileLock held = *base::FileLock::tryAcquire(rt.root + "/.cleanup.lock");
    EXPECT_EQ(runCodexRuntimeCleanup(false).skipped, "another_cleaner");
  }
  {
    // The folder scan comes before this lock is tried, hence one candidate but nothing removed.
    auto copyLock = tryCodexRuntimeCopyLock(rt.P);
    ASSERT_TRUE(copyLock);
    codexRuntimeCleanupResult r = runCodexRuntimeCleanup(false);
    EXPECT_EQ(r.skipped, "launch_lock_held");
    EXPECT_EQ(r.candidates, 1);
    EXPECT_TRUE(fs::exists(stale));
  }
  fs::rename(rt.root, rt.userData + "/codex/real-runtime");
  fs::create_directory_symlink(rt.userData + "/codex/real-runtime", rt.root);
  LogCapture log;
  EXPECT_EQ(runCodexRuntimeCleanup(false).summary(), "skipped=root_redirected");
  EXPECT_TRUE(log.has("not cleaning: the runtime folder is not a plain folder (redirected)"));
  fs::remove(rt.root);
  fs::rename(rt.userData + "/codex/real-runtime", rt.root);
  // Now the runtime folder is real again but its parent is the link, which has to be refused just
  // the same.
  fs::rename(rt.userData + "/codex", rt.userData + "/codex-real");
  fs::create_directory_symlink(rt.userData + "/codex-real", rt.userData + "/codex");
  EXPECT_EQ(runCodexRuntimeCleanup(false).skipped, "root_redirected");
  EXPECT_TRUE(fs::exists(rt.userData + "/codex-real/runtime/0.1.0-" + kHex));
}

TEST(CodexRuntimeCleanup, HalfDeletedCopyBecomesAMarkedRemnantFinishedLater) {
  Runtime rt;
  std::string stale = rt.copy("0.1.0-" + kHex, kCopyFiles);
  // Refuses only the host file, so the copy can lose codex but never be emptied.
  codexCleanupRemoveFile = [](const std::string& path) -> base::Status {
    if (base::endsWith(path, "codex-code-mode-host")) return base::fail(base::errnoError("remove " + path, EACCES));
    ::unlink(path.c_str());
    return {};
  };
  LogCapture log;
  codexRuntimeCleanupResult r = runCodexRuntimeCleanup(false);
  codexCleanupRemoveFile = [](const std::string& path) -> base::Status {
    if (::unlink(path.c_str()) != 0) return base::fail(base::errnoError("remove " + path, errno));
    return {};
  };
  EXPECT_EQ(r.remnants, 1);
  EXPECT_EQ(r.removed, 0);
  std::string remnant = stale + ".remnant-" + std::to_string(::getpid());
  EXPECT_FALSE(fs::exists(remnant + "/codex"));
  EXPECT_EQ(base::readFile(remnant + "/" + Runtime::kMarkerName).value_or(""), kMarker);
  EXPECT_TRUE(log.has("a stale copy was only partly removed; a later cleanup finishes it"));

  // The remnant was changed a moment ago and a background run still finishes it, so the 24 h
  // cutoff does not hold remnants back.
  r = runCodexRuntimeCleanup(false);
  EXPECT_EQ(r.remnants_done, 1);
  EXPECT_FALSE(fs::exists(remnant));
}

TEST(CodexRuntimeCleanup, SwitchedOffOnlyByZero) {
  testing::ScopedEnv env;
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"0", false}, {" 0 ", false}, {"1", true}, {"", true}, {"00", true}, {"off", true}}) {
    env.set("KAVRINO_CODEX_RUNTIME_CLEANUP", value);
    EXPECT_EQ(codexRuntimeCleanupEnabled(), on) << value;
  }
}

}  // namespace codex_runtime_cleanup_test
}  // namespace kavrino::runtimes
