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
// Script: one command per line; blank lines and lines starting with "#" are ignored.
//   out <text>     write text and a line feed to standard output
//   err <text>     write text and a line feed to standard error
//   sleep <ms>     pause
//   exit <code>    exit now with that code
//   hang           stop reading input and sleep until killed
//   closein        close standard input (writes to it fail from then on)
//   die <signo>    end by that signal (e.g. 9)
//   flood <MiB>    write that many MiB of one line to standard output, no line feed
//   flooderr <MiB> the same on standard error
// Sections: commands before the first section header run at start. A header starts a
// section that runs later:
//   @input         runs for every stdin line (unless a numbered section matches)
//   @input <n>     runs for the n-th stdin line only (1-based), in place of @input
//   @eof           runs when stdin closes (then the fake exits 0 unless told otherwise)
// In out/err text, {n} is the number of the current stdin line, {session} the
// "session_id" of that line (or of --session-id/--resume at start), and {text} the
// prompt when the message content is a plain string.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::FILE* gRecord = nullptr;

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void record(const std::string& kind, const std::string& value) {
  if (!gRecord) return;
  std::fprintf(gRecord, "%s\t%s\n", kind.c_str(), escape(value).c_str());
  std::fflush(gRecord);
}

struct Vars {
  int n = 0;
  std::string session;
  std::string text;
};

std::string expand(std::string s, const Vars& v) {
  auto sub = [&](const std::string& key, const std::string& val) {
    for (size_t pos = 0; (pos = s.find(key, pos)) != std::string::npos; pos += val.size()) s.replace(pos, key.size(), val);
  };
  sub("{n}", std::to_string(v.n));
  sub("{session}", v.session);
  sub("{text}", v.text);
  return s;
}

// Runs a section; returns false when the fake must stop reading input.
bool run(const std::vector<std::string>& cmds, const Vars& v) {
  for (const auto& line : cmds) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "out") {
      std::string t = expand(arg, v) + "\n";
      std::fwrite(t.data(), 1, t.size(), stdout);
      std::fflush(stdout);
    } else if (cmd == "err") {
      std::string t = expand(arg, v) + "\n";
      std::fwrite(t.data(), 1, t.size(), stderr);
      std::fflush(stderr);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (cmd == "exit") {
      std::fflush(nullptr);
      std::_Exit(std::atoi(arg.c_str()));
    } else if (cmd == "flood" || cmd == "flooderr") {
      // <MiB> of one unbroken line, no line feed; a write failing (reader gone) ends it.
      std::string chunk(1 << 20, 'x');
      std::FILE* f = cmd == "flood" ? stdout : stderr;
      for (int i = 0, n = std::atoi(arg.c_str()); i < n; ++i)
        if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) break;
      std::fflush(f);
    } else if (cmd == "closein") {
      ::close(STDIN_FILENO);
    } else if (cmd == "hang") {
      for (;;) ::pause();
    } else if (cmd == "die") {
      std::fflush(nullptr);
      int sig = std::atoi(arg.c_str());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      std::_Exit(128 + sig);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    const char* v = std::getenv("FAKE_CLAUDE_VERSION");
    std::printf("%s\n", v ? v : "2.1.346 (Claude Code)");
    return 0;
  }
  if (const char* path = std::getenv("FAKE_CLAUDE_RECORD")) gRecord = std::fopen(path, "a");
  record("pid", std::to_string(::getpid()));
  char cwd[4096];
  record("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  for (auto& a : args) record("arg", a);
  for (char** e = environ; *e; ++e) record("env", *e);
  record("ready", "");

  std::vector<std::string> start, every, onEOF;
  std::map<int, std::vector<std::string>> numbered;
  if (const char* path = std::getenv("FAKE_CLAUDE_SCRIPT")) {
    std::ifstream in(path);
    std::vector<std::string>* section = &start;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line == "@input") section = &every;
      else if (line.rfind("@input ", 0) == 0) section = &numbered[std::atoi(line.c_str() + 7)];
      else if (line == "@eof") section = &onEOF;
      else section->push_back(line);
    }
  }

  Vars v;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--session-id" || args[i] == "--resume") v.session = args[i + 1];
  run(start, v);

  std::string line;
  while (std::getline(std::cin, line)) {
    record("in", line);
    ++v.n;
    v.text.clear();
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object()) {
      if (msg.contains("session_id") && msg["session_id"].is_string()) v.session = msg["session_id"];
      if (msg.contains("message") && msg["message"].is_object() && msg["message"].contains("content") &&
          msg["message"]["content"].is_string())
        v.text = msg["message"]["content"];
    }
    auto it = numbered.find(v.n);
    run(it != numbered.end() ? it->second : every, v);
  }
  record("eof", "");
  run(onEOF, v);
  return 0;
}
