// A scripted stand-in for the Claude Code CLI, for tests of the code that drives it.
//
// Environment:
//   FAKE_CLAUDE_RECORD  file to append what the fake saw, one record per line, fields
//                       separated by a tab, "\\", "\t" and "\n" escaped with a backslash:
//                         pid  <pid>
//                         cwd  <working folder>
//                         arg  <one argument>          (in order)
//                         env  <NAME=value>            (in order)
//                         ready                        (all of the above is written)
//                         in   <one stdin line>        (as it arrives)
//                         eof                          (stdin closed)
//   FAKE_CLAUDE_SCRIPT  file with the script below; without one the fake records and
//                       then waits for stdin to close, answering nothing.
//   FAKE_CLAUDE_VERSION what "--version" prints (default "2.1.346 (Claude Code)").
//
// Script: the common commands of tests/fakes/script.h. Sections:
//   @input         runs for every stdin line (unless a numbered section matches)
//   @input <n>     runs for the n-th stdin line only (1-based), in place of @input
//   @eof           runs when stdin closes (then the fake exits 0 unless told otherwise)
// In out/err text, {n} is the number of the current stdin line, {session} the
// "session_id" of that line (or of --session-id/--resume at start), and {text} the
// prompt when the message content is a plain string.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/script.h"

namespace {

struct Vars {
  int n = 0;
  std::string session;
  std::string text;
  fakes::Vars map() const { return {{"n", std::to_string(n)}, {"session", session}, {"text", text}}; }
};

void run(const std::vector<std::string>* cmds, const Vars& v) {
  if (!cmds) return;
  for (const auto& line : *cmds) {
    auto [cmd, arg] = fakes::splitCommand(line);
    fakes::runCommon(cmd, arg, v.map());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    const char* v = std::getenv("FAKE_CLAUDE_VERSION");
    std::printf("%s\n", v ? v : "2.1.346 (Claude Code)");
    return 0;
  }
  fakes::recordStart("FAKE_CLAUDE_RECORD", args);
  fakes::Script script = fakes::Script::load("FAKE_CLAUDE_SCRIPT");

  Vars v;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--session-id" || args[i] == "--resume") v.session = args[i + 1];
  run(&script.start, v);

  std::string line;
  while (std::getline(std::cin, line)) {
    fakes::record("in", line);
    ++v.n;
    v.text.clear();
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object()) {
      if (msg.contains("session_id") && msg["session_id"].is_string()) v.session = msg["session_id"];
      if (msg.contains("message") && msg["message"].is_object() && msg["message"].contains("content") &&
          msg["message"]["content"].is_string())
        v.text = msg["message"]["content"];
    }
    const auto* numbered = script.find("input " + std::to_string(v.n));
    run(numbered ? numbered : script.find("input"), v);
  }
  fakes::record("eof", "");
  run(script.find("eof"), v);
  return 0;
}
