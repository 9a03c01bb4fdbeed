/*
 * Runs the program that the first process argument names. runSubcommand picks the branch, a parser
 * turns the remaining values into a plain struct, and the branch runs to its end and yields an
 * exit status; nullopt tells the caller that no subcommand was named. The parsers keep no shared
 * state, and the legacy check gets its environment through a callback, so literal values can drive
 * them. In the "mcp" branch the order matters: redirect first, then tool installation, then the
 * proxy.
 */
#include "server/subcommands.h"

#include <charconv>

#include "base/quote.h"
#include "base/log.h"
#include "base/strings.h"
#include "blender/tools.h"
#include "media/register.h"
#include "extensions/mcp_env_exec.h"
#include "internal/harness/mcp_server.h"
#include "internal/mcpwire/api_key.h"
#include "internal/vaultmcp/server.h"
#include "mcp/proxy.h"
#include "studio/upload_guidance.h"
#include "runtimes/setup_command.h"
#include "server/helper_copy.h"
#include "server/mcp_end_watch.h"
#include "sourcecontrol/script_tool_steps.h"

namespace kavrino::server {
namespace {

// A decimal integer at the start of the text (after an optional sign); 0 when none.
int64_t leadingInteger(std::string_view s) {
  int64_t v = 0;
  const char* begin = s.data();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand: "+7"
  // gives 7.
  if (!s.empty() && s[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // Text after the digits is no error, so "12x" gives 12. No digits, or a number outside int64,
  // gives 0.
  if (ec != std::errc()) return 0;
  return v;
}

}  // namespace

// Works in two passes: the flag is lifted out wherever it stands, then the other values fill fixed
// slots in order. A flag between session id and index therefore shifts nothing.
parsedMCPSubcommandArgs parseMCPSubcommandArgs(const std::vector<std::string>& args) {
  parsedMCPSubcommandArgs out;
  std::vector<std::string> positional;
  for (const auto& a : args) {
    if (a == "--kavrino-external-mcp") {
      out.ExternalLaunch = true;
    } else {
      positional.push_back(a);
    }
  }
  size_t i = 0;
  // The key is optional, recognised by its form and only in first place. Without one, i stays 0
  // and the first value is the working folder.
  if (!positional.empty() && mcpwire::IsLikelyAPIKey(positional[0])) {
    out.APIKey = positional[0];
    i = 1;
  }
  // Command-line order after the key. The two null entries are the session id and the integer
  // index, which the loop must handle before it dereferences a pointer.
  std::string* fields[] = {&out.WorkingDir, nullptr, nullptr, &out.SourceControlStateFile, &out.LogFile,
                           &out.ManagedBillingTurnID, &out.ManagedBillingAuth, &out.TurnStateFile};
  // An empty value still uses up its slot, so callers can skip a field with "". Missing values
  // keep their defaults and surplus ones are ignored.
  for (size_t slot = 0; slot < 8 && i < positional.size(); ++slot, ++i) {
    if (slot == 1) {
      out.SessionID = positional[i];
    } else if (slot == 2) {
      out.MessageIndex = leadingInteger(positional[i]);
    } else {
      *fields[slot] = positional[i];
    }
  }
  return out;
}

obsidianArgs parseObsidianMCPArgs(const std::vector<std::string>& args) {
  obsidianArgs out;
  for (const auto& a : args) {
    if (a == "--read-only") {
      out.readOnly = true;
    } else if (out.vault.empty() && !a.empty()) {
      // The first non-empty value wins: {"", "/vault", "/other"} gives "/vault".
      out.vault = a;
    }
  }
  return out;
}

harnessArgs parseHarnessMCPArgs(const std::vector<std::string>& argsAfterProgram) {
  harnessArgs out;
  // Index 0 is the subcommand name here, because this parser gets the whole list while the other
  // two get the list without it.
  if (argsAfterProgram.size() > 1) out.workDir = argsAfterProgram[1];
  if (argsAfterProgram.size() > 2) out.port = argsAfterProgram[2];
  return out;
}

bool isLegacyHelperInvocation(const std::vector<std::string>& args,
                              const std::function<std::optional<std::string>(const std::string&)>& lookupEnv) {
  for (const auto& a : args) {
    if (a == "--helper" || a == "--helper-worker" || a == "--helper-supervisor") return true;
  }
  std::string role = base::trimSpaceCopy(lookupEnv("KAVRINO_HELPER_ROLE").value_or(""));
  // Compared exactly after trimming, so "Worker" does not match; any other role falls through to
  // the last variable.
  if (role == "worker" || role == "supervisor") return true;
  return base::trimSpaceCopy(lookupEnv("KAVRINO_HELPER").value_or("")) == "1";
}

std::optional<int> runSubcommand(const std::vector<std::string>& argsAfterProgram) {
  if (argsAfterProgram.empty()) return std::nullopt;
  const std::string& name = argsAfterProgram[0];
  std::vector<std::string> rest(argsAfterProgram.begin() + 1, argsAfterProgram.end());
  if (name == "mcp") {
    auto parsed = parseMCPSubcommandArgs(rest);
    // An outside agent host's session runs from the helper copy; this does not return
    // when the helper served it.
    if (parsed.ExternalLaunch) maybeRedirectMCPThroughHelper(argsAfterProgram);
    watchMCPProcessEnd(0);
    sourcecontrol::installScriptToolSteps();
    blender::installBlenderTools();
    media::installMediaTools();
    studio::installStudioUploadGuidance();
    auto proxy = mcp::NewMCPProxy(parsed.APIKey, parsed.WorkingDir, parsed.SessionID, parsed.MessageIndex,
                                  parsed.SourceControlStateFile, parsed.LogFile, parsed.ManagedBillingTurnID,
                                  parsed.ManagedBillingAuth, parsed.TurnStateFile);
    if (parsed.ExternalLaunch) proxy->enableExternalLaunch();
    if (auto s = proxy->Run(); !s) {
      KLOG("MCP proxy error: {}", s.error().text());
      return 1;
    }
    return 0;
  }
  if (name == "kavrino-harness-mcp") {
    harnessArgs parsed = parseHarnessMCPArgs(argsAfterProgram);
    auto harnessServer = harness::NewMCPServer(parsed.workDir, parsed.port);
    if (auto s = harnessServer->Run(); !s) {
      KLOG("Kavrino harness MCP error: {}", s.error().text());
      return 1;
    }
    return 0;
  }
  if (name == "obsidian-mcp") {
    obsidianArgs parsed = parseObsidianMCPArgs(rest);
    auto vault = vaultmcp::Open(parsed.vault, parsed.readOnly);
    if (!vault) {
      KLOG("Obsidian MCP: {}", vault.error().text());
      return 1;
    }
    // The protocol runs over standard input and output, so other text written to descriptor 1
    // would mix with it.
    vaultmcp::FdReader in(0);
    vaultmcp::FdWriter out(1);
    vaultmcp::Server server(std::move(*vault), in, out);
    if (auto s = server.Run(); !s) {
      KLOG("Obsidian MCP error: {}", s.error().text());
      return 1;
    }
    return 0;
  }
  if (name == "check") return runtimes::runCheck();
  if (name == "setup") return runtimes::runSetup();
  if (name == "mcp-env-exec") return extensions::runUserMCPEnvExec(rest);
  return std::nullopt;
}

}  // namespace kavrino::server
