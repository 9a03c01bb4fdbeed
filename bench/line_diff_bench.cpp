// The line diff beside GNU diff and git on the same generated Lua-like files: CPU time
// (user + system, steadier than wall time on a busy machine), peak memory and
// added/removed line counts per case. Each measurement runs in its own child process so
// its time and peak memory are its own.
//
// Then what a caller of POST /diff pays for a 100,000-line script shown before and now
// posted again with 1% of its lines edited: the route's handler is called in process with
// the request (no socket), so the figure is its whole work: reading the body, parsing it,
// re-diffing the text shown before against the new one, and writing the answer out for the
// desktop. Wall time of that one call, in its own child; target at most 1 s.
//
//   line_diff_bench [--runs N]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/net/http.h"
#include "bench/lib/bench_line.h"
#include "sourcecontrol/diff_routes.h"
#include "sourcecontrol/line_diff.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string luaLine(std::mt19937& rng, int i) {
  static const char* kinds[] = {"local v{} = game:GetService(\"Players\")", "  if part{}.Anchored then",
                                "    print(\"value\", {})", "  end", "function handler{}(player)",
                                "  return module.compute({}, 3.5)", "-- step {}", "  task.wait(0.{})"};
  std::string f = kinds[rng() % 8];
  size_t at = f.find("{}");
  return at == std::string::npos ? f : f.replace(at, 2, std::to_string(i));
}

std::vector<std::string> makeLines(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(luaLine(rng, i));
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// 1 % of the lines replaced, at spread positions.
std::vector<std::string> edited(std::vector<std::string> lines, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t edits = std::max<size_t>(1, lines.size() / 100);
  for (size_t k = 0; k < edits; ++k) lines[rng() % lines.size()] = "  changed_" + std::to_string(k) + "()";
  return lines;
}

struct Measure {
  double ms = 0;
  long peakKB = 0;
  long added = 0, removed = 0;
  double callMs = 0;  // ours: the diff call alone
};

// Runs fn in a child; the child writes "added removed" to a pipe.
template <class Fn>
Measure inChild(Fn fn) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto [a, r, us] = fn();
    std::string out = std::to_string(a) + " " + std::to_string(r) + " " + std::to_string(us);
    (void)::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[64] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  struct rusage ru {};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  (void)start;
  m.ms = (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) / 1000.0;
  m.peakKB = ru.ru_maxrss;
  long us = 0;
  if (n > 0) std::sscanf(buf, "%ld %ld %ld", &m.added, &m.removed, &us);
  m.callMs = us / 1000.0;
  return m;
}

// The child reads both files itself, like the peers do, then diffs them.
Measure ours(const std::string& a, const std::string& b) {
  return inChild([&] {
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string x = read(a), y = read(b);
    auto cpu = [] {
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return long(t.tv_sec) * 1000000L + t.tv_nsec / 1000;
    };
    long t0 = cpu();
    auto d = kavrino::sourcecontrol::generateDiffWithContext(x, y, 4);
    long us = cpu() - t0;
    long added = 0, removed = 0;
    for (const auto& l : d) {
      added += l.Type == "added";
      removed += l.Type == "removed";
    }
    return std::tuple{added, removed, us};
  });
}

// A peer's unified output counted line by line.
Measure peer(std::vector<std::string> argv) {
  return inChild([&] {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(s.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    long added = 0, removed = 0;
    std::string pending;
    char buf[1 << 16];
    bool lineStart = true;
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (lineStart) {
          if (c == '+') ++added;
          if (c == '-') ++removed;
          pending.assign(1, c);
        } else if (pending.size() < 3) {
          pending += c;
          // File headers are not lines of the diff.
          if (pending == "+++") --added;
          if (pending == "---") --removed;
        }
        lineStart = c == '\n';
      }
    }
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return std::tuple{added, removed, 0L};
  });
}

namespace net = kavrino::base::net;
namespace sc = kavrino::sourcecontrol;

// A request body served from memory in the pieces a connection would hand over.
class MemoryBody : public net::BodyReader {
 public:
  explicit MemoryBody(std::string_view text) : text_(text) {}
  kavrino::base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

class StatusWriter : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view) override { writeHeader(200); }
  void flush() override {}
  bool headerWritten() const override { return status_ != 0; }
  int status() const { return status_; }

 private:
  net::Headers headers_;
  int status_ = 0;
};

int postDiff(const std::string& body) {
  MemoryBody reader(body);
  net::Request r;
  r.method = "POST";
  r.target = r.path = "/diff";
  r.body = &reader;
  StatusWriter w;
  sc::handleDiff(w, r);
  return w.status();
}

// The body a poster sends: its own diff of original against edited, and both texts.
std::string diffBody(const std::string& path, const std::string& original, const std::string& edited) {
  sc::ScriptDiff d;
  d.SessionID = "bench-chat";
  d.MessageID = sc::generateMessageID();
  d.Path = path;
  d.FileName = "Big.server.lua";
  d.ScriptType = "Script";
  d.Diff = sc::generateDiffWithContext(original, edited, 4);
  d.OriginalContent = original;
  d.EditedContent = edited;
  return kavrino::base::dumpJson(sc::scriptDiffToJson(d));
}

size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The script is shown first as v1 (over v0), then posted again as v2 over the poster's
// own baseline v0: the route re-diffs v1, the text shown before, against v2. Each run is a
// child of its own with a fresh script path, so no run sees another's last shown text.
Measure diffRoute(const std::string& shown, const std::string& again) {
  return inChild([&] {
    // The route logs a line per post; the table stays readable without them.
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 2);
    std::string answer;
    sc::diffRouteHooks().safeWriteToActiveWS = [&](std::string_view m) -> kavrino::base::Status {
      answer.assign(m);
      return {};
    };
    sc::diffRouteHooks().getSession = [](const std::string&) {
      return std::shared_ptr<kavrino::session::ClaudeSession>();
    };
    if (postDiff(shown) != 200) return std::tuple{-1L, -1L, 0L};
    answer.clear();
    auto t0 = Clock::now();
    int status = postDiff(again);
    long us = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    if (status != 200 || answer.empty()) return std::tuple{-1L, -1L, 0L};
    return std::tuple{long(countOf(answer, "\"type\":\"added\"")), long(countOf(answer, "\"type\":\"removed\"")), us};
  });
}

// Our figures for one case beside one peer's: CPU time (held to `target` against GNU diff
// only), peak memory, and the lines each counts as added and removed.
void compare(const std::string& name, const Measure& o, const char* peerName, const Measure& p, double target) {
  bench::print({"line diff CPU, " + name, o.ms, "ms", peerName, p.ms, target});
  bench::print({"line diff peak memory, " + name, o.peakKB / 1024.0, "MiB", peerName, p.peakKB / 1024.0});
  bench::print({"line diff added lines, " + name, double(o.added), "lines", peerName, double(p.added)});
  bench::print({"line diff removed lines, " + name, double(o.removed), "lines", peerName, double(p.removed)});
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  char dirTemplate[] = "/tmp/line-diff-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  std::string dir = dirTemplate;

  struct Case {
    std::string name;
    std::vector<std::string> before, after;
    double target = 0;  // CPU ratio to GNU diff; 0 for none
  };
  std::vector<Case> cases;
  // n lines with a final line feed split into n + 1 lines; 2,827 in all is the largest table.
  for (int n : {2826, 10000, 100000}) {
    auto base = makeLines(n, uint32_t(n));
    // The largest table is where the diff's own work shows; the larger texts take the
    // prefix/suffix diff and are shown for their memory.
    cases.push_back({std::to_string(n + 1) + " lines, 1% edits", base, edited(base, 7), n == 2826 ? 2.0 : 0});
  }
  {
    auto base = makeLines(20000, 20000);
    auto shuffled = base;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
    cases.push_back({"20000 lines shuffled", base, shuffled});
  }

  std::printf("line diff, CPU time, best of %d runs (whole process: start, file reads, diff)\n", runs);
  for (const auto& c : cases) {
    std::string a = dir + "/a.lua", b = dir + "/b.lua";
    std::ofstream(a, std::ios::binary) << join(c.before);
    std::ofstream(b, std::ios::binary) << join(c.after);
    auto best = [&](auto fn) {
      Measure m = fn();
      for (int r = 1; r < runs; ++r) {
        Measure x = fn();
        if (x.ms < m.ms) m = x;
      }
      return m;
    };
    Measure o = best([&] { return ours(a, b); });
    Measure d = best([&] { return peer({"diff", "-U4", a, b}); });
    Measure g = best([&] { return peer({"git", "diff", "--no-index", "-U4", a, b}); });
    compare(c.name, o, "diff -U4", d, c.target);
    compare(c.name, o, "git diff --no-index -U4", g, 0);
    bench::print({"line diff call alone CPU, " + c.name, o.callMs, "ms"});
  }

  {
    const int n = 100000;
    auto v0 = makeLines(n, uint32_t(n));
    auto v1 = edited(v0, 7);
    auto v2 = edited(v1, 8);
    std::string t0 = join(v0), t1 = join(v1), t2 = join(v2);
    std::printf("POST /diff, %d-line script re-diffed against the text shown before (1%% of lines edited), "
                "handler called in process, wall time, best of %d runs\n",
                n + 1, runs);
    Measure best;
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
      std::string path = "game.ServerScriptService.Big" + std::to_string(r);
      Measure m = diffRoute(diffBody(path, t0, t1), diffBody(path, t0, t2));
      failed = m.added < 0 || m.callMs <= 0;  // no answer, or the child died
      if (r == 0 || m.callMs < best.callMs) best = m;
    }
    if (failed) {
      std::printf("POST /diff handler: failed (no 200, no answer sent, or the child died)\n");
    } else {
      const std::string name = std::to_string(n + 1) + " lines, 1% edits";
      bench::print({"POST /diff handler, " + name + ", best", best.callMs, "ms", "", 0, 1000});
      bench::print({"POST /diff added lines, " + name, double(best.added), "lines"});
      bench::print({"POST /diff removed lines, " + name, double(best.removed), "lines"});
    }
  }
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
