/*
 * Keeps one Lua plugin file in step with the text a site publishes, while the key statement inside
 * the local copy stays the user's own. Comparisons go through computeComparablePluginHash(), which
 * drops that statement, so a local file with a key can equal a published one without. An install
 * reads the local file, adds a missing key statement, asks for the expected hash and, only on a
 * difference, downloads, checks, writes and reads back the plugin. Direct installs and background
 * runs share installPluginWithOptions(); the status query only reads. Background runs share one
 * pluginAutoUpdater, whose mutex guards both the active flag and the single waiting run.
 */
#include "studio/plugin_install.h"

#include <errno.h>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "mcp/host_settings.h"
#include "mcp/service_origin.h"
#include "platform/user_dirs.h"
#include "studio/assistant_settings.h"
#include "studio/file_rewrite.h"

namespace kavrino::studio {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPluginFileName = "KavrinoPlugin.lua";
constexpr std::string_view kPluginsDirEnv = "KAVRINO_PLUGINS_DIR";
// Used twice: as the limit of one origin's whole attempt, redirects included, and as the upper
// bound of each request in it.
constexpr auto kPluginAttemptTimeout = 10s;
constexpr int kPluginMaxRedirects = 10;

// Matches the guarded form (if not … then … end) and the bare SetSetting call alike, so both are
// found, replaced and left out of the hash. The value runs to the first quote without a backslash:
// in "a\"b" the middle quote does not end it. The closing \s* takes the white space after the
// statement too, which placeStatement() and the hash depend on.
const RE2& pluginBootstrapPattern() {
  // Bytes, not UTF-8: a plugin may hold any bytes and the pattern is ASCII.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(
        R"((?:if\s+not\s+plugin:GetSetting\(\s*"Kavrino_Identifier"\s*\)\s+then\s+)?)"
        R"(plugin:SetSetting\(\s*"Kavrino_Identifier"\s*,\s*"(?:[^"\\]|\\[^\n])*"\s*\)(?:\s+end\b)?\s*)",
        o);
  }();
  return re;
}

// Calls fn(begin, end) for every key statement, in order.
template <class F>
void forEachBootstrap(std::string_view text, F fn) {
  // The match points into text itself, so subtracting the two data pointers gives byte offsets.
  // Searching goes on at the end of the last match, so the ranges passed to fn never overlap and
  // come in rising order; callers rely on that when they copy the text between them.
  const RE2& re = pluginBootstrapPattern();
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t begin = static_cast<size_t>(m.data() - text.data());
    size_t end = begin + m.size();
    fn(begin, end);
    // An empty match would leave pos where it was and loop for ever, hence the step of one.
    pos = end > begin ? end : end + 1;
  }
}

// The guard makes the plugin store the key only while it has none. The closing space parts the
// statement from the code that follows on the same line, and the pattern takes it away again when
// the statement is stripped.
std::string pluginBootstrapStatement(std::string_view key) {
  std::string escaped = escapeLuaString(base::trimSpaceCopy(key));
  return fmt::format(R"(if not plugin:GetSetting("{}") then plugin:SetSetting("{}", "{}") end )", "Kavrino_Identifier",
                     "Kavrino_Identifier", escaped);
}

// The first key statement of the text, trailing white space dropped; empty when none.
std::string existingBootstrapStatement(std::string_view text) {
  // An empty found means that no statement has been seen yet, so later ones are passed over. The
  // single space put back gives the result the same ending as pluginBootstrapStatement().
  std::string found;
  forEachBootstrap(text, [&](size_t b, size_t e) {
    if (found.empty()) found = std::string(base::trimSpace(text.substr(b, e - b))) + " ";
  });
  return found;
}

// Each statement found is swapped for the given one, so two old statements become two copies of
// the new one. White space after an old statement belongs to its match: a line break there turns
// into the new statement's closing space, which the comparable hash does not see.
std::string placeStatement(std::string_view text, const std::string& statement) {
  std::string out;
  size_t last = 0;
  bool replaced = false;
  forEachBootstrap(text, [&](size_t b, size_t e) {
    out.append(text.substr(last, b - last));
    out += statement;  // literally: a key may hold "\1" or "$1"
    last = e;
    replaced = true;
  });
  if (replaced) {
    out.append(text.substr(last));
    return out;
  }
  // Only a block comment at the very first byte counts, and it ends at the first "]]". Without
  // that end the statement goes in front, as for a text with no comment.
  if (text.starts_with("--[[")) {
    if (size_t close = text.find("]]"); close != std::string_view::npos) {
      // The line breaks after the comment must stay before the statement. Were they behind it,
      // stripping would swallow them and change the hash. For "--[[x]]\nlocal a" the statement
      // lands just before "local", and stripping restores the text exactly.
      size_t at = close + 2;
      while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
      return std::string(text.substr(0, at)) + statement + std::string(text.substr(at));
    }
  }
  return statement + std::string(text);
}

// Carries the number as the error's code beside the readable text.
struct httpStatusError {
  static base::Error make(int status) {
    return base::Error("http status " + std::string(base::net::statusText(status)), "http_status").withCode(status);
  }
};

// Called for each hop, so an https origin cannot lead on to plain http on another host. A URL that
// does not parse is refused.
bool pluginURLAllowed(const std::string& url) {
  auto u = base::net::parseURL(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && base::net::isLoopbackURL(url);
}

// Returns an empty string for what it does not resolve: a host-only form such as "//host/x" and a
// relative one such as "x.lua". A rooted path such as "/x" keeps the scheme, host and port of the
// URL that redirected.
std::string resolveRedirect(const std::string& from, const std::string& location) {
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  auto u = base::net::parseURL(from);
  if (!u || !location.starts_with("/") || location.starts_with("//")) return "";
  return u->scheme + "://" + u->hostPort() + location;
}

// One GET with redirects followed by hand, each hop checked against the origin rules.
base::Result<base::net::ClientResponse> pluginGet(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                                  std::string url, size_t maxBytes) {
  // The first request is hop 0 and the limit is tested only once a redirect has come back, so with
  // a limit of 10 up to 11 requests are sent.
  for (int hop = 0;; ++hop) {
    if (!pluginURLAllowed(url)) return base::fail("refusing " + url + ": only HTTPS origins are allowed");
    base::net::ClientRequest req;
    req.url = url;
    // The shorter limit wins: a client with 30 s still gets 10 s per request, one with 5 s keeps 5
    // s. Zero or less means the 10 s default.
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        client.timeout.count() > 0 ? std::min<std::chrono::milliseconds>(client.timeout, kPluginAttemptTimeout)
                                   : std::chrono::milliseconds(kPluginAttemptTimeout));
    req.maxBodyBytes = maxBytes;
    auto resp = base::net::fetch(req, ctx);
    if (!resp) return resp;
    bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 || resp->status == 307 ||
                    resp->status == 308;
    if (!redirect) return resp;
    std::string location = resp->headers.get("Location");
    // A redirect without a target is handed back as it is; fetchPluginResource() then reports its
    // status as a failure.
    if (location.empty()) return resp;
    if (hop >= kPluginMaxRedirects) return base::fail(fmt::format("stopped after {} redirects", kPluginMaxRedirects));
    std::string next = resolveRedirect(url, location);
    if (next.empty()) return base::fail("unsupported redirect to " + base::goQuote(location));
    url = next;
  }
}

base::Error joinErrors(const std::vector<base::Error>& errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.text();
  }
  return base::Error(text);
}

}  // namespace

base::Json toJson(const pluginInstallResult& r) {
  base::Json j = base::Json::object();
  // success and status are written even when false or empty; the texts below only when they hold
  // something, so a reader must accept missing keys. Key spelling differs between the two results:
  // source_site_url here, localHash in the status.
  j["success"] = r.Success;
  j["status"] = r.Status;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.Hash.empty()) j["hash"] = r.Hash;
  if (!r.SourceSiteURL.empty()) j["source_site_url"] = r.SourceSiteURL;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

base::Json toJson(const pluginStatusResult& r) {
  base::Json j = base::Json::object();
  j["installed"] = r.Installed;
  j["status"] = r.Status;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.LocalHash.empty()) j["localHash"] = r.LocalHash;
  if (!r.LocalVersion.empty()) j["localVersion"] = r.LocalVersion;
  if (!r.LatestHash.empty()) j["latestHash"] = r.LatestHash;
  if (!r.LatestVersion.empty()) j["latestVersion"] = r.LatestVersion;
  j["updateAvailable"] = r.UpdateAvailable;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

std::string pluginSiteURL() {
  std::string site = base::env::trimmed("KAVRINO_EDGE_URL");
  if (site.empty()) {
    std::string builtIn = mcp::productionHostURL() + "/edge";
    // A blank answer from the host selection falls back to the built-in address, so the site is
    // not left empty by it.
    site = base::trimSpaceCopy(mcp::resolveKavrinoServiceURL(builtIn));
    if (site.empty()) site = builtIn;
  }
  if (site.ends_with("/edge")) site.resize(site.size() - 5);
  return site;
}

std::vector<std::string> pluginDownloadOrigins(const std::string& base) {
  std::string origin = base;
  while (origin.ends_with("/")) origin.pop_back();
  std::vector<std::string> out{origin};
  std::string main = mcp::productionHostURL();
  if (main.starts_with("https://") && origin == main && main.find('/', 8) == std::string::npos) {
    out.push_back("https://" + mcp::productionFallbackWebHost());
  }
  return out;
}

base::Result<fetchedPluginResource> fetchPluginResource(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                                        const std::string& base, const std::string& path,
                                                        size_t maxBytes) {
  std::vector<base::Error> errs;
  for (const auto& origin : pluginDownloadOrigins(base)) {
    // Once the caller's context has ended, its error is returned in place of those collected so
    // far.
    if (ctx && ctx->done()) return base::fail(*ctx->err());
    // This context spans all redirects of one origin, while the request timeout starts anew at
    // each hop. A slow chain therefore cannot use more than one attempt's time.
    auto attemptCtx = base::Context::withTimeout(ctx ? ctx : base::Context::background(), kPluginAttemptTimeout);
    auto resp = pluginGet(attemptCtx, client, origin + path, maxBytes);
    attemptCtx->cancel();
    if (!resp) {
      errs.push_back(base::wrap(resp.error(), "plugin download from " + origin));
      continue;
    }
    if (resp->status == 200) return fetchedPluginResource{std::move(resp->body), origin};
    errs.push_back(base::wrap(httpStatusError::make(resp->status), "plugin download from " + origin));
    // Only 502, 503 and 504 lead to the next origin. Any other status, such as 404, is taken as
    // the answer and ends the search.
    if (resp->status < 502 || resp->status > 504) break;
  }
  // Cancelling during the last attempt shows up as a request error, so the context is asked again
  // before that is reported as a download failure.
  if (ctx && ctx->done()) return base::fail(*ctx->err());
  return base::fail(joinErrors(errs));
}

base::Result<pluginVersionInfo> fetchPluginVersionInfo(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                                       const std::string& base) {
  auto res = fetchPluginResource(ctx, client, base, "/plugin/version", kPluginVersionMaxBytes);
  if (!res) return base::fail(res.error());
  auto doc = base::parseJson(res->body);
  if (!doc) return base::fail(base::wrap(doc.error(), "decode plugin version"));
  if (!doc->is_object()) return base::fail("decode plugin version: not a JSON object");
  pluginVersionInfo info;
  // A missing or null field stays empty and is left for the caller to judge; a value of another
  // type fails the whole answer.
  for (auto [key, field] : {std::pair{"version", &info.version}, std::pair{"hash", &info.hash}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(fmt::format("decode plugin version: {} is not a string", key));
    *field = it->get<std::string>();
  }
  info.origin = res->origin;
  return info;
}

pluginInstallPath resolvePluginInstallPath() {
  std::string override = base::env::trimmed(kPluginsDirEnv);
  if (!override.empty()) {
    std::string dir = override;
    // Only the user's own "~" is expanded; "~name/x" stays as it is and fails the absolute path
    // test below. A lone "~" needs its own case because substr(2) throws on a text of one
    // character.
    if (override == "~" || override.starts_with("~/")) {
      std::string home = platform::homeDir();
      if (home.empty()) {
        return {"", fmt::format("{}={}: cannot expand ~ (no home directory)", kPluginsDirEnv, base::goQuote(override))};
      }
      dir = override == "~" ? home : base::joinPath(home, override.substr(2));
    }
    if (!dir.starts_with("/")) {
      return {"", fmt::format("{} must be an absolute path to your Roblox Plugins folder (got {})", kPluginsDirEnv,
                              base::goQuote(override))};
    }
    return {base::joinPath(base::cleanPath(dir), kPluginFileName), ""};
  }
  std::string docs = platform::documentsDir();
  // No path and no error means that there is no known folder here, which callers report as
  // unsupported; a bad override comes with its own text instead.
  if (docs.empty()) return {"", ""};
  return {base::joinPath(base::joinPath(docs, "Roblox/Plugins"), kPluginFileName), ""};
}

// pluginBootstrapPattern() ends the value at the first quote without a backslash, and a quoted Lua
// string cannot hold a raw line break, so neither may be left in the result.
std::string escapeLuaString(std::string_view s) { return base::backslashEscape(s, {.named = "\r\n"}); }

std::string stripInjectedPluginBootstrap(std::string_view text) {
  std::string out;
  size_t last = 0;
  forEachBootstrap(text, [&](size_t b, size_t e) {
    out.append(text.substr(last, b - last));
    last = e;
  });
  out.append(text.substr(last));
  return out;
}

bool hasInjectedPluginBootstrap(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pluginBootstrapPattern());
}

std::string computeComparablePluginHash(std::string_view text) {
  // Published text goes through the same stripping, so both sides are measured alike, whichever
  // key a copy holds.
  return base::hexEncode(base::sha256(stripInjectedPluginBootstrap(text))).substr(0, 16);
}

std::string injectInitialPluginKey(std::string_view text, std::string_view key) {
  if (base::trimSpace(key).empty()) return std::string(text);
  return placeStatement(text, pluginBootstrapStatement(key));
}

// Order matters: the key is added to an existing file before any network request, so it stays
// there even if the site cannot be reached. The published text is written only after its hash
// matches the expected one, and success is reported only after the file on disk has been read
// back. A current file skips the download. Each early end has its own Status, which
// logPluginInstallResult() and the JSON pass on.
pluginInstallResult installPluginWithOptions(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                             const std::string& base, const std::string& path, const std::string& rawKey,
                                             bool installWithoutKey) {
  pluginInstallResult r;
  r.Path = path;
  r.SourceSiteURL = base;
  // Returns a copy of r, so a failure still carries the Path, SourceSiteURL and Version found up
  // to that point.
  auto failWith = [&r](std::string status, std::string error) {
    r.Success = false;
    r.Status = std::move(status);
    r.Error = std::move(error);
    return r;
  };
  if (base::trimSpace(path).empty()) return failWith("unsupported", "plugin path unsupported on " + platform::osName());
  std::string key = base::trimSpaceCopy(rawKey);

  RewriteOptions writeOpts;
  writeOpts.maxBytes = kPluginSourceMaxBytes;
  writeOpts.holdsSecret = [](const std::string& text) { return hasInjectedPluginBootstrap(text); };

  std::optional<std::string> local;
  if (auto data = base::readRegularFile(path, kPluginSourceMaxBytes); data) {
    local = std::move(*data);
  } else if (data.error().sysErrno() != ENOENT) {
    return failWith("read_failed", data.error().text());
  }
  // Fixed at the first read: it also decides between "updated" and "installed" at the end.
  bool existed = local.has_value();
  // Background runs pass installWithoutKey as false, so the start-up trigger, which has no key,
  // updates a plugin that is there but does not install a new one.
  if (!existed && key.empty() && !installWithoutKey) {
    return failWith("skipped_no_bootstrap_key", "plugin is not installed and no bootstrap key is available");
  }

  bool patched = false;
  if (existed && !key.empty() && !hasInjectedPluginBootstrap(*local)) {
    // A statement already there is kept, whatever key it carries.
    auto wrote = rewriteFileAtomically(
        path,
        [&key](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
          if (!current) return base::fail("plugin file disappeared");
          // The transform may be run again on newer text, so it looks once more: a statement added
          // meanwhile by another writer is kept, nothing is written and patched stays false.
          if (hasInjectedPluginBootstrap(*current)) return std::optional<std::string>();
          return std::optional<std::string>(injectInitialPluginKey(*current, key));
        },
        writeOpts);
    if (!wrote) return failWith("bootstrap_patch_failed", wrote.error().text());
    patched = *wrote;
    if (patched) {
      // Should this read fail, local keeps the text from before the patch; the added statement
      // does not count in the hash anyway.
      if (auto again = base::readRegularFile(path, kPluginSourceMaxBytes)) local = std::move(*again);
    }
  }
  std::string localHash = existed ? computeComparablePluginHash(*local) : "";

  auto info = fetchPluginVersionInfo(ctx, client, base);
  if (!info) return failWith("version_fetch_failed", info.error().text());
  r.SourceSiteURL = info->origin;
  std::string version = base::trimSpaceCopy(info->version);
  std::string expected = base::trimSpaceCopy(info->hash);
  // Either field may stand in for the other: with only a version "ab12", that text is the expected
  // hash; with only a hash, it is also shown as the version. Both blank is a failure, since
  // nothing could be checked.
  if (expected.empty()) expected = version;
  if (expected.empty()) return failWith("missing_expected_hash", "version endpoint returned no hash/version");
  r.Version = version.empty() ? expected : version;

  if (existed && localHash == expected) {
    r.Success = true;
    r.Hash = localHash;
    r.Status = patched ? "bootstrap_updated" : "already_installed";
    return r;
  }

  // Starts from the origin that gave the version, so when the second origin answered, the main
  // site is not tried again.
  auto source = fetchPluginResource(ctx, client, info->origin, "/plugin/StudioPlugin.lua", kPluginSourceMaxBytes);
  if (!source) return failWith("download_failed", source.error().text());
  r.SourceSiteURL = source->origin;
  std::string downloadHash = computeComparablePluginHash(source->body);
  if (downloadHash != expected) {
    return failWith("download_hash_mismatch",
                    fmt::format("downloaded plugin hash mismatch (expected {}, got {})", expected, downloadHash));
  }

  // Folders made here hold a file with the user's key: owner-only.
  if (auto made = base::makeDirs(base::dirName(resolveLinkTarget(path)), 0700); !made) {
    return failWith("mkdir_failed", made.error().text());
  }
  // Only referred to, not moved from, because the transform may run more than once. source must
  // stay alive until the rewrite returns.
  const std::string& published = source->body;
  auto wrote = rewriteFileAtomically(
      path,
      [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        // An existing key statement is carried over, never replaced by another key.
        std::string keep = current ? existingBootstrapStatement(*current) : "";
        // With K1 in the file and K2 passed in, K1 stays. The key passed in is used only when the
        // file is missing or has no statement.
        std::string text = keep.empty() ? injectInitialPluginKey(published, key) : placeStatement(published, keep);
        if (current && *current == text) return std::optional<std::string>();
        return std::optional<std::string>(std::move(text));
      },
      writeOpts);
  if (!wrote) return failWith("write_failed", wrote.error().text());

  // Checks what is really on disk, so a change made by another program right after the write is
  // noticed.
  auto back = base::readRegularFile(path, kPluginSourceMaxBytes);
  if (!back) return failWith("verify_read_failed", back.error().text());
  std::string installedHash = computeComparablePluginHash(*back);
  if (installedHash != downloadHash) {
    return failWith("installed_hash_mismatch",
                    fmt::format("installed plugin hash mismatch (expected {}, got {})", downloadHash, installedHash));
  }
  r.Success = true;
  r.Hash = downloadHash;
  r.Status = existed ? "updated" : "installed";
  r.Error.clear();
  return r;
}

pluginInstallResult installPluginNow(const base::ContextPtr& ctx, const std::string& key, bool installWithoutKey) {
  auto [path, err] = resolvePluginInstallPath();
  std::string site = pluginSiteURL();
  // An override that cannot be used is answered here to keep its own message; an empty path
  // without one gets the general text from installPluginWithOptions().
  if (!err.empty()) {
    pluginInstallResult r;
    r.Status = "unsupported";
    r.Error = err;
    r.SourceSiteURL = site;
    return r;
  }
  return installPluginWithOptions(ctx, pluginHTTPClient{30s}, site, path, key, installWithoutKey);
}

pluginStatusResult pluginStatusNow(const base::ContextPtr& ctx) {
  pluginStatusResult r;
  auto [path, err] = resolvePluginInstallPath();
  if (!err.empty()) {
    r.Status = "path_not_found";
    r.Error = err;
    return r;
  }
  r.Path = path;
  if (base::trimSpace(path).empty()) {
    r.Status = "path_not_found";
    r.Error = "plugin path unsupported on " + platform::osName();
    return r;
  }
  auto data = base::readRegularFile(path, kPluginSourceMaxBytes);
  if (!data) {
    if (data.error().sysErrno() == ENOENT) {
      r.Status = "not_installed";
    } else {
      r.Status = "read_failed";
      r.Error = data.error().text();
    }
    return r;
  }
  r.Installed = true;
  r.Status = "installed";
  // The local version is the comparable hash, as no version is read from the file.
  r.LocalHash = r.LocalVersion = computeComparablePluginHash(*data);
  auto info = fetchPluginVersionInfo(ctx, pluginHTTPClient{10s}, pluginSiteURL());
  // Failing to reach the site is not an error of the local plugin: the status stays "installed",
  // the latest fields stay empty and no update is offered.
  if (!info) return r;
  r.LatestHash = base::trimSpaceCopy(info->hash);
  r.LatestVersion = base::trimSpaceCopy(info->version);
  if (r.LatestVersion.empty()) r.LatestVersion = r.LatestHash;
  r.UpdateAvailable = !r.LatestHash.empty() && r.LatestHash != r.LocalHash;
  return r;
}

// Branches on the exact Status texts set by installPluginWithOptions(); one that is renamed or
// added there without a branch here is logged as a failure. A skip has Success false yet gets its
// own line.
void logPluginInstallResult(const std::string& prefix, const pluginInstallResult& r) {
  std::string path = base::goQuote(r.Path);
  if (r.Status == "installed") {
    KLOG("{} Installed plugin {} ({}) path={}", prefix, r.Version, r.Hash, path);
  } else if (r.Status == "updated") {
    KLOG("{} Updated plugin to {} ({}) path={}", prefix, r.Version, r.Hash, path);
  } else if (r.Status == "already_installed") {
    KLOG("{} Plugin already up to date ({}) path={}", prefix, r.Hash, path);
  } else if (r.Status == "bootstrap_updated") {
    KLOG("{} Plugin already up to date; injected bootstrap key ({}) path={}", prefix, r.Hash, path);
  } else if (r.Status == "skipped_no_bootstrap_key") {
    KLOG("{} Skipping (plugin not installed at {} and no bootstrap key is available)", prefix, r.Path);
  } else {
    KLOG("{} Plugin install failed status={} path={} error={}", prefix, r.Status, path, r.Error);
  }
}

namespace {

struct pluginAutoUpdateRun {
  std::string key;
  std::string trigger;
};

// pending is set only while running is true, and running is cleared only when pending is empty. A
// waiting run therefore has an active loop that will pick it up.
struct pluginAutoUpdater {
  std::mutex mu;
  std::condition_variable idle;
  bool running = false;                       // guarded by mu
  std::optional<pluginAutoUpdateRun> pending;  // guarded by mu
};

pluginAutoUpdater& autoUpdater() {
  static auto* u = new pluginAutoUpdater;  // outlives detached runs at exit
  return *u;
}

void runPluginAutoUpdateOnce(const pluginAutoUpdateRun& run) {
  // Made before the settings step, so time spent there counts against the 30 s left for the
  // plugin.
  auto ctx = base::Context::withTimeout(base::Context::background(), 30s);
  logStudioMCPServerSettingsResult("[PLUGIN-AUTO]", enableStudioMCPServerSettings());
  auto [path, err] = resolvePluginInstallPath();
  if (path.empty()) {
    KLOG("[PLUGIN-AUTO] Skipping plugin update (plugin path unsupported on {})", platform::osName());
    ctx->cancel();
    return;
  }
  std::string site = pluginSiteURL();
  // Logs whether a key is present, not the key itself.
  KLOG("[PLUGIN-AUTO] Checking plugin from {} trigger={} bootstrap_key={}", site, run.trigger,
       !base::trimSpace(run.key).empty());
  auto result = installPluginWithOptions(ctx, pluginHTTPClient{30s}, site, path, run.key, false);
  logPluginInstallResult("[PLUGIN-AUTO]", result);
  ctx->cancel();
}

void pluginAutoUpdateLoop(pluginAutoUpdateRun run) {
  auto& u = autoUpdater();
  for (;;) {
    runPluginAutoUpdateOnce(run);
    // Testing pending and clearing running must happen under one lock. Otherwise a trigger
    // arriving in between would see an active run, queue behind it and never be started. The lock
    // is released before the next pass, so triggers do not wait for a whole run.
    std::lock_guard lock(u.mu);
    if (!u.pending) {
      u.running = false;
      u.idle.notify_all();
      return;
    }
    run = std::move(*u.pending);
    u.pending.reset();
  }
}

}  // namespace

void startPluginAutoUpdateWithAPIKey(const std::string& key, const std::string& trigger) {
  auto [path, err] = resolvePluginInstallPath();
  if (!err.empty()) KLOG("[PLUGIN-AUTO] Plugin path not resolved: {}", err);
  // A run also handles the assistant's settings, so it is worth starting while either place
  // exists.
  if (path.empty() && assistantSettingsDir().empty()) {
    KLOG("[PLUGIN-AUTO] Skipping (plugin path unsupported on {})", platform::osName());
    return;
  }
  auto& u = autoUpdater();
  // Held while the task is started: a run that finishes at once must wait for this lock before it
  // clears running, so the value assigned below cannot overwrite that. If running ends up false,
  // the next trigger tries again.
  std::lock_guard lock(u.mu);
  if (!u.running) {
    u.running = base::startDetachedOrLog("[PLUGIN-AUTO]", "the plugin auto-update", pluginAutoUpdateLoop,
                                         pluginAutoUpdateRun{key, trigger});
    return;
  }
  // A waiting run keeps its own trigger text and any key it has. If "startup" waits without a key
  // and a second trigger brings one, a single run follows, marked "startup" and using the new key.
  if (!u.pending) {
    u.pending = pluginAutoUpdateRun{key, trigger};
  } else if (base::trimSpace(u.pending->key).empty() && !base::trimSpace(key).empty()) {
    u.pending->key = key;
  }
}

void startPluginAutoUpdate() { startPluginAutoUpdateWithAPIKey("", "startup"); }

void waitForPluginAutoUpdateIdleForTesting() {
  auto& u = autoUpdater();
  std::unique_lock lock(u.mu);
  // Testing running is enough, because a waiting run exists only while it is true.
  u.idle.wait(lock, [&u] { return !u.running; });
}

}  // namespace kavrino::studio
