/*
 * Finds a thread's model provider by collecting candidate rollout files from the session roots and
 * checking the first line of each in turn. A file name only nominates a file; the metadata inside
 * it has to confirm the thread id. The first file that confirms it settles the answer, even when
 * it names no provider.
 */
#include "codex/rollout_provider.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "storage/transcripts.h"

namespace kavrino::codex {
namespace {

constexpr size_t kRolloutFirstLineMax = 1 << 20;

}  // namespace

std::optional<std::string> codexRolloutSessionProvider(const std::string& path, const std::string& threadID) {
  auto lines = storage::readJSONLPrefix(base::cleanPath(path), 1, kRolloutFirstLineMax);
  if (!lines || lines->empty()) return std::nullopt;
  auto entry = base::parseJson(lines->front());
  if (!entry || !entry->is_object()) return std::nullopt;
  auto type = entry->find("type");
  if (type == entry->end() || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") {
    return std::nullopt;
  }
  auto payload = entry->find("payload");
  if (payload == entry->end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("id");
  // The name search accepts any name holding the id, so the exact match is made here: for id "ab",
  // rollout-1-abc.jsonl is a candidate but its own id "abc" is refused.
  if (id == payload->end() || !id->is_string() || id->get_ref<const std::string&>() != threadID) return std::nullopt;
  auto provider = payload->find("model_provider");
  // An empty string is still an answer: the caller stops at this file, while nullopt sends it to
  // the next.
  if (provider == payload->end() || !provider->is_string()) return std::string();
  return base::lowerUnicode(base::trimSpace(provider->get_ref<const std::string&>()));
}

std::string readCodexThreadRolloutProvider(const std::string& threadIDIn) {
  const std::string threadID = base::trimSpaceCopy(threadIDIn);
  // Every string contains the empty string, so a blank id would make each rollout file a
  // candidate.
  if (threadID.empty()) return "";
  std::vector<std::string> paths;
  for (const auto& root : storage::getSessionsRoots()) {
    auto found = storage::walkMatchingFiles(root, [&](const std::string&, std::string_view name) {
      return name.starts_with("rollout-") && name.ends_with(".jsonl") && name.find(threadID) != std::string_view::npos;
    });
    paths.insert(paths.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Sorted only after all roots are joined, so the order of roots does not decide which file wins.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    if (auto provider = codexRolloutSessionProvider(path, threadID)) return *provider;
  }
  return "";
}

}  // namespace kavrino::codex
