// How notes refer to each other and carry tags, read the way the Obsidian application
// writes them: wiki links and embeds, Markdown links to notes, inline and front-matter
// tags, with code blanked so that nothing inside it counts. The Vault methods built on
// these (Search, Tags, Links, Move) are defined in links.cpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrino::vaultmcp {

// The text with fenced blocks and inline code blanked; the number of lines is kept.
std::string stripCode(std::string_view text);
// The same code replaced by spaces in place: every other byte keeps its offset.
std::string blankCode(std::string_view text);
// (front matter, body); the front matter is empty when the note has none.
std::pair<std::string, std::string> splitFrontmatter(std::string_view text);
std::vector<std::string> frontmatterTags(std::string_view frontmatter);
// Front-matter tags first, then inline tags, each once (the first spelling wins).
std::vector<std::string> NoteTags(std::string_view text);
// Wiki-link targets, then Markdown-link targets, in text order.
std::vector<std::string> linkTargets(std::string_view text);
// Whether a link target written in the note at fromPath points at the note at notePath.
bool linkMatches(std::string_view target, std::string_view fromPath, std::string_view notePath);

}  // namespace kavrino::vaultmcp
