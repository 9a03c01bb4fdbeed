/*
 * Drives an MCPProxy through pipes or by direct calls, then checks the lines it writes, the log it
 * keeps and the files it reads. The fixture gives each test its own temporary folder and points
 * the service address at a port where nothing listens, so a forward fails unless the test starts a
 * server itself. Environment variables and registered tool steps belong to the whole process, so
 * tests set them before the code that reads them runs and undo them afterwards.
 */
#include "mcp/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "internal/mcpwire/testing_requests.h"
#include "mcp/handshake_cache.h"
#include "mcp/host_settings.h"
#include "mcp/session_key.h"
#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace proxy_test {

// Reads until end of file or an error. A pipe reports end of file only once its write end is
// closed, so a caller must close that end first or do it from another thread.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Text after the last line end is not returned but fails the check: "a\nb" gives {"a"}, with start
// at 2 and the size at 3.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  EXPECT_EQ(start, s.size()) << "output must end with a line end";
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcp-proxy-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array, not a string literal.
    dir_ = ::mkdtemp(tmpl);
    base::env::set("KAVRINO_USERDATA", dir_ + "/userdata");
    base::env::set("KAVRINO_MCP_KEY_FILE", "");
    // Nothing listens here, so any forward fails fast.
    base::env::set("KAVRINO_SERVICE_URL", "http://127.0.0.1:1");
    // Nor does the Studio hub this machine may run.
    base::env::set("KAVRINO_STUDIO_MCP_ADDR", "127.0.0.1:1");
    // Some tests point TMPDIR into dir_, which TearDown deletes, so the earlier value is kept here
    // to be put back.
    savedTmp_ = base::env::lookup("TMPDIR");
  }
  void TearDown() override {
    for (const char* name :
         {"KAVRINO_USERDATA", "KAVRINO_MCP_KEY_FILE", "KAVRINO_SERVICE_URL", "KAVRINO_STUDIO_MCP_ADDR"}) {
      base::env::unset(name);
    }
    // A variable that was unset is unset again instead of being set to an empty string, so later
    // tests see the same state as before.
    if (savedTmp_) {
      base::env::set("TMPDIR", *savedTmp_);
    } else {
      base::env::unset("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }

  // The fixed values double as expected results: "launch-turn", "launch-auth" and index 3 are what
  // the billing and index checks look for when no turn file overrides them.
  std::unique_ptr<MCPProxy> proxy(std::string key = "", std::string turnState = "", int64_t index = 3) {
    return std::make_unique<MCPProxy>(key, dir_, "s1", index, "", dir_ + "/mcp.log", "launch-turn", "launch-auth",
                                      turnState);
  }

  // Runs the loop over the input and returns what it wrote.
  std::string run(MCPProxy& p, std::string input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The proxy reads from in[0] and writes to out[1]; the two threads below serve the opposite
    // ends.
    p.attachStreamsForTesting(in[0], out[1]);
    // A pipe holds a limited amount, so writing a large input before Run starts reading would
    // block for good. Closing in[1] afterwards is what gives Run its end of input.
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(in[1]);
    });
    std::string output;
    // Output is drained while Run works, or a full pipe would stall the proxy in the middle of an
    // answer.
    std::thread reader([&] { output = readAll(out[0]); });
    EXPECT_TRUE(p.Run());
    // The order matters: out[1] must be closed before the reader is joined, because readAll
    // returns only at end of file.
    writer.join();
    ::close(out[1]);
    reader.join();
    ::close(in[0]);
    ::close(out[0]);
    return output;
  }

  // Opens the file again on each call, so a test sees lines added since its last look. A missing
  // file reads as an empty string.
  std::string log() {
    std::ifstream f(dir_ + "/mcp.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
  std::optional<std::string> savedTmp_;
};

TEST_F(ProxyTest, MalformedAndIgnoredLinesAndNotifications) {
  auto p = proxy();
  bool hookRan = false;
  // The hook captures a local by reference, so it has to run before the test ends; the check below
  // expects it to have run by the time Run returned.
  p->queuePostResponse([&] { hookRan = true; });
  std::string out = run(*p,
                        "\n"
                        "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n"
                        "plain text {\"id\":2}\n"
                        "{not json\n"
                        "  {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"notifications/initialized\"}  \r\n");
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // Five input lines give four answers, as the blank one is skipped. The array is an invalid
  // request, while the two unparsable lines get a null id: the 2 inside the plain text is not
  // picked out. The last line is padded and ends in a carriage return, yet it is parsed, and
  // because it carries an id it is answered although its method is a notification.
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", parseError,
                parseError,
                R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"}));
  EXPECT_TRUE(hookRan);
  EXPECT_NE(log().find("parse_error line_prefix=\"{not json\""), std::string::npos);
}

// Answered here, before anything is forwarded: nothing listens at the service address, so
// a forwarded line would be answered with a forwarding failure.
TEST_F(ProxyTest, JSONRPCRulesBeforeDispatch) {
  auto p = proxy();
  EXPECT_EQ(lines(run(*p, mcpwire::testing_requests::jsonRPCCaseInput())),
            mcpwire::testing_requests::jsonRPCCaseAnswers());
}

TEST_F(ProxyTest, BlenderNoticesRideOnTheNextToolResult) {
  auto p = proxy();
  // Counts calls over the whole test, so that exactly the third one, call(3), comes back as an
  // error.
  int nth = 0;
  setToolStepsForTool("notice_probe_tool", ToolSteps{[&nth](MCPProxy&, ToolCall& call) {
    if (++nth == 3) return mcpwire::errorResponse(call.id, -32000, "boom");
    return toolTextResponse(call.id, "done", false);
  }});
  auto call = [&](int id) {
    // The id is held as JSON text, hence the conversion from a number to a string.
    mcpwire::Request req{"2.0", std::to_string(id), "tools/call", R"({"name":"notice_probe_tool"})"};
    return p->processRequest(req);
  };
  p->addBlenderNotice("first");
  p->addBlenderNotice("second");
  // Both waiting notices are joined by a line end into one extra text item after the tool's own.
  // The second call then shows that they are delivered once.
  EXPECT_EQ(call(1).Result,
            R"({"content":[{"type":"text","text":"done"},{"type":"text","text":"first\nsecond"}]})");
  EXPECT_EQ(call(2).Result, R"({"content":[{"type":"text","text":"done"}]})");
  // An error response has no result to carry it: the notice is gone.
  p->addBlenderNotice("lost");
  EXPECT_TRUE(call(3).Error);
  // Had the failed call left its notice waiting, "lost" would appear in this result.
  EXPECT_EQ(call(4).Result, R"({"content":[{"type":"text","text":"done"}]})");
  // The steps live outside the proxy and their lambda refers to the local nth, so they must be
  // replaced before this test returns.
  setToolStepsForTool("notice_probe_tool", ToolSteps{});
}

TEST_F(ProxyTest, APreparedCallFinishesWhenForwardingFails) {
  auto p = proxy();  // no key: the call cannot be forwarded
  std::optional<std::string> finishedWith;
  ToolSteps steps;
  // The empty string lets the call go on to forwarding, which then fails for want of a key.
  steps.pre = [](MCPProxy&, ToolCall&) { return std::string(); };
  // Runs on failure as well and sees the error that the caller receives. The optional tells a step
  // that never ran from one that ran and found no error.
  steps.afterGuidance = [&](MCPProxy&, ToolCall&, mcpwire::Response& resp) {
    finishedWith = resp.Error ? resp.Error->Message : "no error";
  };
  setToolStepsForTool("finish_probe_tool", steps);
  mcpwire::Request req{"2.0", "9", "tools/call", R"({"name":"finish_probe_tool"})"};
  auto resp = p->processRequest(req);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave steps
  // that refer to a dead local.
  setToolStepsForTool("finish_probe_tool", ToolSteps{});
  ASSERT_TRUE(resp.Error);
  ASSERT_TRUE(finishedWith);
  EXPECT_EQ(*finishedWith, resp.Error->Message);
}

TEST_F(ProxyTest, ForwardFailuresBecomeJSONRPCErrorsAndTheLoopGoesOn) {
  auto p = proxy();
  // No key anywhere: the missing-key text, nothing sent; the last line has no line end.
  std::string out = run(*p,
                        R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"kavrino_search"}})");
  auto got = lines(out);
  // Two answers show that a failed forward does not stop the loop and that an unterminated last
  // line is still handled. ASSERT is needed because both entries are indexed below.
  ASSERT_EQ(got.size(), 2u);
  std::string missing = "[KAVRINO] Kavrino API key is missing. " + kavrinoKeyHelpSentence();
  // The id must come back with its JSON type intact: the string "a" stays a string and 7 stays a
  // number.
  for (const auto& [line, id] : {std::pair{got[0], base::Json("a")}, std::pair{got[1], base::Json(7)}}) {
    auto doc = base::parseJson(line).value();
    EXPECT_EQ(doc["id"], id);
    EXPECT_EQ(doc["error"]["code"], -32000);
    EXPECT_EQ(doc["error"]["message"], missing);
  }
}

TEST_F(ProxyTest, KeyOutsideTheKeyFormIsRefusedBeforeSending) {
  // The slashes, dots and question mark would change the path and query of a URL that contained
  // this key.
  auto p = proxy("kavrino_abc/../x?y");
  std::string out = run(*p, R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})" "\n");
  auto doc = base::parseJson(lines(out).at(0)).value();
  EXPECT_EQ(doc["error"]["message"],
            "[KAVRINO] Kavrino API key has an invalid format. " + kavrinoKeyHelpSentence());
  // The missing log entry serves as the evidence that the key was refused before the forwarding
  // step.
  EXPECT_EQ(log().find("forward method="), std::string::npos);
}

TEST_F(ProxyTest, HugeLineIsReadWhole) {
  auto p = proxy();
  // This is 5,242,880 bytes, far more than one pipe read delivers, so the line has to be put
  // together from many pieces. Getting id 9 back instead of a parse error shows that none was
  // lost.
  std::string big(5 << 20, 'x');
  std::string out = run(*p, R"({"jsonrpc":"2.0","id":9,"method":"resources/list","params":{"pad":")" + big + "\"}}\n");
  auto doc = base::parseJson(lines(out).at(0)).value();
  EXPECT_EQ(doc["id"], 9);
  EXPECT_EQ(doc["error"]["code"], -32000);
}

TEST_F(ProxyTest, InitializeFallsBackToCacheThenMinimal) {
  // Cached results are tied to an endpoint, so this must be resolved from the same key that the
  // proxy is given.
  std::string edge = resolveEdgeURLForAPIKey("kavrino_abcdefghijkl");
  auto p = proxy("kavrino_abcdefghijkl");
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";

  // With forwarding failing and no usable cache entry, the proxy makes up an answer that offers
  // only the tools capability and carries the key help as its instructions.
  auto minimal = base::parseJson(lines(run(*p, req)).at(0)).value();
  EXPECT_EQ(minimal["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(minimal["result"]["capabilities"], base::Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(minimal["result"]["instructions"], kavrinoKeyHelpSentence());
  EXPECT_EQ(minimal["result"]["serverInfo"]["name"], "kavrino");

  // A result saved for another endpoint is not used; one for this endpoint is.
  writeMCPHandshakeCache("initialize", "https://elsewhere/edge", R"({"protocolVersion":"x"})");
  EXPECT_EQ(base::parseJson(lines(run(*p, req)).at(0)).value()["result"]["protocolVersion"], "2024-11-05");
  writeMCPHandshakeCache("initialize", edge, R"({"protocolVersion":"2025-06-18","instructions":"Hi"})");
  auto cached = base::parseJson(lines(run(*p, req)).at(0)).value();
  // The id comes from the request, since the saved text holds only a result.
  EXPECT_EQ(cached["id"], 1);
  EXPECT_EQ(cached["result"]["protocolVersion"], "2025-06-18");
  // The key help is added after the cached instructions, separated by a blank line, so the user
  // still learns about the key when the cache answers.
  EXPECT_EQ(cached["result"]["instructions"], "Hi\n\n" + kavrinoKeyHelpSentence());
  EXPECT_NE(log().find("initialize cache_fallback"), std::string::npos);
}

TEST_F(ProxyTest, ReadOnlyCallsAreRecognisedExactly) {
  auto p = proxy();
  auto call = [](const std::string& params) {
    mcpwire::Request r;
    r.Method = "tools/call";
    r.Params = params;
    return r;
  };
  EXPECT_TRUE(p->isParallelSafeRequest(call(R"({"name":"kavrino_search"})")));
  // The name is accepted with the mcp__kavrino__ prefix too, and null arguments count as none.
  EXPECT_TRUE(p->isParallelSafeRequest(call(R"({"name":"mcp__kavrino__kavrino_video_info","arguments":null})")));
  // From here on each case differs in one respect: letter case, a leading space, a tool that is
  // not read-only, arguments that are an array, and another method. A loose match would let a call
  // run in parallel that should not.
  EXPECT_FALSE(p->isParallelSafeRequest(call(R"({"name":"KAVRINO_SEARCH"})")));
  EXPECT_FALSE(p->isParallelSafeRequest(call(R"({"name":" kavrino_search"})")));
  EXPECT_FALSE(p->isParallelSafeRequest(call(R"({"name":"kavrino_run_code"})")));
  EXPECT_FALSE(p->isParallelSafeRequest(call(R"({"name":"kavrino_search","arguments":[1]})")));
  mcpwire::Request list;
  list.Method = "tools/list";
  EXPECT_FALSE(p->isParallelSafeRequest(list));
}

TEST_F(ProxyTest, KeyBillingAndIndexAreReadAnewOnEveryUse) {
  std::string keyFile = dir_ + "/key.json";
  base::env::set("KAVRINO_MCP_KEY_FILE", keyFile);
  std::string turnState = dir_ + "/turn.json";
  auto p = proxy("", turnState);

  // At this point neither the key file nor the saved bootstrap file exists, so the result is empty
  // and the failed read is logged.
  EXPECT_EQ(p->currentAPIKey(), "");
  EXPECT_NE(log().find("saved_key_read_error"), std::string::npos);
  std::filesystem::create_directories(dir_ + "/userdata");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next read. The spaces around the key check trimming.
  std::ofstream(dir_ + "/userdata/kavrino-plugin-bootstrap.json") << R"({"apiKey":" kavrino_saved "})";
  EXPECT_EQ(p->currentAPIKey(), "kavrino_saved");
  // The session's key file now wins over the saved key, which is still there.
  std::ofstream(keyFile) << R"({"apiKey":"kavrino_first"})";
  EXPECT_EQ(p->currentAPIKey(), "kavrino_first");
  std::ofstream(keyFile) << R"({"apiKey":"kavrino_second"})";
  EXPECT_EQ(p->currentAPIKey(), "kavrino_second");
  // A key given at launch comes before both files: the key file still holds "kavrino_second" here.
  EXPECT_EQ(proxy(" kavrino_launch ")->currentAPIKey(), "kavrino_launch");

  using Billing = std::pair<std::string, std::string>;
  EXPECT_EQ(p->currentManagedBilling(), (Billing{"launch-turn", "launch-auth"}));
  EXPECT_EQ(p->currentMessageIndex(), 3);
  std::ofstream(turnState) << R"({"managed_billing_turn_id":"t2","managed_billing_auth":"","message_index":0})";
  // With an empty auth the whole pair falls back, so "t2" is never combined with "launch-auth". An
  // index of 0 is refused likewise and leaves 3.
  EXPECT_EQ(p->currentManagedBilling(), (Billing{"launch-turn", "launch-auth"}));
  EXPECT_EQ(p->currentMessageIndex(), 3);
  std::ofstream(turnState) << R"({"managed_billing_turn_id":" t2 ","managed_billing_auth":"a2","message_index":8})";
  EXPECT_EQ(p->currentManagedBilling(), (Billing{"t2", "a2"}));
  EXPECT_EQ(p->currentMessageIndex(), 8);
  std::ofstream(turnState) << R"({"managed_billing_turn_id":"t2","managed_billing_auth":"a2","message_index":"9"})";
  // The string "9" is not taken as a number, and the fallback is the launch value 3, not the 8
  // read just before.
  EXPECT_EQ(p->currentMessageIndex(), 3);
}

// The server removes a chat's log with the chat while this process may still be ending.
TEST_F(ProxyTest, ARemovedLogIsNotCreatedAgain) {
  auto p = proxy();
  p->logf("first");
  // Proves that the log existed, so its absence at the end is due to the removal and not to
  // logging that never worked.
  ASSERT_NE(log().find("first"), std::string::npos);
  ASSERT_EQ(::unlink((dir_ + "/mcp.log").c_str()), 0);
  p->logf("after the chat was deleted");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/mcp.log"));
}

TEST_F(ProxyTest, LogIsPrivateAndScrubbed) {
  auto p = proxy();
  p->logf("forward url={}", "https://h/edge/httpmcpserver/kavrino_abcdefghijklmnop?managed_billing_auth=Secret1");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/mcp.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = log();
  EXPECT_EQ(text.find("Secret1"), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  // The key keeps its first and last four characters after the prefix, enough to tell keys apart
  // in a log, while the auth value disappears completely.
  EXPECT_NE(text.find("httpmcpserver/kavrino_abcd...mnop?managed_billing_auth=<redacted>"), std::string::npos);

  // The key and auth in force are redacted wherever they appear.
  auto keyed = proxy("kavrino_zyxwvutsrqponm");
  // Neither value stands in a URL here, so redaction by URL shape would miss them; the proxy has
  // to look for its own key and auth.
  keyed->logf("parse_error line_prefix={}", "{\"key\":\"kavrino_zyxwvutsrqponm\",\"auth\":\"launch-auth\"}");
  text = log();
  EXPECT_EQ(text.find("zyxwvutsrqponm"), std::string::npos);
  EXPECT_EQ(text.find("launch-auth"), std::string::npos);
  EXPECT_NE(text.find("kavrino_zyxw...ponm"), std::string::npos);
}

TEST_F(ProxyTest, WorkingDirFollowsThePlaceOutsideFileSync) {
  base::env::set("TMPDIR", dir_);
  auto p = proxy();
  // None of these may name a folder: they are empty, mean the base folder or its parent, or
  // contain a separator.
  for (const char* ignored : {"", ".", "..", "a/b"}) {
    p->maybeUpdateWorkingDirFromPlaceID(ignored);
    EXPECT_EQ(p->getWorkingDir(), dir_) << ignored;
  }
  p->maybeUpdateWorkingDirFromPlaceID("12345");
  EXPECT_EQ(p->getWorkingDir(), dir_ + "/kavrino-src/12345");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/kavrino-src/12345"));

  std::string project = dir_ + "/rojo";
  std::filesystem::create_directories(project);
  // The project file is what turns on file sync mode, in which the working folder stays put and no
  // place folder is made.
  std::ofstream(project + "/default.project.json") << "{}";
  MCPProxy synced("", project, "s", 0, "", "", "", "", "");
  EXPECT_TRUE(synced.fileSyncMode());
  synced.maybeUpdateWorkingDirFromPlaceID("777");
  EXPECT_EQ(synced.getWorkingDir(), project);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/kavrino-src/777"));
}

TEST_F(ProxyTest, SessionKeyFile) {
  base::env::set("TMPDIR", dir_);
  // A blank session name gives no path, so there is no file shared by sessions without a name.
  EXPECT_EQ(kavrinoMCPSessionKeyPath("  "), "");
  std::string path = kavrinoMCPSessionKeyPath("a/b c");
  // The slash and the space each become an underscore, which keeps the file directly inside
  // TMPDIR.
  EXPECT_EQ(path, dir_ + "/kavrino-mcp-key-a_b_c.json");
  EXPECT_EQ(writeKavrinoMCPSessionKey("a/b c", " kavrino_one "), path);
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(readKavrinoMCPSessionKey(path), "kavrino_one");
  // An artificial old time makes any rewrite visible: saving the same key again must leave the
  // file untouched, and a different key must replace it.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type{});
  EXPECT_EQ(writeKavrinoMCPSessionKey("a/b c", "kavrino_one"), path);
  EXPECT_EQ(std::filesystem::last_write_time(path), std::filesystem::file_time_type{});
  writeKavrinoMCPSessionKey("a/b c", "kavrino_two");
  EXPECT_EQ(readKavrinoMCPSessionKey(path), "kavrino_two");
  base::env::set("TMPDIR", "");
  EXPECT_EQ(kavrinoMCPSessionKeyPath("x"), "/tmp/kavrino-mcp-key-x.json");
}

TEST_F(ProxyTest, ExternalLogSwitchAndRotation) {
  // The values that switch the log off are matched without regard to case or surrounding spaces;
  // another word, such as "quiet" below, leaves it on.
  for (const char* off : {" OFF ", "0", "no", "False"}) {
    base::env::set("KAVRINO_EXTERNAL_MCP_LOG", off);
    EXPECT_EQ(externalMCPLogPath(), "") << off;
  }
  base::env::set("KAVRINO_EXTERNAL_MCP_LOG", "quiet");
  std::string path = externalMCPLogPath();
  // TearDown does not clear this variable, so it is unset here before a check can end the test.
  base::env::unset("KAVRINO_EXTERNAL_MCP_LOG");
  EXPECT_EQ(path, dir_ + "/userdata/kavrino-external-mcp.log");

  // A full file moves aside before the line that would overflow it.
  ASSERT_TRUE(base::makeDirs(dir_ + "/userdata", 0700));
  std::ofstream(path) << std::string(524280, 'x');
  auto p = proxy();
  p->enableExternalLaunch();
  // Opened at the end, so tellg gives the size. An unchanged 524280 shows that the startup line
  // went to the new file, not onto the old one.
  std::ifstream rotated(path + ".1", std::ios::ate);
  EXPECT_EQ(static_cast<size_t>(rotated.tellg()), 524280u);
  std::ifstream fresh(path);
  std::string line;
  std::getline(fresh, line);
  EXPECT_NE(line.find(" startup edge="), std::string::npos) << line;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Refreshes whose lists differ from the one served announce it, at most three times in
// a process's life; an empty list is never announced.
TEST_F(ProxyTest, ListChangedNotificationsAreCapped) {
  // Both are atomic because the server thread uses them while the test thread reads or changes
  // them.
  std::atomic<int> calls{0};
  std::atomic<bool> empty{false};
  auto srv = base::net::HttpServer::listen("127.0.0.1", "0");
  ASSERT_TRUE(srv.has_value());
  std::thread serving([&] {
    (void)(*srv)->serve([&](base::net::ResponseWriter& w, base::net::Request& r) {
      auto body = base::parseJson(r.readBody(1 << 20).value_or("{}"));
      base::Json tools = base::Json::array();
      // Each non-empty answer has a new name, kavrino_t1 to kavrino_t5, so it differs from the old
      // list and from the refresh before it. Empty answers are not counted.
      if (!empty) tools.push_back({{"name", "kavrino_t" + std::to_string(++calls)}});
      base::Json answer = {{"jsonrpc", "2.0"}, {"id", (*body)["id"]}, {"result", {{"tools", tools}}}};
      base::net::writeJSON(w, 200, answer);
    });
  });
  // Port "0" lets the system choose, so the address is known only after listen, and it must be set
  // before the edge is resolved.
  base::env::set("KAVRINO_SERVICE_URL", "http://" + (*srv)->address());
  auto p = proxy("kavrino_unitKey0123456789");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  p->attachStreamsForTesting(0, out[1]);
  mcpwire::Request req{"2.0", "1", "tools/list", "{}"};
  std::string edge = resolveEdgeURLForAPIKey("kavrino_unitKey0123456789");
  empty = true;
  // The test relies on the refresh being complete on return, since it flips the flag and later
  // closes the pipe straight after such calls.
  p->refreshToolsListInBackground(edge, "[{\"name\":\"old\"}]", req);
  empty = false;
  for (int i = 0; i < 5; ++i) p->refreshToolsListInBackground(edge, "[{\"name\":\"old\"}]", req);
  ::close(out[1]);
  std::string written = readAll(out[0]);
  ::close(out[0]);
  (*srv)->close();
  serving.join();
  // Five fetches but three notices: the cap limits what is announced, not how often the list is
  // fetched.
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(lines(written), std::vector<std::string>(3, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
  EXPECT_EQ(p->listChangedSent(), 3);
}

}  // namespace
}  // namespace kavrino::mcp
