/*
 * Sends real HTTP requests to the resolve and read handlers and compares the answers, mostly byte
 * for byte. The fixture points the environment at a temporary folder, registers both handlers on a
 * router and serves it from a second thread on a loopback port. Tests place transcripts where the
 * handlers look for them and post JSON through one helper. Because whole bodies are compared, the
 * order of the keys and the final newline count as well.
 */
#include "storage/chat_sync_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace chat_sync_routes_test {

using base::Json;
using storage::testing::TempDir;
using storage::testing::writeText;

// The two routes on a loopback port, with a private HOME and CODEX_HOME.
class ChatSyncRoutesTest : public ::testing::Test {
 protected:
  // The environment is set before the server thread starts, so the handlers never see the real
  // home. Port "0" lets the system pick a free one, which post then asks the server for.
  void SetUp() override {
    env.set("HOME", dir / "home").set("CODEX_HOME", dir / "codex").unset("CLAUDE_CONFIG_DIR");
    mux.handle("/chat-sync/resolve", "POST", handleChatSyncResolve);
    mux.handle("/chat-sync/read", "POST", handleChatSyncRead);
    server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread = std::thread([this] { (void)server->serve(mux.handler()); });
  }
  // The server must be closed before the join: serve runs on that thread, and the join would
  // otherwise wait for it without end.
  void TearDown() override {
    server->close();
    thread.join();
  }
  base::net::ClientResponse post(const std::string& route, const Json& body) {
    base::net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + route;
    req.body = base::dumpJson(body);
    req.timeout = std::chrono::seconds(30);
    auto res = base::net::fetch(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    // A failed request marks the test as failed but still returns an empty response, so the
    // caller's own checks run on without a crash.
    return res.value_or(base::net::ClientResponse{});
  }
  std::string projects() const { return dir / "home/.claude/projects"; }

  TempDir dir;
  storage::testing::ScopedEnv env;
  base::net::Router mux;
  std::unique_ptr<base::net::HttpServer> server;
  std::thread thread;
};

// The streamed answer must be the bytes writeJSON writes for the whole content, whatever
// falls on the boundaries of the pieces: characters of two to four bytes, invalid bytes,
// control characters and a long run without ASCII.
TEST_F(ChatSyncRoutesTest, ReadStreamsWhatWriteJSONWouldWrite) {
  std::string content;
  const std::string units[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xae", "\xff", "\xe2\x82", "\"\\\x01\n"};
  // There are seven units, so i * 7 drops out of the remainder and the index is i / 3 modulo 7:
  // each unit appears three times in a row. A round is 51 bytes long, and since 65536 is 1 more
  // than a multiple of 51, each full piece ends one byte further into the round. The fourth
  // boundary, 262144, falls inside a two-byte character.
  for (size_t i = 0; content.size() < 300 * 1024; ++i) content += units[(i * 7 + i / 3) % std::size(units)];
  // These 140000 bytes contain no ASCII but stay below the 262144 at which waiting text is forced
  // out, so they are held until the end of the file and sent by the final emit.
  for (int i = 0; i < 70000; ++i) content += "\xc3\xa9";
  content += "\xf0\x9f";  // cut short at the end
  std::string path = projects() + "/-p/s.jsonl";
  writeText(path, content);

  auto res = post("/chat-sync/read", Json{{"filePath", path}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  // The expected text is built from the whole content at once, invalid bytes included, while
  // sizeBytes is the raw length before any escaping.
  std::string want = base::dumpJson(Json{{"success", true}, {"content", content}, {"sizeBytes", content.size()}}) + "\n";
  ASSERT_EQ(res.body.size(), want.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of several hundred
  // kilobytes.
  EXPECT_TRUE(res.body == want);
}

TEST_F(ChatSyncRoutesTest, ReadRefusesPipesAndMissingFilesAreAnswers) {
  std::filesystem::create_directories(projects() + "/-p");
  // The pipe has an allowed name below a root, so both path checks let it through and the refusal
  // has to come from opening it. It must also come promptly, since a pipe without a writer would
  // block a plain open.
  ASSERT_EQ(::mkfifo((projects() + "/-p/pipe.jsonl").c_str(), 0600), 0);
  auto pipe = post("/chat-sync/read", Json{{"filePath", projects() + "/-p/pipe.jsonl"}});
  EXPECT_EQ(pipe.status, 400);
  EXPECT_EQ(pipe.body, R"({"success":false,"error":"read )" + projects() +
                           R"(/-p/pipe.jsonl: not a regular file","code":"SYNC_FILE_READ_FAILED"})" "\n");

  auto missing = post("/chat-sync/read", Json{{"filePath", projects() + "/-p/gone.jsonl"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"File not found","code":"SYNC_FILE_READ_FAILED","notFound":true})" "\n");

  // A path that names no root is refused before anything is looked at.
  auto outside = post("/chat-sync/read", Json{{"filePath", dir / "elsewhere.jsonl"}});
  EXPECT_EQ(outside.status, 400);
}

TEST_F(ChatSyncRoutesTest, ResolveChoosesTheAgentByProvider) {
  struct Case {
    const char* provider;
    const char* agent;
    const char* error;
  } cases[] = {
      {" CoDeX ", "codex", "could not find Codex rollout for thread t-1"},
      {"", "claude", "Claude session file not found for s-1"},
      {"gemini", "claude", "Claude session file not found for s-1"},
  };
  for (const auto& c : cases) {
    // Both ids are sent every time, so the id named in the error shows which agent was looked up.
    // Blanks and case around "codex" do not matter, and an unknown provider is treated like an
    // empty one.
    auto res = post("/chat-sync/resolve", Json{{"provider", c.provider}, {"claudeSessionId", "s-1"}, {"codexThreadId", "t-1"}});
    EXPECT_EQ(res.status, 400) << c.provider;
    auto body = base::parseJson(res.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["error"], c.error) << c.provider;
    EXPECT_EQ((*body)["code"], "SYNC_FILE_RESOLVE_FAILED");
  }

  // The same thread id failed in the loop above, so finding it now also shows that a miss is not
  // remembered. The file holds 46 characters of JSON and a newline, hence a sizeBytes of 47.
  std::string rollout = dir / "codex/sessions/2026/12/15/rollout-x-t-1.jsonl";
  writeText(rollout, R"({"type":"session_meta","payload":{"id":"t-1"}})" "\n");
  auto found = post("/chat-sync/resolve", Json{{"provider", "codex"}, {"chatId", "c"}, {"codexThreadId", "t-1"}});
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"success":true,"agent":"codex","chat_id":"c","agent_chat_file":{"path":"codex/sessions/2026/12/15/rollout-x-t-1.jsonl","filePath":")" +
                            rollout + R"(","sizeBytes":47}})" "\n");
}

}  // namespace chat_sync_routes_test
}  // namespace kavrino::storage
