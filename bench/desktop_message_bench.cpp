// Measures the peak memory of the largest message the desktop connection accepts, from its
// text to the decoded request (log form, decode), in the shapes that stress it: text-heavy
// ones (a prompt with many large images, one long prompt text, a long chat history) and
// dense ones (a long list of small values in a member no field uses, in the history, in a
// member kept as a value), whether the message is read or refused as too large to read.
// The peak is the growth of the process's resident high-water mark over its size before
// the text existed, as a multiple of the text's size; it must stay at or below 3.
// Usage: desktop_message_bench [--mb N]   (default: the connection's cap)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/memory.h"
#include "bench/lib/bench_line.h"
#include "desktop/ws_conn.h"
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

// A message that repeats item inside a list of member `list` up to bytes.
std::string listMessage(std::string_view head, std::string_view item, std::string_view tail, size_t bytes) {
  std::string out;
  out.reserve(bytes);
  out += R"({"type":"","session_id":"bench","prompt":"hi",)";
  out += head;
  out += item;
  while (out.size() + item.size() + 1 + tail.size() + 1 < bytes) {
    out += ',';
    out += item;
  }
  out += tail;
  out += '}';
  return out;
}

std::string historyMessage(size_t bytes) {
  return listMessage(R"("messages":[)", R"({"role":"assistant","content":"a short answer of some forty bytes."})", "]",
                     bytes);
}
std::string denseUnusedMessage(size_t bytes) { return listMessage(R"("x":[)", "0", "]", bytes); }
std::string denseHistoryMessage(size_t bytes) { return listMessage(R"("messages":[)", "{}", "]", bytes); }
std::string denseKeptMessage(size_t bytes) { return listMessage(R"("render_style":{"a":[)", "0", "]}", bytes); }

double measure(const char* name, std::string (*make)(size_t), size_t bytes) {
  // What the shape before left free must not be counted as room this one did not need.
  base::releaseFreeHeap();
  resetPeak();
  long before = statusKiB("VmRSS:");
  std::string text = make(bytes);
  size_t size = text.size();
  auto frame = desktop::parseDesktopFrame(std::move(text));
  long peak = statusKiB("VmHWM:");
  double ratio = static_cast<double>(peak - before) * 1024 / static_cast<double>(size);
  // What the case is: the message's size and what became of it.
  std::string outcome;
  if (frame.request) {
    outcome = "read, " + std::to_string(frame.request->Images.size()) + " image(s), " +
              std::to_string(frame.request->Messages.size()) + " history message(s)";
  } else {
    outcome = "refused (" + frame.request.error().kind() + ")";
  }
  std::printf("%s: %.1f MiB message, %s\n", name, static_cast<double>(size) / (1 << 20), outcome.c_str());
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
  worst = std::max(worst, measure("long chat history", historyMessage, bytes));
  worst = std::max(worst, measure("dense list in an unused member", denseUnusedMessage, bytes));
  worst = std::max(worst, measure("dense chat history", denseHistoryMessage, bytes));
  worst = std::max(worst, measure("dense list in a kept member", denseKeptMessage, bytes));
  bench::print({"desktop message peak memory, worst shape", worst, "x message size", "", 0, 3.0});
  return 0;
}
