// The independent check of a config.toml merge: toml++ parses both texts. It never
// writes: a parse-and-dump would lose the user's comments and order.
#include <toml++/toml.h>

#include "extensions/codex_config_toml.h"

namespace kavrino::extensions {
namespace {

// Turns the parser's exception into nullopt, because text that does not parse is an expected case
// for codexMergeProblem.
std::optional<toml::table> parseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Drops mcp_servers.kavrino, and mcp_servers when that leaves it empty.
void withoutKavrino(toml::table& t) {
  auto* servers = t["mcp_servers"].as_table();
  if (!servers) return;
  servers->erase("kavrino");
  // Without this, a merge that adds the first server would leave an empty mcp_servers on one side
  // only, and the comparison would report a change.
  if (servers->empty()) t.erase("mcp_servers");
}

// Returns the first mismatch, or nullopt when the entry fits. Values must be TOML strings, and
// args must match in number and order; variables beyond the expected ones are not reported.
std::optional<std::string> entryProblem(const toml::table& doc, const std::string& command,
                                        const std::vector<std::string>& args, const EnvMap& env) {
  const auto* entry = doc["mcp_servers"]["kavrino"].as_table();
  if (!entry) return "no kavrino entry";
  if (entry->get_as<std::string>("command") == nullptr || **entry->get_as<std::string>("command") != command)
    return "command differs";
  const auto* list = entry->get_as<toml::array>("args");
  if (!list || list->size() != args.size()) return "args differ";
  for (size_t i = 0; i < args.size(); ++i) {
    const auto* s = list->get_as<std::string>(i);
    if (!s || **s != args[i]) return "args differ";
  }
  const auto* vars = entry->get_as<toml::table>("env");
  for (const auto& [name, value] : env) {
    const auto* v = vars ? vars->get_as<std::string>(name) : nullptr;
    if (!v || **v != value) return "env " + name + " differs";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> codexMergeProblem(std::string_view original, const codexMerge& merged,
                                             const std::string& command, const std::vector<std::string>& args,
                                             const EnvMap& env) {
  auto before = parseTOML(original);
  // When the user's own file does not parse there is nothing to compare with, so just the managed
  // section is checked.
  if (!before) {
    auto section = parseTOML(merged.section);
    if (!section) return "the managed section does not parse";
    return entryProblem(*section, command, args, env);
  }
  auto after = parseTOML(merged.text);
  if (!after) return "the merged file does not parse";
  // Has to come before withoutKavrino, which removes the entry this looks at.
  if (auto p = entryProblem(*after, command, args, env)) return p;
  withoutKavrino(*before);
  withoutKavrino(*after);
  // The comparison is of parsed values; comments and spacing play no part in it.
  if (*before != *after) return "settings outside the kavrino entry would change";
  return std::nullopt;
}

}  // namespace kavrino::extensions
