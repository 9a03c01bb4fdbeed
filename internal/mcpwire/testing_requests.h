// Shared by the tests of every stdio MCP server: request lines whose answer JSON-RPC 2.0
// fixes whatever the server, and that answer as the server must write it, byte for byte.
// Each request that is served is a ping, which every server answers itself with {}.
#pragma once

#include <string>
#include <vector>

namespace kavrino::mcpwire::testing_requests {

struct Case {
  std::string line;
  std::string answer;  // empty: no answer at all
};

inline const std::vector<Case>& jsonRPCCases() {
  static const std::string badID =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, a number or null"}})";
  auto badParams = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"}})";
  };
  auto pong = [](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; };
  static const std::vector<Case> cases = {
      // Ids: a string, a number (kept as spelled) and null are echoed; other types are refused
      // with a null id, whatever the method.
      {R"({"jsonrpc":"2.0","id":"s","method":"ping"})", pong(R"("s")")},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", pong("7")},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", pong("1.50")},
      {R"({"jsonrpc":"2.0","id":-2e3,"method":"ping"})", pong("-2e3")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", pong("null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", badID},
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", badID},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", badID},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", badID},
      {R"({"jsonrpc":"2.0","id":[],"method":"ping"})", badID},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping","params":5})", badID},
      {R"({"jsonrpc":"2.0","id":true,"method":"notifications/initialized"})", badID},
      // A notification's name with an id is a request nobody serves; without one it is a
      // notification, never answered, nor is any other message without an id that has a
      // method, even one that is wrong in other ways.
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
      {R"({"jsonrpc":"2.0","id":"c","method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","id":"c","error":{"code":-32601,"message":"method not found: notifications/cancelled"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":5})", ""},
      {R"({"jsonrpc":"1.0","method":"tools/call","params":{"name":"write_note","arguments":{"path":"n","content":"x"}}})",
       ""},
      // With neither an id nor a method it is no request: refused with a null id.
      {R"({"jsonrpc":"2.0","params":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: method is missing"}})"},
      // Params: an object or an array; null counts as none.
      {R"({"jsonrpc":"2.0","id":20,"method":"ping","params":5})", badParams("20")},
      {R"({"jsonrpc":"2.0","id":21,"method":"ping","params":"x"})", badParams("21")},
      {R"({"jsonrpc":"2.0","id":22,"method":"ping","params":true})", badParams("22")},
      {R"({"jsonrpc":"2.0","id":23,"method":"tools/list","params":-1.5})", badParams("23")},
      {R"({"jsonrpc":"2.0","id":24,"method":"ping","params":null})", pong("24")},
      {R"({"jsonrpc":"2.0","id":25,"method":"ping","params":[]})", pong("25")},
      {R"({"jsonrpc":"2.0","id":26,"method":"ping","params":{}})", pong("26")},
      // No batches: an array is no request object, answered once with a null id.
      {R"([{"jsonrpc":"2.0","id":30,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  return cases;
}

// All the case lines as one input, and the answers a server must write for it, in order.
inline std::string jsonRPCCaseInput() {
  std::string input;
  for (const auto& c : jsonRPCCases()) input += c.line + "\n";
  return input;
}
inline std::vector<std::string> jsonRPCCaseAnswers() {
  std::vector<std::string> answers;
  for (const auto& c : jsonRPCCases()) {
    if (!c.answer.empty()) answers.push_back(c.answer);
  }
  return answers;
}

}  // namespace kavrino::mcpwire::testing_requests
