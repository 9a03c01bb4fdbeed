// Measures the peak memory of the largest message the desktop connection accepts, from its
// text to the decoded request (parse, log form, decode), in the two shapes that stress it:
// a prompt with many large images, and one long prompt text. The peak is the growth of the
// process's resident high-water mark over its size before the text existed, as a multiple
// of the text's size; it must stay at or below 3.
// Usage: desktop_message_bench [--mb N]   (default: the connection's cap)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "bench/lib/bench_line.h"
#include "desktop/ws_conn.h"
#include "desktop/ws_log.h"
#include "internal/desktopwire/messages.h"

using namespace kavrino;

namespace {

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Resets the high-water mark to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string imagesMessage(size_t bytes) {
  const size_t image = 8u << 20;
  std::string out;
  out.reserve(bytes);  // the WebSocket reader's text has no spare room either
  out += R"({"type":"","session_id":"bench","prompt":"look at these","images":[)";
  bool first = true;
  while (out.size() + image + 64 < bytes) {
    if (!first) out += ',';
    first = false;
    out += R"({"mime_type":"image/png","data":")";
    out.append(image - 1, 'A');
    out += R"("})";
  }
  out += "]}";
  return out;
}

std::string promptMessage(size_t bytes) {
  std::string out;
  out.reserve(bytes);
  out += R"({"type":"","session_id":"bench","prompt":")";
  out.append(bytes - out.size() - 2, 'p');
  out += "\"}";
  return out;
}

double measure(const char* name, std::string (*make)(size_t), size_t bytes) {
  resetPeak();
  long before = statusKiB("VmRSS:");
  std::string text = make(bytes);
  size_t size = text.size();
  auto frame = desktop::parseDesktopFrame(std::move(text));
  if (!frame.value) {
    std::printf("%s: did not parse: %s\n", name, frame.value.error().text().c_str());
    return 99;
  }
  auto req = desktopwire::decodeInferenceRequestValue(*frame.value);
  frame.value = base::Json();
  long peak = statusKiB("VmHWM:");
  double ratio = static_cast<double>(peak - before) * 1024 / static_cast<double>(size);
  // What the case is: the message's size and what it decoded to.
  const std::string decoded = req ? "decoded, " + std::to_string(req->Images.size()) + " image(s)" : "did not decode";
  std::printf("%s: %.1f MiB message, %s\n", name, static_cast<double>(size) / (1 << 20), decoded.c_str());
  bench::print({std::string("peak growth, ") + name, static_cast<double>(peak - before) / 1024, "MiB"});
  bench::print({std::string("peak growth over message size, ") + name, ratio, "x message size", "", 0, 3.0});
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = desktop::kDesktopMessageMax;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) bytes = std::stoul(argv[i + 1]) << 20;
  }
  double worst = 0;
  worst = std::max(worst, measure("prompt with images", imagesMessage, bytes));
  worst = std::max(worst, measure("one long prompt", promptMessage, bytes));
  bench::print({"desktop message peak memory, worst shape", worst, "x message size", "", 0, 3.0});
  return 0;
}
