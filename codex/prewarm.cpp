/*
 * Warms up a Codex thread before a chat's first prompt. The request handler filters the message,
 * finds or registers the session, claims the prewarm and hands the work to a detached task. That
 * task builds the MCP config, launches the app-server, starts a thread and publishes it into the
 * session. The generation read at the start travels through launch and publishing, so a teardown
 * in between makes the publishing fail. Every successful claim must be paired with
 * FinishCodexPrewarm, whichever way the work ends.
 */
#include "codex/prewarm.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/carriers.h"
#include "codex/instructions.h"
#include "codex/launch.h"
#include "codex/requests.h"
#include "codex/supervision/engine_errors.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/normalize.h"
#include "agentenv/session_manager.h"
#include "extensions/skill_sets.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

// Accepts a null set, so callers need no check of their own.
void unpin(const std::shared_ptr<extensions::userSkillSet>& set) {
  if (set) extensions::unpinUserSkillSet(set);
}

std::string elapsedText(std::chrono::steady_clock::time_point start) {
  return base::goDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
}

// Runs on the detached task. The reference parameters point into the task's own copies, and s
// keeps the session alive until the end.
void runPrewarm(const session::ClaudeSessionPtr& s, const desktopwire::InferenceRequest& req, const std::string& key,
                const std::string& chatID, bool credits, const std::string& model, const std::string& tier,
                const std::string& routePriority) {
  auto start = std::chrono::steady_clock::now();
  // Declared before any early return, so the claim is given back on each way out, including the
  // skip for a missing config.
  struct Finish {
    session::ClaudeSession& s;
    ~Finish() { s.FinishCodexPrewarm(); }
  } finish{*s};
  {
    std::lock_guard lock(s->mu);
    s->apiKey = key;
  }
  // The prewarm counts as message 1. The same index goes to the carriers and the MCP config below,
  // so the three must change together.
  s->SetMessageIndex(1);
  // With credits off, the billing id stays empty, and an empty id leaves the auth token empty too.
  std::string billingTurnID = credits ? agentenv::codexKavrinoCreditsBillingTurnID(*s, true) : "";
  std::string auth = billingTurnID.empty() ? "" : agentenv::managedBillingAuthToken(key, billingTurnID);
  agentenv::CodexTurnCarriers carriers = prepareCodexTurnCarriers(*s, credits, billingTurnID, 1);
  std::string path = agentenv::BuildMCPConfig(key, req.ProjectDir, chatID, 1, req.SourcecontrolState,
                                             {billingTurnID, auth, carriers.turnStateFile});
  if (base::trimSpace(path).empty()) {
    KLOG("[PREWARM] Skipped for {}: MCP config build failed", chatID);
    return;
  }
  // The registration is held while the thread is being set up and released only after
  // PrewarmCodexThread has returned, on success and failure alike. The callback may be empty,
  // hence the check before the call.
  agentenv::Release release = agentenv::mcpConfigHooks().registerMCPConfigHeld(*s, path);
  auto status = PrewarmCodexThread(*s, path, model, tier, credits, routePriority, billingTurnID);
  if (!status) {
    KLOG("[PREWARM] Failed for {} after {} (first prompt will cold-start): {}", chatID, elapsedText(start),
         supervision::codexEngineErrForLog(&status.error()));
  } else {
    KLOG("[PREWARM] Codex session {} warm in {} (model={} kavrinoCredits={})", chatID, elapsedText(start), model,
         credits);
  }
  if (release) release();
}

}  // namespace

// Works in a fixed order: launch, pin the skills, start the thread, publish, then wait for the MCP
// tools. Failures up to the publishing are returned, and the two cleanup objects undo the work;
// after it the result is success, even when the tools are not ready.
base::Status PrewarmCodexThread(session::ClaudeSession& s, const std::string& mcpConfigPath, const std::string& model,
                                const std::string& serviceTier, bool credits, const std::string& routePriority,
                                const std::string& billingTurnID) {
  // Read before the launch. Read later, it could already include a teardown, and a stale thread
  // would pass for a current one.
  uint64_t generation = s.codexPrewarmGeneration();
  // The prewarm's own generation: a teardown after it began ends the launch too.
  auto launched = ensurePersistentCodexClient(s, mcpConfigPath, credits, routePriority, billingTurnID, generation);
  if (!launched) return base::fail(launched.error());
  CodexClientPtr client = launched->client;

  bool parked = false;
  // Unless the thread is parked: after a teardown the launch must not outlive it.
  struct ClientCleanup {
    session::ClaudeSession& s;
    CodexClientPtr client;
    uint64_t generation;
    bool& parked;
    ~ClientCleanup() {
      if (parked || s.codexLifecycleGeneration() == generation) return;
      bool current;
      {
        // The lock covers only the comparison; the kill or shutdown runs after it is released.
        std::lock_guard lock(s.mu);
        current = s.codexClient == client;
      }
      if (current) s.killProcesses(false);
      else client->shutdown();
    }
  } clientCleanup{s, client, generation, parked};

  // A new session takes the skills of the latest "set_skills"; the set stays pinned while
  // the thread waits.
  auto skillSet = s.fillSkillSetIfEmpty(extensions::hintedUserSkillSet());
  extensions::rememberAndPinUserSkillSet(skillSet);
  // Until the thread is parked, this function owns the pin and must drop it on failure. Afterwards
  // the pin stays with the parked thread.
  struct SkillCleanup {
    std::shared_ptr<extensions::userSkillSet> set;
    bool& parked;
    ~SkillCleanup() {
      if (!parked) unpin(set);
    }
  } skillCleanup{skillSet, parked};

  // The client may be a reused one, so notifications it queued earlier are dropped before the new
  // thread starts.
  client->drainNotifications();
  std::string projectDir;
  {
    // Copied under the lock, so the request below, which may take 90 s, runs without holding it.
    std::lock_guard lock(s.mu);
    projectDir = s.projectDir;
  }
  // The instructions a turn of this model would give its thread, so the parked thread
  // can serve the first prompt as it stands.
  std::string instructions = buildCodexDeveloperInstructionsWithSkills(s, credits, skillSet, {model});
  auto result = client->sendRequestWithTimeout(
      "thread/start", buildCodexAppServerThreadParams(projectDir, model, serviceTier, credits, "", instructions), 90s);
  if (!result) return base::fail(base::wrap(result.error(), "prewarm thread/start failed"));
  std::string threadID = codexAppServerThreadID(*result);
  if (threadID.empty()) return base::fail("prewarm thread/start returned no thread id");
  std::vector<std::shared_ptr<extensions::userSkillSet>> toUnpin;
  bool published =
      s.publishCodexPrewarmedThread(generation, client, threadID, credits, model, skillSet, serviceTier, toUnpin);
  // These sets are unpinned whether or not the publishing succeeded, so this loop must stay ahead
  // of the return below.
  for (const auto& set : toUnpin) unpin(set);
  if (!published) return base::fail("prewarm superseded by session teardown");
  // Set only after the publishing succeeded; it disarms both cleanups.
  parked = true;

  std::string server = client->kavrinoMCPName();
  // The thread is already published, so a slow MCP server is only logged. Each wait is limited to
  // 8 s, so with credits the two can take about 16 s together.
  if (auto names = waitForMCPServerToolNames(*client, server, threadID, 8s); !names)
    KLOG("[PREWARM] MCP readiness inconclusive for {}: {}", s.sessionID,
         supervision::sanitizeCodexEngineErrorForLog(names.error().text()));
  if (credits) {
    if (auto names = waitForMCPServerToolNames(*client, "kavrino_harness", threadID, 8s); !names)
      KLOG("[PREWARM] Harness MCP readiness inconclusive for {}: {}", s.sessionID,
           supervision::sanitizeCodexEngineErrorForLog(names.error().text()));
  }
  return {};
}

void handleCodexPrewarmRequest(const desktopwire::InferenceRequest& req) {
  std::string chatID = base::trimSpaceCopy(req.SessionID);
  std::string key = base::trimSpaceCopy(req.APIKey);
  std::string provider = agentenv::normalizeRequestedProvider(req.Provider);
  if (chatID.empty() || key.empty() || provider != "codex") return;
  // An explicit UseKavrinoCredits wins. Without it the choice is the opposite of
  // BringYourOwnAISubscription, so a request that sends only false there uses credits. With
  // neither field set, credits are off.
  bool credits = req.UseKavrinoCredits ? *req.UseKavrinoCredits
                                       : (req.BringYourOwnAISubscription ? !*req.BringYourOwnAISubscription : false);
  std::string model = agentenv::normalizeRequestedModel("codex", req.Model);
  std::string tier = agentenv::normalizeRequestedServiceTier("codex", model, req.ServiceTier);
  std::string routePriority = credits ? req.KavrinoCreditRoutePriority : "";

  auto& registry = agentenv::sessionManager();
  session::ClaudeSessionPtr s = registry.Get(chatID);
  if (s && (s->IsCodexPersistentRunning() || s->IsCodexThreadPrewarmed())) return;
  if (!s) {
    s = session::NewClaudeSession(chatID, req.ProjectDir);
    {
      // The provider is set before the session is registered, so a lookup cannot find it without
      // one.
      std::lock_guard lock(s->mu);
      s->provider = "codex";
    }
    registry.Add(chatID, s);
    KLOG("[PREWARM] Created codex session {} ahead of first prompt", chatID);
  }
  // A false result means no claim was taken, so no FinishCodexPrewarm is owed.
  if (!s->BeginCodexPrewarm()) return;
  // The chat's session may have been replaced or removed since the lookup. Warming one that the
  // registry no longer returns would be wasted, so the claim is given back.
  if (registry.Get(chatID) != s) {
    s->FinishCodexPrewarm();
    return;
  }
  // Everything is captured by value because req belongs to the caller, which may be gone before
  // the task runs. If the task cannot start, runPrewarm never gets to give the claim back, so that
  // happens here.
  if (!base::startDetachedOrLog("[PREWARM]", "the codex prewarm", [s, req, key, chatID, credits, model, tier,
                                                                   routePriority] {
        runPrewarm(s, req, key, chatID, credits, model, tier, routePriority);
      })) {
    s->FinishCodexPrewarm();
  }
}

}  // namespace kavrino::codex
