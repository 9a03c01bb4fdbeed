#include "runtimes/codex_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "runtimes/codex_binary.h"

namespace kavrino::runtimes {
namespace {

// The first character that is no hexadecimal digit, or 0.
char firstNonHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return c;
  }
  return 0;
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  base::Error e(fmt::format("{}: {}", what, msg != nullptr ? msg : "unreadable archive"));
  if (int err = archive_errno(a); err > 0) e.withErrno(err);
  return e;
}


}  // namespace

base::Status verifyCodexAssetDigest(const codexReleaseAsset& asset, const std::string& path) {
  std::string_view digest = base::trimSpace(asset.Digest);
  if (!base::startsWith(digest, "sha256:")) {
    return base::fail(base::Error(fmt::format("missing SHA-256 digest for {}", asset.Name), "checksum"));
  }
  std::string_view want = base::trimSpace(digest.substr(7));
  if (want.size() != 64) {
    return base::fail(base::Error(fmt::format("invalid SHA-256 digest for {}", asset.Name), "checksum"));
  }
  if (char bad = firstNonHex(want); bad != 0) {
    auto code = static_cast<unsigned char>(bad);
    std::string shown = code >= 0x20 && code < 0x7f ? fmt::format(" '{}'", bad) : "";
    return base::fail(base::Error(
        fmt::format("invalid SHA-256 digest for {}: encoding/hex: invalid byte: U+{:04X}{}", asset.Name, code, shown),
        "checksum"));
  }
  auto got = codexFileSHA256(path);
  if (!got) return base::fail(got.error());
  if (base::toLowerAscii(want) != *got) {
    return base::fail(base::Error(fmt::format("checksum mismatch for {}", asset.Name), "checksum"));
  }
  return {};
}

base::Result<std::string> codexInstalledAssetSHA256(const codexReleaseAsset&, const std::string& path) {
  return codexFileSHA256(path);
}

std::string codexArchiveMemberName(std::string_view assetName) {
  std::string name = baseName(assetName);
  if (base::endsWith(name, ".tar.gz")) name.resize(name.size() - 7);
  return name;
}

base::Status extractCodexArchive(const std::string& archivePath, const std::string& target,
                                 std::string_view assetName) {
  // The cache may hold a planted link; the archive is only read where it lies.
  int in = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::fail(base::errnoError("open " + archivePath, errno));
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in, 1 << 16) != ARCHIVE_OK) {
    auto err = archiveError(a.get(), "gzip");
    ::close(in);
    return base::fail(err);
  }
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } closeIn{in};

  const std::string member = codexArchiveMemberName(assetName);
  const std::string temporary = target + ".download";
  ::unlink(temporary.c_str());
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::fail(archiveError(a.get(), "read archive"));
    const char* path = archive_entry_pathname(entry);
    // A hard-link entry reads as an empty regular file; it is never the executable.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr || path == nullptr ||
        baseName(path) != member) {
      continue;
    }
    // Unlinked above, so a link planted at the name in the meantime makes this fail
    // rather than write through it.
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return base::fail(base::errnoError("open " + temporary, errno));
    std::optional<base::Error> failure;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int64_t written = 0;
    for (;;) {
      int r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        failure = archiveError(a.get(), "read " + member);
        break;
      }
      // Sparse entries skip ahead; the gap reads as zeros.
      if (offset > written && ::lseek(out, offset, SEEK_SET) < 0) {
        failure = base::errnoError("seek " + temporary, errno);
        break;
      }
      if (auto [n, err] = base::writeAllFd(out, std::string_view(static_cast<const char*>(buf), size)); err) {
        failure = base::wrap(*err, "write " + temporary);
        break;
      }
      written = offset + static_cast<int64_t>(size);
    }
    if (!failure && written < archive_entry_size(entry) && ::ftruncate(out, archive_entry_size(entry)) != 0) {
      failure = base::errnoError("write " + temporary, errno);
    }
    if (::close(out) != 0 && !failure) failure = base::errnoError("close " + temporary, errno);
    if (failure) {
      ::unlink(temporary.c_str());
      return base::fail(*failure);
    }
    return installCodexBinaryFile(temporary, target);
  }
  return base::fail("downloaded archive did not contain expected codex binary");
}

base::Status installCodexBinaryFile(const std::string& source, const std::string& target) {
  if (::chmod(source.c_str(), 0755) != 0) return base::fail(base::errnoError("chmod " + source, errno));
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return base::fail(base::errnoError(fmt::format("rename {} {}", source, target), errno));
  }
  return {};
}

}  // namespace kavrino::runtimes
