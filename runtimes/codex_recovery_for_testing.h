// A private world for the configuration recovery tests: user data folder, Codex home,
// HOME and TMPDIR in a folder of the test's own, the logger's output captured, and every
// process-wide recovery state forgotten before and after.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "runtimes/codex_config_diagnosis.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_recovery_homes.h"

namespace kavrino::runtimes::recovery_fixture {

// The pinned Codex CLI of the end-to-end tests, or empty when it is not installed.
inline std::string realCodex() {
  std::string bin = std::string(KAVRINO_SOURCE_DIR) + "/tests/e2e/node_modules/.bin/codex";
  return std::filesystem::exists(bin) ? bin : "";
}

class RecoveryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-recovery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    userData = dir + "/userdata";
    codexHome = dir + "/home/.codex";
    for (const auto& d : {userData, codexHome, dir + "/tmp"}) std::filesystem::create_directories(d);
    for (const char* name : {"KAVRINO_USERDATA", "CODEX_HOME", "HOME", "TMPDIR", "KAVRINO_CODEX_CONFIG_RECOVERY", "PATH"})
      saved.emplace_back(name, base::env::lookup(name));
    base::env::set("KAVRINO_USERDATA", userData);
    base::env::set("CODEX_HOME", codexHome);
    base::env::set("HOME", dir + "/home");
    base::env::set("TMPDIR", dir + "/tmp");
    base::env::unset("KAVRINO_CODEX_CONFIG_RECOVERY");
    logPath = dir + "/log.txt";
    logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd);
    resetAll();
  }
  void TearDown() override {
    resetAll();
    base::log::setStderrForTesting(-1);
    ::close(logFd);
    for (const auto& [name, value] : saved) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void resetAll() {
    resetCodexConfigDiagnosisForTesting();
    resetCodexConfigRolloutForTesting();
    resetCodexConfigRecoveryHomesForTesting();
  }
  // What was logged since the last call.
  std::string takeLog() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(::ftruncate(logFd, 0), 0);
    ::lseek(logFd, 0, SEEK_SET);
    return ss.str();
  }
  void write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  std::string configPath() const { return codexHome + "/config.toml"; }
  // A stand-in for the Codex executable's loader: runs body as a shell script.
  std::string validatorScript(const std::string& body) {
    std::string p = dir + "/validator.sh";
    write(p, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  // One that refuses every copy with a duplicate key at line 2, column 1, at once.
  std::string refusingValidator() {
    return validatorScript(
        "echo '{\"error\":{\"message\":\"m\",\"data\":{\"reason\":\"configLoad\",\"filePath\":\"'$CODEX_HOME'/"
        "config.toml\",\"line\":2,\"column\":1,\"detail\":\"x:2:1: duplicate key\"}}}'\n");
  }

  // This test executable run again on the same folders with only the test `filter`, and
  // `marker`=1 in its environment; readMarkedLine gives the text after "<marker>=" on
  // the line the child prints.
  base::ProcessPtr rerun(const std::string& filter, const std::string& marker) {
    base::SpawnOptions opts;
    opts.path = "/proc/self/exe";
    opts.args = {"--gtest_filter=" + filter};
    auto env = base::env::environment();
    env.push_back(marker + "=1");
    opts.env = env;
    opts.stderrMode = base::Stdio::Null;
    auto p = base::Process::spawn(opts);
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(nullptr);
  }
  static std::string readMarkedLine(const base::ProcessPtr& p, const std::string& marker) {
    if (!p) return "";
    base::LineReader reader(p->takeStdout());
    std::string line, found;
    while (reader.next(line).value_or(false))
      if (line.rfind(marker + "=", 0) == 0) found = line.substr(marker.size() + 1);
    (void)p->wait();
    return found;
  }

  std::string dir, userData, codexHome, logPath;
  int logFd = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace kavrino::runtimes::recovery_fixture
