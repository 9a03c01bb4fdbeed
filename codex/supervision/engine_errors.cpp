/*
 * Turns engine error texts into a message for the user or a line for the log. For the user, the
 * classifier looks in the error text for a named MCP server and, when the text reports a thread
 * start or resume time-out, reads the server logs to find which one got stuck. For the log, the
 * sanitiser strips colours, looks for the earliest configuration marker, masks what stands before
 * it and replaces the rest with a summary. No state is kept between calls apart from the compiled
 * patterns.
 */
#include "codex/supervision/engine_errors.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/regex_replace.h"
#include "base/strings.h"
#include "agentenv/mcp_config_file.h"
#include "internal/harness/mcp_server.h"
#include "runtimes/config_reason.h"

namespace kavrino::codex::supervision {

namespace {

const RE2& colourRE() {
  static const RE2 re("\x1b\\[[0-9;]*m");
  return re;
}

// The reason stops at the first ";", so of several failed servers the first is taken: "kavrino:
// tools/list timed out; other: x" yields "kavrino" and "tools/list timed out".
const RE2& setupFailureRE() {
  static const RE2 re(R"((?i)required mcp servers? failed to initialize:\s*([A-Za-z0-9_.\-]+):\s*([^;]*))");
  return re;
}

const RE2& configPositionRE() {
  static const RE2 re(R"((?i)config\.toml:(\d+):(\d+))");
  return re;
}

// Markers are compared with lower-case text, so they must be lower case. They must also contain
// "config", or mentionsConfig would turn the text away before they are tried.
constexpr std::string_view kConfigMarkers[] = {"failed to load configuration", "failed to read configuration layers",
                                               "failed to read config file", "invalid configuration", "config.toml"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

int64_t number(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for int64_t becomes 0, the same value as a missing position.
  return ec == std::errc() ? v : 0;
}

}  // namespace

std::string codexMCPPhaseFromReason(std::string_view reason) {
  const std::string r = base::toLowerAscii(reason);
  // The tools phase is tested first, so it wins when a reason mentions both stages.
  if (contains(r, "tools/list")) return "loading its tools";
  if (contains(r, "handshak") || contains(r, "initialize")) return "connecting";
  return "";
}

std::string codexMCPServerDisplayName(std::string_view server) {
  std::string_view name = base::trimSpace(server);
  if (name.empty()) return "";
  if (agentenv::isKavrinoMCPLaunchName(name)) return "Kavrino Studio tools (MCP server \"kavrino\")";
  if (name == "kavrino_harness") return "Kavrino local tools (MCP server \"kavrino_harness\")";
  return "MCP server \"" + std::string(name) + "\"";
}

std::pair<std::string, std::string> codexStuckKavrinoMCPServer(std::string_view server, const std::string& logPath,
                                                               bool harnessExpected) {
  if (base::trimSpace(logPath).empty()) return {};
  auto log = base::readFile(logPath);
  if (!log) return {};
  // The stages are tested from the latest back, because a log that reached a later stage can still
  // hold the lines of the earlier ones. The harness is looked at only once the product server has
  // served its tools.
  if (!contains(*log, "tools/list filtered_count=")) {
    std::string name = base::trimSpaceCopy(server);
    if (name.empty()) name = "kavrino";
    if (contains(*log, "tools/list requested")) return {name, "loading its tools"};
    if (contains(*log, "initialize requested")) return {name, "connecting"};
    return {name, "starting"};
  }
  if (harnessExpected) {
    std::string harnessLog = harness::LogPathFromKavrinoLogPath(logPath);
    if (!harnessLog.empty()) {
      auto h = base::readFile(harnessLog);
      // A harness log that can't be read counts as a harness still starting, unlike the product
      // server's log, whose absence proves nothing.
      if (!h || !contains(*h, "tools/list served_count=")) return {"kavrino_harness", "starting"};
    }
  }
  return {};
}

// The phase is used only together with a server name; without one the text falls back to the AI
// engine as a whole.
std::string codexThreadSetupUserText(std::string_view server, std::string_view phase) {
  std::string display = codexMCPServerDisplayName(server);
  std::string what;
  if (!display.empty() && !phase.empty()) what = "the " + display + " didn't finish " + std::string(phase);
  else if (!display.empty()) what = "the " + display + " didn't start";
  else what = "the AI engine didn't finish starting this chat";
  return "Couldn't start the chat: " + what +
         " in time. Nothing was sent to the model and no credits were used. Please send your message again; if it "
         "keeps happening, restart Kavrino Studio. (thread_setup_failed)";
}

base::Error codexClassifyThreadSetupError(const base::Error& err, std::string_view kavrinoServer,
                                          const std::string& kavrinoLogPath, bool harnessExpected) {
  // This has to come first: an error of either kind may still carry the engine's time-out phrase
  // and would otherwise be wrapped a second time.
  if (err.hasKind(kCodexThreadSetupKind) || err.hasKind(kCodexPreDispatchStuckKind)) return err;
  const std::string text = err.text();
  auto setupError = [&](std::string_view server, std::string_view phase) {
    return base::wrap(err, codexThreadSetupUserText(server, phase)).withKind(std::string(kCodexThreadSetupKind));
  };
  std::string server, reason;
  if (RE2::PartialMatch(text, setupFailureRE(), &server, &reason)) return setupError(server, codexMCPPhaseFromReason(reason));
  const std::string lower = base::toLowerAscii(text);
  if (contains(lower, "timed out waiting for thread/start") || contains(lower, "timed out waiting for thread/resume")) {
    // The time-out text names no server, so the logs must. If they show nothing, both values are
    // empty and the error still becomes a setup error, with the general text.
    auto [stuck, phase] = codexStuckKavrinoMCPServer(kavrinoServer, kavrinoLogPath, harnessExpected);
    return setupError(stuck, phase);
  }
  return err;
}

long lastPathStart(std::string_view text) {
  // The last word starts after the last delimiter. Text that ends in a delimiter has no last word
  // and gives -1.
  size_t pos = text.find_last_of(" \t\"'`(=[");
  pos = pos == std::string_view::npos ? 0 : pos + 1;
  if (pos >= text.size()) return -1;
  if (text[pos] == '/' || text[pos] == '~') return static_cast<long>(pos);
  if (text.size() - pos >= 2 && ((text[pos] == '\\' && text[pos + 1] == '\\') || text[pos + 1] == ':'))
    return static_cast<long>(pos);
  return -1;
}

std::string codexConfigErrorSummaryForLog(std::string_view text) {
  if (contains(base::toLowerAscii(text), "failed to read config file"))
    return "Codex config file can't be read (class=" + runtimes::classifyCodexConfigReason(text, true) + ")";
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  int64_t lineNo = 0, colNo = 0;
  std::string_view rest = text;
  if (configPositionRE().Match(input, 0, input.size(), RE2::UNANCHORED, m, 3)) {
    lineNo = number(std::string_view(m[1].data(), m[1].size()));
    colNo = number(std::string_view(m[2].data(), m[2].size()));
    // The match points into the same buffer as text, so the pointer difference is an offset. For
    // "config.toml:12:5: invalid type" the line is 12, the column 5, and the reason is classified
    // from ": invalid type" on.
    rest = text.substr(static_cast<size_t>(m[0].data() + m[0].size() - text.data()));
  }
  return fmt::format("Codex config file can't be loaded (class={} line={} col={})",
                     runtimes::classifyCodexConfigReason(rest, false), lineNo, colNo);
}

// True when the text holds "config" in any case: every configuration marker does, and a
// long line without it need not be copied in lower case to look for them.
bool mentionsConfig(std::string_view text) {
  constexpr std::string_view kWord = "config";
  for (char first : {'c', 'C'}) {
    for (size_t i = text.find(first); i != std::string_view::npos; i = text.find(first, i + 1)) {
      if (base::equalFoldAscii(text.substr(i, kWord.size()), kWord)) return true;
    }
  }
  return false;
}

std::string sanitizeCodexEngineErrorForLog(std::string_view raw) {
  // Without colour codes the text is masked where it is, not copied first.
  std::string uncoloured;
  // This view may come to point into uncoloured, which must therefore stay alive until the return.
  std::string_view text = raw;
  if (raw.find('\x1b') != std::string_view::npos) {
    uncoloured.assign(raw);
    base::replaceAllMatches(uncoloured, colourRE(), "");
    text = uncoloured;
  }
  if (!mentionsConfig(text)) return sanitizeCodexEngineGenericForLog(text);
  const std::string lower = base::toLowerAscii(text);
  size_t p = std::string::npos;
  // The earliest marker wins; npos is the largest size_t, so a marker not found never lowers p.
  // Lower-casing ASCII keeps the length, so p is valid in text too.
  for (auto marker : kConfigMarkers) p = std::min(p, lower.find(marker));
  if (p == std::string::npos) return sanitizeCodexEngineGenericForLog(text);
  size_t cut = p;
  // Here the marker is a file name and its directory stands before it, so the cut moves back to
  // the start of the path. In "Error loading config: /home/u/.codex/config.toml:12:5" p is 37 and
  // cut is 22, which drops the directory.
  if (std::string_view(lower).substr(p, 11) == "config.toml") {
    long start = lastPathStart(text.substr(0, p));
    if (start >= 0) cut = static_cast<size_t>(start);
  }
  return sanitizeCodexEngineGenericForLog(text.substr(0, cut)) + codexConfigErrorSummaryForLog(text.substr(p));
}

std::string codexEngineErrForLog(const base::Error* err) {
  if (err == nullptr) return "<nil>";
  return sanitizeCodexEngineErrorForLog(err->text());
}

}  // namespace kavrino::codex::supervision
