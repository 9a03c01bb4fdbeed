// A temporary folder with the scripted fake Claude CLI (tests/fakes/fake_claude.cpp) as
// the session's executable, the record of what it saw, and a collector of stream
// messages. For tests that drive real child processes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "claude/driver_hooks.h"
#include "claude/persistent_process.h"
#include "session/session.h"

namespace kavrino::claude::testing {

// The arguments and inputs of one run of the fake, each in the order recorded.
struct SeenByFake {
  std::vector<std::string> args, inputs;
};

// Undoes the escaping that keeps a value with tabs or newlines on one record line. Going through
// once from the left matters: backslash, backslash, n yields a backslash and an n, not a newline.
// A lone backslash at the end is kept.
inline std::string unescapeRecord(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What the last child started saw.
inline SeenByFake readFakeRecord(const std::string& path) {
  SeenByFake r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    std::string kind = line.substr(0, tab);
    std::string val = tab == std::string::npos ? "" : unescapeRecord(line.substr(tab + 1));
    // A pid line opens a new run and drops what was read before it, so only the last child's
    // entries are returned. A missing record file gives an empty result.
    if (kind == "pid") r = SeenByFake{};
    else if (kind == "arg") r.args.push_back(val);
    else if (kind == "in") r.inputs.push_back(val);
  }
  return r;
}

// Collects messages under a lock, so a callback on one thread and a test reading on another do not
// collide. The callback holds a pointer to the sink, which must therefore outlive the session's
// use of it.
struct MessageSink {
  std::mutex mu;
  std::vector<desktopwire::StreamMessage> msgs;
  session::StreamCallback callback() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    };
  }
  // "type content" per message.
  std::vector<std::string> view() {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (auto& m : msgs) v.push_back(m.Content.empty() ? m.Type : m.Type + " " + m.Content);
    return v;
  }
  size_t count(const std::string& type) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& m : msgs) n += m.Type == type;
    return n;
  }
};

class FakeCLITest : public ::testing::Test {
 protected:
  // The environment points at the new folder before the session is created, so a child started
  // later finds its script, record and configuration there.
  void SetUp() override {
    char tmpl[] = "/tmp/claude_ctl_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("TMPDIR", dir_);
    base::env::set("CLAUDE_CONFIG_DIR", dir_ + "/config");
    base::env::set("FAKE_CLAUDE_RECORD", dir_ + "/record");
    base::env::set("FAKE_CLAUDE_SCRIPT", dir_ + "/script");
    setFindClaudeBinary([]() -> base::Result<std::string> { return std::string(KAVRINO_FAKE_CLAUDE); });
    resetDriverHooksForTesting();
    s_ = session::NewClaudeSession("chat-ctl", dir_);
    s_->claudeAPIProxyEnabled = false;
  }
  // Children are ended before the folder is removed, since they may still be writing their record
  // into it.
  void TearDown() override {
    s_->killProcesses(false);
    // The server installs the process teardown at start-up; a test ends its children itself.
    teardownSessionProcesses(*s_, false);
    setFindClaudeBinary(nullptr);
    resetDriverHooksForTesting();
    for (const char* name : {"FAKE_CLAUDE_RECORD", "FAKE_CLAUDE_SCRIPT", "CLAUDE_CONFIG_DIR"}) base::env::unset(name);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a child is started. A second call replaces the first script.
  void script(const std::string& text) { std::ofstream(dir_ + "/script") << text; }
  // Reads the file anew on each call, so a test can call it again as the child progresses.
  SeenByFake seen() { return readFakeRecord(dir_ + "/record"); }

  std::string dir_;
  session::ClaudeSessionPtr s_;
};

}  // namespace kavrino::claude::testing
