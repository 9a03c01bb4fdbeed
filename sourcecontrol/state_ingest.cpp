/*
 * Decodes saved script records from JSON and puts them into the mapping store. Bulk input (a
 * restore or a hydration) is decoded, reduced to one record per canonical path and then handed to
 * the store in one call, while a single posted change goes to the store directly. Decoding is all
 * or nothing, and bad input leaves the store as it was without an error to the caller. The POST
 * handler only listens in: it applies the change first and then replays the same body to the next
 * handler.
 */
#include "sourcecontrol/state_ingest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "sourcecontrol/json_fields.h"
#include "sourcecontrol/script_moves.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

constexpr size_t kStateBodyLimit = 64 << 20;

// Restored is left for the callers, which set it by different rules. A blank placeId falls back to
// the place folder in localPath, so a file outside the mirror ends up with an empty PlaceID.
ScriptMapping recordFromEntry(const SourceControlStateEntry& e) {
  ScriptMapping m;
  m.LocalPath = e.localPath;
  m.OriginalContent = e.originalContent;
  m.ScriptType = e.scriptType;
  m.Adopted = e.adopted;
  m.PlaceID = base::trimSpaceCopy(e.placeId);
  if (m.PlaceID.empty()) m.PlaceID = codexMirrorPlaceOf(m.LocalPath);
  return m;
}

// The body handed on to the forwarder after the ingest read it.
class BufferedBody : public base::net::BodyReader {
 public:
  // Holds the whole result, not just the text, so a failed first read reaches the next handler as
  // the same error.
  explicit BufferedBody(base::Result<std::string> body) : body_(std::move(body)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (!body_) return base::fail(body_.error());
    // A 10-byte body read with n = 8 gives 8, then 2, then 0 for the end.
    size_t take = std::min(n, body_->size() - at_);
    std::copy_n(body_->data() + at_, take, buf);
    at_ += take;
    return take;
  }

 private:
  base::Result<std::string> body_;
  size_t at_ = 0;
};

void ingestPost(const base::Json& post) {
  std::string session, action, scriptPath, newPath;
  // Absent fields pass and stay empty; a field of the wrong type drops the whole post.
  if (!post.is_object() || !jsonStringField(post, "session_id", session) || !jsonStringField(post, "action", action) ||
      !jsonStringField(post, "scriptPath", scriptPath) || !jsonStringField(post, "newPath", newPath)) {
    return;
  }
  SourceControlStateEntry entry;
  // Delete and move need no mapping, so an absent or null one leaves the entry empty. An upsert
  // with that empty entry is ignored later, because it names no file.
  if (auto it = post.find("mapping"); it != post.end() && !it->is_null()) {
    auto decoded = sourceControlStateEntryFromJson(*it);
    if (!decoded) return;
    entry = std::move(*decoded);
  }
  // A post without an action counts as an upsert; an unknown action does nothing.
  if (action == "upsert" || action.empty()) {
    ingestSourceControlStateUpsert(session, scriptPath, entry);
  } else if (action == "delete") {
    removeScriptMapping(base::trimSpaceCopy(session), base::trimSpaceCopy(scriptPath));
  } else if (action == "move") {
    (void)applyScriptMove(session, base::trimSpaceCopy(scriptPath), base::trimSpaceCopy(newPath));
  }
}

}  // namespace

std::optional<SourceControlStateEntry> sourceControlStateEntryFromJson(const base::Json& v) {
  SourceControlStateEntry e;
  // Null decodes to an empty entry, not a failure; having no localPath, it is skipped when records
  // are built.
  if (v.is_null()) return e;
  if (!v.is_object() || !jsonStringField(v, "localPath", e.localPath) ||
      !jsonStringField(v, "scriptType", e.scriptType) || !jsonStringField(v, "originalContent", e.originalContent) ||
      !jsonIntField(v, "updatedAt", e.updatedAt) || !jsonBoolField(v, "adopted", e.adopted) ||
      !jsonStringField(v, "placeId", e.placeId) || !jsonBoolField(v, "restored", e.restored)) {
    return std::nullopt;
  }
  return e;
}

std::optional<std::map<std::string, SourceControlStateEntry>> sourceControlStateFromJson(const base::Json& value) {
  std::map<std::string, SourceControlStateEntry> out;
  if (value.is_null()) return out;
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto e = sourceControlStateEntryFromJson(*it);
    // One bad entry rejects the whole map, so a damaged state is never half applied.
    if (!e) return std::nullopt;
    out[it.key()] = std::move(*e);
  }
  return out;
}

std::map<std::string, ScriptMapping> scriptMappingsFromSourceControlState(
    const std::map<std::string, SourceControlStateEntry>& state) {
  // Points into the caller's map, which outlives the selection, so contents are copied only for
  // the winners.
  struct Chosen {
    const std::string* key;
    const SourceControlStateEntry* entry;
  };
  std::map<std::string, Chosen> chosen;
  for (const auto& [key, entry] : state) {
    if (key.empty() || entry.localPath.empty()) continue;
    std::string canonical = canonicalizeStudioPath(key);
    // "Workspace.A" and "game.Workspace.A" both become "game.Workspace.A" and compete for one
    // slot.
    auto [it, fresh] = chosen.try_emplace(canonical, Chosen{&key, &entry});
    if (fresh) continue;
    const Chosen& held = it->second;
    bool newer = entry.updatedAt > held.entry->updatedAt;
    // With both keys at updatedAt 5, "Workspace.A" sorts first and takes the slot, then
    // "game.Workspace.A" replaces it. If neither key is canonical, the first one stays.
    bool canonicalTie =
        entry.updatedAt == held.entry->updatedAt && *held.key != canonical && key == canonical;
    if (newer || canonicalTie) it->second = Chosen{&key, &entry};
  }
  std::map<std::string, ScriptMapping> out;
  for (const auto& [canonical, c] : chosen) {
    ScriptMapping m = recordFromEntry(*c.entry);
    m.Restored = true;
    out[canonical] = std::move(m);
  }
  return out;
}

void ingestSourceControlStateUpsert(const std::string& sessionID, const std::string& scriptPath,
                                    const SourceControlStateEntry& entry) {
  std::string session = base::trimSpaceCopy(sessionID);
  std::string path = base::trimSpaceCopy(scriptPath);
  if (session.empty() || path.empty() || base::trimSpace(entry.localPath).empty()) return;
  ScriptMapping m = recordFromEntry(entry);
  // A single change carries its own flag, unlike the bulk path, which marks each record as
  // restored.
  m.Restored = entry.restored;
  ingestScriptMapping(session, path, std::move(m));
}

void restoreScriptMappingsFromState(const std::string& sessionID,
                                    const std::map<std::string, SourceControlStateEntry>& state) {
  if (sessionID.empty() || state.empty()) return;
  auto table = scriptMappingsFromSourceControlState(state);
  // A state can be non-empty and still yield nothing, for example when its entries have no
  // localPath; replacing with that table would clear the chat.
  if (table.empty()) return;
  restoreScriptMappingsForSession(sessionID, std::move(table));
}

// Returns 0 for malformed state too, so a caller can't tell it from a chat that already has each
// record.
int hydrateParentScriptMappingsFromChatState(const std::string& sessionID, const base::Json& state) {
  std::string session = base::trimSpaceCopy(sessionID);
  if (session.empty()) return 0;
  auto decoded = sourceControlStateFromJson(state);
  if (!decoded || decoded->empty()) return 0;
  auto table = scriptMappingsFromSourceControlState(*decoded);
  if (table.empty()) return 0;
  return addMissingScriptMappings(session, table);
}

void restoreSourceControlStateFromFile(const std::string& sessionID, const std::string& stateFile) {
  if (sessionID.empty() || stateFile.empty()) return;
  auto text = base::readFile(stateFile);
  if (!text) return;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return;
  auto state = sourceControlStateFromJson(*doc);
  if (state) restoreScriptMappingsFromState(sessionID, *state);
}

base::net::Handler handleSourceControlStatePost(base::net::Handler next) {
  return [next = std::move(next)](base::net::ResponseWriter& w, base::net::Request& r) {
    if (r.method != "POST" || r.body == nullptr) return next(w, r);
    auto body = r.readBody(kStateBodyLimit);
    if (body) {
      // A body that isn't JSON changes nothing here but is still forwarded.
      if (auto doc = base::parseJson(*body)) ingestPost(*doc);
    }
    // The read above consumed the request's body, so the next handler needs this copy. The move
    // must come after parsing.
    BufferedBody again(std::move(body));
    base::net::BodyReader* original = r.body;
    r.body = &again;
    next(w, r);
    // The replacement lives on this stack frame, so the request must not keep pointing at it after
    // the return.
    r.body = original;
  };
}

}  // namespace kavrino::sourcecontrol
