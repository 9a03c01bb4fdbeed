// The client side of the adapter inside Blender: JSON over HTTP on 127.0.0.1 with the
// launch token in "X-Kavrino-Token", one time-out per request, answers decoded under a
// 256 MiB cap. Also the adapter state file and the time-out test every caller shares.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::blender {

struct BlenderClient {
  std::string baseURL;  // "http://127.0.0.1:<port>"
  std::string token;
  // Sends body (none when null) and decodes a 200 answer into *result (when given). A
  // transport error comes back unchanged (kind "timeout" for a time-out); another status is
  // "Blender adapter returned HTTP %d".
  base::Status call(const std::string& method, const std::string& path, const base::Json* body,
                    std::chrono::milliseconds timeout, base::Json* result) const;
};

struct BlenderBusy {
  std::string label;
  double seconds = 0;
  double timeout = 0;
  bool stuck = false;
};

struct BlenderHealth {
  bool ok = false;
  std::string adapter;
  std::string fetchToken;
  int64_t pid = 0;
  std::optional<BlenderBusy> busy;
  std::optional<bool> fetch;
  bool background = false;
};

struct BlenderRunResult {
  bool ok = false;
  std::string output;
  std::optional<std::string> error;
  std::optional<std::string> result;
};

// GET /health (3 s).
base::Result<BlenderHealth> blenderHealth(const BlenderClient& client);
// POST /run {code, timeout} with the given request time-out.
base::Result<BlenderRunResult> runBlenderCode(const BlenderClient& client, const std::string& code,
                                              const base::Json& timeoutSeconds, std::chrono::milliseconds requestTimeout);
BlenderHealth parseBlenderHealth(const base::Json& doc);
BlenderRunResult parseBlenderRunResult(const base::Json& doc);

// With an error: whether it reports a network time-out. Without: whether the adapter's error
// text begins with "Timed out after".
bool isBlenderTimeout(const base::Error* err, const std::optional<std::string>& errorText);

struct BlenderState {
  int port = 0;
  int64_t pid = 0;
  std::string adapter;
  std::string blender;
};
// The state file of the current mode and the token file; the client only when the state
// parses with a port >= 1 and the token can be read. The parsed state comes back either way.
struct BlenderStateRead {
  BlenderState state;
  std::optional<BlenderClient> client;
};
// The state of the running Blender (liveBlenderState), else the current mode's file as it stands.
BlenderStateRead readBlenderState();
BlenderStateRead readBlenderStateAt(const std::string& statePath);

// A double-quoted Python string literal that Blender reads back as the same text: quotes,
// backslashes and control characters escaped, everything else as it stands.
std::string pythonQuote(std::string_view text);

}  // namespace kavrino::blender
