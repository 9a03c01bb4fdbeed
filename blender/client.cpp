/*
 * Sends JSON requests to the adapter and turns its answers into plain structs. The request helpers
 * go through BlenderClient::call, which reports transport, status and parse failures as errors; a
 * script that fails inside Blender is instead a successful call whose result has ok false, so
 * callers check both. The parsers tolerate missing or mistyped fields by falling back to defaults.
 * A client is built from two files, the state file for the port and the token file for the header
 * value.
 */
#include "blender/client.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/safe_files.h"
#include "blender/sandbox_fallback.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Screenshots and exports carry images and manifests; nothing the adapter sends is larger.
constexpr size_t kBlenderAnswerLimit = size_t{256} << 20;

// A missing key and a value of the wrong type both give the empty string, so one odd field does
// not spoil the rest of the answer.
std::string stringOr(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Unlike stringOr, this keeps an absent field apart from an empty string.
std::optional<std::string> optString(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool boolOr(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}
double numberOr(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0;
}
// Fractions are cut off, so 1.9 gives 1. Zero, negatives and anything from 4e9 up give 0, which
// also keeps the cast from double in range.
int64_t intOr(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > 0 && v < 4e9 ? static_cast<int64_t>(v) : 0;
}

}  // namespace

base::Status BlenderClient::call(const std::string& method, const std::string& path, const base::Json* body,
                                 std::chrono::milliseconds timeout, base::Json* result) const {
  base::net::ClientRequest req;
  req.method = method;
  req.url = baseURL + path;
  req.headers.set("X-Kavrino-Token", token);
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = base::dumpJson(*body);
  req.timeout = timeout;
  req.maxBodyBytes = kBlenderAnswerLimit;
  req.noProxy = true;
  // A resent /run could execute the same script twice.
  req.mayResend = false;
  auto done = noteBlenderCallInFlight(path);
  auto resp = base::net::fetch(req);
  // The flag is true just for a transport failure other than a time-out. Any HTTP answer, even a
  // 500, passes false, and so does a time-out, after which Blender may still be working. It has to
  // come before the early returns so that each call noted in flight is also ended.
  done(!resp && !resp.error().hasKind("timeout"));
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) return base::fail(fmt::format("Blender adapter returned HTTP {}", resp->status));
  // Without a result pointer the body is not parsed, so a 200 with a non-JSON body still succeeds.
  // On any failure *result is left untouched.
  if (!result) return {};
  auto doc = base::parseJson(resp->body);
  if (!doc) return base::fail(doc.error());
  *result = std::move(*doc);
  return {};
}

BlenderHealth parseBlenderHealth(const base::Json& doc) {
  BlenderHealth h;
  if (!doc.is_object()) return h;
  h.ok = boolOr(doc, "ok");
  h.adapter = stringOr(doc, "adapter");
  h.fetchToken = stringOr(doc, "fetchToken");
  h.pid = intOr(doc, "pid");
  h.background = boolOr(doc, "background");
  if (auto it = doc.find("busy"); it != doc.end() && it->is_object()) {
    h.busy = BlenderBusy{stringOr(*it, "label"), numberOr(*it, "seconds"), numberOr(*it, "timeout"), boolOr(*it, "stuck")};
  }
  // An absent or non-boolean "fetch" leaves the optional empty, which callers can tell from an
  // explicit false.
  if (auto it = doc.find("fetch"); it != doc.end() && it->is_boolean()) h.fetch = it->get<bool>();
  return h;
}

BlenderRunResult parseBlenderRunResult(const base::Json& doc) {
  BlenderRunResult r;
  if (!doc.is_object()) return r;
  r.ok = boolOr(doc, "ok");
  r.output = stringOr(doc, "output");
  r.error = optString(doc, "error");
  r.result = optString(doc, "result");
  return r;
}

base::Result<BlenderHealth> blenderHealth(const BlenderClient& client) {
  base::Json doc;
  if (auto s = client.call("GET", "/health", nullptr, 3s, &doc); !s) return base::fail(s.error());
  return parseBlenderHealth(doc);
}

// The two limits are separate: timeoutSeconds travels in the body for the adapter, while
// requestTimeout bounds the HTTP wait here. Keep the second longer, or the request ends before the
// adapter can report its own time-out.
base::Result<BlenderRunResult> runBlenderCode(const BlenderClient& client, const std::string& code,
                                              const base::Json& timeoutSeconds, std::chrono::milliseconds requestTimeout) {
  base::Json body = base::Json::object();
  body["code"] = code;
  body["timeout"] = timeoutSeconds;
  base::Json doc;
  if (auto s = client.call("POST", "/run", &body, requestTimeout, &doc); !s) return base::fail(s.error());
  return parseBlenderRunResult(doc);
}

bool isBlenderTimeout(const base::Error* err, const std::optional<std::string>& errorText) {
  if (err) return err->hasKind("timeout");
  return errorText && base::startsWith(*errorText, "Timed out after");
}

BlenderStateRead readBlenderStateAt(const std::string& statePath) {
  BlenderStateRead out;
  auto text = readBlenderRegular(statePath);
  if (!text) return out;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return out;
  out.state.port = static_cast<int>(intOr(*doc, "port"));
  out.state.pid = intOr(*doc, "pid");
  out.state.adapter = stringOr(*doc, "adapter");
  out.state.blender = stringOr(*doc, "blender");
  // intOr allows values far above a port, so the range is tested here: 70000 is refused, and
  // 3000000000 has already become negative in the cast to int. The state is still returned,
  // without a client.
  if (out.state.port < 1 || out.state.port > 65535) return out;
  auto token = base::readRegularFile(blenderTokenPath(), 4096);
  if (!token) return out;
  // Trimming matters because the token becomes a header value, where a trailing newline from the
  // file would not belong.
  out.client = BlenderClient{fmt::format("http://127.0.0.1:{}", out.state.port), base::trimSpaceCopy(*token)};
  return out;
}

BlenderStateRead readBlenderState() {
  if (auto live = liveBlenderState()) return live->read;
  return readBlenderStateAt(blenderStatePath());
}

// Paths are pasted into generated Python through this, so a quote or newline in a file name must
// not end the literal early.
std::string pythonQuote(std::string_view text) {
  return base::backslashEscape(
      text, {.quoted = true, .named = "\n\r\t", .controls = base::BackslashEscape::Controls::kHexByte, .delIsControl = true});
}

}  // namespace kavrino::blender
