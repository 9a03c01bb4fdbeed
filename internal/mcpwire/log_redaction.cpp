/*
 * Shortens or removes secrets in text bound for a log. The scrubber finds product keys that follow
 * certain URL path parts and hands each to the single-key function, then blanks billing auth
 * values in the result.
 */
#include "internal/mcpwire/log_redaction.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "internal/mcpwire/api_key.h"

namespace kavrino::mcpwire {

std::string redactKavrinoAPIKeyForLog(std::string_view raw) {
  std::string key(base::trimSpace(raw));
  if (key.empty()) return "";
  const std::string testPrefix = std::string(kAPIKeyPrefix) + "test_";
  std::string prefix;
  // The test prefix begins with the plain one, so it must be tried first.
  if (base::startsWith(key, testPrefix)) {
    prefix = testPrefix;
  } else if (base::startsWith(key, kAPIKeyPrefix)) {
    prefix = std::string(kAPIKeyPrefix);
  }
  std::string rest = key.substr(prefix.size());
  // "kavrino_abcdefghijkl" becomes "kavrino_abcd...ijkl"; with eight characters or fewer, the two
  // ends would show the whole rest.
  if (rest.size() > 8) return prefix + rest.substr(0, 4) + "..." + rest.substr(rest.size() - 4);
  return prefix + "<redacted>";
}

std::string scrubKavrinoAPIKeysForLog(std::string_view text) {
  std::string out(text);
  if (out.find(kAPIKeyPrefix) != std::string::npos) {
    static const RE2 keyAfterPath("(httpmcpserver/|/ws/|/mcp/|/studio-tree/)(" + std::string(kAPIKeyPrefix) + "(?:test_)?[A-Za-z0-9_.-]+)");
    std::string result;
    re2::StringPiece input(out);
    re2::StringPiece path, key;
    size_t last = 0;
    // The matched pieces point into out, so offsets are taken from its start and out stays
    // unchanged until the loop ends.
    const char* base = out.data();
    while (RE2::FindAndConsume(&input, keyAfterPath, &path, &key)) {
      size_t start = static_cast<size_t>(path.data() - base);
      result.append(out, last, start - last);
      result.append(path.data(), path.size());
      result += redactKavrinoAPIKeyForLog(std::string_view(key.data(), key.size()));
      last = static_cast<size_t>(key.data() - base) + key.size();
    }
    // Copies the text after the last key, or everything when none matched.
    result.append(out, last, std::string::npos);
    out = std::move(result);
  }
  if (out.find("managed_billing_auth=") != std::string::npos) {
    // The whole value up to the next delimiter: an auth may hold "-", "." or "/" (raw in
    // an error text, escaped in a URL), and none of it may stay.
    static const RE2 billing("(managed_billing_auth=)[^&#\\s\"'<>,;)\\]}]+");
    RE2::GlobalReplace(&out, billing, "\\1<redacted>");
  }
  return out;
}

}  // namespace kavrino::mcpwire
