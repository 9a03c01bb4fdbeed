/*
 * Drives KavrinoHarnessMCPServer from three sides: single calls to its handlers, the helper
 * functions for URLs, arguments and texts, and its whole read loop over a pair of pipes. Where a
 * command has to reach the main server, FakeMainServer answers over real HTTP and keeps what it
 * was sent, so a test can check both the outgoing body and the text that comes back. Tests that
 * expect no HTTP traffic point the server at port 1. Environment variables are process-wide, so
 * they are changed through ScopedEnv, which puts them back before the next test.
 */
#include "internal/harness/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/strings.h"
#include "base/json.h"
#include "internal/harness/bridge.h"
#include "internal/harness/testing_support.h"
#include "internal/mcpwire/testing_requests.h"

namespace kavrino::harness {
namespace mcp_server_test {

using base::Json;
using testing_support::LoopbackServer;
using testing_support::TempFolder;

// Holds one environment variable at a value for a scope and then restores what was there. Guards
// on the same name may nest, since C++ destroys them in reverse order and each puts back what it
// found.
class ScopedEnv {
 public:
  // name_ is declared before old_ and so is initialised first; the lookup reads the member,
  // because the parameter has been moved from by then.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(base::env::lookup(name_)) {
    base::env::set(name_, value);
  }
  ~ScopedEnv() {
    // An absent variable has to be removed again: setting it to empty text would leave it present
    // for later tests.
    if (old_) {
      base::env::set(name_, *old_);
    } else {
      base::env::unset(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The main server's route as the harness sees it: records each request and answers
// with a fixed status and body.
class FakeMainServer {
 public:
  // The handler runs on a thread of the server, not the test's, so both lists are touched only
  // under mu_. It captures status and body by value because the constructor's parameters are gone
  // when requests arrive.
  FakeMainServer(int status, std::string body)
      : server_([this, status, body](base::net::ResponseWriter& w, base::net::Request& r) {
          auto b = r.readBody(1 << 20);
          {
            std::lock_guard lock(mu_);
            // An unreadable body is stored as empty text, so both lists stay equally long and one
            // index means the same request in each.
            bodies_.push_back(b ? *b : "");
            paths_.push_back(r.path);
          }
          // Answered only after recording: a client that has its response can rely on finding the
          // request in the lists.
          w.writeHeader(status);
          w.write(body);
        }) {}
  std::string url() const { return server_.url(); }
  // Returns a copy made under the lock, so the caller can walk it while further requests come in.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_, paths_;
  // Declared last, so it is built after the mutex and the lists and destroyed before them; its
  // destructor joins the serving thread, which still uses them.
  LoopbackServer server_;
};

// Calls one tool and returns the text of its first content item. Both arguments and name are
// pasted into the JSON unescaped, so arguments must be valid JSON and name must hold no quotes. A
// command that failed must still pass here: it is expected as an ordinary result without isError.
std::string callText(KavrinoHarnessMCPServer& s, const std::string& arguments, const std::string& name = "exec_command") {
  auto resp = s.toolsCallResponse("7", R"({"name":")" + name + R"(","arguments":)" + arguments + "}");
  // The streamed message is evaluated only when the expectation fails, which is exactly when
  // resp.Error is set.
  EXPECT_FALSE(resp.Error) << resp.Error->Message;
  auto result = base::parseJson(resp.Result);
  EXPECT_TRUE(result && !result->contains("isError"));
  return result ? (*result)["content"][0]["text"].get<std::string>() : "";
}

// Checks how the many spellings a client may use are reduced to one request body, and that project
// folder "/work/game" fills in when no folder is given.
TEST(HarnessMCP, ToolCallsBecomeExecuteRequests) {
  FakeMainServer main(200, R"({"stdout":"ok","exit_code":0,"duration_ms":1500})");
  KavrinoHarnessMCPServer s("/work/game", main.url(), "");
  struct Case {
    std::string name, arguments, wantBody;
  };
  // In the second case the name is trimmed, the blank cmd gives way to command, cwd becomes
  // workdir and the text "2500" becomes a number. In the third, timeout 0 is passed over, so
  // yield_time_ms 4000.9 is cut to 4000 and sent as timeout_ms. In the last, blank workdir and
  // timeout -3 are passed over for "/w2" and 700.
  const Case cases[] = {
      {"mcp__kavrino_harness__exec_command", R"({"command":"ls -la"})", R"({"cmd":"ls -la","workdir":"/work/game"})"},
      {" shell_command ", R"({"cmd":"  ","command":"pwd","cwd":"/x","timeout_ms":"2500"})",
       R"({"cmd":"pwd","workdir":"/x","timeout_ms":2500})"},
      {"exec_command", R"({"cmd":"a","timeout_ms":0,"yield_time_ms":4000.9,"maxOutputTokens":300})",
       R"({"cmd":"a","workdir":"/work/game","timeout_ms":4000,"max_output_tokens":300})"},
      // A positive fraction below one ends the search with nothing.
      {"exec_command", R"({"cmd":"b","timeout_ms":0.5,"yield_time_ms":4000})", R"({"cmd":"b","workdir":"/work/game"})"},
      {"exec_command", R"({"shellCommand":"c","workdir":" ","working_dir":"/w2","timeoutMs":-3,"yieldTimeMs":" 700 "})",
       R"({"cmd":"c","workdir":"/w2","timeout_ms":700})"},
  };
  for (const auto& c : cases) {
    // callText waits for each answer before the next call, so the recorded bodies have the order
    // of the table. The 1500 ms of the fixed answer print as 1.5000 seconds.
    EXPECT_EQ(callText(s, c.arguments, c.name), "Wall time: 1.5000 seconds\nProcess exited with code 0\nOutput:\nok\n")
        << c.name;
  }
  auto bodies = main.bodies();
  // Must stop the test on a mismatch, since the loop below uses the body's index to reach into
  // cases.
  ASSERT_EQ(bodies.size(), std::size(cases));
  // Compared as text, not as parsed JSON, so the order of keys and the absence of unset ones are
  // checked too.
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], cases[i].wantBody) << cases[i].arguments;
  EXPECT_EQ(main.paths()[0], "/harness/execute");
}

// A command that cannot be run is reported inside a normal tool result, with exit code 1, and not
// as a protocol error; callText would fail on the latter.
TEST(HarnessMCP, FailuresOfTheMainServerAreResultsWithExitCodeOne) {
  {
    // With no body to quote, the status line itself serves as the error and as stderr.
    FakeMainServer main(404, "");
    KavrinoHarnessMCPServer s("/w", main.url(), "");
    EXPECT_EQ(callText(s, R"({"cmd":"x"})"),
              "Wall time: 0.0000 seconds\nProcess exited with code 1\nError: 404 Not Found\nOutput:\nStderr:\n404 Not Found\n");
  }
  {
    // A body with text replaces the status line as the error message.
    FakeMainServer main(401, "local authentication required\n");
    KavrinoHarnessMCPServer s("/w", main.url(), "");
    EXPECT_NE(callText(s, R"({"cmd":"x"})").find("Error: local authentication required\n"), std::string::npos);
  }
  {
    // Status 200 is not enough: a body that does not decode also ends as exit code 1.
    FakeMainServer main(200, "{not json");
    KavrinoHarnessMCPServer s("/w", main.url(), "");
    EXPECT_NE(callText(s, R"({"cmd":"x"})").find("Process exited with code 1\nError: decode harness response"),
              std::string::npos);
  }
  // The local token never leaves this computer.
  for (const char* url : {"http://example.com:8765", "http://127.0.0.1@evil.test", "https://10.0.0.2"}) {
    // The URLs are a foreign host, a loopback address used as the user name in front of another
    // host, and a private network address. callLocalHarness is called directly to see the refusal
    // before it is formatted.
    KavrinoHarnessMCPServer s("/w", url, "");
    auto resp = s.callLocalHarness({.Cmd = "x"});
    EXPECT_EQ(resp.ExitCode, 1);
    EXPECT_NE(resp.Error.find("KAVRINO_HARNESS_BASE_URL must name this computer"), std::string::npos) << resp.Error;
  }
}

// The base URL comes from the environment override first, then from the port argument, then from
// PORT.
TEST(HarnessMCP, BaseURLAndLoopbackRule) {
  {
    // The override wins over port "1234" and loses its surrounding spaces and both trailing
    // slashes. Its block ends before the next guard, so the two settings do not mix.
    ScopedEnv url("KAVRINO_HARNESS_BASE_URL", " http://127.0.0.1:9999// ");
    EXPECT_EQ(kavrinoHarnessBaseURL("1234"), "http://127.0.0.1:9999");
  }
  // An empty override counts as none. Setting it also shields the test from a value in the shell
  // that started it.
  ScopedEnv url("KAVRINO_HARNESS_BASE_URL", "");
  ScopedEnv port("PORT", " 4321 ");
  EXPECT_EQ(kavrinoHarnessBaseURL(" 1234 "), "http://127.0.0.1:1234");
  EXPECT_EQ(kavrinoHarnessBaseURL(""), "http://127.0.0.1:4321");

  struct Case {
    std::string url;
    bool want;
  };
  // The host has to be judged whole, not by how it begins: two refused names merely start like a
  // local one. Any 127.x.x.x address passes and letter case is ignored, but a missing scheme, a
  // scheme other than HTTP or a user name is refused even with a loopback address.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8765", true},
                                         {"HTTP://LOCALHOST:1", true},
                                         {"http://[::1]:8765/base", true},
                                         {"http://127.1.2.3", true},
                                         {"http://localhost.evil.test", false},
                                         {"http://127.0.0.1.nip.io", false},
                                         {"http://user@127.0.0.1", false},
                                         {"http://[::2]:1", false},
                                         {"ftp://127.0.0.1", false},
                                         {"127.0.0.1:8765", false}}) {
    EXPECT_EQ(isLoopbackBaseURL(c.url), c.want) << c.url;
  }
}

TEST(HarnessMCP, ResultText) {
  struct Case {
    kavrinoHarnessExecuteResponse r;
    std::string want;
  };
  // 1234 ms print as 1.2340 and 5 ms as 0.0050. Output "a\nb" gains a line end while "x\n" gets no
  // second one; a blank error and an empty stderr leave no line at all.
  const Case cases[] = {
      {{.Stdout = "a\nb", .Stderr = "warn", .ExitCode = 2, .DurationMS = 1234, .Error = "failed"},
       "Wall time: 1.2340 seconds\nProcess exited with code 2\nError: failed\nOutput:\na\nb\nStderr:\nwarn\n"},
      // An error beside exit code 0 is not shown as an error.
      {{.ExitCode = 0, .Error = "odd"}, "Wall time: 0.0000 seconds\nProcess exited with code 0\nOutput:\n"},
      {{.Stdout = "x\n", .ExitCode = 124, .DurationMS = 5, .Error = "  ", .TimedOut = true, .Truncated = true},
       "Wall time: 0.0050 seconds\nProcess exited with code 124\nTimed out: true\nOutput truncated: true\nOutput:\nx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatKavrinoHarnessMCPResult(c.r), c.want);
}

TEST(HarnessMCP, LaunchArgumentsAndLogPath) {
  ScopedEnv port("PORT", "9100");
  // The kavrino_live_ argument is skipped and the one after it is the folder. The log path is
  // recognised despite its upper-case ending, which the new name keeps.
  EXPECT_EQ(ArgsFromKavrinoArgs({"mcp", "kavrino_live_abcdefgh", "/work/game", "chat-1", "3", "/tmp/state.json",
                                 "/Logs/Kavrino-MCP.LOG"}),
            (std::vector<std::string>{"kavrino-harness-mcp", "/work/game", "9100", "/Logs/Kavrino-MCP-harness.LOG"}));
  // Without a log path the list is one element shorter, whereas a missing folder stays as empty
  // text so that the port keeps its position.
  EXPECT_EQ(ArgsFromKavrinoArgs({"mcp", "/work/game"}), (std::vector<std::string>{"kavrino-harness-mcp", "/work/game", "9100"}));
  EXPECT_EQ(ArgsFromKavrinoArgs({"mcp", "kavrino_live_abcdefgh"}), (std::vector<std::string>{"kavrino-harness-mcp", "", "9100"}));
  // When the first word is not "mcp", "/w" is not taken as the folder, yet log names still count:
  // the later of the two is used, trimmed.
  EXPECT_EQ(ArgsFromKavrinoArgs({"other", "/w", "a.log", " b.log "}),
            (std::vector<std::string>{"kavrino-harness-mcp", "", "9100", "b-harness.log"}));

  struct Case {
    std::string in, want;
  };
  // The suffix goes before the last dot of the file name, so "b.c.txt" becomes "b.c-harness.txt".
  // A dot in a folder name does not count, a name without an extension gets ".log", and blank
  // input stays empty.
  for (const auto& c : std::vector<Case>{{"/logs/mcp.log", "/logs/mcp-harness.log"},
                                         {"/logs/mcp", "/logs/mcp-harness.log"},
                                         {"/logs.d/mcp", "/logs.d/mcp-harness.log"},
                                         {" /a/b.c.txt ", "/a/b.c-harness.txt"},
                                         {"  ", ""}}) {
    EXPECT_EQ(LogPathFromKavrinoLogPath(c.in), c.want) << c.in;
  }
}

// Requests that are wrong in themselves get a JSON-RPC error: -32602 for bad parameters, -32601
// for an unknown method. One that got as far as the main server would come back as a result
// instead and fail the check for an error.
TEST(HarnessMCP, ProtocolErrors) {
  KavrinoHarnessMCPServer s("/w", "http://127.0.0.1:1", "");
  struct Case {
    std::string method, params;
    int64_t code;
    std::string message;
  };
  // A null name is treated like a missing one, and a command that is the number 7 is not converted
  // to text. The prefix mcp__kavrino__ is refused, although mcp__kavrino_harness__ is accepted
  // elsewhere.
  const Case cases[] = {
      {"tools/call", "", -32602, "invalid tools/call params: "},
      {"tools/call", R"({"name":"run_shell","arguments":{"cmd":"ls"}})", -32602,
       "unknown kavrino harness tool: run_shell"},
      {"tools/call", R"({"name":"mcp__kavrino__exec_command","arguments":{"cmd":"ls"}})", -32602,
       "unknown kavrino harness tool: mcp__kavrino__exec_command"},
      {"tools/call", R"({"arguments":{"cmd":"ls"}})", -32602, "invalid tools/call params: name is required"},
      {"tools/call", R"({"name":null})", -32602, "invalid tools/call params: name is required"},
      {"tools/call", R"({"name":"exec_command","arguments":{"cmd":" ","command":7}})", -32602, "cmd is required"},
      {"tools/call", R"({"name":"exec_command"})", -32602, "cmd is required"},
      {"resources/list", "", -32601, "method not found: resources/list"},
  };
  for (const auto& c : cases) {
    auto resp = s.processRequest({.ID = "1", .Method = c.method, .Params = c.params});
    ASSERT_TRUE(resp.Error) << c.method << " " << c.params;
    EXPECT_EQ(resp.Error->Code, c.code);
    // Only the start is compared, because the first case's message goes on after the colon with
    // details.
    EXPECT_TRUE(base::startsWith(resp.Error->Message, c.message)) << resp.Error->Message;
  }
  // The ID is held as raw JSON text, so the quotes belong to it and come back in the answer.
  EXPECT_EQ(mcpwire::encodeResponse(s.processRequest({.ID = "\"p\"", .Method = "ping"})),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
}

// Runs the server's loop over the input, which fits a pipe's buffer, and returns all it wrote.
std::string runLoop(KavrinoHarnessMCPServer& s, const std::string& input) {
  // The server reads from in[0] and writes to out[1]; the test keeps the opposite ends.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  s.attachStreamsForTesting(in[0], out[1]);
  // Everything is written before anyone reads, so input beyond the pipe's capacity would block
  // here forever. The write end is closed straight afterwards, as Run would otherwise wait for
  // more lines instead of seeing the end of input.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::string output;
  // Drains the output while Run is still writing; otherwise a long output would fill the pipe and
  // stall the server.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(s.Run());
  ::close(out[1]);
  // The reader's loop ends only once out[1] is closed, so joining earlier would hang. After the
  // join, output belongs to this thread alone.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return output;
}

TEST(HarnessMCP, LoopAnswersRequestsAndUnreadableLines) {
  TempFolder dir;
  std::string log = dir / "harness.log";
  KavrinoHarnessMCPServer s("/w", "http://127.0.0.1:1", log);
  std::string output = runLoop(s,
                               "\n"
                               "not json\n"
                               "[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}]\n"
                               "{broken\n"
                               "  {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}");  // no line end: still answered

  auto lines = base::split(output, '\n');
  // Seven lines go in and the blank one gets no answer, which leaves six answers; the seventh
  // piece is the empty text after the last line end.
  ASSERT_EQ(lines.size(), 7u) << output;
  // Lines that are no request are answered with a null id.
  constexpr std::string_view kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  EXPECT_EQ(lines[0], kParseError);
  // The array is readable JSON but not a single request, hence -32600 where unreadable text gets
  // -32700.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_EQ(lines[2], kParseError);
  lines.erase(lines.begin(), lines.begin() + 3);
  // The client asked for 2025-06-18; the answer names the server's own protocol version and does
  // not echo the request.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"kavrino_harness","title":"Kavrino Harness","version":"1.0.0",)"
            R"("description":"Kavrino local project operation compatibility"}}})");
  auto tools = base::parseJson(lines[1]);
  ASSERT_TRUE(tools);
  const Json& list = (*tools)["result"]["tools"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "exec_command");
  EXPECT_EQ(list[1]["name"], "shell_command");
  EXPECT_EQ(list[1]["inputSchema"]["properties"]["yield_time_ms"]["type"], "number");
  // No key is marked as required: the command may arrive as cmd, command or shellCommand.
  EXPECT_FALSE(list[0]["inputSchema"].contains("required"));
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(lines[3], "");

  auto logged = dir.read("harness.log");
  ASSERT_TRUE(logged);
  // The logged count matches the two tools in the answer above.
  EXPECT_NE(logged->find(" tools/list served_count=2\n"), std::string::npos) << *logged;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read or write the log. The mask drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HarnessMCP, JSONRPCRulesBeforeDispatch) {
  TempFolder dir;
  // A command sent anywhere would fail at once: nothing listens on port 1.
  KavrinoHarnessMCPServer s("/w", "http://127.0.0.1:1", dir / "harness.log");
  // Input and expected answers come from the same shared helper, so they must be changed together.
  std::string output = runLoop(s, mcpwire::testing_requests::jsonRPCCaseInput());
  auto lines = base::split(output, '\n');
  ASSERT_EQ(lines.back(), "") << "output must end with a line end";
  // The empty piece after the final line end is left out, as it is no answer.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), mcpwire::testing_requests::jsonRPCCaseAnswers());
}

}  // namespace
}  // namespace kavrino::harness
