// A private HOME, XDG_CONFIG_HOME, CODEX_HOME and TMPDIR for one test, restored and
// removed at its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "agentenv/local_settings.h"

namespace kavrino::extensions::testing_support {

class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this buffer, so it has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kavrino-extensions-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Saved before the first ASSERT and the first change: GoogleTest runs TearDown even when SetUp
    // fails, and it must then find the old values.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CODEX_HOME", "TMPDIR", "USERPROFILE"})
      saved_.emplace_back(name, base::env::lookup(name));
    ASSERT_TRUE(base::makeDirs(root_ + "/home/.codex", 0700));
    ASSERT_TRUE(base::makeDirs(root_ + "/tmp", 0700));
    base::env::set("HOME", root_ + "/home");
    base::env::set("XDG_CONFIG_HOME", root_ + "/config");
    // SetUp creates home/.codex and tmp on disk; this folder and config are just paths until
    // something creates them.
    base::env::set("CODEX_HOME", root_ + "/codex");
    base::env::set("TMPDIR", root_ + "/tmp");
    base::env::unset("USERPROFILE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string settingsPath() const { return agentenv::kavrinoLocalSettingsPath(); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  // No value marks a variable that was unset, which TearDown unsets again instead of leaving it
  // empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kavrino::extensions::testing_support
