// Tools across compaction: the engine's context-compaction request may go out without the
// conversation's tool definitions. The restorer keeps, per model and prompt cache key, the
// tools of the latest accepted ordinary request and splices them, with tool use switched
// off, into a compaction request that has none. It works on raw bytes (json_spans): bytes
// outside the spliced members are unchanged and a body it does not act on is untouched.
//
// Threading: one restorer serves every request task of its proxy; its table has its own
// lock, taken alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::codex::supervision {

inline constexpr std::string_view kCodexCompactionMarker = "You are performing a CONTEXT CHECKPOINT COMPACTION";
inline constexpr size_t kCodexCompactionMaxTools = 4 * 1024 * 1024;
inline constexpr size_t kCodexCompactionMaxEntries = 8;

struct codexToolsSnapshot {
  std::string model;
  std::string cacheKey;
  std::string tools;                             // raw bytes of the "tools" array
  std::optional<std::string> parallelToolCalls;  // raw bytes of "parallel_tool_calls"
  uint64_t seq = 0;                              // commit number, 0 until committed
};

struct codexCompactionPrepared {
  std::optional<std::string> restored;          // the new body, when tools were put back
  std::shared_ptr<codexToolsSnapshot> snapshot;  // commit it once the request was accepted
};

class codexCompactionTools {
 public:
  // Never copies a body it leaves unchanged.
  codexCompactionPrepared Prepare(std::string_view body) const;
  void Commit(const std::shared_ptr<codexToolsSnapshot>& snapshot);
  std::optional<codexToolsSnapshot> lookup(const std::string& model, const std::string& cacheKey) const;

 private:
  mutable std::mutex mu;
  uint64_t seq = 0;                        // guarded by mu
  std::vector<codexToolsSnapshot> entries;  // guarded by mu
};

// A restorer, or none when KAVRINO_CODEX_DISABLE_COMPACTION_TOOLS_RESTORE is 1, true or yes.
std::unique_ptr<codexCompactionTools> newCodexCompactionTools();

// A context compaction request: a path ending in "/responses/compact", or a "/responses"
// body whose top-level "input" array has the marker in its last element.
bool codexIsCompactionRequest(std::string_view path, std::string_view body);

}  // namespace kavrino::codex::supervision
