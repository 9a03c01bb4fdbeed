// The shell snapshots a killed Codex app-server leaves in its home: only the ones that
// process made for its threads go.
#include "codex/shell_snapshots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kavrino::codex {
namespace shell_snapshots_test {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

class SnapshotHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavrino-codex-snapshots-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    fs::create_directories(home + "/shell_snapshots");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void put(const std::string& name) { std::ofstream(home + "/shell_snapshots/" + name) << "# Snapshot file\n"; }
  bool has(const std::string& name) { return fs::exists(fs::symlink_status(home + "/shell_snapshots/" + name)); }
  std::string home;
};

TEST_F(SnapshotHome, RemovesOnlyWhatTheProcessMadeForItsThreads) {
  const system_clock::time_point from{nanoseconds(1'000'000'000)}, to{nanoseconds(2'000'000'000)};
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"thread-a.1500000000.sh", true},       // finished, made while the process lived
      {"thread-a.tmp-1000000000", true},      // still being written, at the first instant
      {"thread-b.2000000000.sh", true},       // the process's other thread, at the last instant
      {"thread-a.999999999.sh", false},       // an earlier process's
      {"thread-a.2000000001.sh", false},      // a later process's
      {"thread-c.1500000000.sh", false},      // a thread the process did not run
      {"thread-a.1500000000.bak", false},     // not a snapshot's name
      {"thread-a.15e8.sh", false},            // no time in the name
      {"thread-a.sh", false},
      {"thread-ab.1500000000.sh", false},     // the id is the whole part before the dot
  };
  for (const Case& c : cases) put(c.name);
  fs::create_directory(home + "/shell_snapshots/thread-b.1600000000.sh");
  fs::create_symlink(home + "/outside", home + "/shell_snapshots/thread-b.1700000000.sh");

  EXPECT_EQ(removeCodexShellSnapshots(home, {"thread-a", "thread-b"}, from, to), 3u);
  for (const Case& c : cases) EXPECT_EQ(has(c.name), !c.removed) << c.name;
  EXPECT_TRUE(has("thread-b.1600000000.sh")) << "a folder is left alone";
  EXPECT_TRUE(has("thread-b.1700000000.sh")) << "a link is left alone";

  // Nothing to do: no threads, no home, no folder.
  EXPECT_EQ(removeCodexShellSnapshots(home, {}, from, to), 0u);
  EXPECT_EQ(removeCodexShellSnapshots("", {"thread-c"}, from, to), 0u);
  EXPECT_EQ(removeCodexShellSnapshots(home + "/missing", {"thread-c"}, from, to), 0u);
}

TEST(CodexHomeOfEnvironment, CodexHomeElseHomeDotCodex) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"HOME=/u", "CODEX_HOME=/c/"}, "/c"},
      {{"CODEX_HOME=/first", "CODEX_HOME=/second"}, "/first"},
      {{"CODEX_HOME= ", "HOME=/u"}, "/u/.codex"},
      {{"HOME=/u"}, "/u/.codex"},
      {{"CODEX_HOME=relative", "HOME=/u"}, ""},
      {{"HOME=relative"}, ""},
      {{"CODEX_HOMEX=/c", "PATH=/bin"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(codexHomeOfEnvironment(c.env), c.want) << ::testing::PrintToString(c.env);
}

}  // namespace shell_snapshots_test
}  // namespace kavrino::codex
