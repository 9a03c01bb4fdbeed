/*
 * Works on both sides of a forwarded Studio call. Before the call goes out, a Blender is made
 * ready and its client is kept with the call. After the reply comes back, the model keys it lists
 * are posted to the adapter's /model/import in batches, and the answers are folded into one text
 * that replaces the reply. Progress is tracked by position: the number of entries answered so far
 * marks where the models not yet built begin, which holds as long as a batch is answered with one
 * entry per key, in order.
 */
#include "blender/model_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/json_fields.h"
#include "blender/render_tool.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// The time budget is checked only between batches, so this also bounds how much work starts on one
// check. Twelve models go out as 5, 5 and 2.
constexpr size_t kModelsPerBuild = 5;
constexpr auto kBuildBudget = 150s;
// With less than this left, no further batch starts: after 141 s only 9 s remain and the loop
// stops, while exactly 10 s still admits one.
constexpr auto kLeastRemaining = 10s;

// The first of the two members with non-blank text, as it stands.
std::string firstNonBlank(const base::Json& obj, const char* a, const char* b) {
  // Trimming serves only the test, so surrounding blanks survive in the result. A path of one
  // space with the name Tree gives Tree; two blank members give an empty text.
  std::string first = jsonString(obj, a);
  if (!base::trimSpace(first).empty()) return first;
  std::string second = jsonString(obj, b);
  return base::trimSpace(second).empty() ? "" : second;
}

const base::Json& listMember(const base::Json& obj, const char* key) {
  // The function returns a reference, so the fallback has to outlive the call. A missing member
  // and one of another type both read as an empty list, which callers can loop over without a
  // check.
  static const base::Json empty = base::Json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string studioContentCachePath() {
  std::string home = platform::homeDir();
  if (home.empty()) return "";
  std::string path = base::joinPath(base::joinPath(base::joinPath(home, "Library"), "Roblox"), "rbx-storage.db");
  struct stat st{};
  // stat follows links, so a link to a file counts as the cache. A failure of any kind reads as no
  // cache.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

std::vector<std::string> studioCachePayloadDirs(const std::string& cachePath) {
  if (cachePath.empty()) return {};
  // Neither folder is checked for existence. For /h/Library/Roblox/rbx-storage.db the first one is
  // /h/Library/Roblox/rbx-storage.
  return {base::joinPath(base::dirName(cachePath), "rbx-storage"),
          base::joinPath(base::joinPath(base::tempDir(), "Roblox"), "rbx-storage")};
}

std::vector<std::string> uniqueSorted(std::vector<std::string> texts) {
  // std::unique drops only equal neighbours, so the sort must come first: b, a, b turns into a, b,
  // b and then a, b.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::string prepareBlenderModelImport(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  // This comes before any change to the call, so a refused call keeps the arguments it came with.
  auto ready = ensureRenderBlender(proxy, true);
  if (!ready) {
    proxy.logf("tools/call blender_model_prepare_failed err={}", base::goQuote(ready.error().text()));
    return "Error: " + ready.error().text();
  }
  call.arguments["source_url"] = ready->client.baseURL;
  call.arguments["fetch_token"] = ready->health.fetchToken;
  call.arguments["timeout"] = 240;
  // Both other spellings go, so that a value from the caller can't stand beside the fixed timeout.
  call.arguments.erase("timeout_seconds");
  call.arguments.erase("timeoutSeconds");
  call.argumentsChanged = true;
  call.prepared = ready->client;
  return "";
}

void finishBlenderModelImport(mcp::MCPProxy& proxy, const BlenderClient& client, mcpwire::Response& response) {
  const std::string replyText = mcp::firstToolResultText(&response);
  // Text that doesn't parse becomes JSON null, so the is_object test below covers it too. Only the
  // parser gets the trimmed text; the error message quotes the reply untrimmed.
  base::Json reply = base::parseJson(base::trimSpace(replyText)).value_or(nullptr);
  if (!reply.is_object() || listMember(reply, "models").empty()) {
    mcp::setToolResultText(&response,
                           "Studio's reply didn't list the models it sent, so Blender didn't import them: " + replyText, true);
    return;
  }
  // Both references can point into reply, which must therefore stay unchanged until the summary is
  // written.
  const base::Json& models = listMember(reply, "models");
  const base::Json& failed = listMember(reply, "failed");

  const std::string cache = studioContentCachePath();
  // Stays null, not an empty list, when no cache file was found.
  base::Json payloads = nullptr;
  if (!cache.empty()) {
    payloads = base::Json::array();
    for (const auto& dir : studioCachePayloadDirs(cache)) payloads.push_back(dir);
  }

  const auto start = base::clock().steadyNow();
  std::vector<base::Json> built;
  std::string stopReason;
  for (size_t first = 0; first < models.size(); first += kModelsPerBuild) {
    // Counted from the start of the first batch, so each batch gets what the earlier ones left:
    // after 60 s the next is sent a timeout of 90.
    const auto remaining = kBuildBudget - (base::clock().steadyNow() - start);
    if (remaining < kLeastRemaining) {
      stopReason = fmt::format("ran out of time after {} of {} models; import the rest again", built.size(), models.size());
      break;
    }
    const size_t last = std::min(models.size(), first + kModelsPerBuild);
    base::Json keys = base::Json::array();
    // An entry that isn't an object still sends an empty key, which keeps one key per model and
    // their order.
    for (size_t i = first; i < last; ++i) keys.push_back(models[i].is_object() ? jsonString(models[i], "key") : "");
    const double remainingSeconds = std::chrono::duration<double>(remaining).count();
    base::Json body = {{"keys", keys},
                       {"timeout", remainingSeconds},
                       {"studio_cache", cache},
                       {"studio_cache_payloads", payloads}};
    // The request may last 10 s longer than the timeout sent in the body, so an answer given right
    // at that deadline can still arrive.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(remaining + 10s);
    const auto callStart = base::clock().steadyNow();
    base::Json answer;
    auto s = client.call("POST", "/model/import", &body, limit, &answer);
    std::string err;
    if (!s) {
      err = s.error().text();
    } else if (!answer.is_object() || !jsonTrue(answer, "ok")) {
      err = answer.is_object() ? jsonString(answer, "error") : "";
      // An empty err means success below, so a refusal without a text of its own needs this one.
      if (err.empty()) err = "Blender's adapter did not build the models";
    }
    const auto took = std::chrono::round<std::chrono::milliseconds>(base::clock().steadyNow() - callStart);
    proxy.logf("tools/call blender_model_build models={} took={} err={}", last - first, base::goDuration(took), err);
    // A failed batch ends the loop without trying the later ones; models from earlier batches are
    // still reported.
    if (!err.empty()) {
      stopReason = err;
      break;
    }
    // A malformed entry holds its place as an empty object and, having no ok, is later listed as a
    // failure.
    for (const auto& m : listMember(answer, "models")) built.push_back(m.is_object() ? m : base::Json::object());
  }
  if (!stopReason.empty()) {
    std::vector<std::string> labels;
    // With 5 of 12 answered the labels start at index 5, the sixth model.
    for (size_t i = built.size(); i < models.size(); ++i) {
      labels.push_back(models[i].is_object() ? firstNonBlank(models[i], "path", "name") : "");
    }
    stopReason += " (not built: " + joinTexts(labels, ", ") + ")";
  }
  if (built.empty()) {
    mcp::setToolResultText(&response, "Studio sent the models, but Blender could not build them: " + stopReason, true);
    return;
  }

  std::vector<std::string> imported, failures;
  for (const auto& m : built) {
    // This ok belongs to the single model; a batch that succeeded as a whole can still hold models
    // that failed.
    if (!jsonTrue(m, "ok")) {
      failures.push_back(fmt::format("{}: {}", firstNonBlank(m, "path", "key"), jsonString(m, "error")));
      continue;
    }
    std::string line = fmt::format("- {} -> collection {} ({} meshes, {} triangles)", firstNonBlank(m, "path", "name"),
                                   base::goQuote(jsonString(m, "collection")), jsonInt(m, "meshes"), jsonInt(m, "triangles"));
    auto rebuilt = jsonStrings(m, "rebuiltFromStudio");
    // The list of rebuilt parts counts only when the entry also sets rbxmonkey.
    if (jsonTrue(m, "rbxmonkey") && !rebuilt.empty()) {
      line += fmt::format("; {} part(s) rebuilt from Studio's geometry", rebuilt.size());
    }
    if (auto missing = jsonStrings(m, "missing"); !missing.empty()) {
      line += "; missing parts: " + joinTexts(uniqueSorted(missing), ", ") +
              " (meshes Studio couldn't read and Blender didn't find in Studio's cache)";
    }
    imported.push_back(std::move(line));
  }
  // Models that failed in Studio never reached the adapter, yet they count in the total: 3 listed
  // and 1 failed make "of 4".
  for (const auto& f : failed) {
    if (f.is_object()) failures.push_back(fmt::format("{}: {}", jsonString(f, "path"), jsonString(f, "error")));
  }

  std::string text = fmt::format(
      "Imported {} of {} model(s) into Blender, each in its own collection, facing Blender's front (-Y):\n{}",
      imported.size(), models.size() + failed.size(), joinTexts(imported, "\n"));
  const int64_t total = jsonInt(reply, "total");
  const int64_t offset = jsonInt(reply, "offset");
  if (total > 0) {
    // offset counts from zero and the text from one: offset 10 with 3 models and 1 failure reads
    // 11-14.
    text = fmt::format("Models {}-{} of {}. ", offset + 1, offset + static_cast<int64_t>(models.size() + failed.size()),
                       total) +
           text;
  }
  if (!failures.empty()) text += "\nFailed:\n- " + joinTexts(failures, "\n- ");
  if (!stopReason.empty()) text += "\nNot built: " + stopReason;
  auto next = reply.find("nextOffset");
  // The type test guards the get below, which throws on null.
  const bool hasNext = next != reply.end() && next->is_number();
  if (hasNext) {
    const int64_t nextOffset = next->get<int64_t>();
    text += fmt::format(
        "\n{} more model(s) to send. Call kavrino_blender_import_model again with the same models and offset={}.",
        total - nextOffset, nextOffset);
  }
  if (auto notFound = jsonStrings(reply, "notFound"); !notFound.empty()) {
    text += "\nNot found in Studio: " + joinTexts(notFound, ", ");
  }
  if (auto empty = jsonStrings(reply, "empty"); !empty.empty()) {
    text += "\nNo Models, Tools or Accessories in: " + joinTexts(empty, ", ");
  }
  // Held back while more models are waiting, so the text then asks only for the next import call.
  if (!imported.empty() && !hasNext) text += "\nRender them with kavrino_blender_render (items are the collection names).";
  // A partial import is not an error; the flag is set only when no model came through.
  mcp::setToolResultText(&response, text, imported.empty());
}

}  // namespace kavrino::blender
