// A scripted stand-in for the Codex CLI's app-server, for the faults a real app-server
// cannot be made to show (a crash mid-handshake, a stalled reader, a malformed line).
//
// Environment:
//   FAKE_CODEX_RECORD  record file (tests/fakes/script.h): pid, cwd, arg, env, ready, then
//                      "in <line>" for every input line and "eof".
//   FAKE_CODEX_SCRIPT  script file; without one every request gets its default answer.
//
// Script: the common commands of tests/fakes/script.h, and:
//   answer <json>          answer the current request with that result
//   error <code> <text>    answer the current request with an error
//   default                answer the current request as without a script
//   garbage                write a line that is not JSON
//   oversize <bytes>       write one JSON line of at least that many bytes
//   flood <n> <method>     write n notifications of that method
//   notify <method> <json> write one notification
//   request <id> <method>  send a request to the server (id written as given)
//   stopread               stop reading input (writes to us then stall) and sleep
//   exitfirst <code>       exit with that code, but only in the first process that runs
//                          this script (later starts go on with the next command)
//   firstonly <command>    run that command only the first time any process of this
//                          script reaches this line (a fault of the first engine only)
// Sections:
//   @start                 (the commands before any header) run at start
//   @request <method>      runs for every request of that method
//   @request <method> <n>  runs for the n-th request of that method, in place of the above
//   @eof                   runs when input closes (then the fake exits 0)
// A request without a section gets its default answer: initialize {"userAgent"},
// thread/start and thread/resume a thread "fake-thread-<n>", turn/start a turn,
// mcpServerStatus/list the "kavrino" server with one tool, anything else {}.
// Variables: {id} the request's id, {method}, {n} the request's number for its method,
// {line} the number of the input line.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/script.h"

namespace {

using nlohmann::json;

json defaultResult(const std::string& method, int n) {
  if (method == "initialize") return {{"userAgent", "fake_codex/0.0.0"}};
  if (method == "thread/start" || method == "thread/resume")
    return {{"thread", {{"id", "fake-thread-" + std::to_string(n)}, {"path", ""}}}};
  if (method == "turn/start") return {{"turn", {{"id", "fake-turn-" + std::to_string(n)}}}};
  if (method == "mcpServerStatus/list")
    return {{"data", json::array({{{"name", "kavrino"},
                                   {"tools", {{"kavrino_listchildren", json::object()}}},
                                   {"authStatus", "unsupported"},
                                   {"serverInfo", {{"name", "kavrino"}}}}})}};
  return json::object();
}

void send(const json& j) { fakes::writeLine(stdout, j.dump()); }

struct Request {
  json id;
  std::string method;
  int n = 0;
};

void run(const std::vector<std::string>& cmds, const Request* req, const fakes::Vars& vars) {
  for (const auto& line : cmds) {
    auto [cmd, arg] = fakes::splitCommand(line);
    if (fakes::runCommon(cmd, arg, vars)) continue;
    std::string text = fakes::expand(arg, vars);
    if (cmd == "answer" && req) {
      send({{"id", req->id}, {"result", json::parse(text, nullptr, false)}});
    } else if (cmd == "error" && req) {
      auto [code, message] = fakes::splitCommand(text);
      send({{"id", req->id}, {"error", {{"code", std::atoi(code.c_str())}, {"message", message}}}});
    } else if (cmd == "default" && req) {
      send({{"id", req->id}, {"result", defaultResult(req->method, req->n)}});
    } else if (cmd == "garbage") {
      fakes::writeLine(stdout, "this is not JSON {");
    } else if (cmd == "oversize") {
      size_t bytes = std::strtoull(text.c_str(), nullptr, 10);
      fakes::writeLine(stdout, "{\"method\":\"x\",\"params\":{\"pad\":\"" + std::string(bytes, 'a') + "\"}}");
    } else if (cmd == "flood") {
      auto [count, method] = fakes::splitCommand(text);
      std::string out;
      for (int i = 0, n = std::atoi(count.c_str()); i < n; ++i)
        out += json{{"method", method}, {"params", {{"seq", i}}}}.dump() + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    } else if (cmd == "notify") {
      auto [method, params] = fakes::splitCommand(text);
      send({{"method", method}, {"params", json::parse(params.empty() ? "{}" : params, nullptr, false)}});
    } else if (cmd == "request") {
      auto [id, method] = fakes::splitCommand(text);
      send({{"id", json::parse(id, nullptr, false)}, {"method", method}, {"params", json::object()}});
    } else if (cmd == "firstonly") {
      std::string marker = std::string(std::getenv("FAKE_CODEX_SCRIPT") ? std::getenv("FAKE_CODEX_SCRIPT") : "") + ".first";
      if (std::FILE* f = std::fopen(marker.c_str(), "wx")) {
        std::fclose(f);
        run({arg}, req, vars);
      }
    } else if (cmd == "exitfirst") {
      std::string marker = std::string(std::getenv("FAKE_CODEX_SCRIPT") ? std::getenv("FAKE_CODEX_SCRIPT") : "") + ".ran";
      if (std::FILE* f = std::fopen(marker.c_str(), "wx")) {
        std::fclose(f);
        std::fflush(nullptr);
        std::_Exit(std::atoi(text.c_str()));
      }
    } else if (cmd == "stopread") {
      for (;;) ::pause();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("codex-cli 0.0.0-fake\n");
    return 0;
  }
  fakes::recordStart("FAKE_CODEX_RECORD", args);
  fakes::Script script = fakes::Script::load("FAKE_CODEX_SCRIPT");
  run(script.start, nullptr, {});

  std::map<std::string, int> counts;
  int lineNo = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    fakes::record("in", line);
    ++lineNo;
    auto msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) continue;  // notifications, answers
    Request req{msg["id"], msg["method"].is_string() ? msg["method"].get<std::string>() : "", 0};
    req.n = ++counts[req.method];
    fakes::Vars vars = {{"id", req.id.dump()}, {"method", req.method}, {"n", std::to_string(req.n)},
                        {"line", std::to_string(lineNo)}};
    const auto* section = script.find("request " + req.method + " " + std::to_string(req.n));
    if (!section) section = script.find("request " + req.method);
    if (section) run(*section, &req, vars);
    else send({{"id", req.id}, {"result", defaultResult(req.method, req.n)}});
  }
  fakes::record("eof", "");
  if (const auto* onEOF = script.find("eof")) run(*onEOF, nullptr, {});
  return 0;
}
