/*
 * Exercises the MCP probe at three depths: the handshake against a scripted transport, the parsing
 * of event-stream answers from a list of lines, and whole probes of child processes. The first two
 * start no process, so each case feeds fixed input and compares the exact result or error text.
 * The child-process tests run small sh scripts through probeUserMCPServer and share a fixture
 * whose root() also holds a pid file, by which the last test checks that the child is gone. The
 * error texts matter because they tell which stage failed: the start, the tool listing or the
 * reading of the list.
 */
#include "extensions/mcp_probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "extensions/test_home_for_testing.h"

namespace kavrino::extensions {
namespace mcp_probe_test {

// A stdio MCP server in sh: answers initialize and tools/list with the request's id.
constexpr const char* kShellServer = R"(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  case "$line" in
    *'"initialize"'*) printf 'starting up\n{"jsonrpc":"2.0","id":%s,"result":{"serverInfo":{"name":"shell","version":"'"$PROBE_VERSION"'"}}}\n' "$id" ;;
    *'"tools/list"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"b"},{"name":"a"}]}}\n' "$id" ;;
  esac
done
)";

// Wraps a script as a stdio server entry run by "sh -c". The entry passes through normalized(),
// and the first half of the returned pair is what the probe gets.
userMCPServer shellServer(const std::string& script, StringMap env = {}) {
  userMCPServer s;
  s.Name = "probe";
  s.Command = "sh";
  s.Args = {"-c", script};
  s.Env = std::move(env);
  return s.normalized().first;
}

TEST(MCPProbe, HandshakeOverAFakeTransport) {
  struct Case {
    const char* what;
    std::map<std::string, base::Result<std::string>> answers;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"tools sorted", {{"initialize", R"({"serverInfo":{"name":"n","version":"1"}})"}, {"tools/list", R"({"tools":[{"name":"b"},{"name":"a"}]})"}}, true, ""},
      {"init error", {{"initialize", base::fail("boom (-32000)")}}, false, "The server didn't start: boom (-32000)"},
      {"list error", {{"initialize", "{}"}, {"tools/list", base::fail("it exited")}}, false,
       "The server started but didn't list its tools: it exited"},
      {"bad list", {{"initialize", "{}"}, {"tools/list", R"({"tools":"x"})"}}, false,
       "The server's tool list wasn't valid: tools is not a list"},
      {"empty list", {{"initialize", "{}"}, {"tools/list", R"({"tools":[]})"}}, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> methods;
    // Stands in for the transport: it notes each method in call order and answers from the case's
    // table. A method without an entry, such as notifications/initialized, gets an empty success,
    // so the handshake carries on past it.
    auto r = runMCPProbe([&](const std::string& method, const base::Json&, bool) -> base::Result<std::string> {
      methods.push_back(method);
      auto it = c.answers.find(method);
      return it == c.answers.end() ? base::Result<std::string>("") : it->second;
    });
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // This case also checks the data of a good probe: the table answers with b before a, and the
    // result must hold a before b.
    if (std::string(c.what) == "tools sorted") {
      EXPECT_EQ(r.tools, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(base::dumpJson(userMCPProbeResultToJson(r)),
                R"({"ok":true,"server_name":"n","server_version":"1","tools":["a","b"]})");
      // The order is part of the protocol: the initialized notification goes out after the
      // initialize answer and before the first request.
      EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
    }
  }
}

TEST(MCPProbe, EventStreamAnswers) {
  // Makes a line reader from a list: each call takes the front line, and nullopt stands for the
  // end of the stream. The queue sits behind a shared_ptr, so copies of the reader share one
  // position.
  auto lines = [](std::vector<std::string> v) {
    auto q = std::make_shared<std::deque<std::string>>(v.begin(), v.end());
    return [q]() -> std::optional<std::string> {
      if (q->empty()) return std::nullopt;
      std::string l = q->front();
      q->pop_front();
      return l;
    };
  };
  // Split over two data lines, after an answer to another id.
  auto r = readSSEProbeResponse(lines({"event: message", "data: {\"id\":7,\"result\":{}}", "", "data: {\"id\":1,",
                                       "data: \"result\":{\"a\":1}}\r", ""}),
                                "1");
  // The event with id 7 is passed over, the two data lines are joined into one JSON text, and the
  // carriage return ending the second does no harm.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"a":1})");
  // No blank line closes this event, so the end of the stream has to complete it. The error reads
  // as the message followed by the code in brackets.
  auto err = readSSEProbeResponse(lines({"data: {\"id\":1,\"error\":{\"code\":-1,\"message\":\"no\"}}"}), "1");
  EXPECT_EQ(err.error().text(), "no (-1)");
  // The string "1" doesn't match the numeric id 1, so the event is ignored and the reader runs out
  // of lines.
  auto stringID = readSSEProbeResponse(lines({"data: {\"id\":\"1\",\"result\":{}}", ""}), "1");
  EXPECT_EQ(stringID.error().text(), "the stream ended without an answer");
  // A bearer challenge counts when it carries resource_metadata; a realm alone doesn't.
  EXPECT_TRUE(isOAuthChallenge({"Bearer resource_metadata=\"https://x\""}));
  EXPECT_FALSE(isOAuthChallenge({"Bearer realm=\"x\""}));
}

class MCPProbeStdio : public testing_support::TestHome {};

TEST_F(MCPProbeStdio, RealChildren) {
  auto ctx = base::Context::background();
  struct Case {
    const char* what;
    userMCPServer server;
    bool ok;
    std::string error;
  };
  // The first server prints a plain line ahead of its initialize answer, which the probe must
  // skip, and reports PROBE_VERSION as its version, so reading back 9 shows that Env reaches the
  // child. The second exits before answering, and its stderr text follows the error on a new line.
  const Case cases[] = {
      {"answers after log lines", shellServer(kShellServer, {{"PROBE_VERSION", "9"}}), true, ""},
      {"exits at once", shellServer("echo 'bad config' >&2; exit 3"), false, "The server didn't start: it exited\nbad config"},
      {"missing program", [] {
         userMCPServer s;
         s.Name = "x";
         s.Command = "/nonexistent/server";
         return s.normalized().first;
       }(),
       false, ""},
  };
  for (const auto& c : cases) {
    auto r = probeUserMCPServer(ctx, c.server);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.serverName, "shell");
      EXPECT_EQ(r.serverVersion, "9");
      EXPECT_EQ(r.tools, (std::vector<std::string>{"a", "b"}));
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.what;
    } else {
      // An empty expected error marks the case compared by its beginning alone; the reason after
      // the colon is left open.
      EXPECT_TRUE(r.error.starts_with("couldn't run \"/nonexistent/server\": ")) << r.error;
    }
  }
}

// The context ends the wait after 3 seconds, so the 60-second limit is never reached, yet it is
// the one the message names, as 1m0s. The child keeps running and replying, so the probe itself
// has to end it.
TEST_F(MCPProbeStdio, NoAnswerNamesTheLimitAndLeavesNoChild) {
  // Answers with the id as a string: not the answer to request 1.
  std::string script = R"(echo $$ > ")" + root() + R"(/pid"; while read -r l; do echo '{"id":"1","result":{}}'; done)";
  // The deadline must pass, and leave a loaded machine time to start the shell that writes its pid.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(3));
  auto r = probeUserMCPServer(ctx, shellServer(script), std::chrono::seconds(60));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No answer within 1m0s. The server didn't start: context deadline exceeded");
  auto pid = base::readFile(root() + "/pid");
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and tests whether the pid exists. A killed child that nobody has
  // waited for still exists as a zombie, so a non-zero result needs the reaping as well as the
  // kill.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);  // killed and reaped before the answer
}

}  // namespace mcp_probe_test
}  // namespace kavrino::extensions
