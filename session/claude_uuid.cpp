/*
 * Keeps the process-wide table that gives each chat its Claude UUID, and recognises and generates
 * such UUIDs. A lookup first tries the table, then derives an entry from the chat identifier and
 * stores it. Reset and remember overwrite that entry, so later lookups return the replacement
 * instead of deriving again. The table has one reader-writer lock, which the three table functions
 * take themselves.
 */
#include "session/claude_uuid.h"

#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/hash.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::session {
namespace {

std::shared_mutex gIdsMu;
std::unordered_map<std::string, std::string> gIds;  // guarded by gIdsMu; never pruned

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenSlot ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

std::string nameBasedUUID(const std::string& name) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::dns());
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

}  // namespace

bool isUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return isHyphenated(s);
    case 38:
      // 38 is the 36-character form plus two braces, which substr(1, 36) strips.
      return s.front() == '{' && s.back() == '}' && isHyphenated(s.substr(1, 36));
    case 45:
      // The prefix has 9 characters, and 9 + 36 = 45.
      return base::equalFoldAscii(s.substr(0, 9), "urn:uuid:") && isHyphenated(s.substr(9));
    case 32:
      for (char c : s) {
        if (!isHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

std::string newRandomUUID() {
  auto bytes = base::secureRandomBytes(16);
  if (!bytes) {
    base::log::write(__FILE__, __LINE__, "generate random UUID: " + bytes.error().text());
    ::_exit(1);
  }
  std::string b = std::move(*bytes);
  // Keeps the low four bits and forces the high four to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xC5 becomes 0x85, so this digit is 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = base::hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string GetOrCreateClaudeUUID(const std::string& chatID) {
  {
    std::shared_lock lock(gIdsMu);
    auto it = gIds.find(chatID);
    if (it != gIds.end()) return it->second;
  }
  std::unique_lock lock(gIdsMu);
  // Looks again because another thread may have stored an entry between the two locks; both must
  // return the same UUID.
  auto it = gIds.find(chatID);
  if (it != gIds.end()) return it->second;
  std::string id = isUUID(chatID) ? chatID : nameBasedUUID(chatID);
  gIds.emplace(chatID, id);
  KLOG_STDOUT("[SESSION] Mapped chat {} → Claude UUID {}", base::goQuote(chatID), id);
  return id;
}

std::string ResetClaudeUUID(const std::string& chatID) {
  std::string fresh = newRandomUUID();
  std::unique_lock lock(gIdsMu);
  // A chat without an entry gets an empty one here, so the log then shows an empty old value.
  std::string& slot = gIds[chatID];
  std::string old = slot;
  slot = fresh;
  KLOG_STDOUT("[SESSION] Reset chat {}: {} → {} (rewind)", base::goQuote(chatID), old, fresh);
  return fresh;
}

void RememberClaudeUUID(const std::string& chatID, const std::string& id) {
  std::unique_lock lock(gIdsMu);
  gIds[chatID] = id;
}

}  // namespace kavrino::session
