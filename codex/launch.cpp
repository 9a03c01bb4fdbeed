/*
 * Gets a chat a running app-server, either by reusing the warm one or by starting a new process.
 * ensurePersistentCodexClient drives the path: it snapshots the session, builds a
 * CodexLaunchInputs for this turn and lets the verdict decide on reuse. Otherwise it prepares the
 * executable, builds the command, runs the handshake and has launchAdopt store the result. The
 * session's recorded launch values link one launch to the next, since they become the other side
 * of the next comparison. A cleanup function travels with the command and must run on each
 * failure; after adoption the session holds it.
 */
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
#include "agentenv/normalize.h"
#include "extensions/codex_launch_plan.h"
#include "extensions/mcp_config_registry.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_config_diagnosis.h"
#include "runtimes/codex_launch_args.h"
#include "runtimes/codex_launch_log.h"
#include "runtimes/codex_launch_steps.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

// Both times are held as nanosecond counts in 64-bit atomics, so they can be replaced while a
// launch reads them. The 60 s time-out is 60,000,000,000 ns, which would not fit in 32 bits.
std::atomic<int64_t> gRetryDelayNs{std::chrono::nanoseconds(250ms).count()};
std::atomic<int64_t> gInitializeTimeoutNs{std::chrono::nanoseconds(60s).count()};

// Bare values without their "-c", because withCodexSecurityOverridesLast compares them with the
// argument that follows a "-c". A value must match in full to be recognised, so a changed spelling
// here no longer removes older copies of the former one.
const std::vector<std::string> kSecurityValues = {"features.apps=false", "features.plugins=false", "notify=[]",
                                                  "features.hooks=false", "features.computer_use=false"};
// Unlike the security values, these already include each "-c" and are appended to the command line
// as they stand.
const std::vector<std::string> kCodeModeOff = {
    "-c", "features.code_mode_host=false", "-c", "features.code_mode.enabled=false", "-c",
    "features.code_mode.direct_only_tool_namespaces=[\"mcp__kavrino\",\"mcp__kavrino_harness\"]"};
const std::vector<std::string> kRecoveryHome = {"-c", "cli_auth_credentials_store=\"ephemeral\""};


}  // namespace

// The launch loop loads each value at the moment it needs it, so a launch already under way picks
// up a change at its next request or pause.
void setInitializeTimingForTesting(std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout) {
  gRetryDelayNs = retryDelay.count();
  gInitializeTimeoutNs = timeout.count();
}

// Copies the arguments, skipping each "-c" whose next argument equals a security value, then
// appends all five pairs. For example, app-server, -c, notify=[], -c, x=1 becomes app-server, -c,
// x=1 followed by the ten security strings. A different value for the same key, such as
// features.apps=true, is not matched and stays, but ahead of the fixed ones. An empty list yields
// just the ten strings.
std::vector<std::string> withCodexSecurityOverridesLast(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The bounds test comes before the look at args[i + 1], so a "-c" in last place is copied as
    // an ordinary argument and nothing is read past the end.
    if (args[i] == "-c" && i + 1 < args.size() &&
        std::find(kSecurityValues.begin(), kSecurityValues.end(), args[i + 1]) != kSecurityValues.end()) {
      // Steps over the value as well; the loop's own increment then moves past the pair.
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

// Decides by the error's wording whether a second attempt makes sense: the listed phrases describe
// a connection that ended early. The text is lowercased first, so "Broken pipe" matches "broken
// pipe", and the phrases here must stay lowercase. A null error, or a text with none of the
// phrases, is not retried.
bool isRetryableCodexInitializeError(const base::Error* err) {
  if (!err) return false;
  std::string t = base::toLowerAscii(err->text());
  for (const char* s : {"closed while waiting for initialize", "exited while waiting for initialize", "broken pipe",
                        "pipe has been ended", "unexpected eof"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

namespace {
// The argument order matters, because the proxy address is compared in one direction. Launched
// with none and wanting A is a match; launched with A and wanting none, or B, is not. The other
// six inputs must be equal.
bool sameCodexLaunchInputs(const CodexLaunchInputs& launchedWith, const CodexLaunchInputs& wanted) {
  return wanted.apiKey == launchedWith.apiKey && wanted.mcpConfigPath == launchedWith.mcpConfigPath &&
         wanted.credits == launchedWith.credits && wanted.routePriority == launchedWith.routePriority &&
         wanted.billingTurnID == launchedWith.billingTurnID && wanted.codexHome == launchedWith.codexHome &&
         (launchedWith.providerBaseURL.empty() || launchedWith.providerBaseURL == wanted.providerBaseURL);
}
}  // namespace

// The order of the tests sets the priority. A client that is both dead and out of date is reported
// as restartDeadEngine, and the inputs are compared just for a live one. Reuse needs all three at
// once: a current plan, an unchanged runtime and matching inputs.
CodexWarmClientVerdict codexWarmClientVerdict(const CodexWarmClient& warm, const CodexLaunchInputs& wanted) {
  if (!warm.present) return CodexWarmClientVerdict::launchFresh;
  if (!warm.persistentRunning || !warm.alive) return CodexWarmClientVerdict::restartDeadEngine;
  if (warm.planCurrent && !warm.runtimeChanged && sameCodexLaunchInputs(warm.launchedWith, wanted))
    return CodexWarmClientVerdict::reuse;
  return CodexWarmClientVerdict::restartConfigChanged;
}

// Order is significant here. The namespace step sees the parts gathered so far, but not the
// per-server switches or the recovery-home setting, which are added after it. Those later
// additions would leave the security block in the middle, so the last call removes that block and
// writes it again at the end.
std::vector<std::string> codexAppServerArgs(const CodexAppServerArgParts& parts) {
  std::vector<std::string> args = {"app-server"};
  auto append = [&](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
  append(parts.agent);
  append(parts.inlineDisable);
  append(parts.mcp);
  append(parts.provider);
  append(withCodexSecurityOverridesLast({}));
  if (parts.codeModeOff) append(kCodeModeOff);
  args = runtimes::codexArgsWithUserMCPNamespaces(args);
  // Each name becomes its own override pair: a server called foo gives -c and
  // mcp_servers.foo.enabled=false.
  for (const auto& name : parts.disabledServers) append({"-c", "mcp_servers." + name + ".enabled=false"});
  if (parts.recoveryHome) append(kRecoveryHome);
  return withCodexSecurityOverridesLast(args);
}

namespace {

// The chat's cached app-server and what it was launched with, read under mu at once.
struct LaunchWarmState {
  CodexClientPtr client;
  bool persistentRunning = false;
  std::string apiKey;  // the chat's key now
  CodexLaunchInputs launchedWith;
  std::string planFingerprint;
  bool codeModeOff = false;
  uint64_t pairGeneration = 0;
};

// Takes the whole snapshot under a single lock, so the client and the values it was launched with
// belong together. The launch then works on the copy without holding mu, and the shared pointer
// keeps the client object alive even if the session drops it meanwhile. Note the two keys:
// w.apiKey is the chat's present key, launchedWith.apiKey the one the warm process got.
LaunchWarmState launchReadWarmState(session::ClaudeSession& s) {
  LaunchWarmState w;
  std::lock_guard lock(s.mu);
  w.client = std::static_pointer_cast<codexAppServerClient>(s.codexClient);
  w.persistentRunning = s.codexPersistentRunning;
  w.apiKey = s.apiKey;
  w.launchedWith.apiKey = s.codexPersistentApiKey;
  w.launchedWith.mcpConfigPath = s.codexPersistentMCPPath;
  w.launchedWith.credits = s.codexPersistentUseKavrinoCredits;
  w.launchedWith.routePriority = s.codexPersistentCreditRoutePriority;
  w.launchedWith.billingTurnID = s.codexPersistentBillingTurnID;
  w.launchedWith.providerBaseURL = s.codexPersistentProviderBaseURL;
  w.launchedWith.codexHome = s.codexPersistentCodexHome;
  w.planFingerprint = s.codexPersistentMCPPlanFingerprint;
  w.codeModeOff = s.codexPersistentCodeModeDisabled;
  w.pairGeneration = s.codexPersistentPairGeneration;
  return w;
}

// The warm app-server when it can serve this launch. Otherwise nothing, and the warm one
// (when there is one) is retired so that a new one is launched.
std::optional<CodexLaunch> launchReuseWarmClient(session::ClaudeSession& s, const LaunchWarmState& warm,
                                                 const CodexLaunchInputs& wanted) {
  CodexWarmClient facts;
  facts.present = warm.client != nullptr;
  facts.persistentRunning = warm.persistentRunning;
  facts.launchedWith = warm.launchedWith;
  // Applies to a client that had to start with code mode off: once the managed runtime is
  // complete, it is replaced so that the chat gets code mode back. Both branches set the same flag
  // and differ in the log line.
  if (warm.client && warm.codeModeOff && runtimes::codexManagedRuntimeNowComplete()) {
    KLOG("[CODEX] Codex runtime repaired since the warm app-server launched with code mode disabled; restarting it");
    facts.runtimeChanged = true;
  } else if (warm.client && runtimes::codexWarmClientPairStale(warm.pairGeneration, warm.codeModeOff)) {
    KLOG("[CODEX] Warm app-server runs a mismatched Codex main/host pair; restarting it");
    facts.runtimeChanged = true;
  }

  session::codexConfigStat configStat;
  // The plan is checked for a live client alone, since a dead one is restarted whatever its plan.
  // With a recovery home the check is skipped and planCurrent keeps its default of true, because
  // that launch did not read the user's config.
  if (warm.persistentRunning && warm.client && warm.client->isAlive()) {
    facts.alive = true;
    if (wanted.codexHome.empty()) {
      session::codexConfigStat recStat;
      {
        // The recorded stat is copied under mu and the lock is released before the plan check, so
        // mu is not held during that work.
        std::lock_guard lock(s.mu);
        recStat = s.codexPersistentCodexConfigStat;
      }
      auto fresh =
          extensions::codexMCPPlanStillCurrent(wanted.mcpConfigPath, warm.planFingerprint, wanted.credits, recStat);
      configStat = fresh.stat;
      facts.planCurrent = fresh.current;
      if (!facts.planCurrent) KLOG("[CODEX] Codex config.toml changed the MCP launch plan; restarting the warm app-server");
    }
  }

  switch (codexWarmClientVerdict(facts, wanted)) {
    case CodexWarmClientVerdict::reuse: {
      {
        std::lock_guard lock(s.mu);
        // Stores the stat just obtained, so the next launch compares against the state of the
        // config that was accepted here. Under a recovery home configStat is still empty and must
        // not overwrite the recorded one.
        if (wanted.codexHome.empty()) s.codexPersistentCodexConfigStat = configStat;
      }
      runtimes::startCodexPairDiscoveryAsync();
      auto summary = runtimes::codexMCPLaunchSummary(wanted.mcpConfigPath);
      return CodexLaunch{warm.client, summary.logPath, summary.summary};
    }
    case CodexWarmClientVerdict::restartConfigChanged:
      KLOG("[CODEX] Restarting warm app-server due to immutable startup config change");
      // Names the client from the snapshot, because mu has been released since it was taken and
      // the session may hold another one by now.
      s.retireCodexEngineIfCurrent(warm.client, "restart_config_changed");
      break;
    case CodexWarmClientVerdict::restartDeadEngine:
      s.retireCodexEngineIfCurrent(warm.client, "restart_dead_engine");
      break;
    case CodexWarmClientVerdict::launchFresh:
      break;
  }
  return std::nullopt;
}

// The executable a launch runs, after the managed runtime's checks and repairs.
struct LaunchExecutable {
  std::string found;   // the Codex binary as found
  std::string launch;  // the copy that runs
  bool codeModeOff = false;
  uint64_t pairGeneration = 0;
};

// Runs the runtime steps in a fixed order and marks the timer after each, so the log shows where a
// slow launch spent its time. Both paths are kept: the start uses launch, while a later repair of
// a corrupt runtime is asked for with found.
LaunchExecutable launchPrepareRuntime(const std::string& executable, codexLaunchStepTimer& timer) {
  LaunchExecutable exe;
  exe.found = executable;
  runtimes::verifyManagedCodexRuntimeBeforeLaunch(executable);
  timer.mark("verify");
  exe.pairGeneration = runtimes::codexRuntimePairGeneration();
  runtimes::learnCodexRuntimePairBeforeLaunch(executable);
  timer.mark("pair");
  runtimes::repairManagedCodexRuntimeBeforeLaunch(executable);
  timer.mark("repair");
  auto [launchExe, staged] = runtimes::prepareCodexLaunchBinaryForCodeMode(executable);
  timer.mark("stage");
  exe.launch = launchExe;
  // Code mode needs both conditions: a host available for the launch copy and successful staging.
  // If the host is there but staged is false, code mode is still off for this launch.
  exe.codeModeOff = !runtimes::codexCodeModeHostAvailable(launchExe) || !staged;
  return exe;
}

// The command line and environment of a launch, and the release of the files written for
// it (the tester role, the credits catalog).
struct LaunchCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;
  extensions::codexMCPLaunchPlan plan;
  session::codexConfigStat configStat;
  runtimes::CodexMCPLaunchSummary summary;
  std::function<void()> cleanup;
};

base::Result<LaunchCommand> launchBuildCommand(const CodexLaunchInputs& wanted, const LaunchExecutable& exe,
                                               const runtimes::CodexLaunchHome& home,
                                               const std::shared_ptr<desktopwire::requestLatencyTrace>& trace) {
  const std::string& apiKey = wanted.apiKey;
  const std::string& mcpConfigPath = wanted.mcpConfigPath;
  const bool credits = wanted.credits;
  const bool codeModeOff = exe.codeModeOff;
  LaunchCommand cmd;
  auto agentStarted = std::chrono::steady_clock::now();
  // Credits and the code-mode state both shape the agent overrides. With a usable host and credits
  // the two flags are false and true; without a host both are false.
  auto agent = runtimes::codexAgentOverrides(apiKey, !codeModeOff && !credits, !codeModeOff);
  if (trace) trace->SetBuildAgentsDuration(std::chrono::steady_clock::now() - agentStarted);
  if (!agent) return base::fail(agent.error());
  // Wrapped so that later code can call cleanup without a test; calling an empty std::function
  // would throw. From here on, each early return has to run it first.
  std::function<void()> cleanup = [fn = agent->cleanup] {
    if (fn) fn();
  };

  // A recovery home is not the user's: its config is not read for the plan.
  cmd.configStat = home.home.empty() ? extensions::statCodexHomeConfig() : session::codexConfigStat{};
  cmd.plan = extensions::buildCodexMCPLaunchPlanFrom(
      mcpConfigPath,
      home.home.empty() ? extensions::codexConfigSource(extensions::readCodexConfigMCPServers)
                        : extensions::codexConfigSource(extensions::buildCodexMCPLaunchPlanWithoutUserConfig),
      credits);
  const extensions::codexMCPLaunchPlan& plan = cmd.plan;
  // One copy of the environment serves both the MCP overrides and the child's own environment
  // below, so the two are worked out from the same values.
  std::vector<std::string> serverEnv = base::env::environment();
  auto mcpOverrides = runtimes::codexMCPConfigOverridesWithPlan(mcpConfigPath, plan, apiKey, serverEnv, credits);
  // A config path that yields no arguments is treated as a failed launch, because the engine would
  // otherwise start without its tools. A blank path means no config was asked for and passes.
  if (!base::trimSpace(mcpConfigPath).empty() && mcpOverrides.args.empty()) {
    cleanup();
    return base::fail("kavrino Studio tools failed to load (MCP config unusable) — please retry the message");
  }
  std::vector<std::string> providerOverrides;
  if (credits) {
    auto provider = supervision::codexKavrinoCreditsProviderOverrides(apiKey, credits, wanted.routePriority,
                                                                       wanted.billingTurnID, wanted.providerBaseURL);
    if (!provider) {
      cleanup();
      return base::fail(provider.error());
    }
    providerOverrides = std::move(provider->args);
    // The catalog the overrides name lives as long as the engine launched with it.
    if (!provider->catalogPath.empty()) {
      // Chains the releases: the earlier cleanup is moved into the new closure before the closure
      // is assigned back to the same variable. One call then releases the agent's files and
      // afterwards deletes the catalog.
      cleanup = [agentCleanup = std::move(cleanup), catalog = provider->catalogPath] {
        agentCleanup();
        ::unlink(catalog.c_str());
      };
    }
  }

  cmd.summary = runtimes::codexMCPLaunchSummary(mcpConfigPath);
  if (!base::trimSpace(cmd.summary.summary).empty())
    KLOG("[CODEX][MCP] config={} {}", base::goQuote(base::trimSpaceCopy(mcpConfigPath)), cmd.summary.summary);

  if (codeModeOff) {
    KLOG("[CODEX] Code-mode host unavailable at {}; code mode and multi-agent disabled, using direct tool calls and "
         "in-thread playtests",
         base::goQuote(runtimes::codexCodeModeHostPath(exe.launch)));
  }
  cmd.args = codexAppServerArgs({.agent = agent->args,
                                 .inlineDisable = plan.inlineDisableOverrides(),
                                 .mcp = mcpOverrides.args,
                                 .provider = providerOverrides,
                                 .disabledServers = plan.disabled,
                                 .codeModeOff = codeModeOff,
                                 .recoveryHome = !home.home.empty()});
  KLOG("[CODEX] Launch:{} {}", exe.launch, runtimes::joinRedactedCodexArgs(cmd.args));

  std::vector<std::string> env = runtimes::codexAppServerEnv(serverEnv, apiKey, credits);
  if (!home.home.empty()) {
    KLOG("[CODEX][CONFIG] Credits launch in the recovery Codex home (user config.toml: {})",
         home.verdict ? home.verdict->reasonClass : "unknown");
    env = runtimes::envSetFirst(std::move(env), "CODEX_HOME", home.home);
  }
  for (const auto& [name, value] : mcpOverrides.env) env = runtimes::envSetFirst(std::move(env), name, value);
  for (const auto& entry : extensions::codexUserMCPLaunchEnvForPlan(plan)) {
    // Splits at the first equals sign, so a value may contain more of them: A=b=c gives the name A
    // and the value b=c.
    size_t eq = entry.find('=');
    env = runtimes::envSetFirst(std::move(env), entry.substr(0, eq), entry.substr(eq + 1));
  }
  cmd.env = std::move(env);
  cmd.cleanup = std::move(cleanup);
  return cmd;
}

// How the start and initialize handshake of a launch ended.
struct LaunchStart {
  CodexClientPtr client;  // started, registered and initialized; null otherwise
  std::optional<base::Error> failure;
  bool abandoned = false;        // the chat was stopped or torn down meanwhile
  bool runtimeRepaired = false;  // the executable was corrupt and is repaired: launch once more
};

// Makes at most two attempts, each with a new process. Failing to start the process ends the
// launch at once; a failed handshake is repeated when its error is retryable. On each way out
// except success, out.client is null, so the caller has no process left to stop.
LaunchStart launchStartAndInitialize(session::ClaudeSession& s, uint64_t generation, const LaunchExecutable& exe,
                                     const LaunchCommand& cmd, const std::string& home,
                                     const std::shared_ptr<desktopwire::requestLatencyTrace>& trace) {
  const extensions::codexMCPLaunchPlan& plan = cmd.plan;
  std::vector<std::string> userServers = plan.userServerNames();
  LaunchStart out;
  CodexClientPtr& client = out.client;
  std::optional<base::Error>& failure = out.failure;
  auto sessionPtr = s.shared_from_this();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Asked again before each attempt, since the chat can be stopped during the first handshake or
    // the pause after it.
    if (!session::codexLaunchAllowed(s, generation)) {
      out.abandoned = true;
      break;
    }
    // Held from before the process starts until the handshake has ended. Each path out of that
    // stretch has to call unlock, including a failed start and a refused registration.
    auto unlock = runtimes::lockCodexRecoveryHomeStart(home);
    auto started = codexAppServerClient::start(sessionPtr, exe.launch, cmd.args, cmd.env, userServers);
    if (!started) {
      unlock();
      // A repair is tried just for an exec-format error, as the second operand does not run
      // otherwise. Success is reported to the caller instead of looping here, because exe and cmd
      // were prepared from the executable before its repair.
      if (runtimes::isCodexExecFormatError(started.error()) &&
          runtimes::repairCorruptManagedCodexRuntime(exe.found, "exec_format", started.error().text())) {
        out.runtimeRepaired = true;
        return out;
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
      out.abandoned = true;
      break;
    }
    std::string productName = plan.productName();
    client->setKavrinoServerName(productName);
    // The names this client accepts are the user's servers, the product's server and, in credits
    // mode, the harness. They are set before initialize is sent, so they are in place for the
    // whole exchange.
    std::set<std::string> approved(userServers.begin(), userServers.end());
    approved.insert(productName);
    if (plan.creditsMode) approved.insert("kavrino_harness");
    client->setApprovedMCPServers(std::move(approved));
    if (attempt == 1 && trace) trace->MarkProcessStart(base::clock().wallNow());
    base::Json init = {{"clientInfo", {{"name", "kavrino_desktop"}, {"title", "Kavrino Desktop"}, {"version", "0.1.0"}}},
                       {"capabilities", {{"experimentalApi", true}}}};
    auto r = client->sendRequestWithTimeout("initialize", init, std::chrono::nanoseconds(gInitializeTimeoutNs.load()));
    base::Status ok;
    // The notification follows a successful reply and counts as part of the handshake: if it
    // cannot be sent, the attempt is handled like a failed initialize.
    if (r) ok = client->notify("initialized", base::Json::object());
    else ok = base::fail(r.error());
    unlock();
    if (ok) {
      // Clears the error of a first attempt. launchAdopt treats any failure left here as a failed
      // launch, even when a client is present.
      failure.reset();
      break;
    }
    base::Error err = ok.error();
    // Judged before the engine's own detail is added to the text. Otherwise a phrase such as
    // "broken pipe" in that detail could turn a final error into a retryable one.
    bool retryable = isRetryableCodexInitializeError(&err);
    if (std::string detail = client->startupFailureDetail(); !detail.empty())
      err = base::Error(err.text() + " (codex: " + detail + ")");
    // The process is stopped and taken out of the launch registry, but the pointer is kept until
    // the log line has read its stderr summary.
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
  return out;
}

// The chat takes the initialized app-server and records what it was launched with.
base::Result<CodexLaunch> launchAdopt(session::ClaudeSession& s, uint64_t generation, const LaunchStart& start,
                                      const LaunchCommand& cmd, const CodexLaunchInputs& wanted,
                                      const LaunchExecutable& exe, const runtimes::CodexLaunchHome& home) {
  const std::string& mcpConfigPath = wanted.mcpConfigPath;
  const std::function<void()>& cleanup = cmd.cleanup;
  const CodexClientPtr& client = start.client;
  // An abandoned launch gives back what it was handed: the chat is gone or stopped, so
  // its configuration (with the servers' secrets) goes once no turn holds it.
  auto releaseAbandoned = [&] {
    cleanup();
    extensions::retireMCPConfig(mcpConfigPath);
  };
  // Tested before the failure, because both can be set: a first attempt fails, then the chat is
  // stopped during the pause. That case has to be reported as an interruption and not as an
  // initialize error.
  if (start.abandoned) {
    releaseAbandoned();
    KLOG("[CODEX][LAUNCH] abandoned: session={} was stopped or torn down during the launch", s.sessionID);
    return base::fail(errCodexPromptInterrupted());
  }
  // Here the chat still exists, so the launch's own files are released but its MCP config is left
  // in place, unlike in the abandoned case.
  if (start.failure || !client) {
    cleanup();
    runtimes::logCodexMCPHealth(cmd.summary.logPath);
    base::Error cause = start.failure.value_or(base::Error("no client"));
    return base::fail(base::wrap(cause, "codex app-server initialize failed"));
  }

  std::function<void()> oldRelease;
  std::string oldPath;
  // Adopted only while still registered under this generation: otherwise the teardown
  // took it (or is about to), and the chat must not hold it.
  const bool adopted = session::adoptCodexLaunch(s, client, generation, [&] {
    s.codexClient = client;
    s.codexPersistentRunning = true;
    s.codexPersistentApiKey = wanted.apiKey;
    // The old hold and path are carried out of the callback for the handover below. The explicit
    // null matters because a moved-from std::function has no specified content.
    oldRelease = std::move(s.codexPersistentMCPRelease);
    s.codexPersistentMCPRelease = nullptr;
    oldPath = s.codexPersistentMCPPath;
    s.codexPersistentMCPPath = mcpConfigPath;
    s.codexPersistentUseKavrinoCredits = wanted.credits;
    s.codexPersistentCreditRoutePriority = wanted.routePriority;
    s.codexPersistentBillingTurnID = wanted.billingTurnID;
    s.codexPersistentProviderBaseURL = wanted.providerBaseURL;
    s.codexPersistentTurnProxyOpens = s.codexTurnProxyOpens;
    s.codexPersistentTurnProxyServeFailures = s.codexTurnProxyServeFailures;
    // With this the session holds the cleanup, which is why the successful path below does not run
    // it: the files have to last as long as the process that uses them.
    s.codexPersistentCleanup = cleanup;
    s.codexPersistentCodeModeDisabled = exe.codeModeOff;
    s.codexPersistentPairGeneration = exe.pairGeneration;
    s.codexPersistentMCPPlanFingerprint = cmd.plan.fingerprint();
    s.codexPersistentCodexConfigStat = cmd.configStat;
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
      extensions::adoptPersistentMCPConfig(oldPath, mcpConfigPath, std::move(oldRelease));
  // The lock was released after adoption, so another launch or a teardown may have replaced the
  // client. The hold is stored only if both the client and the path are still this launch's.
  // Otherwise release stays set and is called below, after mu is unlocked.
  if (release) {
    std::lock_guard lock(s.mu);
    if (s.codexClient == client && s.codexPersistentMCPPath == mcpConfigPath) {
      s.codexPersistentMCPRelease = std::move(release);
      release = nullptr;
    }
  }
  if (release) release();
  return CodexLaunch{client, cmd.summary.logPath, cmd.summary.summary};
}

}  // namespace

// Tries the cheap way first and goes on to a full launch if the warm client cannot serve. The
// generation is fixed at the start and handed to each later stage, so a stop at any point in
// between is measured against the same number.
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
  // Normalised and trimmed before use, so differences in spelling or blanks alone do not look like
  // changed inputs and force a restart.
  std::string routePriority = agentenv::normalizeKavrinoCreditRoutePriority(rawRoutePriority);
  std::string billingTurnID = base::trimSpaceCopy(rawBillingTurnID);
  agentenv::CodexTurnCarriers carriers = prepareCodexTurnCarriers(s, credits, billingTurnID, s.GetMessageIndex());

  const LaunchWarmState warm = launchReadWarmState(s);
  runtimes::CodexLaunchHome home = runtimes::codexLaunchHome(warm.apiKey, credits);
  // Unpins the recovery home when the function returns, whichever path it takes: reuse, an error,
  // the repeated launch or success. Until then the home stays pinned while the process starts in
  // it.
  struct Unpin {
    std::string home;
    ~Unpin() { runtimes::unpinCodexConfigRecoveryHome(home); }
  } unpinHome{home.home};
  // The billing turn and the proxy address come from the prepared carriers and not from the raw
  // arguments. These same values are compared with the warm client's and recorded at adoption, so
  // both sides of the next comparison have one source.
  const CodexLaunchInputs wanted{.apiKey = warm.apiKey,
                                 .mcpConfigPath = mcpConfigPath,
                                 .credits = credits,
                                 .routePriority = routePriority,
                                 .billingTurnID = carriers.billingTurnID,
                                 .providerBaseURL = carriers.proxyBaseURL,
                                 .codexHome = home.home};
  if (auto reused = launchReuseWarmClient(s, warm, wanted)) return *reused;

  auto findStarted = std::chrono::steady_clock::now();
  auto executable = runtimes::FindCodexBinary();
  auto trace = s.getActiveLatencyTrace();
  if (trace) trace->SetFindBinaryDuration(std::chrono::steady_clock::now() - findStarted);
  if (!executable) return base::fail(executable.error());

  codexLaunchStepTimer timer;
  const LaunchExecutable exe = launchPrepareRuntime(*executable, timer);
  auto command = launchBuildCommand(wanted, exe, home, trace);
  // Nothing to release here: launchBuildCommand runs its cleanup itself before it returns an
  // error.
  if (!command) return base::fail(command.error());
  timer.mark("plan");

  LaunchStart start = launchStartAndInitialize(s, generation, exe, *command, home.home, trace);
  if (start.runtimeRepaired) {
    // The second pass writes its own files, so those of the first are released before it. It
    // starts from the raw arguments and finds and prepares the executable again, but keeps the
    // same generation, so a stop during the repair still ends the launch.
    command->cleanup();
    KLOG("[CODEX][RUNTIME-HEAL] Retrying app-server start once after runtime repair");
    return ensurePersistentCodexClient(s, mcpConfigPath, credits, rawRoutePriority, rawBillingTurnID, generation);
  }
  timer.mark("initialize");
  KLOG("[CODEX][LAUNCH] steps_ms {}", timer.text());
  return launchAdopt(s, generation, start, *command, wanted, exe, home);
}

base::Result<CodexLaunch> restartPersistentCodexClient(session::ClaudeSession& s, const std::string& mcpConfigPath,
                                                       bool credits, const std::string& routePriority,
                                                       const std::string& billingTurnID) {
  // The engine is taken out of the session first, then stopped, and its files are released last,
  // once the process no longer needs them. If the new launch fails, the chat is left without the
  // old engine.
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
    // The client is copied under mu and used after the lock is gone, as steering may wait up to 20
    // s for the engine.
    std::lock_guard lock(s.mu);
    client = std::static_pointer_cast<codexAppServerClient>(s.codexClient);
    running = s.codexPersistentRunning;
  }
  if (!client || !running || !client->isAlive()) return base::fail("no active Codex app-server session to steer");
  // A finished turn gets its own error with the marker steer_turn_finished, which sets it apart
  // from the case above where no app-server is running.
  if (s.codexParentTurnHasEnded())
    return base::fail(base::Error("no active turn to steer: the previous turn already finished", "steer_turn_finished"));
  return admitCodexSteer(s, [&] { return steerActiveTurn(*client, text, images, 20s); });
}

}  // namespace kavrino::codex
