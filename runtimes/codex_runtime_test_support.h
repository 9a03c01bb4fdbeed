// Test helpers for the managed Codex runtime: a runtime under a private user data folder
// (shell scripts in place of the executables), the log of a scope, and environment
// variables restored at the end of a test.
#pragma once

#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "runtimes/codex_binary.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
      if (it->second) base::env::set(it->first, *it->second);
      else base::env::unset(it->first);
    }
  }
  void set(const std::string& name, const std::string& value) {
    old_.emplace_back(name, base::env::lookup(name));
    base::env::set(name, value);
  }
  void unset(const std::string& name) {
    old_.emplace_back(name, base::env::lookup(name));
    base::env::unset(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// What the logger writes during the scope.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_.path() + "/log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(fd_);
  }
  ~LogCapture() {
    base::log::setStderrForTesting(-1);
    ::close(fd_);
  }
  std::string text() const { return base::readFile(dir_.path() + "/log").value_or(""); }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  size_t count(std::string_view needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// USERDATA/codex/codex as a script that prints its version and counts its runs, and the
// code-mode host beside it. KAVRINO_USERDATA names the folder while it lives; the release
// host is a closed loopback port, so installs fail at once.
class ManagedRuntime {
 public:
  explicit ManagedRuntime(const std::string& version = "0.160.0") {
    userData = dir.path() + "/userdata";
    P = userData + "/codex/codex";
    host = userData + "/codex/codex-code-mode-host";
    env.set("KAVRINO_USERDATA", userData);
    env.set("KAVRINO_GITHUB_API_URL", "http://127.0.0.1:1");
    env.set("KAVRINO_GITHUB_URL", "http://127.0.0.1:1");
    env.unset("KAVRINO_DISABLE_AUTO_UPGRADE");
    writeMain(version);
  }
  void writeMain(const std::string& version, int exitCode = 0) {
    dir.put("userdata/codex/codex", "#!/bin/sh\necho run >> '" + dir.path() + "/runs'\necho codex-cli " + version +
                                        "\n" + (exitCode != 0 ? "exit " + std::to_string(exitCode) + "\n" : ""),
            0755);
  }
  void writeHost(const std::string& content) { dir.put("userdata/codex/codex-code-mode-host", content, 0755); }
  // version.json listing both assets (or the main one only) with the given host digest.
  void record(const std::string& version, bool listHost, const std::string& hostDigest = "",
              const std::string& mainDigest = "") {
    CodexAssetNames n = codexAssetNames();
    std::vector<std::string> assets = {n.main};
    if (listHost) assets.push_back(n.host);
    EXPECT_TRUE(writeCodexVersionInfoWithDigests(P, version, n.main, assets, mainDigest, hostDigest));
  }
  // Host and record of a complete runtime whose pair matches.
  void makeComplete(const std::string& hostContent = "host-bytes") {
    writeHost(hostContent);
    record("rust-v0.160.0", true, base::hexEncode(base::sha256(hostContent)));
  }
  int runs() const {
    auto t = base::readFile(dir.path() + "/runs");
    return t ? static_cast<int>(std::count(t->begin(), t->end(), '\n')) : 0;
  }

  TempDir dir;
  ScopedEnv env;
  std::string userData, P, host;
};

}  // namespace kavrino::runtimes::testing
