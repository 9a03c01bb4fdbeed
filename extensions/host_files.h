// Writing other programs' configuration files (agent hosts' MCP settings). Such a file
// may be edited by its own program while we write it, may be a link into a dotfiles
// folder, and may hold tokens: a write keeps the file's mode (new files 0644), replaces
// the link's target and keeps the link, re-reads the file just before the rename and
// computes the change again when it moved, and leaves nothing behind on failure.
//
// Safe from any thread; callers serialise runs that touch the same files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::extensions {

// The kind every "left unchanged" error of a host writer carries: such a host is
// reported "skipped", not "failed".
inline constexpr std::string_view kHostSkippedKind = "mcp_host_skipped";
bool isHostSkipped(const base::Error& err);
base::Error hostSkipped(std::string message);

// The new content for a file's current content (nullopt: missing). nullopt, the current
// content, or a text equalContent calls equal to it writes nothing.
using HostFileUpdate =
    std::function<base::Result<std::optional<std::string>>(const std::optional<std::string>& current)>;
struct HostFileOptions {
  mode_t newFileMode = 0644;
  // Whether two contents count as the same (default: byte equality).
  std::function<bool(std::string_view current, std::string_view next)> equalContent{};
};
// Returns whether the file changed. After three attempts that each found the file changed
// by someone else before the rename: a skipped error "changed while writing".
base::Result<bool> updateHostFile(const std::string& path, const HostFileUpdate& update, HostFileOptions opts = {});

// Writes data when the file is missing or holds something else.
base::Result<bool> writeFileIfChanged(const std::string& path, std::string_view data, mode_t mode = 0644);

// Two-space indentation, members sorted at every level, "<", ">" and "&" as \u003c,
// \u003e and \u0026, one final newline.
std::string marshalIndentedJSON(const base::Json& value);
// A host's JSON object: blank or missing text is an empty object. A number the writer
// could not give back as written (an exponent, beyond 64 bits) is a skipped error.
base::Result<base::Json> decodeHostJSONObject(const std::optional<std::string>& text, const std::string& path);

// Reads the host's JSON object (missing: empty, or nothing done unless createMissing),
// lets edit change it, and writes the sorted form when its content changed.
base::Result<bool> editHostJSON(const std::string& path, bool createMissing,
                                const std::function<void(base::Json& doc)>& edit);

// Sets mcpServers.kavrino to the entry (with type "stdio" when includeType).
base::Result<bool> upsertJSONMCPServer(const std::string& path, const std::string& command,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, bool includeType);
// Removes mcpServers.<name>; a missing file or member changes nothing.
base::Result<bool> removeJSONMCPServer(const std::string& path, const std::string& name);

// Both made absolute and cleaned, then compared without regard to case.
bool samePathCaseInsensitive(std::string_view a, std::string_view b);

}  // namespace kavrino::extensions
