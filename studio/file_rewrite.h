// Replacing a file that another program reads (Studio's plugin, Studio's settings) so that
// no reader and no crash ever sees a part of it: the new text goes to a temporary file
// beside the target, is synced, and is renamed over it. A link is followed to its target,
// which is replaced; the link stays. When the file changed while the new text was being
// prepared, the change is redone on what is there now.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavrino::studio {

// Given the file's current text (nullopt when it does not exist), the text to write, or
// nullopt to leave the file as it is.
using RewriteTransform =
    std::function<base::Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

struct RewriteOptions {
  // Bits of a file created here; an existing file keeps its own.
  mode_t newFileMode = 0644;
  // Whether a text holds a secret: such a file is written owner-only (a new one 0600, an
  // existing one loses its group and other bits).
  std::function<bool(const std::string& text)> holdsSecret;
  size_t maxBytes = 64 << 20;
};

// Reads, transforms and replaces path; true when it wrote. Read errors other than "does
// not exist" and write errors fail; nothing is left behind on failure.
base::Result<bool> rewriteFileAtomically(const std::string& path, const RewriteTransform& transform,
                                         const RewriteOptions& opts = {});

// The file a path names after following links (the path itself when it is no link, or
// the link's target joined to the link's folder when that target is missing).
std::string resolveLinkTarget(const std::string& path);

}  // namespace kavrino::studio
