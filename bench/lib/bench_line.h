// One result line of a benchmark, the same in every bench so that `make bench` reads as
// one table: what was measured, our figure, the peer's figure on the same work in the
// same run, their ratio and the target. A missed target is printed as such; benchmarks
// never fail on a figure.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

struct Line {
  std::string what{};
  double ours = 0;
  std::string unit{};  // "ms", "MiB", "req/s" ...
  std::string peer{};  // the peer program, or empty when it has none
  double peerValue = 0;
  // Target on the ratio ours/peer when the peer is set, else on ours itself.
  double target = 0;
  bool higherIsBetter = false;  // throughput: the target is a lower bound
  bool targetOnOurs = false;    // a peer shown for comparison, the target on ours alone
};

inline void print(const Line& l, FILE* out = stdout) {
  std::string peerText = "peer -";
  std::string ratioText = "ratio -";
  double measured = l.ours;
  if (!l.peer.empty()) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "peer %s %.3g %s", l.peer.c_str(), l.peerValue, l.unit.c_str());
    peerText = buf;
    measured = l.peerValue > 0 ? l.ours / l.peerValue : 0;
    std::snprintf(buf, sizeof buf, "ratio %.2fx", measured);
    ratioText = buf;
  }
  std::string targetText = "target -";
  bool missed = false;
  if (l.targetOnOurs) measured = l.ours;
  if (l.target > 0) {
    char buf[96];
    const char* op = l.higherIsBetter ? ">=" : "<=";
    if (l.peer.empty() || l.targetOnOurs) {
      std::snprintf(buf, sizeof buf, "target %s %.3g %s", op, l.target, l.unit.c_str());
    } else {
      std::snprintf(buf, sizeof buf, "target %s %.2fx", op, l.target);
    }
    targetText = buf;
    missed = l.higherIsBetter ? measured < l.target : measured > l.target;
  }
  std::fprintf(out, "%-52s ours %.3g %s | %s | %s | %s%s\n", l.what.c_str(), l.ours, l.unit.c_str(), peerText.c_str(),
               ratioText.c_str(), targetText.c_str(), missed ? "  MISSED" : "");
  std::fflush(out);
}

}  // namespace bench
