/*
 * Turns request lines into HTTP posts to the main server and writes back one line for each request
 * that needs an answer. Run() passes lines to handleLine(), which parses and triages them before
 * processRequest() picks a handler. A tool call then passes through toolsCallResponse(), which
 * gathers the arguments, callLocalHarness(), which checks the destination before attaching the
 * token, and formatKavrinoHarnessMCPResult(), which renders the outcome. Malformed calls become
 * JSON-RPC errors, whereas a command that failed or could not be delivered comes back as an
 * ordinary result showing its exit code.
 */
#include "internal/harness/mcp_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_cursor.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/harness/bridge.h"
#include "internal/localapi/localapi.h"
#include "internal/mcpwire/api_key.h"

namespace kavrino::harness {
namespace {

using base::Json;

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::string_view kToolPrefix = "mcp__kavrino_harness__";
// Equals the longest wait callLocalHarness can compute: 120 seconds for the command plus 5 seconds
// of margin.
constexpr auto kClientTimeout = std::chrono::seconds(125);

// The schema marks no property as required, since either "cmd" or "command" will do;
// toolsCallResponse enforces that one of them has text. It also accepts more spellings than are
// listed here.
Json toolDefinition(std::string_view name) {
  auto prop = [](std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json properties = Json::object();
  properties["cmd"] = prop("string", "Command text.");
  properties["command"] = prop("string", "Alias for cmd.");
  properties["workdir"] = prop("string", "Optional working directory.");
  properties["yield_time_ms"] = prop("number", "Maximum runtime before timeout.");
  properties["timeout_ms"] = prop("number", "Maximum runtime before timeout.");
  properties["max_output_tokens"] = prop("number", "Approximate output budget.");
  Json tool = Json::object();
  tool["name"] = name;
  tool["description"] = "Kavrino local project operation compatibility.";
  tool["inputSchema"] = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return tool;
}

// Clients may send the name with the server prefix, so "mcp__kavrino_harness__exec_command" and
// "exec_command" both give "exec_command".
std::string bareToolName(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  if (base::startsWith(n, kToolPrefix)) n.remove_prefix(kToolPrefix.size());
  return std::string(n);
}

// The pointer refers into `args` and is valid only while that object lives unchanged. A missing
// key gives null, which the value pickers below skip.
const Json* member(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The text goes into both Error and Stderr, so the formatted report shows it on the "Error:" line
// and again in the "Stderr:" section.
kavrinoHarnessExecuteResponse failure(const std::string& text) {
  kavrinoHarnessExecuteResponse r;
  r.ExitCode = 1;
  r.Error = text;
  r.Stderr = text;
  return r;
}

// A write may take only part of the data, so the rest is sent in further rounds; an interrupted
// write is repeated.
void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the agent is gone; reading ends the loop soon
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

KavrinoHarnessMCPServer::KavrinoHarnessMCPServer(std::string workingDir, std::string baseURL, std::string logFile)
    : workingDir_(std::move(workingDir)), baseURL_(std::move(baseURL)), logFile_(std::move(logFile)) {}

// Must be called before Run(), which duplicates the input descriptor once at its start. Neither
// descriptor is closed by this class.
void KavrinoHarnessMCPServer::attachStreamsForTesting(int inFd, int outFd) {
  inFd_ = inFd;
  outFd_ = outFd;
}

std::unique_ptr<KavrinoHarnessMCPServer> NewMCPServer(const std::string& workFolder, const std::string& port) {
  std::string workingDir = workFolder;
  if (base::trimSpace(workFolder).empty()) {
    std::error_code ec;
    // The error_code form keeps a deleted or unreadable current folder from throwing; the working
    // folder is then left empty.
    auto cwd = std::filesystem::current_path(ec);
    workingDir = ec ? "" : cwd.string();
  }
  return std::make_unique<KavrinoHarnessMCPServer>(std::move(workingDir), kavrinoHarnessBaseURL(port),
                                                   base::env::trimmed("KAVRINO_HARNESS_MCP_LOG"));
}

// The environment setting wins over the port and is not checked here; callLocalHarness does that
// before sending. Trailing slashes go because the route is appended with its own leading "/".
std::string kavrinoHarnessBaseURL(std::string_view port) {
  std::string url = base::env::trimmed("KAVRINO_HARNESS_BASE_URL");
  if (!url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  std::string p = base::trimSpaceCopy(port);
  if (p.empty()) p = mainServerPort();
  return "http://127.0.0.1:" + p;
}

bool isLoopbackBaseURL(std::string_view url) {
  std::string lower = base::toLowerAscii(url);
  std::string_view rest = lower;
  if (base::startsWith(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (base::startsWith(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part could make a reader take the wrong host; refuse it outright.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  // An IPv6 host contains colons itself, so it ends at "]" rather than at the first colon. Only a
  // port may follow, which refuses "[::1]x".
  if (base::startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // The whole host must match, so a longer name that merely begins with "localhost" does not pass
  // here.
  if (host == "localhost") return true;
  return isLoopbackIP(host);
}

bool isKavrinoHarnessMCPToolName(std::string_view name) {
  std::string bare = bareToolName(name);
  return bare == "exec_command" || bare == "shell_command";
}

// The order of the list is the order of preference. A blank text is passed over, so an empty "cmd"
// still lets "command" count.
std::string firstKavrinoHarnessString(const std::vector<const Json*>& values) {
  for (const Json* v : values) {
    if (v == nullptr || !v->is_string()) continue;
    const auto& s = v->get_ref<const std::string&>();
    if (!base::trimSpace(s).empty()) return s;
  }
  return "";
}

// Values that are null, zero, negative or of another type are skipped in favour of the next one. A
// number 1500.9 gives 1500 and the text "+1500" gives 1500, but the text "1.5" is skipped because
// it is not a whole number.
int64_t kavrinoHarnessNumber(const std::vector<const Json*>& values) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const Json* v : values) {
    if (v == nullptr) continue;
    // Unsigned must be tested first: the library also counts such values as integers, and one
    // above the int64 maximum would turn negative when read as signed.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > 0) return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      if (auto i = v->get<int64_t>(); i > 0) return i;
    } else if (v->is_number_float()) {
      // The limit lies just below 2^63, about 9.223e18; converting a double beyond the int64 range
      // is undefined, so large values are capped instead.
      double d = v->get<double>();
      // A positive fraction below one ends the search with 0.
      if (d > 0) return d >= 9.2e18 ? kMax : static_cast<int64_t>(std::trunc(d));
    } else if (v->is_string()) {
      std::string_view s = base::trimSpace(v->get_ref<const std::string&>());
      // from_chars accepts a minus sign but no plus sign, so a leading "+" is removed by hand.
      if (base::startsWith(s, "+")) s.remove_prefix(1);
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty() && n > 0) return n;
    }
  }
  return 0;
}

// A duration of 1234 ms prints as "1.2340 seconds". The "Output:" label appears even when there is
// no output, while the error line needs a nonzero exit code. Missing final newlines are added so
// that the next label starts on its own line.
std::string formatKavrinoHarnessMCPResult(const kavrinoHarnessExecuteResponse& r) {
  std::string out = fmt::format("Wall time: {:.4f} seconds\n", static_cast<double>(r.DurationMS) / 1000.0);
  out += fmt::format("Process exited with code {}\n", r.ExitCode);
  if (r.TimedOut) out += "Timed out: true\n";
  if (r.Truncated) out += "Output truncated: true\n";
  if (!base::trimSpace(r.Error).empty() && r.ExitCode != 0) out += "Error: " + r.Error + "\n";
  out += "Output:\n" + r.Stdout;
  if (!r.Stdout.empty() && r.Stdout.back() != '\n') out += "\n";
  if (!r.Stderr.empty()) {
    out += "Stderr:\n" + r.Stderr;
    if (r.Stderr.back() != '\n') out += "\n";
  }
  return out;
}

std::string LogPathFromKavrinoLogPath(std::string_view path) {
  std::string p = base::trimSpaceCopy(path);
  if (p.empty()) return "";
  size_t lastSlash = p.rfind('/');
  size_t elementStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  size_t dot = p.rfind('.');
  // A dot in a folder name is no extension: "logs.d/kavrino" becomes "logs.d/kavrino-harness.log",
  // while "logs/kavrino.log" becomes "logs/kavrino-harness.log".
  if (dot == std::string::npos || dot < elementStart) return p + "-harness.log";
  return p.substr(0, dot) + "-harness" + p.substr(dot);
}

std::vector<std::string> ArgsFromKavrinoArgs(const std::vector<std::string>& args) {
  std::string workFolder;
  if (args.size() >= 2 && args[0] == "mcp") {
    // An API key may stand between "mcp" and the work folder. It is not copied into the new
    // arguments, and the folder is then taken one place later.
    if (mcpwire::IsLikelyAPIKey(args[1])) {
      if (args.size() > 2) workFolder = args[2];
    } else {
      workFolder = args[1];
    }
  }
  std::string logPath;
  // Searching from the end makes the last argument ending in ".log" win, in upper or lower case.
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    std::string trimmed = base::trimSpaceCopy(*it);
    if (base::endsWith(base::toLowerAscii(trimmed), ".log")) {
      logPath = LogPathFromKavrinoLogPath(trimmed);
      break;
    }
  }
  // The folder keeps its place even when empty, so the port stays third; only the log path is
  // optional.
  std::vector<std::string> out = {"kavrino-harness-mcp", workFolder, mainServerPort()};
  if (!logPath.empty()) out.push_back(logPath);
  return out;
}

// The file is opened anew for each line in append mode, so lines go to the end whatever else
// writes to it. A file that cannot be opened costs only the log line, never the request.
void KavrinoHarnessMCPServer::logLine(const std::string& message) {
  std::string line = base::rfc3339NanoLocal(std::chrono::system_clock::now()) + " " + message + "\n";
  int fd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAllFd(fd, line);
  ::close(fd);
}

mcpwire::Response KavrinoHarnessMCPServer::initializeResponse(const std::string& id) {
  Json result = Json::object();
  result["protocolVersion"] = "2024-11-05";
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["serverInfo"] = Json{{"name", "kavrino_harness"},
                              {"title", "Kavrino Harness"},
                              {"version", "1.0.0"},
                              {"description", "Kavrino local project operation compatibility"}};
  return mcpwire::resultResponse(id, base::dumpJson(result));
}

mcpwire::Response KavrinoHarnessMCPServer::toolsListResponse(const std::string& id) {
  Json tools = Json::array({toolDefinition("exec_command"), toolDefinition("shell_command")});
  // Counted before `tools` is moved into the response, after which its size would no longer tell.
  size_t count = tools.size();
  auto resp = mcpwire::resultResponse(id, base::dumpJson(Json{{"tools", std::move(tools)}}));
  logf("tools/list served_count={}", count);
  return resp;
}

mcpwire::Response KavrinoHarnessMCPServer::toolsCallResponse(const std::string& id, const std::string& params) {
  auto call = mcpwire::parseToolCallParams(params);
  if (!call) return mcpwire::errorResponse(id, -32602, "invalid tools/call params: " + call.error().text());
  if (call->Name.empty()) return mcpwire::errorResponse(id, -32602, "invalid tools/call params: name is required");
  if (!isKavrinoHarnessMCPToolName(call->Name)) {
    return mcpwire::errorResponse(id, -32602, "unknown kavrino harness tool: " + call->Name);
  }
  auto parsedArgs = base::parseJsonWithin(call->Arguments);
  if (!parsedArgs && parsedArgs.error().hasKind("too_large")) {
    return mcpwire::errorResponse(id, -32602, "invalid tools/call params: " + parsedArgs.error().text());
  }
  // Arguments that cannot be parsed or are not an object count as empty, so the caller gets "cmd
  // is required" below. Only oversized arguments have an error of their own.
  Json args = parsedArgs && parsedArgs->is_object() ? std::move(*parsedArgs) : Json::object();

  kavrinoHarnessExecuteRequest req;
  req.Cmd = firstKavrinoHarnessString({member(args, "cmd"), member(args, "command"), member(args, "shell_command"),
                                       member(args, "shellCommand")});
  if (base::trimSpace(req.Cmd).empty()) return mcpwire::errorResponse(id, -32602, "cmd is required");
  req.Workdir = firstKavrinoHarnessString(
      {member(args, "workdir"), member(args, "cwd"), member(args, "working_dir"), member(args, "workingDir")});
  if (req.Workdir.empty()) req.Workdir = workingDir_;
  // A timeout outranks a yield time when both are given. With neither, the 0 makes
  // callLocalHarness wait on the basis of 30 seconds.
  req.TimeoutMS = kavrinoHarnessNumber(
      {member(args, "timeout_ms"), member(args, "timeoutMs"), member(args, "yield_time_ms"), member(args, "yieldTimeMs")});
  req.MaxOutputTokens = kavrinoHarnessNumber({member(args, "max_output_tokens"), member(args, "maxOutputTokens")});

  std::string text = formatKavrinoHarnessMCPResult(callLocalHarness(req));
  Json result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
  return mcpwire::resultResponse(id, base::dumpJson(result));
}

kavrinoHarnessExecuteResponse KavrinoHarnessMCPServer::callLocalHarness(const kavrinoHarnessExecuteRequest& req) {
  // This check has to come before AddTokenHeader, so that the token is never attached to a request
  // for another computer.
  if (!isLoopbackBaseURL(baseURL_)) {
    return failure(fmt::format(
        "refusing to send the harness command to {}: KAVRINO_HARNESS_BASE_URL must name this computer "
        "(http://127.0.0.1, http://[::1] or http://localhost) because the request carries the local API token",
        base::goQuote(baseURL_)));
  }
  // Sets only how long this side waits; the body carries req.TimeoutMS as given. 0 gives 30000,
  // 500 is raised to 1000 and 200000 is lowered to 120000.
  int64_t timeoutMS = req.TimeoutMS <= 0 ? 30000 : std::clamp<int64_t>(req.TimeoutMS, 1000, 120000);
  base::net::ClientRequest http;
  http.method = "POST";
  http.url = baseURL_ + "/harness/execute";
  http.headers.set("Content-Type", "application/json");
  (void)localapi::AddTokenHeader(&http);
  http.body = encodeExecuteRequest(req);
  // The extra 5 seconds let the server report a command timeout itself before this request gives
  // up.
  http.timeout = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(timeoutMS + 5000), kClientTimeout);
  http.maxBodyBytes = kMaxAnswerBytes;
  auto answer = base::net::fetch(http);
  if (!answer) return failure(answer.error().text());
  if (answer->status != 200) {
    // The server's own text is the most useful error; an empty body falls back to the status, such
    // as "404 Not Found".
    std::string text = base::trimSpaceCopy(answer->body);
    if (text.empty()) {
      std::string_view reason = base::net::statusText(answer->status);
      text = reason.empty() ? std::to_string(answer->status) : fmt::format("{} {}", answer->status, reason);
    }
    return failure(text);
  }
  auto decoded = decodeExecuteResponse(answer->body);
  if (!decoded) return failure(base::wrap(decoded.error(), "decode harness response").text());
  return std::move(*decoded);
}

// Expects a request that handleLine has already triaged, since every path here returns a response,
// even for an unknown method.
mcpwire::Response KavrinoHarnessMCPServer::processRequest(const mcpwire::Request& req) {
  if (req.Method == "ping") return mcpwire::resultResponse(req.ID, "{}");
  if (req.Method == "initialize") return initializeResponse(req.ID);
  if (req.Method == "tools/list") return toolsListResponse(req.ID);
  if (req.Method == "tools/call") return toolsCallResponse(req.ID, req.Params);
  return mcpwire::errorResponse(req.ID, -32601, "method not found: " + req.Method);
}

void KavrinoHarnessMCPServer::handleLine(std::string_view line) {
  std::string_view trimmed = base::trimSpace(line);
  if (trimmed.empty()) return;
  auto req = mcpwire::parseRequest(trimmed);
  if (!req) {
    writeAllFd(outFd_, mcpwire::encodeResponse(mcpwire::unreadableRequestResponse(trimmed)) + "\n");
    return;
  }
  auto triage = mcpwire::triageRequest(*req);
  // An ignored message gets no output line at all. A refused one is answered with its ready-made
  // refusal, and processRequest does not run for it.
  if (triage.kind == mcpwire::Triage::Kind::kIgnore) return;
  bool refused = triage.kind == mcpwire::Triage::Kind::kRefuse;
  writeAllFd(outFd_, mcpwire::encodeResponse(refused ? triage.refusal : processRequest(*req)) + "\n");
}

base::Status KavrinoHarnessMCPServer::Run() {
  // The reader owns a duplicate, so the caller's descriptor stays open.
  base::LineReader lines(base::UniqueFd(::dup(inFd_)), kReadChunk, mcpwire::kMaxRequestLine, false);
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    // An overlong line is answered and the loop goes on; any other read error ends the server.
    if (!got && got.error().kind() == "too_long") {
      writeAllFd(outFd_, mcpwire::encodeResponse(mcpwire::overlongRequestResponse()) + "\n");
      continue;
    }
    if (!got) return base::fail(base::wrap(got.error(), "standard input"));
    // A successful read without a line means the input has ended, which counts as a normal finish.
    if (!*got) return {};
    handleLine(line);
  }
}

}  // namespace kavrino::harness
