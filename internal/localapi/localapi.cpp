/*
 * Keeps a random token in a file of the user's data directory and judges whether a request to the
 * local API may pass. The serving side loads or creates the token once and wraps it in an
 * Authenticator, which compares it with a header or, for WebSockets, a subprotocol; the client
 * side only reads the file and attaches the header. The checks of Host and Origin are independent
 * of the token and look only at the request and the environment. Which of these checks a route
 * needs is left to the caller.
 */
#include "internal/localapi/localapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/http_client.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::localapi {

using base::Error;
using base::fail;
using base::Result;

namespace {

// Twenty rounds of 25 ms give another process about half a second to finish writing the file.
constexpr int kCreateAttempts = 20;
constexpr auto kCreateRetryDelay = std::chrono::milliseconds(25);

// 32 random bytes written in hex make 64 characters; any other length is refused.
bool validTokenText(std::string_view t) { return t.size() == 64 && base::isHex(t); }

Result<std::string> readValidToken(const std::string& path) {
  auto data = base::readFile(path, 4096);
  if (!data) return fail(data.error());
  // The file is written with a line end, which must go before the length is checked.
  std::string_view t = base::trimSpace(*data);
  if (!validTokenText(t)) return fail(Error("invalid local API token file"));
  return std::string(t);
}

Result<std::string> newTokenText() {
  auto bytes = base::secureRandomBytes(32);
  if (!bytes) return fail(base::wrap(bytes.error(), "generate local API token"));
  return base::hexEncode(*bytes);
}

}  // namespace

std::string_view authModeName(AuthMode m) {
  switch (m) {
    case AuthMode::Disabled: return "disabled";
    case AuthMode::Observe: return "observe";
    case AuthMode::Required: return "required";
  }
  // Reached only by a value outside the enum, which is then named like the strictest mode.
  return "required";
}

Authenticator::Authenticator(std::string token, AuthMode mode)
    : token_(base::trimSpaceCopy(token)), mode_(mode) {}

bool Authenticator::available() const { return validTokenText(token_); }

// Says only whether the token matches and does not consider the mode. Without a valid token of its
// own it refuses every request.
bool Authenticator::httpAuthenticated(const base::net::Request& r) const {
  if (!available()) return false;
  return tokenEqual(token_, r.headers.get(kTokenHeader));
}

// Browsers cannot add headers to a WebSocket handshake, so the token comes as an offered
// subprotocol: the prefix followed directly by the token. One match among the offers is enough.
bool Authenticator::webSocketAuthenticated(const base::net::Request& r) const {
  if (!available()) return false;
  for (const std::string& p : requestedProtocols(r)) {
    if (p.size() >= kAuthSubprotocolPrefix.size() && base::startsWith(p, kAuthSubprotocolPrefix) &&
        tokenEqual(token_, std::string_view(p).substr(kAuthSubprotocolPrefix.size()))) {
      return true;
    }
  }
  return false;
}

// These wrappers accept a null pointer, which counts as a disabled authenticator that recognises
// no request.
bool Available(const AuthenticatorPtr& a) { return a && a->available(); }
AuthMode Mode(const AuthenticatorPtr& a) { return a ? a->mode() : AuthMode::Disabled; }
bool Required(const AuthenticatorPtr& a) { return a && a->required(); }
bool HTTPAuthenticated(const AuthenticatorPtr& a, const base::net::Request& r) { return a && a->httpAuthenticated(r); }
bool WebSocketAuthenticated(const AuthenticatorPtr& a, const base::net::Request& r) {
  return a && a->webSocketAuthenticated(r);
}

// Unset or unknown text means Required, so a misspelling does not switch the check off: "OFF"
// disables it, "false" does not.
AuthMode AuthModeFromEnvironment() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_LOCAL_API_AUTH"));
  if (v == "0" || v == "off" || v == "disabled") return AuthMode::Disabled;
  if (v == "observe") return AuthMode::Observe;
  return AuthMode::Required;
}

// Returns an authenticator even on failure, with an empty token beside the error. It authenticates
// nobody, but still reports the configured mode.
LoadedAuthenticator LoadOrCreateAuthenticator() {
  AuthMode mode = AuthModeFromEnvironment();
  auto token = LoadOrCreateToken();
  if (!token) return {std::make_shared<const Authenticator>("", mode), token.error()};
  return {std::make_shared<const Authenticator>(*token, mode), std::nullopt};
}

// The override is used as it stands, while the system's config directory gets "kavrino" appended.
// Empty text means that neither is known.
std::string ResolveUserDataDir() {
  std::string v = base::env::trimmed("KAVRINO_USERDATA");
  if (!v.empty()) return v;
  std::string config = base::trimSpaceCopy(platform::userConfigDir());
  if (config.empty()) return "";
  return base::joinPath(config, "kavrino");
}

Result<std::string> TokenPath() {
  std::string dir = ResolveUserDataDir();
  if (dir.empty()) return fail(Error("could not resolve Kavrino user data directory"));
  return base::joinPath(dir, kTokenFileName);
}

Result<std::string> ReadToken() {
  auto path = TokenPath();
  if (!path) return fail(path.error());
  return readValidToken(*path);
}

// Several processes may start at once and must end up with the same token. Exclusive creation lets
// one of them win, and the others wait until they can read what it wrote.
Result<std::string> LoadOrCreateToken() {
  auto pathOr = TokenPath();
  if (!pathOr) return fail(pathOr.error());
  const std::string& path = *pathOr;
  if (auto t = readValidToken(path)) return t;
  std::string dir = base::dirName(path);
  // The directory may already exist with wider permissions, which the mode given here need not
  // change; the chmod that follows narrows it to the owner.
  if (auto s = base::makeDirs(dir, 0700); !s) return fail(base::wrap(s.error(), "create local API token directory"));
  ::chmod(dir.c_str(), 0700);

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Read again in each round: after a lost race this is where the winner's token is picked up.
    if (auto t = readValidToken(path)) return t;
    auto token = newTokenText();
    if (!token) return fail(token.error());
    // O_EXCL makes creation the deciding step between processes, O_NOFOLLOW refuses a symbolic
    // link, and mode 0600 applies from the first moment.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Someone else has created the file but may not have filled it yet.
      if (errno == EEXIST) {
        std::this_thread::sleep_for(kCreateRetryDelay);
        continue;
      }
      return fail(base::wrap(base::errnoError("open " + path, errno), "create local API token"));
    }
    std::string content = *token + "\n";
    std::optional<Error> writeErr;
    std::string_view rest = content;
    // write may take only part of the text or be interrupted, so it is repeated until nothing is
    // left.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeErr = base::errnoError("write " + path, errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (!writeErr && ::fsync(fd) != 0) writeErr = base::errnoError("sync " + path, errno);
    int closeRc = ::close(fd);
    // Saved at once, because the chmod below may change errno. It has meaning only if close
    // failed.
    int closeErr = errno;
    ::chmod(path.c_str(), 0600);
    // A partly written file is removed, or later callers would wait on it in vain.
    if (writeErr) {
      ::unlink(path.c_str());
      return fail(base::wrap(*writeErr, "write local API token"));
    }
    if (closeRc != 0) return fail(base::wrap(base::errnoError("close " + path, closeErr), "close local API token"));
    return *token;
  }

  // The file exists but stays invalid (a torn write by a crashed process, a hand edit, or
  // something that is not a file at all). Replace a regular file atomically rather than
  // leave every protected route locked out until someone deletes it by hand.
  if (auto t = readValidToken(path)) return t;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is not a regular file here and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto token = newTokenText();
    if (!token) return fail(token.error());
    if (base::atomicWriteFile(path, *token + "\n", {.mode = 0600, .syncFolder = true})) {
      ::chmod(path.c_str(), 0600);
      return *token;
    }
  }
  return fail(Error("local API token file is unavailable or invalid"));
}

// Only reads the token and does not create one. On false the request is unchanged.
bool AddTokenHeader(base::net::ClientRequest* request) {
  if (request == nullptr) return false;
  auto token = ReadToken();
  if (!token) return false;
  request->headers.set(std::string(kTokenHeader), *token);
  // The token is for this computer only: a proxy from the environment must never see it.
  request->noProxy = true;
  return true;
}

// Requires a local name together with the exact port: with port "8765", "localhost:8765" passes
// and plain "localhost" does not. A web page whose own name resolves to this computer still sends
// that name as Host and is refused.
bool IsAllowedHost(std::string_view hostValue, std::string_view port) {
  std::string_view host;
  std::string_view hostPort;
  if (!hostValue.empty() && hostValue[0] == '[') {
    size_t close = hostValue.find(']');
    if (close == std::string_view::npos || close + 1 >= hostValue.size() || hostValue[close + 1] != ':') return false;
    // For "[::1]:8765" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port starts at index 6.
    host = hostValue.substr(1, close - 1);
    hostPort = hostValue.substr(close + 2);
  } else {
    size_t colon = hostValue.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = hostValue.substr(0, colon);
    // More than one colon without brackets does not split.
    if (host.find(':') != std::string_view::npos) return false;
    hostPort = hostValue.substr(colon + 1);
  }
  if (hostPort != port) return false;
  std::string h = base::toLowerAscii(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

// Empty text with true means no origin was sent; with false it means several headers or a list,
// which cannot be judged as one origin.
OriginResult requestOrigin(const base::net::Request& r) {
  auto values = r.headers.values("Origin");
  if (values.empty()) return {"", true};
  if (values.size() != 1) return {"", false};
  std::string v = base::trimSpaceCopy(values[0]);
  if (v.find(',') != std::string::npos) return {"", false};
  return {v, true};
}

bool isElectronUserAgent(std::string_view ua) {
  // The name must start the text or follow a space, so "NotElectron/1" does not count.
  return ua.find(" Electron/") != std::string_view::npos || base::startsWith(ua, "Electron/");
}

bool isDevelopmentMode() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_DEV"));
  return v == "1" || v == "yes" || v == "true";
}

const std::vector<std::string>& productWebOrigins() {
  // Settings with defaults; each may be replaced through the environment.
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    const std::pair<const char*, const char*> settings[] = {
        {"KAVRINO_WEB_ORIGIN", "https://app.kavrino.com"},
        {"KAVRINO_WEB_ORIGIN_TEST", "https://test.kavrino.com"},
        {"KAVRINO_WEB_ORIGIN_DEPLOY", "https://kavrino.pages.dev"},
        {"KAVRINO_WEB_ORIGIN_DEPLOY_TEST", "https://kavrino-test.pages.dev"},
    };
    for (const auto& [name, fallback] : settings) {
      std::string v = base::env::trimmed(name);
      out.push_back(v.empty() ? fallback : v);
    }
    return out;
  }();
  return origins;
}

// Origins are compared as exact text, so a different letter case or a trailing slash is enough to
// be refused. A missing origin is refused too.
bool IsAllowedBrowserOrigin(const base::net::Request& r) {
  auto [origin, ok] = requestOrigin(r);
  if (!ok || origin.empty()) return false;
  // Pages loaded from a file have no web origin and send one of these values, so the user agent
  // has to decide.
  if (origin == "null" || origin == "file://") return isElectronUserAgent(r.headers.get("User-Agent"));
  if (origin == "http://127.0.0.1:3000" || origin == "http://localhost:3000") return isDevelopmentMode();
  for (const auto& o : productWebOrigins()) {
    if (origin == o) return true;
  }
  return false;
}

// Sec-Fetch-Site is sent by browsers, which makes it the sign of a page's request that lacks a
// usable Origin. The value "none", used when the user opens an address directly, does not count.
bool IsBrowserRequestWithoutOrigin(const base::net::Request& r) {
  auto [origin, ok] = requestOrigin(r);
  if (ok && !origin.empty()) return false;
  if (isElectronUserAgent(r.headers.get("User-Agent"))) return false;
  std::string site = base::toLowerAscii(base::trimSpace(r.headers.get("Sec-Fetch-Site")));
  return site == "same-site" || site == "same-origin" || site == "cross-site";
}

// The header may be repeated and each may hold a list; the order is kept and blank pieces are
// dropped, so "a, ,b" gives a and b.
std::vector<std::string> requestedProtocols(const base::net::Request& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.headers.values("Sec-WebSocket-Protocol")) {
    for (std::string_view piece : base::split(line, ',')) {
      std::string_view p = base::trimSpace(piece);
      if (!p.empty()) out.emplace_back(p);
    }
  }
  return out;
}

bool tokenEqual(std::string_view expected, std::string_view presented) {
  expected = base::trimSpace(expected);
  presented = base::trimSpace(presented);
  // Two empty texts have equal length but still do not match, since the expected one must be a
  // valid token.
  if (expected.size() != presented.size() || !validTokenText(expected)) return false;
  // Takes the same time wherever the texts differ, so the delay does not reveal how many
  // characters were right.
  return base::constantTimeEqual(expected, presented);
}

}  // namespace kavrino::localapi
