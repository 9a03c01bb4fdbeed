/*
 * Turns env and header strings of stored MCP servers into keyed-hash names, and maps those names
 * back when an agent is launched. userMCPSecretRef fills one process-wide store that resolution
 * and redaction read, so references must be made first and in the same process. The file
 * comparisons rebuild references under the same key, which is why equal settings give equal names
 * while that key lives. The Claude launch path takes the names from the written file and adds
 * their values to the environment. The Codex snapshot cleanup bypasses the store and searches for
 * the values in the settings.
 */
#include "extensions/user_mcp_secrets.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::extensions {
namespace {

constexpr size_t kMinRedactedSecret = 6;
constexpr size_t kMinSnapshotSecret = 8;
// 4 << 20 is 4194304 bytes, the cap on what one snapshot read keeps in memory.
constexpr size_t kMaxSnapshotRead = 4 << 20;

// An HMAC-SHA256 context keyed once: OpenSSL 3's one-shot HMAC() looks the algorithm up
// on every call, which dominated a prompt's configuration with many servers.
struct MacContext {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~MacContext() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// The mutex is not recursive, and userMCPSecretRef, resolveUserMCPSecret and redactUserMCPSecrets
// each take it themselves, so none of them may be called while mu is held. An empty key is the
// sign that hmac must be keyed before use; key is set only after keyMac succeeds, so a failed
// attempt is repeated by the next call.
struct SecretStore {
  std::mutex mu;
  std::string key;                          // guarded by mu; empty until first use
  MacContext hmac;                          // guarded by mu; keyed with key
  std::map<std::string, std::string> known;  // guarded by mu; reference name to value
  std::vector<std::string> redactable;       // guarded by mu; values >= 6 bytes, longest first
  bool failNextKey = false;                  // guarded by mu
};

SecretStore& secrets() {
  static SecretStore s;
  return s;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Keys the context; false when OpenSSL cannot.
bool keyMac(MacContext& m, const std::string& key) {
  EVP_MAC_CTX_free(m.ctx);
  m.ctx = nullptr;
  // The fetched algorithm is kept across re-keying; only the context is rebuilt, so a reset
  // followed by a new key costs no second lookup.
  if (!m.mac) m.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!m.mac) return false;
  m.ctx = EVP_MAC_CTX_new(m.mac);
  if (!m.ctx) return false;
  // A writable array because the OSSL_PARAM constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_init(m.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
}

// HMAC-SHA256 of data in lower-case hex; empty on failure.
std::string hmacHex(MacContext& m, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // Re-initialising without a key keeps the key set by keyMac.
  if (EVP_MAC_init(m.ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(m.ctx, out, &len, sizeof out) != 1)
    return "";
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Sets NAME=value: the first entry of that name is replaced, else one is appended.
void setEnvEntry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" belongs to the prefix, so setting A leaves an entry such as AB=1 alone. An entry
  // shorter than the prefix simply compares unequal.
  std::string prefix = name + "=";
  for (auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

// The wraps recorded for a path agree with another record.
bool wrapsAgree(const std::optional<agentenv::LaunchWraps>& recorded, const agentenv::LaunchWraps& other) {
  // A path with no record counts as having no wraps, so it agrees with an empty set and with
  // nothing else.
  if (!recorded) return other.empty();
  return *recorded == other;
}

// Gives "" when the entries cannot be obtained, so two such files compare equal to each other.
std::string fileFingerprint(const std::string& path) {
  auto entries = mcpConfigUserServers(path);
  return entries ? userMCPEntriesFingerprint(*entries) : "";
}

// Calls fn(server, value) for every string value of the env and headers of a file's user entries.
void forEachSecretField(const std::string& configPath,
                        const std::function<void(const std::string& server, const std::string& value)>& fn) {
  auto entries = mcpConfigUserServers(configPath);
  if (!entries) return;
  for (const auto& [server, entry] : entries->items()) {
    if (!entry.is_object()) continue;
    for (const char* field : {"env", "headers"}) {
      auto it = entry.find(field);
      if (it == entry.end() || !it->is_object()) continue;
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) fn(server, v.get<std::string>());
      }
    }
  }
}

}  // namespace

bool isUserMCPSecretRefText(std::string_view text) {
  // The opening text is itself 16 bytes and ends in "_", so the shortest accepted text is 17
  // bytes, with nothing between prefix and brace. The size test also keeps back() away from an
  // empty view. The characters in between are not checked; a malformed name just fails the lookup
  // in resolveUserMCPSecret.
  return text.size() >= 16 && base::startsWith(text, "${KAVRINO_MCP_S_") && text.back() == '}';
}

base::Result<std::string> userMCPSecretRef(const std::string& server, const std::string& field,
                                           const std::string& key, const std::string& value) {
  SecretStore& st = secrets();
  std::lock_guard lock(st.mu);
  if (st.key.empty()) {
    // A time-derived key would let short values be recovered from their reference names.
    if (st.failNextKey) {
      // Cleared before returning, so exactly one call fails and the next one makes a real key.
      st.failNextKey = false;
      return base::fail("secure random source failed");
    }
    auto rnd = base::secureRandomBytes(32);
    if (!rnd) return base::fail(base::wrap(rnd.error(), "make the MCP secret key"));
    if (!keyMac(st.hmac, *rnd)) return base::fail("HMAC-SHA256 is not available");
    st.key = std::move(*rnd);
  }
  // The NUL separators keep the field boundaries in the hashed data: server "ab" with field "c"
  // and server "a" with field "bc" would otherwise hash the same bytes. The order of the four
  // parts is part of the name, so changing it changes every reference.
  std::string data = server;
  data.push_back('\0');
  data += field;
  data.push_back('\0');
  data += key;
  data.push_back('\0');
  data += value;
  std::string digest = hmacHex(st.hmac, data);
  // A SHA-256 MAC gives 64 hex digits, of which 20 are used. The empty string hmacHex returns on
  // failure is caught here, before substr could produce a bare prefix shared by all values.
  if (digest.size() < 20) return base::fail("HMAC-SHA256 failed");
  std::string name = std::string(kUserMCPSecretPrefix) + upperAscii(digest.substr(0, 20));
  // The same four inputs give the same name, so emplace leaves an existing entry as it is and the
  // redaction list is touched only for a new name. The same value under another server or key gets
  // its own name but is listed for redaction once.
  auto [it, added] = st.known.emplace(name, value);
  if (added && value.size() >= kMinRedactedSecret &&
      std::find(st.redactable.begin(), st.redactable.end(), value) == st.redactable.end()) {
    // The comparator orders by falling length, so this finds the first value that is not longer
    // than the new one. With lengths 12, 8 and 6 in the list, a new value of 8 goes in at index 1.
    // redactUserMCPSecrets depends on this order.
    auto pos = std::lower_bound(st.redactable.begin(), st.redactable.end(), value,
                                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    st.redactable.insert(pos, value);
  }
  return "${" + name + "}";
}

std::pair<std::string, bool> resolveUserMCPSecret(const std::string& text) {
  if (!isUserMCPSecretRefText(text)) return {text, true};
  // Drops the leading "${" and the closing "}", three bytes in all, which leaves the name used as
  // the key of known.
  std::string name = text.substr(2, text.size() - 3);
  SecretStore& st = secrets();
  std::lock_guard lock(st.mu);
  auto it = st.known.find(name);
  if (it == st.known.end()) return {"", false};
  return {it->second, true};
}

std::string redactUserMCPSecrets(const std::string& text) {
  SecretStore& st = secrets();
  std::lock_guard lock(st.mu);
  if (st.redactable.empty()) return text;
  std::string out = text;
  // Longest first, so a value holding another is replaced whole.
  for (const auto& v : st.redactable) {
    if (out.size() < v.size()) continue;
    size_t pos = out.find(v);
    while (pos != std::string::npos) {
      out.replace(pos, v.size(), "<redacted>");
      // The replacement is 10 bytes long, so the search goes on behind it. Restarting at pos would
      // never end for a value that occurs inside "<redacted>".
      pos = out.find(v, pos + 10);
    }
  }
  return out;
}

base::Result<base::Json> withUserMCPSecretRefs(const std::string& server, const base::Json& entry) {
  // Works on a copy, so the caller's entry keeps its plain values. The first reference that cannot
  // be made abandons the whole copy, and no half-converted entry gets out. Values that are not
  // strings stay as they are.
  base::Json out = entry;
  for (const char* field : {"env", "headers"}) {
    auto it = out.find(field);
    if (it == out.end() || !it->is_object()) continue;
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) continue;
      auto ref = userMCPSecretRef(server, field, k, v.get<std::string>());
      if (!ref) return base::fail(ref.error());
      v = *ref;
    }
  }
  return out;
}

agentenv::UserMCPEntries userMCPConfigFileEntries(const std::vector<userMCPServer>& list) {
  agentenv::UserMCPEntries plain = userMCPConfigEntries(list);
  agentenv::UserMCPEntries out;
  out.wraps = std::move(plain.wraps);
  for (const auto& [name, entry] : plain.entries.items()) {
    auto withRefs = withUserMCPSecretRefs(name, entry);
    if (!withRefs) {
      KLOG("[MCP USER] Could not make secret references: {}", withRefs.error().text());
      // A fresh object, so entries converted before the failure and the wraps already moved into
      // out are dropped with it.
      return agentenv::UserMCPEntries{.failed = true};
    }
    out.entries[name] = std::move(*withRefs);
  }
  return out;
}

bool userMCPConfigCurrent(const std::string& path) {
  // Builds the references again and compares fingerprints, so no plain value has to be read back
  // from the file. This works because names repeat under one key: a changed value changes its name
  // and therefore the fingerprint. A file written under another key does not match if it holds
  // references.
  agentenv::UserMCPEntries fresh = userMCPConfigFileEntries(readUserMCPServers());
  if (fresh.failed) return false;
  return fileFingerprint(path) == userMCPEntriesFingerprint(fresh.entries) &&
         wrapsAgree(userMCPConfigBatchWraps(path), fresh.wraps);
}

bool sameUserMCPServers(const std::string& a, const std::string& b) {
  if (fileFingerprint(a) != fileFingerprint(b)) return false;
  auto wa = userMCPConfigBatchWraps(a);
  return wrapsAgree(userMCPConfigBatchWraps(b), wa ? *wa : agentenv::LaunchWraps{});
}

std::vector<std::string> userMCPConfigSecretRefs(const std::string& configPath) {
  // The set gives the sorted, duplicate-free order that the env file and the launch environment
  // then follow.
  std::set<std::string> names;
  forEachSecretField(configPath, [&](const std::string&, const std::string& v) {
    if (isUserMCPSecretRefText(v)) names.insert(v.substr(2, v.size() - 3));
  });
  return {names.begin(), names.end()};
}

std::vector<std::string> userMCPConfigServersWithSecrets(const std::string& configPath) {
  std::set<std::string> servers;
  forEachSecretField(configPath, [&](const std::string& server, const std::string& v) {
    if (isUserMCPSecretRefText(v)) servers.insert(server);
  });
  return {servers.begin(), servers.end()};
}

std::string claudeMCPEnvFileContent(const std::vector<std::string>& names) {
  std::string out = "# Kavrino: keep MCP server secrets out of shell commands\n";
  for (const auto& n : names) out += n + "=''\n";
  return out;
}

std::function<base::Status(const std::string&, const std::string&)> writeClaudeMCPEnvFileHook =
    [](const std::string& path, const std::string& content) {
      return base::atomicWriteFile(path, content, {.mode = 0600, .syncData = false});
    };

std::pair<std::vector<std::string>, std::vector<codexMCPStartupFailure>> claudeUserMCPSecretEnv(
    std::vector<std::string> env, const std::string& rawConfigPath) {
  std::string configPath = base::trimSpaceCopy(rawConfigPath);
  if (configPath.empty()) return {std::move(env), {}};
  std::vector<std::string> names = userMCPConfigSecretRefs(configPath);
  if (names.empty()) return {std::move(env), {}};
  // Derived from the trimmed configuration path, so each configuration file has its own env file
  // beside it.
  std::string envFile = configPath + ".env.sh";
  // The env file is written before any value enters env. If writing fails, env goes back without a
  // single secret, since a shell started by the agent would otherwise inherit variables that
  // nothing blanks.
  if (auto s = writeClaudeMCPEnvFileHook(envFile, claudeMCPEnvFileContent(names)); !s) {
    KLOG("[MCP] Could not write the Claude env file for MCP secrets, starting the user's MCP servers without "
         "them: {}",
         s.error().text());
    std::vector<codexMCPStartupFailure> failures;
    for (const auto& server : userMCPConfigServersWithSecrets(configPath)) {
      failures.push_back({server,
                          "Kavrino couldn't protect its API key from the AI's shell on this computer, so the "
                          "server started without it"});
    }
    return {std::move(env), std::move(failures)};
  }
  setEnvEntry(env, "CLAUDE_ENV_FILE", envFile);
  for (const auto& name : names) {
    // A name this process never made, for example one in a file left by an earlier process, is not
    // found and gets no variable, though the env file still blanks it.
    auto [value, found] = resolveUserMCPSecret("${" + name + "}");
    if (found) setEnvEntry(env, name, value);
  }
  return {std::move(env), {}};
}

bool codexUserMCPEnvNameLiteral(std::string_view name) {
  static const std::set<std::string, std::less<>> kLiteral = {
      "PATH",         "PATHEXT",     "HOME",         "USERPROFILE",   "HOMEDRIVE",          "HOMEPATH",
      "SYSTEMROOT",   "SYSTEMDRIVE", "WINDIR",       "COMSPEC",       "TEMP",               "TMP",
      "TMPDIR",       "APPDATA",     "LOCALAPPDATA", "PROGRAMDATA",   "PROGRAMFILES",       "SHELL",
      "USER",         "USERNAME",    "LOGNAME",      "LANG",          "LC_ALL",             "TERM",
      "TZ",           "PWD",         "NODE_OPTIONS", "NODE_PATH",     "PYTHONPATH",         "PYTHONHOME",
      "LD_PRELOAD",   "LD_LIBRARY_PATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",
      "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "RUST_LOG",
  };
  // Upper-casing first makes the match case-insensitive: "openai_api_key" becomes "OPENAI_API_KEY"
  // and matches the OPENAI_ prefix.
  std::string upper = upperAscii(name);
  if (kLiteral.count(upper)) return true;
  if (base::startsWith(upper, "CODEX_") || base::startsWith(upper, "OPENAI_") || base::startsWith(upper, "DYLD_"))
    return true;
  // Reference names also begin with KAVRINO_, so they are excluded here: KAVRINO_TOKEN is literal,
  // KAVRINO_MCP_S_ABC is not.
  return base::startsWith(upper, "KAVRINO_") && !base::startsWith(upper, kUserMCPSecretPrefix);
}

std::vector<std::string> codexHomeCandidates() {
  std::vector<std::string> out;
  auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    // The first spelling wins, so CODEX_HOME takes precedence over the default folders that differ
    // from it only in letter case.
    for (const auto& d : out)
      if (base::equalFoldAscii(d, dir)) return;
    out.push_back(dir);
  };
  if (auto codexHome = base::env::lookup("CODEX_HOME")) add(base::trimSpaceCopy(*codexHome));
  if (std::string home = platform::homeDir(); !home.empty()) add(base::joinPath(home, ".codex"));
  if (std::string profile = base::env::get("USERPROFILE"); !profile.empty()) add(base::joinPath(profile, ".codex"));
  return out;
}

std::optional<std::string> readCodexSnapshotFile(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps open from hanging
  // on a FIFO. The device and inode comparison below then rejects a different regular file swapped
  // in between the two calls.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat after {};
  std::optional<std::string> out;
  if (::fstat(fd, &after) == 0 && S_ISREG(after.st_mode) && after.st_dev == before.st_dev &&
      after.st_ino == before.st_ino) {
    std::string text;
    char buf[65536];
    bool ok = true;
    while (text.size() < kMaxSnapshotRead) {
      // The request shrinks to the room left, so the text never passes the cap; a longer file
      // yields its first 4 MiB. An interrupted read is repeated, while another error discards what
      // was read so far.
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxSnapshotRead - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool codexSnapshotHoldsUserMCPSecret(std::string_view text, const std::vector<std::string>& values) {
  if (text.find(kUserMCPSecretPrefix) != std::string_view::npos) return true;
  for (const auto& v : values) {
    // An empty value would be found in every text and condemn every snapshot, so it is skipped.
    if (!v.empty() && text.find(v) != std::string_view::npos) return true;
  }
  return false;
}

int removeCodexShellSnapshotsWithSecrets(const std::vector<std::string>& codexHomes) {
  std::vector<std::string> values;
  for (const auto& s : readUserMCPServers()) {
    for (const StringMap* m : {&s.Env, &s.Headers}) {
      for (const auto& [k, v] : *m) {
        // Length is measured without surrounding blanks, but the value is stored and searched for
        // untrimmed. Short values are left out because they would match unrelated snapshots by
        // chance.
        if (base::trimSpace(v).size() >= kMinSnapshotSecret) values.push_back(v);
      }
    }
  }
  int removed = 0;
  for (const auto& home : codexHomes) {
    std::string dir = base::joinPath(home, "shell_snapshots");
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    // The names are collected and the directory closed before anything is deleted, because POSIX
    // leaves open what readdir returns for entries removed during a scan.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const auto& n : names) {
      std::string path = base::joinPath(dir, n);
      auto text = readCodexSnapshotFile(path);
      if (!text || !codexSnapshotHoldsUserMCPSecret(*text, values)) continue;
      if (::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

void resetUserMCPSecretsForTesting() {
  SecretStore& st = secrets();
  std::lock_guard lock(st.mu);
  // Clearing the key is enough to retire hmac: the next userMCPSecretRef sees it empty and keys
  // the context again before hashing.
  st.key.clear();
  st.known.clear();
  st.redactable.clear();
  st.failNextKey = false;
}

void failNextUserMCPSecretKeyForTesting() {
  SecretStore& st = secrets();
  std::lock_guard lock(st.mu);
  // The flag is looked at only while there is no key, so an existing key has to go too. Values
  // already known stay resolvable.
  st.key.clear();
  st.failNextKey = true;
}

}  // namespace kavrino::extensions
