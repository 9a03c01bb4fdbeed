#include "codex/launch.h"

#include "codex/launch_warmup.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "session/codex_launches.h"
#include "claude/driver_hooks.h"
#include "session/session.h"
#include "codex/carriers.h"
#include "codex/requests.h"
#include "codex/supervision/credits_provider.h"
#include "codex/supervision/engine_errors.h"
#include "codex/spend_session.h"
#include "codex/turn.h"
#include "desktop/normalize.h"
#include "extensions/codex_launch_plan.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_config_diagnosis.h"
#include "runtimes/codex_launch_args.h"
#include "runtimes/codex_launch_log.h"
#include "runtimes/codex_launch_steps.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> gRetryDelayNs{std::chrono::nanoseconds(250ms).count()};
std::atomic<int64_t> gInitializeTimeoutNs{std::chrono::nanoseconds(60s).count()};

const std::vector<std::string> kSecurityValues = {"features.apps=false", "features.plugins=false", "notify=[]",
                                                  "features.hooks=false", "features.computer_use=false"};
const std::vector<std::string> kCodeModeOff = {
    "-c", "features.code_mode_host=false", "-c", "features.code_mode.enabled=false", "-c",
    "features.code_mode.direct_only_tool_namespaces=[\"mcp__kavrino\",\"mcp__kavrino_harness\"]"};
const std::vector<std::string> kRecoveryHome = {"-c", "cli_auth_credentials_store=\"ephemeral\""};


}  // namespace

void setInitializeTimingForTesting(std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout) {
  gRetryDelayNs = retryDelay.count();
  gInitializeTimeoutNs = timeout.count();
}

std::vector<std::string> withCodexSecurityOverridesLast(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size() &&
        std::find(kSecurityValues.begin(), kSecurityValues.end(), args[i + 1]) != kSecurityValues.end()) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  for (const auto& v : kSecurityValues) {
    out.push_back("-c");
    out.push_back(v);
  }
  return out;
}

bool isRetryableCodexInitializeError(const base::Error* err) {
  if (!err) return false;
  std::string t = base::toLowerAscii(err->text());
  for (const char* s : {"closed while waiting for initialize", "exited while waiting for initialize", "broken pipe",
                        "pipe has been ended", "unexpected eof"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

base::Result<CodexLaunch> ensurePersistentCodexClient(session::ClaudeSession& s, const std::string& mcpConfigPath,
                                                      bool credits, const std::string& rawRoutePriority,
                                                      const std::string& rawBillingTurnID,
                                                      std::optional<uint64_t> generationIn) {
  const uint64_t generation = generationIn.value_or(s.codexLifecycleGeneration());
  // Before anything is started for the chat, the turn proxy included.
  if (!session::codexLaunchAllowed(s, generation)) {
    KLOG("[CODEX][LAUNCH] not started: session={} was stopped or torn down", s.sessionID);
    return base::fail(errCodexPromptInterrupted());
  }
  std::string routePriority = desktop::normalizeKavrinoCreditRoutePriority(rawRoutePriority);
  std::string billingTurnID = base::trimSpaceCopy(rawBillingTurnID);
  desktop::CodexTurnCarriers carriers = prepareCodexTurnCarriers(s, credits, billingTurnID, s.GetMessageIndex());
  const std::string baseURL = carriers.proxyBaseURL;
  const std::string launchTurnID = carriers.billingTurnID;

  CodexClientPtr running;
  bool persistentRunning;
  std::string apiKey, recKey, recPath, recRoute, recTurnID, recBaseURL, recHome, recFingerprint;
  bool recCredits, recCodeModeOff;
  uint64_t recPairGen;
  {
    std::lock_guard lock(s.mu);
    running = std::static_pointer_cast<codexAppServerClient>(s.codexClient);
    persistentRunning = s.codexPersistentRunning;
    apiKey = s.apiKey;
    recKey = s.codexPersistentApiKey;
    recPath = s.codexPersistentMCPPath;
    recCredits = s.codexPersistentUseKavrinoCredits;
    recRoute = s.codexPersistentCreditRoutePriority;
    recTurnID = s.codexPersistentBillingTurnID;
    recBaseURL = s.codexPersistentProviderBaseURL;
    recHome = s.codexPersistentCodexHome;
    recFingerprint = s.codexPersistentMCPPlanFingerprint;
    recCodeModeOff = s.codexPersistentCodeModeDisabled;
    recPairGen = s.codexPersistentPairGeneration;
  }

  runtimes::CodexLaunchHome home = runtimes::codexLaunchHome(apiKey, credits);
  struct Unpin {
    std::string home;
    ~Unpin() { runtimes::unpinCodexConfigRecoveryHome(home); }
  } unpinHome{home.home};

  bool restartReason = false;
  if (running && recCodeModeOff && runtimes::codexManagedRuntimeNowComplete()) {
    KLOG("[CODEX] Codex runtime repaired since the warm app-server launched with code mode disabled; restarting it");
    restartReason = true;
  } else if (running && runtimes::codexWarmClientPairStale(recPairGen, recCodeModeOff)) {
    KLOG("[CODEX] Warm app-server runs a mismatched Codex main/host pair; restarting it");
    restartReason = true;
  }

  if (persistentRunning && running && running->isAlive()) {
    bool planCurrent = true;
    session::codexConfigStat configStat;
    if (home.home.empty()) {
      session::codexConfigStat recStat;
      {
        std::lock_guard lock(s.mu);
        recStat = s.codexPersistentCodexConfigStat;
      }
      auto fresh = extensions::codexMCPPlanStillCurrent(mcpConfigPath, recFingerprint, credits, recStat);
      configStat = fresh.stat;
      planCurrent = fresh.current;
      if (!planCurrent) KLOG("[CODEX] Codex config.toml changed the MCP launch plan; restarting the warm app-server");
    }
    if (planCurrent && !restartReason && apiKey == recKey && mcpConfigPath == recPath && credits == recCredits &&
        routePriority == recRoute && launchTurnID == recTurnID && home.home == recHome &&
        (recBaseURL.empty() || recBaseURL == baseURL)) {
      {
        std::lock_guard lock(s.mu);
        if (home.home.empty()) s.codexPersistentCodexConfigStat = configStat;
      }
      runtimes::startCodexPairDiscoveryAsync();
      auto summary = runtimes::codexMCPLaunchSummary(mcpConfigPath);
      return CodexLaunch{running, summary.logPath, summary.summary};
    }
    KLOG("[CODEX] Restarting warm app-server due to immutable startup config change");
    s.retireCodexEngineIfCurrent(running, "restart_config_changed");
  } else if (running) {
    s.retireCodexEngineIfCurrent(running, "restart_dead_engine");
  }

  auto findStarted = std::chrono::steady_clock::now();
  auto executable = runtimes::FindCodexBinary();
  auto trace = s.getActiveLatencyTrace();
  if (trace) trace->SetFindBinaryDuration(std::chrono::steady_clock::now() - findStarted);
  if (!executable) return base::fail(executable.error());

  codexLaunchStepTimer timer;
  runtimes::verifyManagedCodexRuntimeBeforeLaunch(*executable);
  timer.mark("verify");
  uint64_t pairGen = runtimes::codexRuntimePairGeneration();
  runtimes::learnCodexRuntimePairBeforeLaunch(*executable);
  timer.mark("pair");
  runtimes::repairManagedCodexRuntimeBeforeLaunch(*executable);
  timer.mark("repair");
  auto [launchExe, staged] = runtimes::prepareCodexLaunchBinaryForCodeMode(*executable);
  timer.mark("stage");

  bool codeModeOff = !runtimes::codexCodeModeHostAvailable(launchExe) || !staged;
  auto agentStarted = std::chrono::steady_clock::now();
  auto agent = runtimes::codexAgentOverrides(apiKey, !codeModeOff && !credits, !codeModeOff);
  if (trace) trace->SetBuildAgentsDuration(std::chrono::steady_clock::now() - agentStarted);
  if (!agent) return base::fail(agent.error());
  std::function<void()> cleanup = [fn = agent->cleanup] {
    if (fn) fn();
  };

  // A recovery home is not the user's: its config is not read for the plan.
  session::codexConfigStat configStat = home.home.empty() ? extensions::statCodexHomeConfig() : session::codexConfigStat{};
  extensions::codexMCPLaunchPlan plan = extensions::buildCodexMCPLaunchPlanFrom(
      mcpConfigPath,
      home.home.empty() ? extensions::codexConfigSource(extensions::readCodexConfigMCPServers)
                        : extensions::codexConfigSource(extensions::buildCodexMCPLaunchPlanWithoutUserConfig),
      credits);
  std::vector<std::string> serverEnv = base::env::environment();
  auto mcpOverrides = runtimes::codexMCPConfigOverridesWithPlan(mcpConfigPath, plan, apiKey, serverEnv, credits);
  if (!base::trimSpace(mcpConfigPath).empty() && mcpOverrides.args.empty()) {
    cleanup();
    return base::fail("kavrino Studio tools failed to load (MCP config unusable) — please retry the message");
  }
  std::vector<std::string> providerOverrides;
  if (credits) {
    auto provider =
        supervision::codexKavrinoCreditsProviderOverrides(apiKey, credits, routePriority, launchTurnID, baseURL);
    if (!provider) {
      cleanup();
      return base::fail(provider.error());
    }
    providerOverrides = std::move(provider->args);
    // The catalog the overrides name lives as long as the engine launched with it.
    if (!provider->catalogPath.empty()) {
      cleanup = [agentCleanup = std::move(cleanup), catalog = provider->catalogPath] {
        agentCleanup();
        ::unlink(catalog.c_str());
      };
    }
  }

  auto summary = runtimes::codexMCPLaunchSummary(mcpConfigPath);
  if (!base::trimSpace(summary.summary).empty())
    KLOG("[CODEX][MCP] config={} {}", base::goQuote(base::trimSpaceCopy(mcpConfigPath)), summary.summary);

  std::vector<std::string> args = {"app-server"};
  auto append = [&](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
  append(agent->args);
  append(plan.inlineDisableOverrides());
  append(mcpOverrides.args);
  append(providerOverrides);
  append(withCodexSecurityOverridesLast({}));
  if (codeModeOff) {
    KLOG("[CODEX] Code-mode host unavailable at {}; code mode and multi-agent disabled, using direct tool calls and "
         "in-thread playtests",
         base::goQuote(runtimes::codexCodeModeHostPath(launchExe)));
    append(kCodeModeOff);
  }
  args = runtimes::codexArgsWithUserMCPNamespaces(args);
  for (const auto& name : plan.disabled) append({"-c", "mcp_servers." + name + ".enabled=false"});
  if (!home.home.empty()) append(kRecoveryHome);
  args = withCodexSecurityOverridesLast(args);
  KLOG("[CODEX] Launch:{} {}", launchExe, runtimes::joinRedactedCodexArgs(args));

  std::vector<std::string> env = runtimes::codexAppServerEnv(serverEnv, apiKey, credits);
  if (!home.home.empty()) {
    KLOG("[CODEX][CONFIG] Credits launch in the recovery Codex home (user config.toml: {})",
         home.verdict ? home.verdict->reasonClass : "unknown");
    env = runtimes::envSetFirst(std::move(env), "CODEX_HOME", home.home);
  }
  for (const auto& [name, value] : mcpOverrides.env) env = runtimes::envSetFirst(std::move(env), name, value);
  for (const auto& entry : extensions::codexUserMCPLaunchEnvForPlan(plan)) {
    size_t eq = entry.find('=');
    env = runtimes::envSetFirst(std::move(env), entry.substr(0, eq), entry.substr(eq + 1));
  }
  timer.mark("plan");

  std::vector<std::string> userServers = plan.userServerNames();
  CodexClientPtr client;
  std::optional<base::Error> failure;
  auto sessionPtr = s.shared_from_this();
  bool abandoned = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!session::codexLaunchAllowed(s, generation)) {
      abandoned = true;
      break;
    }
    auto unlock = runtimes::lockCodexRecoveryHomeStart(home.home);
    auto started = codexAppServerClient::start(sessionPtr, launchExe, args, env, userServers);
    if (!started) {
      unlock();
      if (runtimes::isCodexExecFormatError(started.error()) &&
          runtimes::repairCorruptManagedCodexRuntime(*executable, "exec_format", started.error().text())) {
        cleanup();
        KLOG("[CODEX][RUNTIME-HEAL] Retrying app-server start once after runtime repair");
        return ensurePersistentCodexClient(s, mcpConfigPath, credits, rawRoutePriority, rawBillingTurnID, generation);
      }
      failure = started.error();
      break;
    }
    client = *started;
    // From here until the chat adopts it, a teardown finds the app-server in the launch
    // registry; a teardown that came first means it must not live at all.
    if (!session::registerCodexLaunch(s, client, generation)) {
      unlock();
      client->shutdown();
      client.reset();
      abandoned = true;
      break;
    }
    std::string productName = plan.productName();
    client->setKavrinoServerName(productName);
    std::set<std::string> approved(userServers.begin(), userServers.end());
    approved.insert(productName);
    if (plan.creditsMode) approved.insert("kavrino_harness");
    client->setApprovedMCPServers(std::move(approved));
    if (attempt == 1 && trace) trace->MarkProcessStart(base::clock().wallNow());
    base::Json init = {{"clientInfo", {{"name", "kavrino_desktop"}, {"title", "Kavrino Desktop"}, {"version", "0.1.0"}}},
                       {"capabilities", {{"experimentalApi", true}}}};
    auto r = client->sendRequestWithTimeout("initialize", init, std::chrono::nanoseconds(gInitializeTimeoutNs.load()));
    base::Status ok;
    if (r) ok = client->notify("initialized", base::Json::object());
    else ok = base::fail(r.error());
    unlock();
    if (ok) {
      failure.reset();
      break;
    }
    base::Error err = ok.error();
    bool retryable = isRetryableCodexInitializeError(&err);
    if (std::string detail = client->startupFailureDetail(); !detail.empty())
      err = base::Error(err.text() + " (codex: " + detail + ")");
    client->shutdown();
    session::unregisterCodexLaunch(s, client);
    KLOG("[CODEX][APP-SERVER] initialize attempt {}/2 failed retryable={} error={} stderr={}", attempt, retryable,
         supervision::codexEngineErrForLog(&err), base::goQuote(client->stderrSummaryForLog()));
    client.reset();
    failure = err;
    if (!retryable || attempt == 2) break;
    // A stop or a teardown is what usually breaks the pipe: it ends the wait at once and
    // the check at the top of the loop ends the launch.
    (void)s.killedChan()->waitFor(std::chrono::nanoseconds(gRetryDelayNs.load()));
  }
  timer.mark("initialize");
  KLOG("[CODEX][LAUNCH] steps_ms {}", timer.text());

  // An abandoned launch gives back what it was handed: the chat is gone or stopped, so
  // its configuration (with the servers' secrets) goes once no turn holds it.
  auto releaseAbandoned = [&] {
    cleanup();
    claude::driverHooks().retireMCPConfig(mcpConfigPath);
  };
  if (abandoned) {
    releaseAbandoned();
    KLOG("[CODEX][LAUNCH] abandoned: session={} was stopped or torn down during the launch", s.sessionID);
    return base::fail(errCodexPromptInterrupted());
  }
  if (failure || !client) {
    cleanup();
    runtimes::logCodexMCPHealth(summary.logPath);
    base::Error cause = failure.value_or(base::Error("no client"));
    return base::fail(base::wrap(cause, "codex app-server initialize failed"));
  }

  std::function<void()> oldRelease;
  std::string oldPath;
  // Adopted only while still registered under this generation: otherwise the teardown
  // took it (or is about to), and the chat must not hold it.
  const bool adopted = session::adoptCodexLaunch(s, client, generation, [&] {
    s.codexClient = client;
    s.codexPersistentRunning = true;
    s.codexPersistentApiKey = apiKey;
    oldRelease = std::move(s.codexPersistentMCPRelease);
    s.codexPersistentMCPRelease = nullptr;
    oldPath = s.codexPersistentMCPPath;
    s.codexPersistentMCPPath = mcpConfigPath;
    s.codexPersistentUseKavrinoCredits = credits;
    s.codexPersistentCreditRoutePriority = routePriority;
    s.codexPersistentBillingTurnID = launchTurnID;
    s.codexPersistentProviderBaseURL = baseURL;
    s.codexPersistentTurnProxyOpens = s.codexTurnProxyOpens;
    s.codexPersistentTurnProxyServeFailures = s.codexTurnProxyServeFailures;
    s.codexPersistentCleanup = cleanup;
    s.codexPersistentCodeModeDisabled = codeModeOff;
    s.codexPersistentPairGeneration = pairGen;
    s.codexPersistentMCPPlanFingerprint = plan.fingerprint();
    s.codexPersistentCodexConfigStat = configStat;
    s.codexPersistentCodexHome = home.home;
    s.codexLaunchVerdict = home.verdict;
  });
  if (!adopted) {
    client->shutdown();
    releaseAbandoned();
    KLOG("[CODEX][LAUNCH] abandoned: session={} was torn down before its app-server was adopted", s.sessionID);
    return base::fail(errCodexPromptInterrupted());
  }
  // The hold moves to the new file outside mu: the adoption may retire the old one.
  std::function<void()> release =
      claude::driverHooks().adoptPersistentMCPConfig(oldPath, mcpConfigPath, std::move(oldRelease));
  if (release) {
    std::lock_guard lock(s.mu);
    if (s.codexClient == client && s.codexPersistentMCPPath == mcpConfigPath) {
      s.codexPersistentMCPRelease = std::move(release);
      release = nullptr;
    }
  }
  if (release) release();
  return CodexLaunch{client, summary.logPath, summary.summary};
}

base::Result<CodexLaunch> restartPersistentCodexClient(session::ClaudeSession& s, const std::string& mcpConfigPath,
                                                       bool credits, const std::string& routePriority,
                                                       const std::string& billingTurnID) {
  session::TakenCodexEngine taken = s.takeCodexEngine();
  if (taken.client) taken.client->shutdown();
  if (taken.cleanup) taken.cleanup();
  return ensurePersistentCodexClient(s, mcpConfigPath, credits, routePriority, billingTurnID);
}

base::Status SteerCodexPrompt(session::ClaudeSession& s, const std::string& text,
                              const std::vector<desktopwire::PromptImage>& images) {
  CodexClientPtr client;
  bool running;
  {
    std::lock_guard lock(s.mu);
    client = std::static_pointer_cast<codexAppServerClient>(s.codexClient);
    running = s.codexPersistentRunning;
  }
  if (!client || !running || !client->isAlive()) return base::fail("no active Codex app-server session to steer");
  if (s.codexParentTurnHasEnded())
    return base::fail(base::Error("no active turn to steer: the previous turn already finished", "steer_turn_finished"));
  return admitCodexSteer(s, [&] { return steerActiveTurn(*client, text, images, 20s); });
}

}  // namespace kavrino::codex
