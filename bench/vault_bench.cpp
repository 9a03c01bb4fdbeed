// Measures the notes vault MCP server from outside, as an agent host sees it: the built
// binary runs `obsidian-mcp <vault>` on a generated vault (10,000 notes, about 50 MB,
// 1,000 of which link to one note) and is spoken to over its standard input and output.
//   - search_notes over the whole vault (rare literal, rare regex, common word), against
//     the 100 ms an agent may wait for a whole-vault search,
//   - list_tags and get_links (whole-vault scans),
//   - move_note of the note that 1,000 notes link to (every link rewritten),
//   - get_links and list_tags over one note with 240,000 links and tags, and a request
//     with 150,000 members (work that must stay linear in the input),
//   - the server's peak resident memory (VmHWM).
// Usage: vault_bench --binary PATH [--notes N] [--runs N] [--dir FOLDER] [--keep]
// --dir puts the vault in FOLDER (default /tmp), e.g. /dev/shm to leave the disk out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/lib/bench_line.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kWords[] = {"game",   "level",  "boss",   "quest", "player", "sword",  "castle", "dragon", "forest",
                        "river",  "script", "module", "event", "signal", "remote", "client", "server", "tween",
                        "camera", "light",  "shadow", "sound", "music",  "spawn",  "enemy",  "loot",   "coin",
                        "shop",   "menu",   "button", "frame", "label",  "design", "idea",   "plan",   "note",
                        "draft",  "review", "bug",    "fix",   "test",   "build",  "deploy", "asset",  "mesh",
                        "rig",    "anim",   "pose",   "mood",  "story"};

struct Vault {
  std::string root;
  size_t bytes = 0;
  int linking = 0;
};

// Deterministic notes of about 5 KB: headings, prose, tags, and links to other notes.
Vault generate(const std::string& root, int notes) {
  std::mt19937 rng(42);
  auto word = [&] { return std::string(kWords[rng() % (sizeof kWords / sizeof *kWords)]); };
  Vault v{root};
  std::filesystem::create_directories(root + "/Projects");
  {
    std::ofstream(root + "/Projects/Target.md") << "# Target\n## Boss\nThe note that everything links to. ^core\n";
  }
  int linkEvery = std::max(1, notes / 1000);
  for (int i = 0; i < notes; ++i) {
    std::string folder = "Area " + std::to_string(i % 100);
    std::filesystem::create_directories(root + "/" + folder);
    std::string text = "---\ntags: [" + word() + ", " + word() + "]\n---\n# Note " + std::to_string(i) + "\n";
    while (text.size() < 5000) {
      if (rng() % 12 == 0) text += "\n## " + word() + " " + word() + "\n";
      std::string line;
      while (line.size() < 80) line += word() + " ";
      if (rng() % 9 == 0) line += "#" + word() + " ";
      if (rng() % 7 == 0) line += "[[Note " + std::to_string(rng() % notes) + "]] ";
      text += line + "\n";
    }
    if (i % linkEvery == 0 && v.linking < 1000) {
      // Every link form that points at the target.
      const char* forms[] = {"[[Target]]", "[[Projects/Target|the target]]", "![[Target#Boss]]", "[[Target^core]]"};
      text += std::string("See ") + forms[v.linking % 4] + " for details.\n";
      ++v.linking;
    }
    if (i % 3333 == 0) text += "A quixotic-marker line.\n";
    std::ofstream(root + "/" + folder + "/Note " + std::to_string(i) + ".md") << text;
    v.bytes += text.size();
  }
  return v;
}

class Child {
 public:
  Child(const std::string& binary, const std::string& vault) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("obsidian-mcp"),
                               const_cast<char*>(vault.c_str()), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      std::perror("spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // One request line out, one response line back.
  std::string call(const std::string& line) {
    std::string data = line + "\n";
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(to_, data.data() + off, data.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string resp = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return resp;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "server closed its output\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  long peakKB() const { return statusKB("VmHWM:"); }
  long residentKB() const { return statusKB("VmRSS:"); }

  long statusKB(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
  }

  int finish() {
    ::close(to_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(from_);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

std::string toolCall(int id, const std::string& name, const std::string& argsJSON) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         name + "\",\"arguments\":" + argsJSON + "}}";
}

// A peer's whole run over the vault with its output thrown away, median wall time in ms.
double peerMs(const std::vector<std::string>& argv, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::vector<char*> args;
    std::vector<std::string> store = argv;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return 0;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) > 1) return 0;  // 1 is "no match"
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

struct Timing {
  double medianMs;
  double maxMs;
  std::string lastResponse;
};

Timing measure(Child& c, int runs, const std::function<std::string(int)>& request) {
  std::vector<double> ms;
  std::string resp;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    resp = c.call(request(i));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), resp};
}

// True when `key` occurs in the JSON text outside a string (not preceded by a backslash,
// as it would be inside a note's quoted text).
bool hasMember(const std::string& json, std::string_view key) {
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    if (at == 0 || json[at - 1] != '\\') return true;
  }
  return false;
}

// A fast answer is only a figure when it is not an error: says so on stderr when it is.
void checkAnswer(const std::string& label, const std::string& resp) {
  if (hasMember(resp, "\"error\":") || hasMember(resp, "\"isError\":true")) {
    std::fprintf(stderr, "%s answered with an error: %s\n", label.c_str(), resp.substr(0, 200).c_str());
  }
}

// The median and max of one case as two result lines, the median beside its peers and
// against its budget (ms; none when 0).
void printTiming(const std::string& label, const Timing& t,
                 const std::vector<std::pair<std::string, double>>& peers = {}, double budget = 0) {
  checkAnswer(label, t.lastResponse);
  if (peers.empty()) bench::print({label + ", median", t.medianMs, "ms", "", 0, budget});
  for (const auto& [peer, value] : peers) {
    bench::print({label + ", median", t.medianMs, "ms", peer, value, budget, false, true});
  }
  bench::print({label + ", max", t.maxMs, "ms"});
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int notes = 10000, runs = 5;
  bool keep = false;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (a == "--notes" && i + 1 < argc) notes = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: vault_bench --binary PATH [--notes N] [--runs N] [--dir FOLDER] [--keep]\n");
    return 2;
  }
  std::string tmpl = dir + "/vault-bench-XXXXXX";
  std::string top = ::mkdtemp(tmpl.data());
  std::string root = top + "/vault";
  Vault v = generate(root, notes);
  std::printf("vault: %d notes, %.1f MB, %d notes link to Projects/Target.md\n", notes + 1,
              static_cast<double>(v.bytes) / 1e6, v.linking);

  Child c(binary, root);
  c.call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  const long startKB = c.residentKB();
  // One untimed pass so that every run reads from the page cache.
  c.call(toolCall(1, "search_notes", R"({"query":"warm-up"})"));

  struct Case {
    const char* label;
    std::string tool;
    std::string args;
    // The same scan by ripgrep on one thread and by grep -r: none when empty.
    std::vector<std::string> rg = {}, grep = {};
    double budget = 0;  // ms an agent may wait for the answer
  };
  // A search of the whole vault answers within this, on a busy machine too.
  constexpr double kWholeVaultSearchBudget = 100;
  const Case cases[] = {
      {"search rare literal (whole vault)", "search_notes", R"({"query":"quixotic-marker"})",
       {"rg", "-j1", "-i", "-F", "quixotic-marker", root}, {"grep", "-r", "-i", "-F", "quixotic-marker", root},
       kWholeVaultSearchBudget},
      {"search rare literal, case-sensitive", "search_notes", R"({"query":"Quixotic","case_sensitive":true})",
       {"rg", "-j1", "-F", "Quixotic", root}, {"grep", "-r", "-F", "Quixotic", root}, kWholeVaultSearchBudget},
      {"search rare regex (whole vault)", "search_notes", R"({"query":"quixotic-m[a-z]+ line\\.$","regex":true})",
       {"rg", "-j1", "-i", "quixotic-m[a-z]+ line\\.$", root}, {"grep", "-r", "-i", "-E", "quixotic-m[a-z]+ line\\.$", root},
       kWholeVaultSearchBudget},
      {"search absent word (whole vault)", "search_notes", R"({"query":"nonexistentword"})",
       {"rg", "-j1", "-i", "-F", "nonexistentword", root}, {"grep", "-r", "-i", "-F", "nonexistentword", root},
       kWholeVaultSearchBudget},
      {"search common word, limit 50", "search_notes", R"({"query":"dragon"})"},
      {"search common word, limit 500", "search_notes", R"({"query":"dragon","limit":500})"},
      {"list_tags (whole vault)", "list_tags", "{}"},
      {"get_links of the target (backlinks)", "get_links", R"({"path":"Projects/Target"})"},
  };
  for (const auto& k : cases) {
    Timing t = measure(c, runs, [&](int i) { return toolCall(100 + i, k.tool, k.args); });
    std::vector<std::pair<std::string, double>> peers;
    if (!k.rg.empty()) {
      if (double rg = peerMs(k.rg, runs); rg > 0) peers.emplace_back("rg -j1", rg);
      if (double gr = peerMs(k.grep, runs); gr > 0) peers.emplace_back("grep -r", gr);
    }
    printTiming(k.label, t, peers, k.budget);
  }

  // Inputs built to catch work that grows with the square of their size: one note with
  // 240,000 distinct links and tags (past the one-read scan buffer), and a request line
  // with 150,000 members.
  {
    std::string dense;
    for (int i = 0; i < 240000; ++i) dense += "[[Link " + std::to_string(i) + "]] #tag" + std::to_string(i) + "\n";
    std::ofstream(root + "/Dense.md") << dense;
    std::printf("Dense.md: 240000 links and tags, %.1f MB\n", static_cast<double>(dense.size()) / 1e6);
  }
  const Case dense[] = {
      {"get_links of a note with 240k links", "get_links", R"({"path":"Dense"})"},
      {"list_tags with 240k tags in one note", "list_tags", "{}"},
  };
  for (const auto& k : dense) {
    printTiming(k.label, measure(c, runs, [&](int i) { return toolCall(300 + i, k.tool, k.args); }));
  }
  std::string wide = R"({"jsonrpc":"2.0","id":400,"method":"ping")";
  for (int i = 0; i < 150000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  printTiming("ping with 150k members", measure(c, runs, [&](int) { return wide; }));
  std::filesystem::remove(root + "/Dense.md");

  // Each move renames the target and rewrites the links of every note that points at it.
  Timing move = measure(c, runs * 2, [&](int i) {
    bool forth = i % 2 == 0;
    return toolCall(200 + i, "move_note",
                    forth ? R"({"path":"Projects/Target.md","new_path":"Projects/Renamed"})"
                          : R"({"path":"Projects/Renamed.md","new_path":"Projects/Target"})");
  });
  printTiming("move_note, links in " + std::to_string(v.linking) + " notes rewritten", move);

  bench::print({"vault server peak resident memory (VmHWM)", static_cast<double>(c.peakKB()) / 1024, "MiB"});
  // Idle after the large requests: what an agent host keeps paying for the rest of its day.
  const long idleKB = c.residentKB();
  bench::print({"vault server idle RSS growth after large requests", double(idleKB - startKB) / 1024, "MiB", "", 0,
                10});
  int status = c.finish();
  if (!keep) std::filesystem::remove_all(top);
  else std::printf("vault kept in %s\n", root.c_str());
  return status;
}
