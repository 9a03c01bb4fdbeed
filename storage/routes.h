// The storage routes under "/storage/v1/": POST only, JSON in and out. The security layer
// in front requires the local token on every one of them unless authentication is off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::storage {

// Bodies of the routes that only name a target.
inline constexpr size_t kStorageRequestBodyLimit = 16u << 20;
// A commit carries the document itself; the cap only stops a runaway client from filling
// memory.
inline constexpr size_t kStorageCommitBodyLimit = 64u << 20;

struct storageFileRequest {
  std::string Kind;
  std::string ProjectID;
  std::string ChatID;
  std::optional<std::string> Content;  // the document's text exactly as in the body
  std::optional<uint64_t> ExpectedRevision;
  bool AllowDestructiveReset = false;
};

// Exactly one JSON value, at most kStorageRequestBodyLimit bytes.
base::Result<storageFileRequest> decodeStorageRequest(base::net::Request& r);
// The first JSON value; only white space may follow it.
base::Result<storageFileRequest> decodeStorageCommitRequest(base::net::Request& r);
// {"success":false,"error":...,"code":...}
void writeStorageError(base::net::ResponseWriter& w, int status, std::string_view code, const base::Error& err);

void handleStorageLoad(base::net::ResponseWriter& w, base::net::Request& r);
void handleStorageCommit(base::net::ResponseWriter& w, base::net::Request& r);
void handleStorageRecover(base::net::ResponseWriter& w, base::net::Request& r);
void handleStorageListBackups(base::net::ResponseWriter& w, base::net::Request& r);
void handleStorageDelete(base::net::ResponseWriter& w, base::net::Request& r);
void handleStorageSweep(base::net::ResponseWriter& w, base::net::Request& r);

void registerStorageRoutes(base::net::Router& mux);

}  // namespace kavrino::storage
