// The confined Blender's one way out: a socket pair whose far end Blender inherits as
// descriptor 4. Over it Blender sends HTTP/1.1 POST "/fetch" requests, in order, with a
// JSON body {url, headers, follow, max_bytes, timeout_ms}; the launching process GETs the
// URL, only on the allowed domains (also every redirect hop, checked before it is sent),
// within the size and time limits, and answers 200 with {status, reason, headers, body
// (base64), error}. Failures are answers with `error` set; only a broken connection ends
// the task, silently. Header values are never logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace kavrino::blender {

// The allowed domains: KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING (comma-separated) when
// set, else Roblox's web and content-delivery domains.
std::vector<std::string> blenderFetchDomains();
// One trailing "." removed and lower-cased, the host equals a domain or ends with "." and one.
bool blenderRobloxHostAllowed(const std::string& host);

// One request on the channel, answered with the response record.
base::Json answerBlenderFetch(const std::string& method, const std::string& target, const std::string& body);
// The same answer with the remote body raw beside a record whose `body` is still empty.
struct BlenderFetchAnswer {
  base::Json record;
  std::string body;
};
BlenderFetchAnswer answerBlenderFetchRaw(const std::string& method, const std::string& target, const std::string& body);
// The answer as the channel sends it: the JSON of the record with the body in base64, members
// in their order (status, reason, headers, body, error), encoded in place.
std::string blenderFetchAnswerText(const BlenderFetchAnswer& answer);

// Makes the pair, serves the system's end on a task of its own and answers Blender's end;
// nullopt (logged) when the pair cannot be made.
std::optional<base::UniqueFd> newBlenderRobloxFetchConn();

}  // namespace kavrino::blender
