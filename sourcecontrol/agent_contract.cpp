/*
 * Turns the results of the create and move tools into instructions an agent can act on: which
 * local file to edit, which folder to work in and which call commits the edit. The contract is
 * built as an ordered key/value list, then used twice, as text and as top-level keys of the result
 * object. Creating a script follows a fixed order: check the target location, copy existing code
 * aside, write the placeholder, notify the UI, attach the contract. Moving a script first updates
 * the stored mappings, then builds its answer from them.
 */
#include "sourcecontrol/agent_contract.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/mirror_write.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/script_moves.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

// Ends up between the parentheses of the sourceControlMirrorWriteFailure message, so it is worded
// as a clause, without a capital or a final period.
constexpr std::string_view kMirrorWriteRefusal =
    "the script folder for the place open in Roblox Studio isn't known yet (Studio not connected); nothing was "
    "written. Make sure Studio is open with the Kavrino plugin connected, then call "
    "kavrino_sourcecontrol_requestscript again";

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens a new string. For example it's becomes 'it'\''s'.
std::string quoteForShell(std::string_view s) { return "'" + base::replaceAll(s, "'", "'\\''") + "'"; }

// An absent key reads the same as an empty value. The text builder relies on that to leave out the
// optional Workdir and Read command lines.
std::string contractValue(const AgentFileContract& c, std::string_view key) {
  for (const auto& [k, v] : c) {
    if (k == key) return v;
  }
  return "";
}

base::Json textContent(const std::string& text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  // The explicit array call matters: a plain brace list around one JSON value can be taken as a
  // copy of that value instead of a one-element array.
  return base::Json::array({item});
}

// "<stem>.previous-YYYYMMDD-HHMMSS[-n]<ext>"; the first free name of up to 100.
std::string previousCopyName(const std::string& file, const std::string& stamp, int n) {
  std::string dir = base::dirName(file);
  std::string name = base::baseName(file);
  // Splits at the last dot, so a double extension stays in the stem: Door.server.lua gives
  // "Door.server" and ".lua", and with n = 1 the copy is Door.server.previous-<stamp>-1.lua in the
  // same folder.
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
  return base::joinPath(dir, stem + ".previous-" + stamp + suffix + ext);
}

std::string utcStamp(const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The result must fit in 31 characters plus the terminator. The stamp used for previous copies
  // takes 15; a longer format would need a larger buffer, because strftime leaves the contents
  // unspecified when it runs out of room.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A missing key and a value of another type both read as "", so callers only have to test for
// emptiness.
std::string stringArg(const base::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Each step down the JSON is checked before it is used, so a malformed result gives nullopt
// instead of an exception. The object argument may be null and is written only on success.
std::optional<std::string> firstResultText(const mcpwire::Response& resp, base::Json* object) {
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto content = doc->find("content");
  if (content == doc->end() || !content->is_array() || content->empty()) return std::nullopt;
  const auto& first = (*content)[0];
  if (!first.is_object()) return std::nullopt;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return std::nullopt;
  // The text is copied out before the document is moved below, because first and text both point
  // into that document.
  std::string out = text->get<std::string>();
  if (object) *object = std::move(*doc);
  return out;
}

// Splits a path into the folder to work in and the path relative to it. Backslashes are turned
// into slashes first, so Windows-style input splits the same way. Empty input and "." give two
// empty strings.
std::pair<std::string, std::string> sourceControlAgentWorkdirAndRelative(std::string_view path) {
  std::string p = base::replaceAll(base::trimSpace(path), "\\", "/");
  if (p.empty()) return {"", ""};
  p = base::cleanPath(p);
  if (p == ".") return {"", ""};
  // The last "/src/" wins, and at + 1 drops only the slash, so "src/" stays in the relative part:
  // a/src/b/src/c.lua gives "a/src/b" and "src/c.lua". Without a match the split falls back to
  // folder and file name.
  if (size_t at = p.rfind("/src/"); at != std::string::npos) return {p.substr(0, at), p.substr(at + 1)};
  std::string dir = base::dirName(p);
  return {dir == "." ? "" : dir, base::baseName(p)};
}

// The folder, relative file and read command are all derived from the agent's form of the path,
// while localFile keeps the form passed in. The Studio path is repeated under three keys, and
// commitPath is the one the text tells the agent to commit with.
AgentFileContract sourceControlAgentFileContract(const std::string& studioPath, const std::string& localFile) {
  std::string agentLocal = sourceControlAgentLocalPath(localFile);
  auto [workdir, relative] = sourceControlAgentWorkdirAndRelative(agentLocal);
  return {
      {"commitTool", "kavrino_sourcecontrol_commitscript"},
      {"studioPath", studioPath},
      {"scriptPath", studioPath},
      {"localFile", localFile},
      {"agentLocalFile", agentLocal},
      {"workdir", workdir},
      {"relativeFile", relative},
      {"readCommand", agentLocal.empty() ? "" : "sed -n '1,220p' " + quoteForShell(agentLocal)},
      {"commitPath", studioPath},
  };
}

// Works only from the contract's keys, so a renamed key would silently turn into an empty value
// here. Keep the key strings in step with sourceControlAgentFileContract.
std::string sourceControlAgentFileContractText(const std::string& lead, const AgentFileContract& c) {
  std::string out = lead;
  out += "\nStudio path: " + contractValue(c, "studioPath");
  out += "\nLocal file: " + contractValue(c, "agentLocalFile");
  // Empty for a bare file name such as Door.lua, in which case the line is left out.
  if (auto w = contractValue(c, "workdir"); !w.empty()) out += "\nWorkdir: " + w;
  out += "\nEdit and patch the Local file by its full path.";
  if (auto r = contractValue(c, "readCommand"); !r.empty()) out += "\nRead command: " + r;
  out += "\nAfter editing, call " + contractValue(c, "commitTool") + " with path: " +
         base::goQuote(contractValue(c, "commitPath"));
  return out;
}

mcpwire::Response withAgentFileContract(mcpwire::Response resp, const std::string& text,
                                        const AgentFileContract& contract) {
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  (*doc)["content"] = textContent(text);
  // Overwrites keys of the same name in the tool's own result; its other keys survive, apart from
  // content, which is replaced as a whole.
  for (const auto& [k, v] : contract) (*doc)[k] = v;
  resp.Result = base::dumpJsonSorted(*doc);
  return resp;
}

mcpwire::Response sourceControlMirrorWriteFailure(mcpwire::Response resp, const std::string& studioPath,
                                                  const std::string& error) {
  auto doc = base::parseJson(resp.Result);
  // Unlike withAgentFileContract, this starts a fresh object when the result cannot be used, so
  // the error still reaches the agent.
  if (!doc || !doc->is_object()) doc = base::Json::object();
  (*doc)["content"] = textContent(fmt::format(
      "Error: Kavrino could not save {} to the local editing mirror ({}), so it cannot be edited this turn. Studio "
      "was not changed. Tell the user this script could not be opened for editing, with this error.",
      studioPath, error));
  (*doc)["isError"] = true;
  resp.Result = base::dumpJsonSorted(*doc);
  return resp;
}

// Reduces the value to a bare lowercase word and looks that up: " Server-Script " becomes
// "serverscript" and gives "Script". A value that is not a string gives "".
std::string normalizeSourceControlScriptType(const base::Json& value) {
  if (!value.is_string()) return "";
  std::string word;
  // The unsigned type is required: std::isalnum and std::tolower have undefined behaviour for
  // negative char values, which bytes from 0x80 up would be where char is signed.
  for (unsigned char ch : base::trimSpaceCopy(value.get<std::string>())) {
    // Letters and digits stay; ASCII punctuation and spaces go. Non-ASCII bytes stay, so a
    // word with a foreign letter matches no alias.
    if (ch >= 0x80 || std::isalnum(ch)) word += static_cast<char>(std::tolower(ch));
  }
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"script", "Script"},          {"server", "Script"},       {"serverscript", "Script"},
      {"local", "LocalScript"},      {"client", "LocalScript"},  {"localscript", "LocalScript"},
      {"module", "ModuleScript"},    {"modulescript", "ModuleScript"}, {"folder", "Folder"},
  };
  // The whole word has to match, so a longer word that merely contains an alias is not accepted.
  for (const auto& [alias, type] : kAliases) {
    if (word == alias) return std::string(type);
  }
  return "";
}

// Must run before the placeholder is written, since both use the same file path. The returned note
// starts with a newline so that it can be appended directly to the lead text.
std::string preserveExistingLocalScript(const std::string& workDir, const std::string& studioPath,
                                        const std::string& scriptType, std::string_view placeholder) {
  if (base::trimSpace(workDir).empty()) return "";
  std::string file = base::joinPath(workDir, studioPathToLocalPath(studioPath, scriptType));
  auto text = readLocalScriptNoFollow(file);
  if (!text) return "";
  // Only the comparison uses the normalized text, so a placeholder with CRLF line ends or extra
  // outer whitespace is still recognised. The copy below is written from the original text.
  std::string normalized = base::trimSpaceCopy(base::replaceAll(*text, "\r\n", "\n"));
  if (normalized.empty() || normalized == base::trimSpace(placeholder)) return "";
  // Two saves within one second get "-1", "-2" … instead of overwriting the first copy.
  std::string stamp = utcStamp("%Y%m%d-%H%M%S");
  for (int n = 0; n < 100; ++n) {
    std::string copy = previousCopyName(file, stamp, n);
    // Exclusive creation makes the name check and the creation one step, so an existing copy is
    // not overwritten even if another process takes the name first.
    auto written = createFileExclusiveAt(AT_FDCWD, copy, *text, 0644);
    if (written) {
      return "\nA previous local copy of this script had code; it was saved to " + sourceControlAgentLocalPath(copy) +
             " before this new placeholder replaced it. To restore the old script, copy that file's content into "
             "the new local file, then commit.";
    }
    // Only a name that is already taken is worth another suffix: after a first copy in the same
    // second, n = 0 reports "exists" and n = 1 is tried.
    if (!written.error().hasKind("exists")) return "";
  }
  return "";
}

base::Status mirrorWriteGuard(mcp::MCPProxy& proxy, const std::string& workDir, const std::string& studioPath,
                              const std::string& scriptType) {
  // The location check applies only to external launches that are not in file sync mode; all other
  // sessions pass without it.
  if (!proxy.externalLaunch() || proxy.fileSyncMode()) return {};
  std::string file = base::joinPath(workDir, studioPathToLocalPath(studioPath, scriptType));
  if (!codexMirrorRootOfLocalPath(file).empty()) return {};
  proxy.externalLogf("sourcecontrol mirror_write refused reason=outside_mirror");
  return base::fail(std::string(kMirrorWriteRefusal));
}

mcpwire::Response handleCreateScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp) {
  base::Json result;
  auto text = firstResultText(resp, &result);
  // Any other text, such as an error from the tool, passes through untouched, and no local file is
  // created for it.
  if (!text || !text->starts_with("CREATED:")) return resp;
  std::string path = base::trimSpaceCopy(std::string_view(*text).substr(8));
  std::string type;
  auto member = [](const base::Json& o, const char* key) -> const base::Json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  // The list order sets the precedence: the caller's arguments before the tool's result, and
  // scriptType before type. An unrecognised value normalizes to "" and lets the next candidate
  // try, so a type of "part" in the arguments does not hide a valid one in the result.
  for (const base::Json* v :
       {member(args, "scriptType"), member(args, "type"), member(result, "scriptType"), member(result, "type")}) {
    if (v && type.empty()) type = normalizeSourceControlScriptType(*v);
  }
  if (type.empty()) type = inferScriptType(path, "");

  std::string work = proxy.getWorkingDir();
  // Checked before anything touches the disk, so a refusal leaves neither a copy nor a placeholder
  // behind.
  if (auto guard = mirrorWriteGuard(proxy, work, path, type); !guard) {
    return sourceControlMirrorWriteFailure(std::move(resp), path, guard.error().text());
  }
  std::string note = preserveExistingLocalScript(work, path, type, newScriptPlaceholderText);
  auto written = writeScriptToLocalFile(proxy.sessionID(), work, path, type, std::string(newScriptPlaceholderText));
  if (!written) {
    proxy.logf("tools/call sourcecontrol_mirror_write_failed tool=createscript path={} err={}", base::goQuote(path),
               base::goQuote(written.error().text()));
    return sourceControlMirrorWriteFailure(std::move(resp), path, written.error().text());
  }
  // The UI hears of the file only after the write has succeeded, so it is not pointed at a file
  // that could not be saved.
  sendPathMappingToUI(proxy.sessionID(), *written, path, type);
  // The state sent is what the store holds now, and nothing is sent when it has no mapping for
  // this path.
  if (ScriptMapping m; getScriptMapping(proxy.sessionID(), path, &m)) {
    sendSourceControlStateToUIContext(nullptr, proxy.sessionID(), path, m);
  }
  auto contract = sourceControlAgentFileContract(path, *written);
  return withAgentFileContract(
      std::move(resp),
      sourceControlAgentFileContractText("Created script for editing. The Local file holds only a 2-line placeholder "
                                         "comment: replace the whole file with your code." +
                                             note,
                                         contract),
      contract);
}

// Appends the new local paths to the tool's own text. The result comes back unchanged when no
// script has a local file or when it is not a JSON object.
mcpwire::Response movedScriptLocalFilesResponse(const std::string& sessionID, const std::vector<scriptPathMove>& moved,
                                                const std::vector<scriptPathMove>& conflicting, mcpwire::Response resp) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& m : moved) {
    if (!base::trimSpace(m.Mapping.LocalPath).empty()) entries.emplace_back(m.To, m.Mapping.LocalPath);
  }
  // For a conflicting destination the mapping currently stored there is used, not the one carried
  // by the move, so the agent gets the file that belongs to that path now.
  for (const auto& c : conflicting) {
    ScriptMapping now;
    if (getScriptMapping(sessionID, c.To, &now) && !base::trimSpace(now.LocalPath).empty()) {
      entries.emplace_back(c.To, now.LocalPath);
    }
  }
  if (entries.empty()) return resp;
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  std::string text = base::trimSpaceCopy(mcp::extractToolResultText(&resp));
  if (entries.size() == 1) {
    auto contract = sourceControlAgentFileContract(entries[0].first, entries[0].second);
    text += "\n\n" + sourceControlAgentFileContractText(
                         "The script's local file moved with it; the old Local file path no longer belongs to it. "
                         "Make every further edit in this Local file.",
                         contract);
    // The contract keys describe a single script, so they are set only when there is exactly one
    // entry; several scripts are listed in the text alone.
    for (const auto& [k, v] : contract) (*doc)[k] = v;
  } else {
    text +=
        "\n\nThe moved scripts' local files moved with them; the old Local file paths no longer belong to them. Make "
        "every further edit in these Local files (full paths), then call kavrino_sourcecontrol_commitscript with the "
        "script's new Studio path:";
    for (const auto& [path, file] : entries) text += "\n- " + path + " -> Local file: " + sourceControlAgentLocalPath(file);
  }
  (*doc)["content"] = textContent(text);
  resp.Result = base::dumpJsonSorted(*doc);
  return resp;
}

mcpwire::Response handleMoveScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp) {
  std::string path = stringArg(args, "path");
  std::string newPath = stringArg(args, "newPath");
  std::string reported = base::trimSpaceCopy(mcp::extractToolResultText(&resp));
  // The path the tool reports takes priority over the requested one. If newPath asks for
  // game.A.Door but the reply is "Moved to: game.B.Door", the mappings go to game.B.Door. The 10
  // below is the length of this prefix.
  if (reported.starts_with("Moved to: ")) {
    std::string rest = base::trimSpaceCopy(std::string_view(reported).substr(10));
    if (!rest.empty()) newPath = rest;
  }
  if (base::trimSpace(path).empty() || base::trimSpace(newPath).empty()) return resp;
  const std::string& session = proxy.sessionID();
  // Has to come before the answer is built, because movedScriptLocalFilesResponse looks up
  // conflicting destinations in the updated store.
  auto [moved, conflicts] = applyScriptMove(session, path, newPath);
  sendSourceControlStateMoveToUI(session, path, newPath);
  for (const auto& c : conflicts) sendSourceControlStateDeleteToUI(session, c.From);
  // One move can carry several mappings, so each gets its own removal of the old path followed by
  // the state and file mapping of the new one.
  for (const auto& m : moved) {
    sendSourceControlStateDeleteToUI(session, m.From);
    sendSourceControlStateToUIContext(nullptr, session, m.To, m.Mapping);
    sendPathMappingToUI(session, m.Mapping.LocalPath, m.To, m.Mapping.ScriptType);
  }
  proxy.logf("tools/call sourcecontrol_move_remapped from={} to={} mappings={}", base::goQuote(path),
             base::goQuote(newPath), moved.size());
  return movedScriptLocalFilesResponse(session, moved, conflicts, std::move(resp));
}

// Only notifies the UI; the tool result is not changed. Nothing is sent unless the result has a
// non-empty scriptType and the arguments have a path.
void handlePreviewGrepResponse(mcp::MCPProxy& proxy, const base::Json& args, const mcpwire::Response& resp) {
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return;
  auto type = doc->find("scriptType");
  if (type == doc->end() || !type->is_string() || type->get<std::string>().empty()) return;
  std::string path = stringArg(args, "path");
  if (path.empty()) return;
  // The same path is passed as both the local path and the Studio path.
  sendPathMappingToUI(proxy.sessionID(), path, path, type->get<std::string>());
}

}  // namespace kavrino::sourcecontrol
