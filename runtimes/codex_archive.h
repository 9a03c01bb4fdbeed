// File steps of a Codex runtime install: proving a downloaded file against its asset's
// SHA-256 digest, and turning a release archive (tar.gz) into an installed executable by
// an atomic rename.
//
// Nothing in an archive is trusted: the executable is the first regular-file entry whose
// base name is the asset's name without ".tar.gz", folders in the entry's name are ignored,
// and its bytes are written only to "<target>.download" beside the target, never to a
// path taken from the archive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtimes/codex_release.h"

namespace kavrino::runtimes {

// Errors: "missing SHA-256 digest for %s", "invalid SHA-256 digest for %s" (the digest
// is not read further and the file not at all), "checksum mismatch for %s"; kind
// "checksum" on all three. File errors come unchanged.
base::Status verifyCodexAssetDigest(const codexReleaseAsset& asset, const std::string& path);

// The digest a version record keeps for an executable installed from the asset: the
// SHA-256 of the installed file (the asset's digest describes the archive).
base::Result<std::string> codexInstalledAssetSHA256(const codexReleaseAsset& asset, const std::string& path);

// "codex-x86_64-unknown-linux-musl.tar.gz" → "codex-x86_64-unknown-linux-musl".
std::string codexArchiveMemberName(std::string_view assetName);

// Installs the archive's executable at target. No such entry: "downloaded archive did not
// contain expected codex binary". Reading errors come from the decompressor.
base::Status extractCodexArchive(const std::string& archive, const std::string& target, std::string_view assetName);

// SHA-256 (hex) of the executable inside the archive, streamed; nothing is written.
base::Result<std::string> codexArchiveMemberSHA256(const std::string& archive, std::string_view assetName);

// A tar.gz read once from `next` (the next piece of the archive; empty at its end): the
// SHA-256 (hex) of the first regular-file entry whose base name is the asset's member
// name, nullopt when there is none. Every entry is read through to the archive's end;
// links and hard links never count as the member. Errors of `next` come unchanged.
base::Result<std::optional<std::string>> codexArchiveStreamMemberSHA256(
    const std::function<base::Result<std::string_view>()>& next, std::string_view assetName);

// Mode 0755, then rename over target.
base::Status installCodexBinaryFile(const std::string& source, const std::string& target);

}  // namespace kavrino::runtimes
