// TOML basic strings for configuration values we hand to the Codex CLI, on its command
// line ("-c key=value") and in config.toml. One encoder, so both agree on escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrino::base {

// The text in double quotes with TOML's escapes: \" \\ \b \t \n \f \r, other control
// characters (and DEL, the C1 controls and the invisible separators and marks: U+00AD,
// U+200B-U+200F, U+2028-U+202E, U+2060-U+2064, U+FEFF) as \uXXXX; printable characters,
// non-ASCII included, as they are. nullopt for text that is not valid UTF-8, which TOML
// cannot carry.
std::optional<std::string> tomlQuote(std::string_view text);

}  // namespace kavrino::base
