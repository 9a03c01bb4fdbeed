// The product's MCP server in Codex's config.toml: one managed section
// "[mcp_servers.kavrino]", marked by a comment line, rewritten in place while every
// other line of the user's file comes back byte for byte. A `kavrino` server the user
// defined (an HTTP server, a package runner, an inline or dotted definition) and a file
// the scanner cannot cut safely are left alone and reported skipped.
//
// Pure functions apart from upsertCodexMCPServer (one file write); safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extensions/toml_scanner.h"

namespace kavrino::extensions {

inline constexpr std::string_view kCodexManagedComment =
    "# Kavrino managed MCP server. This block is maintained by Kavrino.";

// Skipped errors (see host_files.h).
const base::Error& errKavrinoEntryUserOwned();
const base::Error& errCodexTOMLUnsafe();

using EnvMap = std::map<std::string, std::string>;

// The canonical path of mcp_servers.kavrino.
const std::string& kavrinoTOMLPath();
// mcp_servers.kavrino and every path below it.
bool isKavrinoTOMLPath(std::string_view canonicalPath);
// The last path element, lower case without ".exe", begins with "kavrino-ruroz".
bool isKavrinoHelperCommand(std::string_view command);
bool isCodexKavrinoEntryManaged(const std::vector<tomlEntry>& entries);
bool hasInlineCodexKavrinoDefinition(const std::vector<tomlEntry>& entries);
// The canonical path of a key/value entry from the root.
std::string fullTOMLPath(const tomlEntry& e);

enum class codexEnvStyle { table, dotted, inlineTable };

// nullopt when a value is not valid UTF-8 (TOML cannot hold it).
std::optional<std::string> renderCodexMCPServerSection(const std::string& command, const std::vector<std::string>& args,
                                                       const EnvMap& env, const std::vector<tomlEntry>& kept,
                                                       const std::vector<tomlEntry>& keptEnv,
                                                       const std::vector<std::vector<tomlEntry>>& subTables,
                                                       bool addStartupTimeout, codexEnvStyle style);
void writeTOMLEntryLines(std::string& out, const std::vector<tomlEntry>& entries);
std::optional<tomlEntry> rewriteCodexInlineEnv(const tomlEntry& entry, const EnvMap& env);

struct codexMerge {
  std::string text;
  std::string section;  // the rendered managed section alone
};
// The merged text; errors are the two skipped errors above.
base::Result<codexMerge> mergeCodexMCPServerSectionParts(std::string_view text, const std::string& command,
                                                         const std::vector<std::string>& args, const EnvMap& env);
base::Result<std::string> mergeCodexMCPServerSection(std::string_view text, const std::string& command,
                                                     const std::vector<std::string>& args, const EnvMap& env);

// An independent parser's word on a merge: when the original parses, the merged text
// parses, equals it outside mcp_servers.kavrino and holds exactly the intended command,
// args and variables; when it does not, the section alone parses. The reason otherwise.
std::optional<std::string> codexMergeProblem(std::string_view original, const codexMerge& merged,
                                             const std::string& command, const std::vector<std::string>& args,
                                             const EnvMap& env);

// Merges into the file (missing: empty), checks the merge and writes it when it differs
// beyond line endings. Returns whether the file changed.
base::Result<bool> upsertCodexMCPServer(const std::string& path, const std::string& command,
                                        const std::vector<std::string>& args, const EnvMap& env);

}  // namespace kavrino::extensions
