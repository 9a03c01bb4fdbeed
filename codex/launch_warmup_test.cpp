// The launch warm-up: the codex-used marker, which Codex it warms, and how it stages and
// stops.
#include "codex/launch_warmup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <re2/re2.h>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/log.h"

namespace kavrino::codex {
namespace launch_warmup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a content check fails instead of
// throwing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the marker, the log and the runtime files in a temporary directory and replaces the
// runtime operations. found_ sets which executable the lookup reports, and finds counts the
// lookups.
class Warmup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavrino-warmup-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // Saved as optionals, so TearDown can tell a variable that was unset from one that was empty.
    for (const char* name : {"KAVRINO_USERDATA", "KAVRINO_HELPER_FIRST_OUTPUT_DISABLED"}) {
      saved_.emplace_back(name, base::env::lookup(name));
    }
    base::env::set("KAVRINO_USERDATA", dir_);
    base::env::set("KAVRINO_HELPER_FIRST_OUTPUT_DISABLED", "");
    binary_ = dir_ + "/codex/codex";
    fs::create_directories(dir_ + "/codex");
    std::ofstream(binary_) << "main-binary";
    std::ofstream(dir_ + "/codex/codex-code-mode-host") << "host-binary";
    logPath_ = dir_ + "/log.txt";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd_);
    resetCodexUsedNoteForTesting();
    auto& ops = codexWarmupRuntimeOps();
    // The warm-up task calls this from its own thread, which is why the counter is atomic.
    ops.findBinary = [this]() -> base::Result<std::string> {
      finds++;
      return found_;
    };
    ops.managedBinaryPath = [this]() -> std::optional<std::string> { return binary_; };
    ops.integrity = [](const std::string&) { return runtimes::codexIntegrityVerdict{runtimes::codexIntegrityVerified, ""}; };
    ops.installedComplete = [](const std::string&) { return true; };
    ops.pairVerdict = [](const std::string&) { return 1; };
    ops.copyDir = [this](const std::string&) -> base::Result<std::string> { return dir_ + "/copies/rust-v1"; };
    found_ = binary_;
  }
  // The task must end first: it calls lambdas that hold this fixture and works in the directory
  // that is removed below.
  void TearDown() override {
    // The stop returns as soon as the warmup has ended; the limit only catches a hang.
    ASSERT_TRUE(stopCodexLaunchWarmup(30s));
    base::log::setStderrForTesting(-1);
    resetCodexWarmupRuntimeOpsForTesting();
    resetCodexUsedNoteForTesting();
    for (auto& [name, value] : saved_) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log() { return readAll(logPath_); }

  std::string dir_, binary_, found_, logPath_;
  int logFd_ = -1;
  std::atomic<int> finds{0};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Warmup, MarkerIsWrittenOncePrivately) {
  const std::string marker = dir_ + "/state/codex-used";
  EXPECT_EQ(codexUsedMarkerPath(), marker);
  EXPECT_FALSE(codexUsedOnThisMachine());
  noteCodexUsedOnThisMachine();
  ASSERT_TRUE(codexUsedOnThisMachine());
  EXPECT_TRUE(RE2::FullMatch(readAll(marker), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")) << readAll(marker);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With the file gone, a second note still writes nothing, which shows that the flag in memory
  // decides and not the file.
  fs::remove(marker);
  noteCodexUsedOnThisMachine();  // once per process
  EXPECT_FALSE(codexUsedOnThisMachine());

  base::env::set("KAVRINO_USERDATA", " ");
  EXPECT_EQ(codexUsedMarkerPath(), "");
  EXPECT_FALSE(codexUsedOnThisMachine());
}

TEST_F(Warmup, StepTimerRecordsStepsInOrder) {
  codexLaunchStepTimer timer;
  timer.mark("verify");
  timer.mark("stage");
  EXPECT_TRUE(RE2::FullMatch(timer.text(), R"(verify=\d+ stage=\d+)")) << timer.text();
}

// Three calls with one thing changed each time: an executable outside the managed path is skipped
// without a log line, a corrupt one is logged but not copied, and a verified one is staged.
TEST_F(Warmup, WarmsOnlyTheManagedRuntime) {
  int copies = 0;
  // A plain file copy takes the place of the real one, so the test can count the calls and compare
  // the contents. It runs on the test's own thread, so a simple int is enough.
  codexWarmupRuntimeOps().copyFile = [&](const std::string& from, const std::string& to) -> base::Status {
    copies++;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return {};
  };
  found_ = "/usr/bin/codex";  // found on PATH
  warmCodexLaunchRuntime("api-key handshake");
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(log().find("[CODEX][WARMUP]"), std::string::npos) << log();

  found_ = binary_;
  codexWarmupRuntimeOps().integrity = [](const std::string&) {
    return runtimes::codexIntegrityVerdict{runtimes::codexIntegrityCorrupt, "sha256_mismatch"};
  };
  warmCodexLaunchRuntime("api-key handshake");
  EXPECT_EQ(copies, 0);
  EXPECT_NE(log().find("engine binary failed its integrity check (sha256_mismatch); leaving the repair to the launch "
                       "(reason=api-key handshake)"),
            std::string::npos);

  codexWarmupRuntimeOps().integrity = [](const std::string&) {
    return runtimes::codexIntegrityVerdict{runtimes::codexIntegrityVerified, ""};
  };
  warmCodexLaunchRuntime("api-key handshake");
  // One copy is the executable and the other its code-mode host.
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(readAll(dir_ + "/copies/rust-v1/codex"), "main-binary");
  EXPECT_EQ(readAll(dir_ + "/copies/rust-v1/codex-code-mode-host"), "host-binary");
  EXPECT_TRUE(RE2::PartialMatch(log(), R"(engine runtime warm in \S+ \(reason=api-key handshake\) steps_ms verify=\d+ stage=\d+)"))
      << log();
}

TEST_F(Warmup, NeedsTheMarkerAndStopsMidStaging) {
  // Without the marker this returns before it claims the running flag, so the stop finds nothing
  // to wait for and reports true.
  startCodexLaunchWarmup("key", "api-key handshake");
  EXPECT_TRUE(stopCodexLaunchWarmup(30s));
  EXPECT_EQ(finds.load(), 0);  // no marker: nothing starts

  noteCodexUsedOnThisMachine();
  auto stopResult = std::make_shared<std::promise<bool>>();
  auto stopped = stopResult->get_future();
  // The stop runs on another thread because it waits for the warm-up task, and this copy is part
  // of that task; called here, it would wait for itself until the 30 s ran out. The loop holds the
  // copy open until the request is visible, so the check that follows the first copy must see it.
  // Staging ends there, and the promise is set once.
  codexWarmupRuntimeOps().copyFile = [stopResult](const std::string&, const std::string&) -> base::Status {
    // Shutdown arrives while the executable is being copied.
    std::thread([stopResult] { stopResult->set_value(stopCodexLaunchWarmup(30s)); }).detach();
    while (!codexWarmupStopRequested()) std::this_thread::yield();
    return {};
  };
  startCodexLaunchWarmup("key", "api-key handshake");
  // Waits until the stop has returned, and true means the task has ended, so its log line is
  // already written when the checks below read it.
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(finds.load(), 1);
  EXPECT_NE(log().find("[CODEX][WARMUP] runtime not staged (incomplete, mismatched pair or shutting down); leaving it "
                       "to the launch (reason=api-key handshake)"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(dir_ + "/copies/rust-v1/codex-code-mode-host"));
}

}  // namespace launch_warmup_test
}  // namespace kavrino::codex
