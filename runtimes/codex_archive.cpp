/*
 * Checks downloaded Codex assets against their SHA-256 digest and takes the executable out of a
 * tar.gz with libarchive. Extraction and both hashing functions feed the member through
 * readMember, so they see the same bytes, sparse gaps included. Extraction writes them to a
 * temporary beside the target and finishes with installCodexBinaryFile; the hashing functions
 * write nothing. The file-based functions stop at the first matching entry, while the stream
 * version goes on through the remaining entries before it returns a digest.
 */
#include "runtimes/codex_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "base/hash.h"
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

// A name ending in a slash, such as "dist/", gives an empty string and so cannot match a member
// name.
std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  base::Error e(fmt::format("{}: {}", what, msg != nullptr ? msg : "unreadable archive"));
  // libarchive also uses a negative number for errors that have no errno, so only positive values
  // are attached.
  if (int err = archive_errno(a); err > 0) e.withErrno(err);
  return e;
}


}  // namespace

base::Status verifyCodexAssetDigest(const codexReleaseAsset& asset, const std::string& path) {
  std::string_view digest = base::trimSpace(asset.Digest);
  // The prefix is matched in lower case only, whereas the hex digits after it may be in either
  // case.
  if (!base::startsWith(digest, "sha256:")) {
    return base::fail(base::Error(fmt::format("missing SHA-256 digest for {}", asset.Name), "checksum"));
  }
  std::string_view want = base::trimSpace(digest.substr(7));
  if (want.size() != 64) {
    return base::fail(base::Error(fmt::format("invalid SHA-256 digest for {}", asset.Name), "checksum"));
  }
  if (char bad = firstNonHex(want); bad != 0) {
    // Going through unsigned char keeps bytes above 0x7f from printing as negative numbers. Only
    // printable ASCII is also shown as a character: 'g' gives "U+0067 'g'".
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
  // 7 is the length of ".tar.gz"; a name without that ending is used whole.
  if (base::endsWith(name, ".tar.gz")) name.resize(name.size() - 7);
  return name;
}

namespace {

// An archive opened for reading from a file that is not a link.
struct OpenArchive {
  std::unique_ptr<archive, decltype(&archive_read_free)> a{archive_read_new(), archive_read_free};
  int fd = -1;
  ~OpenArchive() {
    // The archive reads through fd but does not own it. It is released by hand here because
    // members are destroyed only after this body, which would otherwise close the descriptor
    // first.
    a.reset();
    if (fd >= 0) ::close(fd);
  }
};

base::Status openArchive(OpenArchive& oa, const std::string& path) {
  // The cache may hold a planted link; the archive is only read where it lies.
  oa.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (oa.fd < 0) return base::fail(base::errnoError("open " + path, errno));
  // Filter and format must be registered before the open call. Only gzip and tar are, so
  // libarchive recognizes no other container.
  archive_read_support_filter_gzip(oa.a.get());
  archive_read_support_format_tar(oa.a.get());
  if (archive_read_open_fd(oa.a.get(), oa.fd, 1 << 16) != ARCHIVE_OK) return base::fail(archiveError(oa.a.get(), "gzip"));
  return {};
}

// Moves to the executable's entry. A hard-link entry reads as an empty regular file; it
// is never the executable, and neither is a link or a folder of that name.
base::Result<archive_entry*> findMember(archive* a, const std::string& member) {
  for (;;) {
    archive_entry* entry = nullptr;
    // Reading the next header passes over the data of the entry before it. The entry belongs to
    // the archive and is valid only until the next header is read, so callers must consume it
    // first.
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return base::fail("downloaded archive did not contain expected codex binary");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::fail(archiveError(a, "read archive"));
    const char* path = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr && path != nullptr &&
        baseName(path) == member) {
      return entry;
    }
  }
}

// Streams the entry's bytes to fn in order; sparse gaps come as zeros.
base::Status readMember(archive* a, archive_entry* entry, const std::string& member,
                        const std::function<base::Status(std::string_view)>& fn) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  // Counts the bytes handed to fn so far, which is also the offset expected for the next block.
  int64_t done = 0;
  static const std::string zeros(1 << 16, '\0');
  // Hands out zeros until done reaches upTo, at most 65536 at a time: a block at offset 100000
  // with done at 0 is preceded by pieces of 65536 and 34464. Nothing happens if done is already
  // there.
  auto fill = [&](int64_t upTo) -> base::Status {
    while (done < upTo) {
      size_t n = static_cast<size_t>(std::min<int64_t>(upTo - done, static_cast<int64_t>(zeros.size())));
      if (auto st = fn(std::string_view(zeros.data(), n)); !st) return st;
      done += static_cast<int64_t>(n);
    }
    return {};
  };
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(archiveError(a, "read " + member));
    if (auto st = fill(offset); !st) return st;
    if (auto st = fn(std::string_view(static_cast<const char*>(buf), size)); !st) return st;
    done += static_cast<int64_t>(size);
  }
  // A hole at the end of a sparse file has no data block after it, so the rest up to the declared
  // size is filled here.
  return fill(archive_entry_size(entry));
}

}  // namespace

base::Status extractCodexArchive(const std::string& archivePath, const std::string& target,
                                 std::string_view assetName) {
  OpenArchive oa;
  if (auto st = openArchive(oa, archivePath); !st) return st;
  const std::string member = codexArchiveMemberName(assetName);
  // Being in the target's own folder keeps the final rename within one file system, as an atomic
  // replacement requires.
  const std::string temporary = target + ".download";
  ::unlink(temporary.c_str());
  // The member is located before the temporary is created, so an archive without it leaves no file
  // behind.
  auto entry = findMember(oa.a.get(), member);
  if (!entry) return base::fail(entry.error());
  // Unlinked above, so a link planted at the name in the meantime makes this fail rather
  // than write through it.
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return base::fail(base::errnoError("open " + temporary, errno));
  auto copied = readMember(oa.a.get(), *entry, member, [&](std::string_view piece) -> base::Status {
    if (auto [n, err] = base::writeAllFd(out, piece); err) return base::fail(base::wrap(*err, "write " + temporary));
    return {};
  });
  // A write error may surface only at close, so its result counts too. errno is saved at once
  // because the unlink below can overwrite it.
  int closeErr = ::close(out) != 0 ? errno : 0;
  if (!copied || closeErr != 0) {
    ::unlink(temporary.c_str());
    return base::fail(copied ? base::errnoError("close " + temporary, closeErr) : copied.error());
  }
  // The mode given at creation is narrowed by the umask; the install step sets the final one.
  return installCodexBinaryFile(temporary, target);
}

// Gives the same digest as hashing the file that extractCodexArchive would write, so an installed
// executable can be compared with its archive.
base::Result<std::string> codexArchiveMemberSHA256(const std::string& archivePath, std::string_view assetName) {
  OpenArchive oa;
  if (auto st = openArchive(oa, archivePath); !st) return base::fail(st.error());
  const std::string member = codexArchiveMemberName(assetName);
  auto entry = findMember(oa.a.get(), member);
  if (!entry) return base::fail(entry.error());
  base::Sha256Stream hash;
  auto st = readMember(oa.a.get(), *entry, member, [&](std::string_view piece) -> base::Status {
    hash.update(piece);
    return {};
  });
  if (!st) return base::fail(st.error());
  return base::hexEncode(hash.finish());
}

namespace {

// Connects libarchive's C callback to `next`, which is borrowed and must outlive the reading. The
// error is kept here because libarchive itself stores only a text and a number.
struct ArchiveStreamSource {
  const std::function<base::Result<std::string_view>()>* next;
  std::optional<base::Error> error;
};

// Read callback: a size of 0 tells libarchive that the input has ended, and -1 that it failed. The
// bytes are not copied here, so a piece must stay valid until `next` is called again.
la_ssize_t readArchiveStream(archive* a, void* data, const void** buf) {
  auto* src = static_cast<ArchiveStreamSource*>(data);
  auto piece = (*src->next)();
  if (!piece) {
    src->error = piece.error();
    // The "%s" keeps percent signs in the message from being taken as format directives.
    archive_set_error(a, EIO, "%s", piece.error().text().c_str());
    return -1;
  }
  *buf = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

}  // namespace

base::Result<std::optional<std::string>> codexArchiveStreamMemberSHA256(
    const std::function<base::Result<std::string_view>()>& next, std::string_view assetName) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a{archive_read_new(), archive_read_free};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  ArchiveStreamSource src{&next, std::nullopt};
  // An error from `next` outranks libarchive's own, which would be only its consequence.
  auto failed = [&](std::string_view what) -> base::Error {
    return src.error ? *src.error : archiveError(a.get(), what);
  };
  if (archive_read_open(a.get(), &src, nullptr, readArchiveStream, nullptr) != ARCHIVE_OK) {
    return base::fail(failed("gzip"));
  }
  const std::string member = codexArchiveMemberName(assetName);
  std::optional<std::string> digest;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::fail(failed("read archive"));
    const char* path = archive_entry_pathname(entry);
    // Once a digest is set, a later entry of the same name no longer counts, so the first one wins
    // as it does in findMember.
    bool isMember = !digest && archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                    path != nullptr && baseName(path) == member;
    if (!isMember) {
      // Entries that do not count are still read past, so a broken or truncated stream after the
      // member gives an error instead of a digest.
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return base::fail(failed("read archive"));
      continue;
    }
    base::Sha256Stream hash;
    auto st = readMember(a.get(), entry, member, [&](std::string_view piece) -> base::Status {
      hash.update(piece);
      return {};
    });
    if (!st) return base::fail(src.error ? *src.error : st.error());
    digest = base::hexEncode(hash.finish());
  }
  return digest;
}

// The mode is set before the rename, so the target name never shows a file that is not yet
// executable. On Linux, a process still running the old file keeps it, since rename replaces only
// the name.
base::Status installCodexBinaryFile(const std::string& source, const std::string& target) {
  if (::chmod(source.c_str(), 0755) != 0) return base::fail(base::errnoError("chmod " + source, errno));
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return base::fail(base::errnoError(fmt::format("rename {} {}", source, target), errno));
  }
  return {};
}

}  // namespace kavrino::runtimes
