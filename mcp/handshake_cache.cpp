/*
 * Keeps one JSON file per kind of answer and gives a result back only for the endpoint it was
 * saved for. A write wraps the result in its endpoint, format version and time; a read checks the
 * first two before it returns the result's raw text. The kind alone picks the file, so saving for
 * another endpoint replaces what was there.
 */
#include "mcp/handshake_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "internal/localapi/localapi.h"

namespace kavrino::mcp {

std::string mcpHandshakeCachePath(std::string_view kind) {
  std::string dir = localapi::ResolveUserDataDir();
  if (dir.empty()) return "";
  return base::joinPath(dir, "kavrino-mcp-" + std::string(kind) + "-cache.json");
}

std::string readMCPHandshakeCache(std::string_view kind, std::string_view edgeURL) {
  std::string path = mcpHandshakeCachePath(kind);
  if (path.empty()) return "";
  auto data = base::readFile(path);
  if (!data) return "";
  auto members = base::rawObjectMembers(*data);
  if (!members) return "";
  std::string edge, version, result;
  for (const auto& [name, raw] : *members) {
    auto text = [&](std::string& out) {
      if (auto v = base::parseJson(raw); v && v->is_string()) out = v->get<std::string>();
    };
    if (name == "edgeUrl") text(edge);
    if (name == "protocolVersion") text(version);
    if (name == "result" && raw != "null") result = raw;
  }
  if (edge != edgeURL || result.empty() || version != kHandshakeCacheProtocolVersion) return "";
  return result;
}

void writeMCPHandshakeCache(std::string_view kind, std::string_view edgeURL, std::string_view result) {
  std::string path = mcpHandshakeCachePath(kind);
  if (path.empty() || result.empty()) return;
  auto parsedResult = base::parseJson(result);
  if (!parsedResult) return;
  base::Json doc = base::Json::object();
  doc["edgeUrl"] = std::string(edgeURL);
  doc["protocolVersion"] = std::string(kHandshakeCacheProtocolVersion);
  // Not looked at when reading, so a saved answer doesn't expire with age.
  doc["savedAt"] = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The result is spliced in as received so that it is kept byte for byte.
  std::string text = base::dumpJson(doc);
  // Takes off the closing brace so that a member can follow: {"edgeUrl":"E","savedAt":1} would
  // become {"edgeUrl":"E","savedAt":1,"result":{"a":1}}.
  text.pop_back();
  text += ",\"result\":" + base::compactJson(result) + "}";

  std::string dir = base::dirName(path);
  if (!base::makeDirs(dir, 0700)) return;
  std::random_device rd;
  std::string tmp = base::joinPath(dir, ".kavrino-mcp-" + std::string(kind) + "-cache-" +
                                            std::to_string(std::uniform_int_distribution<uint64_t>()(rd)));
  // O_EXCL gives up on a name that exists rather than write into another server's temporary file.
  // The file lies beside its target because rename can't cross file systems.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = text;
  bool ok = true;
  // write may take only part of the text, so the loop goes on with the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a late write error; such a file is removed, not renamed over the good one.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace kavrino::mcp
