// The adapter script that Blender runs: downloaded from the service for adapter protocol
// "2", checked against its SHA-256, kept in the data folder (replaced atomically under a
// unique temporary name, so concurrent `mcp` processes never tear it), with the last good
// copy used when the service cannot be reached; and the published version it declares,
// cached for 10 minutes per process.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::blender {

// One download: GET {edge}/blender/adapter with the key (15 s, 4 MiB); the source text.
base::Result<std::string> downloadBlenderAdapterForProtocol(const std::string& key, const std::string& protocol);
// The path of a script on disk, refreshed from the service when possible.
base::Result<std::string> ensureBlenderAdapterScript(const std::string& key);
// The version of `^ADAPTER_VERSION = "…"`; empty when unknown.
std::string publishedBlenderAdapterVersion(const std::string& key);
// The version line of a script text; empty when none.
std::string adapterVersionOf(const std::string& source);
// Forgets the cached version (tests).
void resetPublishedAdapterVersionForTesting();

}  // namespace kavrino::blender
