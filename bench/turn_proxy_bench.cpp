// Runs one Codex turn proxy in front of an upstream for bench/turn_proxy_bench.mjs:
//   turn_proxy_bench <upstream base> <session key>
// prints the proxy's base URL on a line, serves until standard input ends, then prints
// its peak resident memory in KiB.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "codex/turn_proxy.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: turn_proxy_bench <upstream base> <session key>\n";
    return 2;
  }
  auto proxy = kavrino::codex::newCodexTurnProxy(argv[1]);
  if (!proxy) {
    std::cerr << proxy.error().text() << "\n";
    return 1;
  }
  (*proxy)->SetTurnID("bench:1", argv[2]);
  std::cout << (*proxy)->BaseURL() << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*proxy)->Close();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::cout << line << std::endl;
  }
  return 0;
}
