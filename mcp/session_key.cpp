/*
 * Builds the path of a session's key file, writes the key there as JSON, and reads members back
 * from the file that KAVRINO_MCP_KEY_FILE names. A write goes to a temporary file that is then
 * renamed, with a checked in-place write when the rename fails. The readers share one checked
 * function; the plain ones turn its errors into an empty string, while the checked one lets its
 * caller tell a failed read from a missing key.
 */
#include "mcp/session_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "mcp/host_settings.h"

namespace kavrino::mcp {
namespace {

std::mutex gKeyWriteMu;

std::string tempFolder() {
  std::string t = base::env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// Goes on after a short write or EINTR, and takes a write of zero bytes as failure so that the
// loop cannot spin. Closes fd after a failure too, since close stands first in the return
// expression.
bool writeAllAndClose(int fd, std::string_view data) {
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

std::string kavrinoMCPSessionKeyPath(std::string_view sessionID) {
  std::string id(base::trimSpace(sessionID));
  if (id.empty()) return "";
  // Other bytes become underscores, so no slash gets into the file name: a/b gives a_b.
  for (char& c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return base::joinPath(tempFolder(), "kavrino-mcp-key-" + id + ".json");
}

std::string writeKavrinoMCPSessionKey(std::string_view sessionID, std::string_view apiKey) {
  std::string key(base::trimSpace(apiKey));
  std::string path = kavrinoMCPSessionKeyPath(sessionID);
  if (key.empty() || path.empty()) return "";
  base::Json doc = base::Json::object();
  doc["apiKey"] = key;
  std::string data = base::dumpJson(doc);

  std::lock_guard lock(gKeyWriteMu);
  // Compared under the lock, so writers in this process cannot interleave between the check and
  // the rename.
  if (auto current = base::readFile(path, 1 << 20); current && *current == data) return path;

  std::random_device rd;
  std::string tmp = path + "." + std::to_string(std::uniform_int_distribution<uint64_t>()(rd)) + ".tmp";
  // O_EXCL makes an existing name fail instead of being reused. The file lies beside its target,
  // so the rename stays in one folder and readers see the old or the new file whole.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  ::fchmod(fd, 0600);
  if (!writeAllAndClose(fd, data)) {
    ::unlink(tmp.c_str());
    return "";
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    // Written in place only into a regular file of this user: the key never goes through
    // a fifo or into a file another account made and can read.
    int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (direct < 0) return "";
    struct stat st {};
    // The checks run left to right: type and owner are proved before the mode or the length is
    // touched, which is why the open does not truncate.
    if (::fstat(direct, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || ::fchmod(direct, 0600) != 0 ||
        ::ftruncate(direct, 0) != 0) {
      ::close(direct);
      return "";
    }
    if (!writeAllAndClose(direct, data)) return "";
  }
  return path;
}

namespace {

// Fails only when the read error is a true I/O failure. A blank path, a missing or empty file, bad
// JSON and an absent or non-string member give an empty success.
base::Result<std::string> readKeyFileMemberChecked(std::string_view rawPath, std::string_view member) {
  std::string path(base::trimSpace(rawPath));
  if (path.empty()) return "";
  auto data = base::readFile(path, 1 << 20);
  if (!data) {
    if (isMissingKeyFile(data.error())) return "";
    return base::fail(data.error());
  }
  if (data->empty()) return "";
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find(member);
  if (it == doc->end() || !it->is_string()) return "";
  return base::trimSpaceCopy(it->get<std::string>());
}

std::string readKeyFileMember(std::string_view path, std::string_view member) {
  return readKeyFileMemberChecked(path, member).value_or("");
}

}  // namespace

bool isMissingKeyFile(const base::Error& readError) {
  int err = readError.sysErrno();
  // Errors without errno (a file too large) are a broken file, which counts as no key.
  return err == 0 || err == ENOENT || err == ENOTDIR;
}

std::string readKavrinoMCPSessionKey(std::string_view path) { return readKeyFileMember(path, "apiKey"); }

std::string sessionKeyFromEnv() { return readKavrinoMCPSessionKey(base::env::get("KAVRINO_MCP_KEY_FILE")); }

base::Result<std::string> sessionKeyFromEnvChecked() {
  return readKeyFileMemberChecked(base::env::get("KAVRINO_MCP_KEY_FILE"), "apiKey");
}

std::string sessionBillingAuthFromEnv() {
  return readKeyFileMember(base::env::get("KAVRINO_MCP_KEY_FILE"), "managedBillingAuth");
}

base::Error missingKavrinoAPIKeyError() {
  return base::Error("[KAVRINO] Kavrino API key is missing. " + kavrinoKeyHelpSentence());
}

}  // namespace kavrino::mcp
