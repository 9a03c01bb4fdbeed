/*
 * Sends a turn's edited scripts to Studio one after another and sorts them into saved, removed or
 * failed. commitCodexTurnEndChanges walks the list under a context that ends with the turn's save
 * budget or a kill; codexCommitOneChange adds the place check and a single retry;
 * codexCommitSender does the request. The answer is turned into a kind, and that kind steers the
 * retry, the removal check and whether later scripts are still sent.
 */
#include "sourcecontrol/turn_end_commit.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/mcpwire/log_redaction.h"
#include "internal/mcpwire/wire.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/removed_scripts.h"
#include "sourcecontrol/turn_end_collect.h"

namespace kavrino::sourcecontrol {

namespace {

using namespace std::chrono_literals;

codexAutoCommitError commitError(std::string kind, std::string msg, std::string reason = "") {
  return {std::move(kind), std::move(msg), std::move(reason)};
}

// Reads the outcome in layers: transport error, HTTP status, JSON-RPC body, then the tool's own
// error text. The first layer that fails decides the kind. The request's context is derived from
// ctx, so cancelling the run also ends a request in progress.
std::optional<codexAutoCommitError> edgeCommitSender(const base::ContextPtr& ctx, const std::string& apiKey,
                                                     const std::string& path, const std::string& content,
                                                     const std::string& oldContent) {
  base::Json params = base::Json::object();
  params["arguments"] = base::Json::object();
  params["arguments"]["content"] = content;
  params["arguments"]["oldContent"] = oldContent;
  params["arguments"]["path"] = path;
  params["name"] = "kavrino_sourcecontrol_commitscript";
  base::Json request = base::Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "tools/call";
  request["params"] = std::move(params);

  base::ContextPtr parent = ctx ? ctx : base::Context::background();
  base::ContextPtr reqCtx = base::Context::withTimeout(parent, kCodexCommitRequestTimeout);
  base::net::ClientRequest http;
  http.method = "POST";
  std::string key = base::trimSpaceCopy(apiKey);
  http.url = mcp::resolveEdgeURLForAPIKey(key) + "/httpmcpserver/" + base::net::escapePathSegment(key);
  // Invalid UTF-8 in a script is replaced, as the service's own encoder does.
  http.body = request.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  http.headers.set("Content-Type", "application/json");
  http.maxBodyBytes = kCodexCommitResponseLimit;
  // A second send is left to codexCommitOneChange, which first checks the time left and, for
  // guarded changes, the place.
  http.mayResend = false;
  auto resp = mcp::edgeClient().fetch(http, reqCtx);
  if (!resp) {
    const base::Error& err = resp.error();
    if (err.hasKind("too_large")) {
      return commitError("transient", "failed to decode commit response: " + err.text());
    }
    // Must come before the timeout test: reqCtx is done as well once its parent is cancelled, and
    // a stop would then be reported as Studio not answering in time.
    if (parent->done() && parent->err() && parent->err()->kind() == "canceled") {
      return commitError("transient", "stopped before Studio answered", "stopped while saving");
    }
    if (err.hasKind("timeout") || reqCtx->done()) return commitError("transient", "Studio didn't answer in time");
    // The key is part of the URL, so a transport error's text may carry it and is scrubbed before
    // it can reach a log.
    return commitError("transient", "cannot reach server: " + mcpwire::scrubKavrinoAPIKeysForLog(err.text()));
  }
  if (resp->status != 200) {
    bool transient = resp->status == 429 || resp->status >= 500;
    return commitError(transient ? "transient" : "other", fmt::format("edge server error {}", resp->status));
  }
  // Parsed here first because mcpToolErrorText returns an empty text for a body it can't parse,
  // and empty means success below.
  auto parsed = mcpwire::parseResponse(resp->body);
  if (!parsed) return commitError("transient", "failed to decode commit response: " + parsed.error().text());
  std::string text = mcpToolErrorText(resp->body);
  if (text.empty()) return std::nullopt;
  if (codexCommitErrorIsScriptMissing(text, path)) return commitError("removed", text);
  return commitError(classifyCommitToolError(text), text);
}

}  // namespace

std::function<std::optional<codexAutoCommitError>(const base::ContextPtr&, const std::string&, const std::string&,
                                                  const std::string&, const std::string&)>
    codexCommitSender = edgeCommitSender;

// A JSON-RPC error wins over the result. Otherwise the text is empty unless the result is an
// object whose isError is true; then the non-blank text items are joined, so "a" and " b " give
// "a; b". With no usable item a fixed text is returned, since empty would mean success.
std::string mcpToolErrorText(const std::optional<std::string>& responseText) {
  if (!responseText) return "empty response";
  auto parsed = mcpwire::parseResponse(*responseText);
  if (!parsed) return "";
  if (parsed->Error) return parsed->Error->Message;
  if (parsed->Result.empty()) return "";
  auto result = base::parseJson(parsed->Result);
  if (!result || !result->is_object()) return "";
  auto isError = result->find("isError");
  if (isError == result->end() || !isError->is_boolean() || !isError->get<bool>()) return "";
  std::vector<std::string> texts;
  auto content = result->find("content");
  if (content != result->end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto t = item.find("text");
      if (t == item.end() || !t->is_string()) continue;
      std::string s = base::trimSpaceCopy(t->get<std::string>());
      if (!s.empty()) texts.push_back(std::move(s));
    }
  }
  if (texts.empty()) return "tool call failed";
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "; " : "") + texts[i];
  return out;
}

// The conflict phrase is tested first, so a text that also says "Timeout waiting for Studio" stays
// a conflict and isn't retried.
codexAutoCommitFailureKind classifyCommitToolError(const std::string& text) {
  std::string lower = base::toLowerAscii(text);
  if (lower.find("changed in studio after it was requested") != std::string::npos) return "conflict";
  for (const char* phrase :
       {"timeout waiting for studio", "didn't answer", "is not connected to kavrino", "not connected", "plugin socket"}) {
    if (lower.find(phrase) != std::string::npos) return "transient";
  }
  return "other";
}

// What follows the prefix must be exactly the path that was sent: "Error: Could not find
// game.Workspace.Door" matches for game.Workspace.Door but not for game.Workspace.Lamp. The path
// must also parse for a Studio lookup.
bool codexCommitErrorIsScriptMissing(const std::string& text, const std::string& path) {
  std::string_view t = base::trimSpace(text);
  std::string_view p = base::trimSpace(path);
  constexpr std::string_view prefix = "Error: Could not find ";
  if (!base::startsWith(t, prefix) || p.empty()) return false;
  return base::trimSpace(t.substr(prefix.size())) == p && codexStudioPathLookupParses(std::string(p));
}

// A done context gives zero, so a comparison with kCodexCommitMinTimeLeft also catches a kill.
// Without a context or a deadline the full request timeout is assumed.
std::chrono::nanoseconds codexSaveTimeLeft(const base::ContextPtr& ctx) {
  if (!ctx) return kCodexCommitRequestTimeout;
  if (ctx->done()) return 0ns;
  auto left = ctx->remaining();
  return left ? *left : kCodexCommitRequestTimeout;
}

// For adopted or place-guarded changes the place is verified before a send, and again before the
// retry, because the first check says nothing about the place open by then. A failed check is
// returned like a commit error.
std::optional<codexAutoCommitError> codexCommitOneChange(const base::ContextPtr& ctx, const std::string& apiKey,
                                                         const codexUncommittedScriptChange& change) {
  bool guard = change.Adopted || change.PlaceGuard;
  if (guard) {
    if (auto err = codexVerifyMirrorPlace(ctx, apiKey, change.PlaceID)) return err;
  }
  auto err = codexCommitSender(ctx, apiKey, change.ScriptPath, change.EditedContent, change.BaselineContent);
  // A transient failure is repeated once, and not with under 10 seconds left. A cancelled run has
  // zero left, so it gets no retry.
  if (err && err->kind == "transient" && codexSaveTimeLeft(ctx) >= kCodexCommitMinTimeLeft) {
    KLOG("[CODEX][AUTOCOMMIT] transient commit failure path={} err={}; retrying once", base::goQuote(change.ScriptPath),
         err->msg);
    if (guard) {
      if (auto placeErr = codexVerifyMirrorPlace(ctx, apiKey, change.PlaceID)) return placeErr;
    }
    return codexCommitSender(ctx, apiKey, change.ScriptPath, change.EditedContent, change.BaselineContent);
  }
  return err;
}

// Handles the changes in list order; each ends in Saved, Removed or Failures. The checks at the
// top of the loop are ordered so that the more specific reason wins: blocked, stopped, from the
// mirror, Studio silent, then out of time. The time taken is charged to the given generation at
// the end.
codexAutoCommitResult commitCodexTurnEndChanges(session::ClaudeSession& s, uint64_t generation, int64_t messageIndex,
                                                const std::vector<codexUncommittedScriptChange>& changes,
                                                bool incomplete, bool stopped) {
  codexAutoCommitResult result;
  result.ScanIncomplete = incomplete;
  if (changes.empty()) return result;

  const auto start = std::chrono::steady_clock::now();
  const std::string chatID = base::trimSpaceCopy(s.sessionID);
  std::string apiKey;
  {
    std::lock_guard lock(s.mu);
    apiKey = s.apiKey;
  }
  auto left = s.codexTurnSaveTimeLeftForTurn(generation);
  base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), left > 0ns ? left : 0ns);
  if (left <= 0ns) ctx->cancel();
  session::Signal killed = s.killedChan();
  // A kill ends the run's context, and with it a commit request in progress.
  // Without the watch a kill does not cut the run short; its time limit still holds.
  std::jthread watcher;
  // Holds its own copies of the context and the signal and looks every 20 ms. The ctx->cancel() at
  // the end of the run lets it finish, as the jthread joins on return.
  if (auto t = base::startJThread("the commit kill watch", [ctx, killed] {
        while (!ctx->done()) {
          if (killed->waitFor(20ms)) {
            ctx->cancel();
            return;
          }
        }
      })) {
    watcher = std::move(*t);
  } else {
    base::logThreadStartFailure("[CODEX][AUTOCOMMIT]", t.error());
  }

  bool studioSilent = false;
  bool placeLooked = false;
  std::string place;
  auto fail = [&](const codexUncommittedScriptChange& c, std::string err, std::string kind, std::string reason) {
    KLOG("[CODEX][AUTOCOMMIT] not saved path={} kind={} err={}", base::goQuote(c.ScriptPath), kind, err);
    result.Failures.push_back({c.ScriptPath, std::move(err), std::move(kind), std::move(reason)});
    if (!result.EditedByPath) result.EditedByPath.emplace();
    (*result.EditedByPath)[c.ScriptPath] = c.EditedContent;
  };

  for (const codexUncommittedScriptChange& c : changes) {
    if (!c.BlockedKind.empty()) {
      fail(c, "not committed", c.BlockedKind, c.BlockedReason);
      continue;
    }
    if (stopped || killed->fired()) {
      fail(c, "stopped before saving", "not_sent", "stopped before saving");
      continue;
    }
    if (c.FromMirror) {
      fail(c, "not read in this chat", "unconfirmed", "it wasn't read from Studio in this chat");
      continue;
    }
    // Shows the user an edit that differs from the last diff. It comes before the silence and time
    // checks, so a script that isn't sent still gets its diff, and a failed post doesn't hold up
    // the commit.
    if (c.EditedContent != c.LastLocalDiffContent) {
      std::vector<DiffLine> lines = generateDiffWithContext(c.BaselineContent, c.EditedContent, 4);
      if (!lines.empty()) {
        DiffPost post{c.ScriptPath, c.LocalPath, base::baseName(c.LocalPath), c.ScriptType,
                      lines,        c.BaselineContent, c.EditedContent};
        if (auto st = sendTurnDiffToUIContext(ctx, chatID, generateMessageID(), messageIndex, post); !st) {
          KLOG("[CODEX][AUTOCOMMIT] diff emit failed path={} err={}", base::goQuote(c.ScriptPath), st.error().text());
        }
      }
    }
    if (studioSilent) {
      fail(c, "Studio not answering", "not_sent", "Studio didn't respond");
      continue;
    }
    if (codexSaveTimeLeft(ctx) < kCodexCommitMinTimeLeft) {
      fail(c, "turn save budget used up", "not_sent", "ran out of time to save");
      continue;
    }
    // Looked up at most once per run and before the commit, so the removal check further down gets
    // the place seen beforehand. A failed lookup leaves it empty.
    if (!placeLooked && codexRemovalCheckable(c)) {
      placeLooked = true;
      auto [found, ok] = codexStudioPlaceLookup(ctx, apiKey);
      place = ok ? found : "";
    }
    auto err = codexCommitOneChange(ctx, apiKey, c);
    if (!err) {
      // Studio now holds the edited text, so it becomes the baseline. The desktop state goes out
      // on a background context, which a kill or a spent budget doesn't end.
      writeScriptBaselineRecord(c.ScriptPath, c.ScriptType, c.LocalPath, c.EditedContent);
      ScriptMapping updated;
      if (updateScriptMappingBaseline(chatID, c.ScriptPath, c.EditedContent, &updated)) {
        refreshScriptAdoption(chatID, c.ScriptPath, updated);
        sendSourceControlStateToUIContext(base::Context::background(), chatID, c.ScriptPath, updated);
      }
      result.Saved.push_back(c.ScriptPath);
      KLOG("[CODEX][AUTOCOMMIT] committed uncommitted script edit path={} bytes={}", base::goQuote(c.ScriptPath),
           c.EditedContent.size());
      continue;
    }
    std::string kind = err->kind.empty() ? "other" : err->kind;
    // The tool's word alone isn't enough to set an edit aside. An unconfirmed removal with a
    // reason is reported as unconfirmed; without one, or when setting the edit aside fails, it
    // becomes an ordinary failure.
    if (kind == "removed") {
      auto [confirmed, reason] = codexScriptRemovalConfirmed(ctx, apiKey, place, c);
      if (confirmed) {
        auto [keptAt, ok] = codexDropRemovedScript(chatID, c);
        if (ok) {
          result.Removed.push_back(c.ScriptPath);
          KLOG("[CODEX][AUTOCOMMIT] script no longer in Studio; local edit not saved, kept at {} path={}",
               base::goQuote(keptAt), base::goQuote(c.ScriptPath));
          continue;
        }
        kind = "other";
      } else if (!reason.empty()) {
        fail(c, err->msg, "unconfirmed", reason);
        continue;
      } else {
        kind = "other";
      }
    }
    // A transient failure after a kill may come from the cancelled context and says nothing about
    // Studio; the changes that follow are then reported as stopped.
    studioSilent = kind == "transient" && !killed->fired();
    fail(c, err->msg, kind, err->reason);
  }

  s.addCodexTurnSaveSpentForTurn(generation, std::chrono::steady_clock::now() - start);
  ctx->cancel();
  return result;
}

}  // namespace kavrino::sourcecontrol
