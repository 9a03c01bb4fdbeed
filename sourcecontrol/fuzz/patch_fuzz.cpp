// Fuzz target for the freeform patch reader and hunk application: parse, then apply every
// update to a small file. Aborts when an invariant breaks: errors only from the known
// list, every operation with a path and a known kind, and an update's new line count
// equal to old + added - removed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sourcecontrol/patch_grammar.h"

namespace {

constexpr std::string_view kFile = "local a = 1\nprint(a)\n\n  return a\nend\n";

[[noreturn]] void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "patch fuzz invariant broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

size_t lineCount(std::string_view s) {
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

bool knownParseError(const std::string& e) {
  return e == "empty patch" || e == "patch contains no file operations" ||
         e == "file moves are not supported here — use kavrino_sourcecontrol_movescript" ||
         e.rfind("patch content before any file directive: \"", 0) == 0 ||
         e.rfind("unrecognized patch directive \"", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ops = kavrino::sourcecontrol::parseCodexFreeformPatch(text);
  if (!ops) {
    if (!knownParseError(ops.error().text())) broken("unknown parse error", ops.error().text());
    return 0;
  }
  if (ops->empty()) broken("no operations without an error", text);
  for (const auto& op : *ops) {
    if (op.Path.empty()) broken("operation without a path", text);
    if (op.Kind != "update" && op.Kind != "add" && op.Kind != "delete") broken("unknown kind", op.Kind);
    if (op.Kind != "update") continue;
    auto r = kavrino::sourcecontrol::applyCodexPatchHunks(kFile, op.Hunks, op.Path);
    if (!r) {
      std::string want = "could not find the expected lines in " + op.Path +
                         " (the file may have changed since it was read)";
      if (r.error().text() != want) broken("unknown apply error", r.error().text());
      continue;
    }
    if (lineCount(r->text) != lineCount(kFile) + r->added - r->removed) broken("line count", text);
  }
  return 0;
}
