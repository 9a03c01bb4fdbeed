// Runs the request reader fuzz target without a fuzzing engine: every file of the given
// folders, the table of malformed requests below, then fixed-seed mutations of them all
// until the time budget is spent (--seconds N, default 5). Exit status 0 when nothing
// escaped the reader (a finding aborts).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Passes the length along with the pointer, so zero bytes inside an input reach the target too.
// The result is dropped: nothing here catches, so a finding shows by ending the process.
void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// 70000 bytes is more than 65536, so one header field built from this is past 64 KiB on its own.
const std::string kBig(70000, 'a');

std::vector<std::string> malformed() {
  return {
      "",
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\n" + kBig + ": 1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + kBig + "\r\n\r\n",
      "GET /" + kBig + " HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n " + kBig + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + kBig + "\r\n\r\n",
      "POST /unread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + kBig + ": 1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + kBig + "\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\nHost: t\n\n",
      "GET / HTTP/1.1\r\nHost: t\r\n\x00: \xff\r\n\r\n",
  };
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
      continue;
    }
    // Only the folder's own files are taken, not those of its subfolders. A path that cannot be
    // opened as a folder throws here, before any input has run.
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      inputs.push_back(ss.str());
    }
  }
  // The table is appended whatever the arguments were, so inputs is not empty and the rng() %
  // inputs.size() below cannot divide by zero.
  for (auto& m : malformed()) inputs.push_back(std::move(m));
  for (const auto& s : inputs) run(s);

  // Mutations: byte flips, inserted protocol fragments, deletions, spliced pieces.
  const std::string fragments[] = {"\r\n", "\n", "\r", ": ", " ", "\t", "\r\n ", ";", "=", "\"", "0\r\n\r\n",
                                   "Transfer-Encoding: chunked\r\n", "Content-Length: 4\r\n", "Connection: close\r\n",
                                   "HTTP/1.0", "POST /unread HTTP/1.1\r\nHost: t\r\n", "X-T: ", std::string(300, 'b'),
                                   kBig};
  // For the same inputs in the same order, the fixed seed gives the same sequence of mutations;
  // the time budget only decides how far along it a run gets.
  std::mt19937_64 rng(20261215);
  // The clock starts after the unmutated inputs have run, so a small budget does not cut them
  // short.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t mutations = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = inputs[rng() % inputs.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The range includes s.size() so that an insertion can also append. A replacement or
      // deletion drawn there does nothing: with 10 bytes, at runs from 0 to 10, and 10 has no byte
      // to change.
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, fragments[rng() % (sizeof fragments / sizeof *fragments)]);
          break;
        case 2:
          if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 16);
          break;
        default: {
          const std::string& other = inputs[rng() % inputs.size()];
          // The start is below other.size(), as substr requires, and the drawn length of 1 to 80
          // is cut off at the end of other.
          if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 80));
        }
      }
    }
    run(s);
    ++mutations;
  }
  std::printf("request reader fuzz replay: %zu inputs and %zu mutations passed\n", inputs.size(), mutations);
  return 0;
}
