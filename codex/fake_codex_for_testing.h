// Starts the scripted fake app-server (tests/fakes/fake_codex.cpp) for the engine's tests
// and reads what it saw and what the server logged.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/testing_eventually.h"
#include "codex/app_server_client.h"
#include "runtimes/codex_binary.h"
#include "session/session.h"

namespace kavrino::codex::testing {

class FakeCodex {
 public:
  explicit FakeCodex(const std::string& script = "") {
    char tmpl[] = "/tmp/kavrino-fakecodex-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    scriptPath_ = dir_ + "/script";
    recordPath_ = dir_ + "/record";
    logPath_ = dir_ + "/log";
    EXPECT_TRUE(base::atomicWriteFile(scriptPath_, script));
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd_);
    session_ = session::NewClaudeSession("chat-1", dir_);
    // A prompt asks the product's site for the first-output switch: never the real one.
    if (base::env::get("KAVRINO_CODEX_AI_API_BASE_URL").empty()) {
      base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://127.0.0.1:1/api/ai");
    }
  }
  ~FakeCodex() {
    for (auto& c : clients_) c->shutdown();
    base::log::setStderrForTesting(-1);
    ::close(logFd_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::vector<std::string> env() const {
    auto e = base::env::environment();
    e.push_back("FAKE_CODEX_SCRIPT=" + scriptPath_);
    e.push_back("FAKE_CODEX_RECORD=" + recordPath_);
    return e;
  }
  CodexClientPtr start() {
    auto c = codexAppServerClient::start(session_, KAVRINO_FAKE_CODEX, {"app-server"}, env());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) return nullptr;
    clients_.push_back(*c);
    return *c;
  }
  // Makes the fake the Codex executable the launch finds (bin/codex in its folder) and
  // hands its script and record to every process started from it.
  void installAsFoundExecutable() {
    std::string bin = dir_ + "/bin/codex";
    ASSERT_EQ(::mkdir((dir_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(KAVRINO_FAKE_CODEX, bin.c_str()), 0);
    runtimes::setCodexBinaryPathCache(bin);
    base::env::set("FAKE_CODEX_SCRIPT", scriptPath_);
    base::env::set("FAKE_CODEX_RECORD", recordPath_);
    base::env::set("TMPDIR", dir_);
  }
  // The "in" lines the fake has read so far.
  std::vector<std::string> inputs() const { return recordOf("in"); }
  std::vector<std::string> recordOf(const std::string& kind) const {
    std::ifstream in(recordPath_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(kind + "\t", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    return out;
  }
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int countInLog(const std::string& needle) const {
    std::string l = log();
    int n = 0;
    for (size_t p = 0; (p = l.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
  }
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return base::eventually(std::move(pred), limit);
  }
  const session::ClaudeSessionPtr& session() const { return session_; }
  const std::string& dir() const { return dir_; }
  std::string scriptPath() const { return scriptPath_; }

 private:
  std::string dir_, scriptPath_, recordPath_, logPath_;
  int logFd_ = -1;
  session::ClaudeSessionPtr session_;
  std::vector<CodexClientPtr> clients_;
};

}  // namespace kavrino::codex::testing
