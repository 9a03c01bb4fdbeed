// The credits block against the pinned real Codex CLI (tests/e2e/package.json): the
// app-server must take the overrides, read the catalog and start a thread. Skipped when
// the CLI is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "codex/supervision/credits_provider.h"

namespace kavrino::codex::supervision {
namespace {

namespace fs = std::filesystem;

// Runs the handshake in the order the server needs: initialize and its answer, the initialized
// notification, then thread/start. An error reply has no "result" and so fails the assertion that
// follows each answer.
TEST(RealCodexAppServer, AcceptsTheCreditsBlockAndStartsAThread) {
  std::string bin = std::string(KAVRINO_SOURCE_DIR) + "/tests/e2e/node_modules/.bin/codex";
  if (!fs::exists(bin)) GTEST_SKIP() << "the pinned Codex CLI is not installed (npm ci in tests/e2e)";
  char tmpl[] = "/tmp/kavrino-real-codex-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Separate home, configuration, temporary and work directories keep the user's own Codex
  // settings out of the run.
  for (const char* sub : {"home", "codex", "tmp", "work"}) fs::create_directory(dir + "/" + sub);
  base::env::set("TMPDIR", dir + "/tmp");
  base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://127.0.0.1:9/api/ai");
  // A turn id with a quote, a backslash, a control and a non-ASCII character.
  auto block = codexKavrinoCreditsProviderOverrides("kavrino_test_real", true, "PRIORITY ", "t\"1\\\x01\xC3\xA9", "");
  // Both variables matter just while the block is built; the child gets its environment from the
  // explicit list below.
  base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  base::env::unset("TMPDIR");
  ASSERT_TRUE(block.has_value());
  ASSERT_FALSE(block->catalogPath.empty());

  base::SpawnOptions opts;
  opts.path = bin;
  opts.args = {"app-server"};
  opts.args.insert(opts.args.end(), block->args.begin(), block->args.end());
  // The block names KAVRINO_API_KEY as the variable to read the key from, so the key travels here
  // and not in the arguments.
  opts.env = std::vector<std::string>{"PATH=" + base::env::get("PATH"), "HOME=" + dir + "/home",
                                      "CODEX_HOME=" + dir + "/codex", "TMPDIR=" + dir + "/tmp",
                                      "KAVRINO_API_KEY=kavrino_test_real"};
  opts.stderrMode = base::Stdio::Null;
  auto child = base::Process::spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  base::ProcessPtr p = *child;
  base::UniqueFd in = p->takeStdin();
  // One message a line: dump() without indentation writes no raw line break. A failed write is not
  // reported here; it shows up as a missing answer.
  auto send = [&](const nlohmann::json& m) { (void)base::writeAllFd(in.get(), m.dump() + "\n"); };

  // Reads answers until the one with the id; the reader ends when the child is killed.
  auto reader = std::make_shared<base::LineReader>(p->takeStdout());
  // Lines with another id, or with none, are read and dropped, so answers must be awaited in the
  // order of their requests.
  auto answer = [&](int id) {
    auto fut = std::async(std::launch::async, [reader, id]() -> nlohmann::json {
      std::string line;
      while (reader->next(line).value_or(false)) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // fails is_object() and is skipped.
        auto m = nlohmann::json::parse(line, nullptr, false);
        if (m.is_object() && m.contains("id") && m["id"] == id) return m;
      }
      return nullptr;
    });
    // On a timeout the child must be killed before returning: the future of std::async waits in
    // its destructor for the reading thread, which ends once the child's output closes.
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      (void)p->killTree(SIGKILL);
      return nlohmann::json(nullptr);
    }
    return fut.get();
  };
  send({{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "kavrino-test"}, {"version", "1"}}}}}});
  auto init = answer(1);
  ASSERT_TRUE(init.is_object() && init.contains("result")) << init.dump();
  send({{"method", "initialized"}});
  send({{"id", 2}, {"method", "thread/start"}, {"params", {{"model", "gpt-6.1-sol"}, {"cwd", dir + "/work"}}}});
  auto thread = answer(2);
  ASSERT_TRUE(thread.is_object() && thread.contains("result")) << thread.dump();
  EXPECT_FALSE(thread["result"]["thread"]["id"].get<std::string>().empty());

  (void)p->killTree(SIGKILL);
  (void)p->signal(SIGKILL);
  (void)p->wait();
  // Comes after the wait, when the child can no longer write into the directory.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrino::codex::supervision
