/*
 * Checks the JSON-RPC records in both directions: text is parsed into requests, responses and tool
 * call params, and records are encoded to exact text. Requests are read by two overloads of
 * parseRequest, one from text and one from an indexed value, and the first two tests hold them to
 * the same fields and the same error texts. The triage test runs the shared case table through
 * parsing, triage and encoding, as a server's loop would. Expected strings are compact JSON, so a
 * change in spacing, member order or number spelling fails here.
 */
#include "internal/mcpwire/wire.h"

#include <gtest/gtest.h>

#include "internal/mcpwire/testing_requests.h"

namespace kavrino::mcpwire {
namespace wire_test {

TEST(Request, KeepsIdAndParamsRaw) {
  struct Case {
    std::string line;
    std::string id;
    std::string method;
    std::string params;
  };
  // An absent member gives an empty string and a null id or params gives the text "null", so the
  // two stay distinguishable. For jsonrpc and method, null reads the same as absent.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "7", "ping", ""},
      {R"({"id":"a\"b","method":"tools/call","params":{"name":"x", "arguments": {}}})", R"("a\"b")", "tools/call",
       R"({"name":"x","arguments":{}})"},
      // Numbers keep their spelling, even past what a double holds.
      {R"({"id":12345678901234567890123,"method":"m"})", "12345678901234567890123", "m", ""},
      {R"({"id":1.50,"method":"m"})", "1.50", "m", ""},
      {R"({"id":null,"method":"m","params":null})", "null", "m", "null"},
      {R"({"method":"notifications/initialized"})", "", "notifications/initialized", ""},
      {R"({"jsonrpc":null,"method":null})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parseRequest(c.line);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ID, c.id);
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Params, c.params);
    // The same request read from an index of its text.
    auto index = base::JsonIndex::build(c.line);
    ASSERT_TRUE(index);
    auto v = parseRequest(index->root());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->ID, c.id);
    EXPECT_EQ(v->Method, c.method);
    // The view holds params as a JsonView, not as text, so presence is asked first: absent maps to
    // "" and an explicit null compacts to "null", matching the text reader.
    EXPECT_EQ(v->Params.present() ? v->Params.compact() : "", c.params);
  }
}

TEST(Request, RefusesWhatIsNoRequest) {
  for (const char* line : {"[1,2]", "{", "\"x\"", "null", R"({"method":5})", R"({"jsonrpc":2,"method":"m"})"}) {
    EXPECT_FALSE(parseRequest(line)) << line;
    // The two readers are compared only where an index can be built. Elsewhere the text reader's
    // refusal above is the whole check.
    if (auto index = base::JsonIndex::build(line)) {
      auto v = parseRequest(index->root());
      ASSERT_FALSE(v) << line;
      EXPECT_EQ(v.error().text(), parseRequest(line).error().text()) << line;
    }
  }
}

// The JSON-RPC rules every stdio server applies before its own dispatch, with a ping
// standing in for what that dispatch answers.
TEST(Request, TriageByJSONRPCRules) {
  for (const auto& c : testing_requests::jsonRPCCases()) {
    SCOPED_TRACE(c.line);
    // Stays empty when triage says kIgnore, which is how the table spells "no answer at all".
    std::string answer;
    if (auto r = parseRequest(c.line); !r) {
      // The two batch cases land here: an array is valid JSON but no request object, so the answer
      // is -32600, not -32700.
      answer = encodeResponse(unreadableRequestResponse(c.line));
    } else if (auto t = triageRequest(*r); t.kind == Triage::Kind::kRefuse) {
      answer = encodeResponse(t.refusal);
    } else if (t.kind == Triage::Kind::kServe) {
      // The "{}" below is right only for a ping, so a table case that reaches dispatch with
      // another method stops the test here.
      ASSERT_EQ(r->Method, "ping");
      answer = encodeResponse(resultResponse(r->ID, "{}"));
    }
    EXPECT_EQ(answer, c.answer);
  }
}

// Only the members a request reads are kept: the last of each name, compact, with lone
// surrogate escapes and invalid bytes replaced; any other member, whatever its name's
// length or bytes, is checked and skipped.
TEST(Request, KeepsTheLastOfTheMembersItReadsAndSkipsTheRest) {
  // The number given first for "method" would be refused if it were checked, but only the last
  // value of a name reaches the type check. The long name is made of bytes that are not valid
  // UTF-8, and its value must still be well-formed JSON.
  const std::string line = R"({"method":7,"method":"ping",")" + std::string(100000, '\xff') +
                           R"(":[1, 2],"id":1,"params":{"a": "\ud800x )" + "\xff" + R"("},"id":"two"})";
  auto r = parseRequest(line);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Method, "ping");
  EXPECT_EQ(r->ID, R"("two")");
  EXPECT_EQ(r->Params, "{\"a\":\"\\ufffdx \xEF\xBF\xBD\"}");
  // Skipped members are still checked: the trailing comma in "x" fails the whole request.
  EXPECT_FALSE(parseRequest(R"({"method":"ping","x":[1,]})"));
  EXPECT_EQ(parseRequest("[1]").error().text(), "cannot unmarshal array into a JSON object");

  // An array alone would be refused as arguments; the later object replaces it before the type is
  // looked at.
  auto p = parseToolCallParams(R"({"arguments":[],"name":"t","arguments":{ "k" : 1 }})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Name, "t");
  EXPECT_EQ(p->Arguments, R"({"k":1})");
}

TEST(Request, EncodesInFieldOrder) {
  Request r{"2.0", "3", "tools/list", ""};
  EXPECT_EQ(encodeRequest(r), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  r.Params = R"({"cursor":"x"})";
  EXPECT_EQ(encodeRequest(r), R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})");
}

TEST(Response, EncodesAndParsesBack) {
  EXPECT_EQ(encodeResponse(resultResponse("\"x\"", "{}")), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(encodeResponse(errorResponse("1", -32601, "method not found: a\"b")),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: a\"b"}})");
  // An empty id leaves the member out, whereas the text "null" would be written as an id of null.
  EXPECT_EQ(encodeResponse(errorResponse("", -32600, "x")), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"x"}})");

  auto back = parseResponse(encodeResponse(errorResponse("9", -32602, "bad")));
  ASSERT_TRUE(back);
  // parseResponse clears the record's default "2.0" before reading, so this value came from the
  // text.
  EXPECT_EQ(back->JSONRPC, "2.0");
  EXPECT_EQ(back->ID, "9");
  ASSERT_TRUE(back->Error);
  EXPECT_EQ(back->Error->Code, -32602);
  EXPECT_EQ(back->Error->Message, "bad");

  // A null error counts as no error, so the result stands alone.
  auto ok = parseResponse(R"({"jsonrpc":"2.0","id":2,"result":{"a": [1, 2]},"error":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Result, R"({"a":[1,2]})");
  EXPECT_FALSE(ok->Error);
}

TEST(ToolCallParams, Forms) {
  struct Case {
    std::string params;
    bool ok;
    std::string name;
    std::string arguments;
  };
  // The text "null" gives an empty name and "{}", but empty text is refused.
  const Case cases[] = {
      {R"({"name":"read_note","arguments":{"path":"a"}})", true, "read_note", R"({"path":"a"})"},
      {R"({"name":"list_notes"})", true, "list_notes", "{}"},
      {R"({"name":"list_notes","arguments":null})", true, "list_notes", "{}"},
      {"null", true, "", "{}"},
      {"", false, "", ""},
      {R"({"name":3})", false, "", ""},
      {R"({"name":"x","arguments":[1]})", false, "", ""},
      {R"({"name":"x","arguments":"a"})", false, "", ""},
      {"[]", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = parseToolCallParams(c.params);
    ASSERT_EQ(static_cast<bool>(p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Arguments, c.arguments);
  }
  EXPECT_EQ(encodeToolCallParams({"a", R"({"b":1})"}), R"({"name":"a","arguments":{"b":1}})");
}

}  // namespace
}  // namespace kavrino::mcpwire
