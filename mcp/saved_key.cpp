/*
 * Finds the user data folder, reads the plugin's bootstrap file from it and returns the trimmed
 * key, or an error that says which step failed.
 */
#include "mcp/saved_key.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"

namespace kavrino::mcp {

base::Result<std::string> readSavedKavrinoStudioAPIKey() {
  std::string dir = localapi::ResolveUserDataDir();
  if (dir.empty()) return base::fail("could not resolve Kavrino Studio user data directory");
  std::string path = base::joinPath(dir, "kavrino-plugin-bootstrap.json");
  // Reads are limited to 1 MiB.
  auto data = base::readFile(path, 1 << 20);
  if (!data) return base::fail(base::wrap(data.error(), "read saved Kavrino Studio key from " + path));
  auto doc = base::parseJson(*data);
  if (!doc) return base::fail(base::wrap(doc.error(), "parse saved Kavrino Studio key from " + path));
  std::string key;
  // A missing or non-string "apiKey" leaves the key empty, so it ends in the same error as a blank
  // one; success therefore always means a non-empty key.
  if (doc->is_object() && doc->contains("apiKey") && (*doc)["apiKey"].is_string()) {
    key = base::trimSpaceCopy((*doc)["apiKey"].get<std::string>());
  } else if (!doc->is_object()) {
    return base::fail("parse saved Kavrino Studio key from " + path + ": not a JSON object");
  }
  if (key.empty()) return base::fail("saved Kavrino Studio key is empty in " + path);
  return key;
}

}  // namespace kavrino::mcp
