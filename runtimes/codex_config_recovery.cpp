/*
 * Handles a Codex start that failed on the user's config.toml, either by restarting the chat in a
 * recovery home or by ending it with an explanatory error. codexConfigRefusal marks a confirmed
 * failure with its own error kind, and recoverFromCodexUserConfigFailure looks for that kind so it
 * can reuse the stored verdict instead of diagnosing again. A launch asks codexLaunchHome which
 * folder to use. Afterwards the session's codexPersistentCodexHome tells whether a recovery home
 * is in use, and both the notice and the guard against a second recovery depend on it.
 */
#include "runtimes/codex_config_recovery.h"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "feed/context_usage.h"
#include "mcp/site_events.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_fs_errors.h"
#include "runtimes/codex_recovery_homes.h"
#include "runtimes/hooks.h"

namespace kavrino::runtimes {

namespace {

std::mutex gPosterMu;
std::function<void(const std::string&, const std::string&)> gPoster;  // guarded by gPosterMu; null: the POST

void postCodexConfigRecoveryEvent(const std::string& apiKey, const std::string& body) {
  // The poster is copied under the lock and called without it, so a slow poster doesn't hold up
  // the setter.
  std::function<void(const std::string&, const std::string&)> poster;
  {
    std::lock_guard lock(gPosterMu);
    poster = gPoster;
  }
  if (poster) return poster(apiKey, body);
  (void)mcp::postSiteAnalyticsEvent(apiKey, body);  // every failure is silent
}

// The phrases are put in the middle of a sentence, after a colon or inside brackets, so they start
// in lower case and carry no full stop. An unknown class, or the empty one used for a null
// verdict, gets the last phrase.
std::string reasonPhrase(const std::string& cls) {
  if (cls == "value") return "a setting in it has a value Codex doesn't accept";
  if (cls == "syntax") return "it isn't valid TOML";
  if (cls == "encoding") return "it contains characters that aren't plain text (it may be damaged)";
  if (cls == "duplicate") return "a setting is listed twice";
  if (cls == "unreadable")
    return "it can't be opened (it may be locked by another program or have restricted permissions)";
  return "Codex can't read it";
}

// Takes s.mu itself, so it is called with that lock released.
bool runsInRecoveryHome(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return !s.codexPersistentCodexHome.empty();
}

std::string sessionKey(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.apiKey;
}

std::string clientArch() {
  std::string arch = platform::archName();
  return arch == "amd64" ? "x64" : arch;
}

}  // namespace

// An empty result means the launch uses the user's own folder. The peek only asks whether a
// verdict is stored; currentCodexConfigVerdict can still return null, for instance once the user
// has edited the file, and the chat then goes back to its normal home.
CodexLaunchHome codexLaunchHome(const std::string& apiKey, bool credits) {
  if (!credits || !peekCodexConfigVerdict() || !codexConfigRecoveryOn(apiKey)) return {};
  codexConfigVerdictPtr v = currentCodexConfigVerdict();
  if (!v) return {};
  auto home = prepareCodexConfigRecoveryHome();
  if (!home) {
    // Only the error's class is logged, which keeps the user's paths out of the log.
    KLOG("[CODEX][CONFIG] no recovery home ({}); the launch uses the user's Codex folder",
         codexFSErrClassForLog(&home.error()));
    return {};
  }
  return CodexLaunchHome{*home, v};
}

std::string codexBinaryForConfigCheck() {
  auto found = FindCodexBinary();
  return found ? *found : std::string();
}

// The tests run from cheap to costly: error text and session state first, then the search for the
// executable, then the diagnosis. The engine's error stays inside the result as its cause, where
// the recovery step picks it up again.
std::optional<base::Error> codexConfigRefusal(session::ClaudeSession& s, const base::Error& err) {
  if (!isCodexEngineConfigLoadError(&err) || runsInRecoveryHome(s)) return std::nullopt;
  std::string codex = codexBinaryForConfigCheck();
  if (codex.empty()) return std::nullopt;
  if (!diagnoseCodexUserConfigFailure(&err, codex)) return std::nullopt;
  return base::wrap(err, "").withKind(std::string(kCodexConfigRefusedKind));
}

// With handled false the other fields stay empty. With handled true, error tells whether the turn
// can go on, and client may be set next to an error because the restart had already happened.
CodexConfigRecoveryResult recoverFromCodexUserConfigFailure(session::ClaudeSession& s, const base::Error& err,
                                                            const CodexThreadSetupStep& setup,
                                                            const std::string& threadID,
                                                            const std::string& mcpConfigPath, bool credits,
                                                            const std::string& routePriority,
                                                            const std::string& billingTurnID,
                                                            const session::StreamCallback& onMessage) {
  CodexConfigRecoveryResult out;
  if (runsInRecoveryHome(s)) return out;  // a recovery never recovers again
  codexConfigVerdictPtr verdict;
  base::Error report = err;
  bool refused = false;
  // The refusal may have been wrapped again on its way here, so the whole cause chain is searched.
  // Its cause, the engine's own error, is what gets reported if recovery fails.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kCodexConfigRefusedKind) {
      refused = true;
      if (e->cause() != nullptr) report = *e->cause();
      break;
    }
  }
  if (refused) {
    // A refusal is only made after a confirmed diagnosis, so the stored verdict is enough and no
    // executable is needed.
    verdict = peekCodexConfigVerdict();
  } else {
    std::string codex = codexBinaryForConfigCheck();
    if (codex.empty()) return out;
    verdict = diagnoseCodexUserConfigFailure(&err, codex);
  }
  if (!verdict) return out;

  if (!credits) {
    // An own-key chat returns before the restart and never reaches noteCodexConfigRecoveryForTurn,
    // so its report is made here.
    reportCodexConfigRecovery(sessionKey(s), false, verdict);
    out.handled = true;
    out.error = base::Error(codexConfigBYOKMessage(verdict.get()), std::string(kCodexConfigBYOKKind));
    return out;
  }
  auto restarted = runtimeHooks().restartPersistentCodexClient(s, mcpConfigPath, true, routePriority, billingTurnID);
  if (!restarted) return out;
  out.handled = true;
  out.client = restarted->client;
  out.launchSummary = restarted->launchSummary;
  out.mcpHealthLogPath = restarted->mcpHealthLogPath;
  // The restart can still land in the user's folder, for instance when no recovery home could be
  // made. The same file would fail there again, so the thread isn't set up and the engine's error
  // is returned.
  if (!runsInRecoveryHome(s)) {
    out.error = report;
    return out;
  }
  // Comes before the set-up, so the user learns about the missing settings even if the set-up then
  // fails.
  noteCodexConfigRecoveryForTurn(s, onMessage, true);
  auto again = setup(restarted->client, threadID);
  if (!again) {
    out.error = again.error();
    return out;
  }
  // The set-up may hand back a different client from the one it was given; its choice replaces the
  // restarted one.
  out.client = again->client;
  out.threadResponse = std::move(again->threadResponse);
  out.prompt = std::move(again->prompt);
  return out;
}

void noteCodexConfigRecoveryForTurn(session::ClaudeSession& s, const session::StreamCallback& onMessage, bool credits) {
  std::string home, key;
  codexConfigVerdictPtr verdict;
  bool alreadySent;
  {
    // Reading and setting codexConfigNoticeSent under one lock lets just one of two concurrent
    // calls see it unset, so the chat gets a single notice.
    std::lock_guard lock(s.mu);
    home = s.codexPersistentCodexHome;
    verdict = s.codexLaunchVerdict;
    alreadySent = s.codexConfigNoticeSent;
    key = s.apiKey;
    if (!home.empty() && verdict) s.codexConfigNoticeSent = true;
  }
  if (home.empty() || !verdict) return;
  reportCodexConfigRecovery(key, credits, verdict);
  if (alreadySent || !onMessage) return;
  desktopwire::StreamMessage msg;
  msg.Type = "claude_session_notice";
  msg.Content = base::dumpJson(base::Json{{"text", codexConfigCreditsNotice(verdict.get())}});
  onMessage(std::move(msg));
}

bool isCodexThreadActiveWriterError(const base::Error* err) {
  return err != nullptr && base::toLowerAscii(err->text()).find("already has an active writer") != std::string::npos;
}

base::Json codexConfigRecoveryEventBody(bool credits, const codexConfigVerdict& v) {
  return base::Json{
      {"event_type", "provider_fail"},
      {"source", "helper_codex_config"},
      {"reason", credits ? "codex_config_unreadable_credits_recovered" : "codex_config_unreadable_byok_blocked"},
      {"provider", "codex"},
      {"model", "none"},
      {"use_kavrino_credits", credits},
      {"source_mode", platform::osName()},
      {"route_priority", v.reasonClass},
      {"duration_ms", v.line},
      {"threshold_ms", v.column},
      {"client", {{"helper_md5", platform::helperExecutableHash()}, {"arch", clientArch()}}},
  };
}

void reportCodexConfigRecovery(const std::string& apiKey, bool credits, const codexConfigVerdictPtr& v) {
  // A blank key returns before the mark below is set, so it doesn't use up the one report for this
  // outcome and class.
  if (!v || base::trimSpace(apiKey).empty()) return;
  std::string reason = credits ? "codex_config_unreadable_credits_recovered" : "codex_config_unreadable_byok_blocked";
  // The mark's key joins outcome and class, such as
  // "codex_config_unreadable_byok_blocked|duplicate", so the same class is reported separately for
  // credits and own-key chats.
  if (!markCodexConfigEventReported(reason + "|" + v->reasonClass)) return;
  std::string body = base::dumpJson(codexConfigRecoveryEventBody(credits, *v));
  base::startDetachedOrLog("[CODEX]", "the config recovery report",
                           [key = apiKey, body = std::move(body)] { postCodexConfigRecoveryEvent(key, body); });
}

std::string codexConfigFileName() {
  std::string home = base::trimSpaceCopy(platform::homeDir());
  // The folders are compared before CODEX_HOME is looked at, so a CODEX_HOME that points at the
  // default folder still gives the familiar path.
  if (!home.empty() && sameCodexDirTarget(feed::codexHomeDir(), base::joinPath(home, ".codex")))
    return "~/.codex/config.toml";
  if (!base::env::trimmed("CODEX_HOME").empty()) return "config.toml in your Codex folder (the CODEX_HOME setting)";
  return "~/.codex/config.toml";
}

std::string codexConfigCreditsNotice(const codexConfigVerdict* v) {
  return "Codex can't use your settings file " + codexConfigFileName() + (v ? v->position() : "") + ": " +
         reasonPhrase(v ? v->reasonClass : "") +
         ". This Kavrino Credits chat runs without your own Codex settings: your config.toml, AGENTS.md, Codex "
         "skills and rules from that folder are not used. Kavrino didn't change the file. Your chats are kept as "
         "usual. Codex with your own sign-in can't start until the file is fixed.";
}

std::string codexConfigBYOKMessage(const codexConfigVerdict* v) {
  return "Codex can't start this chat: your settings file " + codexConfigFileName() + " can't be used" +
         (v ? v->position() : "") + " (" + reasonPhrase(v ? v->reasonClass : "") +
         "). Kavrino didn't change it. Make a copy of the file first, then open it in a text editor and fix that "
         "line; if the copy is safe and the file is damaged, you can empty it. Or switch this chat to Kavrino "
         "Credits, which doesn't need that file. Nothing was sent to the model. (codex_config_unreadable)";
}

void setCodexConfigEventPosterForTesting(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gPosterMu);
  gPoster = std::move(fn);
}

}  // namespace kavrino::runtimes
