// The record file and script engine shared by the scripted fakes of the agent CLIs.
//
// Record: a file (named by an environment variable) that gets one line per event,
// "<kind>\t<value>", with "\\", tab and line feed escaped by a backslash.
//
// Script: one command per line; blank lines and lines starting with "#" are ignored.
// Commands before the first "@" header run at start; a header line ("@input 2",
// "@request thread/start") starts a section that the fake runs later. Common commands:
//   out <text>     write text and a line feed to standard output
//   err <text>     write text and a line feed to standard error
//   sleep <ms>     pause
//   waitfile <path> pause until the file exists (a test's gate; at most 2 minutes)
//   exit <code>    exit now with that code
//   hang           stop reading input and sleep until killed
//   closein        close standard input (writes to it fail from then on)
//   die <signo>    end by that signal (e.g. 9)
//   longline <MiB> write that many MiB of one line to standard output, no line feed
//   longlineerr <MiB> the same on standard error
// In out/err text, {name} is replaced by the fake's variable of that name.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fakes {

inline std::FILE*& recordFile() {
  static std::FILE* f = nullptr;
  return f;
}

inline std::string escapeRecord(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

inline void record(const std::string& kind, const std::string& value) {
  std::FILE* f = recordFile();
  if (!f) return;
  std::fprintf(f, "%s\t%s\n", kind.c_str(), escapeRecord(value).c_str());
  std::fflush(f);
}

// Opens the record named by the variable and writes pid, cwd, every argument and
// environment entry, then "ready".
inline void recordStart(const char* variable, const std::vector<std::string>& args) {
  if (const char* path = std::getenv(variable)) recordFile() = std::fopen(path, "a");
  record("pid", std::to_string(::getpid()));
  char cwd[4096];
  record("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  for (const auto& a : args) record("arg", a);
  for (char** e = environ; *e; ++e) record("env", *e);
  record("ready", "");
}

struct Script {
  std::vector<std::string> start;
  std::map<std::string, std::vector<std::string>> sections;  // by header, "@" dropped

  static Script load(const char* variable) {
    Script s;
    const char* path = std::getenv(variable);
    if (!path) return s;
    std::ifstream in(path);
    std::vector<std::string>* section = &s.start;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '@') section = &s.sections[line.substr(1)];
      else section->push_back(line);
    }
    return s;
  }
  const std::vector<std::string>* find(const std::string& header) const {
    auto it = sections.find(header);
    return it == sections.end() ? nullptr : &it->second;
  }
};

using Vars = std::map<std::string, std::string>;

inline std::string expand(std::string s, const Vars& vars) {
  for (const auto& [name, value] : vars) {
    std::string key = "{" + name + "}";
    for (size_t pos = 0; (pos = s.find(key, pos)) != std::string::npos; pos += value.size()) s.replace(pos, key.size(), value);
  }
  return s;
}

inline void writeLine(std::FILE* f, const std::string& text) {
  std::string t = text + "\n";
  std::fwrite(t.data(), 1, t.size(), f);
  std::fflush(f);
}

// Runs one common command; false when the command is not a common one.
inline bool runCommon(const std::string& cmd, const std::string& arg, const Vars& vars) {
  if (cmd == "out") {
    writeLine(stdout, expand(arg, vars));
  } else if (cmd == "err") {
    writeLine(stderr, expand(arg, vars));
  } else if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
  } else if (cmd == "waitfile") {
    std::string path = expand(arg, vars);
    for (int i = 0; i < 12000 && ::access(path.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (cmd == "exit") {
    std::fflush(nullptr);
    std::_Exit(std::atoi(arg.c_str()));
  } else if (cmd == "longline" || cmd == "longlineerr") {
    // <MiB> of one unbroken line, no line feed; a write failing (reader gone) ends it.
    std::string chunk(1 << 20, 'x');
    std::FILE* f = cmd == "longline" ? stdout : stderr;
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
  } else {
    return false;
  }
  return true;
}

// Splits "cmd rest of line".
inline std::pair<std::string, std::string> splitCommand(const std::string& line) {
  auto sp = line.find(' ');
  return {line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)};
}

}  // namespace fakes
