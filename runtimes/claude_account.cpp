/*
 * Answers the set-up screen's questions about Claude Code's login by running the located
 * executable as a child process and turning what it prints into JSON. The route handlers at the
 * end check the method and body, then call the status, logout or terminal functions. Auth
 * subcommands go through a runner that returns one combined output; the login probe has its own
 * runner, which reads stdout and stderr on two detached threads. One list of credential files
 * serves three steps: the status falls back to it when the command gives no usable answer, and
 * logout deletes from it and then checks against it.
 */
#include "runtimes/claude_account.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/child_env.h"
#include "claude/errors.h"
#include "claude/persistent_process.h"
#include "claude/transcript.h"
#include "agentenv/session_manager.h"
#include "agentenv/claude_error_texts.h"
#include "platform/terminal.h"
#include "platform/user_dirs.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/distinct_folders.h"
#include "runtimes/testing_knobs.h"

namespace kavrino::runtimes {

namespace {

// Limit in bytes for text that goes into a reply or a log line; the marker added by cutOutput
// comes on top of it.
constexpr size_t kOutputCut = 8192;
// Limit for what is kept in memory while a child is being read, 1 MiB; in runWithSeparateOutput it
// applies to each stream separately.
constexpr size_t kOutputCap = 1 << 20;
constexpr std::chrono::seconds kAuthCommandLimit{30};

// Trimmed, and cut to 8192 bytes with a marker when longer.
std::string cutOutput(const std::string& text) {
  // Trimming comes first, so surrounding blanks do not count towards the limit: 10000 letters and
  // a newline become 8192 letters plus the marker, while 8192 letters and a newline stay whole.
  std::string out = base::trimSpaceCopy(text);
  if (out.size() > kOutputCut) out = out.substr(0, kOutputCut) + "\n... output truncated";
  return out;
}

// A missing key, a null and a value of another type give "" alike. The type test must precede get,
// which throws on a mismatch.
std::string stringOrEmpty(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Outcome of one child. When startError is set no child ran and status.code is -1; when timedOut
// is set, status describes the killed child.
struct SeparateRun {
  std::optional<base::Error> startError;
  base::ExitStatus status;
  bool timedOut = false;
  std::string out, err;
};

// Runs the child with its two output streams kept apart, killing its group at limit.
SeparateRun runWithSeparateOutput(base::SpawnOptions opts, std::chrono::milliseconds limit) {
  SeparateRun run;
  // With no input to wait for, a child that tries to ask something reads end of file instead of
  // hanging until the limit.
  opts.stdinMode = base::Stdio::Null;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  opts.newProcessGroup = true;
  auto spawned = base::Process::spawn(opts);
  if (!spawned) {
    run.startError = spawned.error();
    run.status.code = -1;
    return run;
  }
  base::ProcessPtr proc = *spawned;
  // Shared by this function and its two detached readers. The readers may outlive the call, so
  // each holds the block through a shared_ptr and never refers to the caller's stack.
  struct Streams {
    std::mutex mu;
    std::condition_variable cv;
    // Readers that have not finished yet; the final wait ends early when this reaches zero.
    int open = 2;
    std::string out, err;
  };
  auto streams = std::make_shared<Streams>();
  auto drain = [streams](base::UniqueFd fd, bool isOut) {
    std::string got;
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the cap the loop keeps reading and drops the bytes, because a full pipe would block
      // the child. With 1040000 bytes held, a read of 16384 adds just the 8576 that still fit.
      if (got.size() < kOutputCap) got.append(buf, std::min(static_cast<size_t>(n), kOutputCap - got.size()));
    }
    // The text is stored and the count lowered under one lock, so a waiter that sees zero also
    // sees both texts.
    std::lock_guard lock(streams->mu);
    (isOut ? streams->out : streams->err) = std::move(got);
    --streams->open;
    streams->cv.notify_all();
  };
  bool readersStarted = true;
  for (bool isOut : {true, false}) {
    if (!base::startDetachedOrLog("[SETUP]", "a Claude account output reader", drain,
                                  isOut ? proc->takeStdout() : proc->takeStderr(), isOut)) {
      readersStarted = false;
      // No thread will count this stream down, so it is done here; otherwise the wait at the end
      // would last its full second.
      std::lock_guard lock(streams->mu);
      --streams->open;
    }
  }
  // A stream nobody reads could block the child: it is ended and the run fails.
  if (!readersStarted) (void)proc->killTree(SIGKILL);
  // When a reader failed to start, the child has already been killed, so this returns its SIGKILL
  // status and the run counts as failed, not as timed out.
  auto status = proc->waitFor(limit);
  if (!status) {
    run.timedOut = true;
    (void)proc->killTree(SIGKILL);
    (void)proc->signal(SIGKILL);
    // The second wait collects the killed child. It is bounded too, so a process that does not go
    // away cannot hold the caller for ever.
    status = proc->waitFor(std::chrono::seconds(5));
  }
  // If even that wait brings no status, the run is reported as killed by SIGKILL, which callers
  // treat as a failure.
  run.status = status.value_or(base::ExitStatus{.code = -1, .signal = SIGKILL});
  std::unique_lock lock(streams->mu);
  // A grandchild may hold a pipe open; what the child wrote is in within a second.
  streams->cv.wait_for(lock, std::chrono::seconds(1), [&] { return streams->open == 0; });
  run.out = streams->out;
  run.err = streams->err;
  return run;
}

}  // namespace

// The fields success, found and source are always present; the text fields are left out when
// empty, so a client must accept their absence.
base::Json claudeAccountStatus::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["found"] = found;
  if (!authMethod.empty()) j["auth_method"] = authMethod;
  if (!accountEmail.empty()) j["account_email"] = accountEmail;
  if (!subscriptionType.empty()) j["subscription_type"] = subscriptionType;
  j["source"] = source;
  if (!error.empty()) j["error"] = error;
  return j;
}

// still_linked appears only when true and reset_processes only when not zero, so a missing field
// means false or 0.
base::Json claudeLogoutResult::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["removed"] = removed;
  if (stillLinked) j["still_linked"] = true;
  if (!authMethod.empty()) j["auth_method"] = authMethod;
  if (!output.empty()) j["output"] = output;
  if (!error.empty()) j["error"] = error;
  if (resetProcesses != 0) j["reset_processes"] = resetProcesses;
  return j;
}

// exit_code is omitted for 0 and timed_out for false. A probe that found no executable therefore
// shows installed false and no exit code.
base::Json ClaudeAuthProbeResult::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["installed"] = installed;
  j["authenticated"] = authenticated;
  if (!claudePath.empty()) j["claude_path"] = claudePath;
  if (!error.empty()) j["error"] = error;
  if (!output.empty()) j["output"] = output;
  if (timedOut) j["timed_out"] = true;
  if (exitCode != 0) j["exit_code"] = exitCode;
  return j;
}

// Blank folders are skipped so that no path is built on an empty base. The order matters little to
// callers: status stops at the first hit, logout goes through the whole list.
std::vector<std::string> claudeCredentialFileCandidates() {
  std::vector<std::string> folders;
  if (std::string config = base::trimSpaceCopy(claude::claudeCLIConfigHome()); !config.empty())
    folders.push_back(config);
  if (std::string home = base::trimSpaceCopy(platform::homeDir()); !home.empty())
    folders.push_back(base::joinPath(home, ".claude"));
  std::vector<std::string> files;
  for (const auto& folder : distinctFolders(folders)) files.push_back(base::joinPath(folder, ".credentials.json"));
  return files;
}

std::pair<std::string, std::optional<base::Error>> defaultRunClaudeAuthCommand(const base::ContextPtr& ctx,
                                                                              const std::string& executable,
                                                                              const std::vector<std::string>& args) {
  // The key is taken out so that the command answers about the login it finds itself, not about a
  // key inherited from this process.
  auto env = claude::envRemove(claude::disableClaudeSelfUpdates(base::env::environment()), "ANTHROPIC_API_KEY");
  base::SpawnOptions opts{.path = executable, .args = args, .env = std::move(env)};
  opts.stdinMode = base::Stdio::Null;
  opts.newProcessGroup = true;
  auto run = base::runCapture(opts, kAuthCommandLimit, std::chrono::seconds(1), ctx, kOutputCap, true);
  if (!run) return {"", run.error()};
  // The output is returned beside the error here and below, since a failed command may still have
  // printed something useful: claudeAuthStatus parses it and logout shows it.
  if (run->timedOut) return {run->out, base::Error("timed out", "timeout")};
  if (!run->status.success()) return {run->out, base::Error(run->status.text())};
  return {run->out, std::nullopt};
}

std::optional<claudeAuthStatusJSON> claudeAuthStatus(const base::ContextPtr& ctx, const std::string& executable) {
  auto [output, err] = defaultRunClaudeAuthCommand(ctx, executable, {"auth", "status", "--json"});
  // The error is ignored on purpose, as a signed-out CLI may exit non-zero and still print its
  // object. Taking the last brace keeps nested objects whole, and text before or after the object
  // is dropped. In "} nothing {" the opening brace is at 10 and the closing one at 0, so there is
  // no answer.
  size_t open = output.find('{'), close = output.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
  auto doc = base::parseJson(std::string_view(output).substr(open, close - open + 1));
  if (!doc || !doc->is_object()) return std::nullopt;
  claudeAuthStatusJSON status;
  if (auto it = doc->find("loggedIn"); it != doc->end()) {
    // A loggedIn of the wrong type makes the whole answer unusable, whereas a missing one leaves
    // the default false and the other fields still count.
    if (!it->is_boolean()) return std::nullopt;
    status.loggedIn = it->get<bool>();
  }
  status.authMethod = stringOrEmpty(*doc, "authMethod");
  status.email = stringOrEmpty(*doc, "email");
  status.subscriptionType = stringOrEmpty(*doc, "subscriptionType");
  return status;
}

claudeAccountStatus readClaudeAccountStatus(const base::ContextPtr& ctx) {
  std::optional<claudeAuthStatusJSON> status;
  {
    // The lock covers finding and running the executable; the block ends before the file lookup,
    // which does not need it.
    std::shared_lock launch(claude::claudeLaunchLock());
    auto path = FindClaudeBinary();
    if (path && !base::trimSpace(*path).empty()) status = claudeAuthStatus(ctx, *path);
  }
  claudeAccountStatus out;
  if (status) {
    // A usable answer from the command is final: with loggedIn false the account is not found,
    // even if a credentials file exists.
    out.found = status->loggedIn;
    out.authMethod = status->authMethod;
    out.accountEmail = base::trimSpaceCopy(status->email);
    out.subscriptionType = base::trimSpaceCopy(status->subscriptionType);
    out.source = "cli";
    return out;
  }
  out.source = "file";
  for (const auto& file : claudeCredentialFileCandidates()) {
    struct stat st {};
    // Existence is enough; the file is not opened, so its content cannot affect the result.
    if (::stat(file.c_str(), &st) == 0) {
      out.found = true;
      break;
    }
  }
  return out;
}

std::string claudeStillLinkedMessage(const std::string& authMethod) {
  // Case and surrounding blanks are ignored, so " OAuth_Token " selects the token message. An
  // unknown or empty method gets the general advice at the end.
  std::string method = base::toLowerAscii(base::trimSpace(authMethod));
  if (method == "api_key")
    return "Claude is using an Anthropic API key from your environment (ANTHROPIC_API_KEY or an apiKeyHelper), not a "
           "saved login. Remove it to switch accounts.";
  if (method == "oauth_token")
    return "Claude is using a token from the CLAUDE_CODE_OAUTH_TOKEN environment variable, not a saved login. Remove "
           "it to switch accounts.";
  return "Claude is still signed in. Run \"claude auth logout\" in a terminal, then try again.";
}

// Signs out in a fixed order: the CLI's own logout, deletion of the files, a fresh status query,
// then the reset of running processes. Success is judged by what remains afterwards, not by
// whether each step worked.
claudeLogoutResult logoutClaudeAccount(const base::ContextPtr& ctx) {
  claudeLogoutResult result;
  std::optional<claudeAuthStatusJSON> after;
  std::optional<std::string> removeError;
  {
    std::shared_lock launch(claude::claudeLaunchLock());
    auto path = FindClaudeBinary();
    bool found = path && !base::trimSpace(*path).empty();
    if (found) {
      // This runs before the files are deleted, while the CLI can still find the login it has to
      // end. A failure does not stop the logout; its text is appended to the output for the user.
      auto [output, err] = defaultRunClaudeAuthCommand(ctx, *path, {"auth", "logout"});
      result.output = cutOutput(output);
      if (err) result.output = base::trimSpaceCopy(result.output + "\n[claude auth logout] " + err->text());
    }
    for (const auto& file : claudeCredentialFileCandidates()) {
      if (::unlink(file.c_str()) == 0) {
        result.removed = true;
      } else if (errno != ENOENT) {
        // A file that was never there is no error. With several failures the last one is kept, and
        // it is reported only if a file is still present below.
        removeError = base::errnoError("remove " + file, errno).text();
      }
    }
    // Asked after the deletion, so that the answer describes the final state.
    if (found) after = claudeAuthStatus(ctx, *path);
  }
  result.resetProcesses = agentenv::sessionManager().ResetClaudeProcesses();

  for (const auto& file : claudeCredentialFileCandidates()) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as a file left
    // behind.
    if (::lstat(file.c_str(), &st) == 0) {
      result.error = "the Claude credentials file could not be removed";
      if (removeError) result.error += ": " + *removeError;
      return result;
    }
  }
  // Reached only when no candidate file remains, so a login reported here comes from somewhere
  // else, such as an environment variable. Without an executable or a readable answer, the files
  // alone decide.
  if (after && after->loggedIn) {
    KLOG("[SETUP] Claude logout: still signed in afterwards (auth_method={})", after->authMethod);
    result.stillLinked = true;
    result.authMethod = after->authMethod;
    result.error = claudeStillLinkedMessage(after->authMethod);
    return result;
  }
  KLOG("[SETUP] Claude logout: removed_file={} reset_processes={}", result.removed, result.resetProcesses);
  result.success = true;
  return result;
}

std::string claudeLoginShellCommand(const std::string& executable) {
  std::string quoted = "'";
  for (char c : executable) {
    // Inside single quotes sh knows no escapes, so the quoting is closed, a backslashed quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return "DISABLE_AUTOUPDATER=1 DISABLE_UPDATES=1 " + quoted + " /login";
}

std::string appleScriptEscape(const std::string& text) { return base::backslashEscape(text, {}); }

base::Status openClaudeLoginTerminal(const std::string& executable) {
  return platform::openTerminalWithCommand(claudeLoginShellCommand(executable));
}

// Blank lines are skipped, so "\n  \n denied \nmore" gives "denied"; text with nothing but blanks
// gives "".
std::string firstProbeOutputLine(const std::string& text) {
  for (const auto& line : base::split(text, '\n')) {
    std::string trimmed = base::trimSpaceCopy(line);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::chrono::milliseconds claudeAuthProbeLimit() {
  static const auto value =
      millisecondsFromEnvOr("KAVRINO_CLAUDE_AUTH_PROBE_LIMIT_FOR_TESTING", std::chrono::milliseconds(35000));
  return value;
}

ClaudeAuthProbeResult probeClaudeAuthentication(const std::string& key, bool proxy, std::chrono::milliseconds limit) {
  (void)key;  // the agent environment carries no key of ours; the proxy authenticates the turn
  ClaudeAuthProbeResult result;
  // Held until the function returns, so the executable stays in place for the whole run, which can
  // take as long as limit.
  std::shared_lock launch(claude::claudeLaunchLock());
  auto path = FindClaudeBinary();
  if (!path) {
    result.error = path.error().text();
    return result;
  }
  KLOG("[CLAUDE AUTH] Probing Claude authentication with {}", *path);
  base::SpawnOptions opts{.path = *path,
                          .args = {"--strict-mcp-config", "--setting-sources", "", "-p", "say hi"},
                          .env = claude::configureClaudeRuntimeEnv(base::env::environment(), "", proxy)};
  SeparateRun run = runWithSeparateOutput(std::move(opts), limit);
  // Stdout comes first. If one stream is empty, the trim in cutOutput removes the joining newline,
  // leaving just the other stream's text.
  std::string output = cutOutput(run.out + "\n" + run.err);
  // Set before the outcome is examined, so a failed or timed-out check still tells the screen that
  // Claude is installed.
  result.installed = true;
  result.claudePath = *path;
  result.output = output;
  // This must come before the status check: a child killed at the limit also has an unsuccessful
  // status and would get the general failure message.
  if (run.timedOut) {
    result.timedOut = true;
    result.exitCode = -1;
    result.error = "Claude login check timed out. Please sign in again from the AI Providers Screen.";
    return result;
  }
  if (run.startError || !run.status.success()) {
    std::string runError = run.startError ? run.startError->text() : run.status.text();
    // A child that exits with 2 gives 2; one that did not start or died from a signal has no exit
    // code of its own and gives -1.
    result.exitCode = run.startError || run.status.signal != 0 ? -1 : run.status.code;
    result.error = "Claude login check failed: " + (output.empty() ? runError : output);
    // A recognised native crash replaces the message built from the output, since it explains the
    // failure better than partial text would.
    if (std::string crash = agentenv::describeClaudeNativeCrash(runError); !crash.empty()) result.error = crash;
    // Only the first non-blank line is logged, and quoting keeps control characters from breaking
    // up the log entry.
    KLOG("[CLAUDE AUTH] Probe failed: exit={} err={} output_len={} output_head={}", result.exitCode,
         base::goQuote(runError), output.size(), base::goQuote(cutOutput(firstProbeOutputLine(output))));
    if (claude::isClaudeAuthFailureDetail(output)) claude::logClaudeCredentialsFileState("auth_probe");
    return result;
  }
  KLOG("[CLAUDE AUTH] Probe succeeded: output_len={}", output.size());
  // The exit status alone decides; what the model replied is passed on but not examined.
  result.success = result.authenticated = true;
  return result;
}

void handleSetupClaudeAccountStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return base::net::methodNotAllowed(w, "GET, HEAD, POST");
  base::net::writeJSON(w, 200, readClaudeAccountStatus(r.ctx).toJson());
}

void handleSetupClaudeLogout(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  bool confirmed = false;
  if (r.body) {
    // At most 16 KiB is accepted. A failed read, invalid JSON or a value that is not an object
    // leaves confirmed false, so a doubtful request never signs anybody out.
    if (auto body = r.readBody(16 << 10)) {
      if (auto doc = base::parseJson(*body); doc && doc->is_object()) {
        auto it = doc->find("confirm_cli_signout");
        // Only the JSON boolean true counts; the string "yes" or the number 1 is refused.
        confirmed = it != doc->end() && it->is_boolean() && it->get<bool>();
      }
    }
  }
  if (!confirmed) {
    claudeLogoutResult refused;
    refused.error = "Signing out also signs Claude Code out on this computer; confirm_cli_signout is required.";
    return base::net::writeJSON(w, 400, refused.toJson());
  }
  claudeLogoutResult result = logoutClaudeAccount(r.ctx);
  // The body is the full result in both cases, so a client can read the reason for a 500 from it.
  base::net::writeJSON(w, result.success ? 200 : 500, result.toJson());
}

void handleSetupOpenClaudeLoginTerminal(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  // Failures past the method check are also sent with status 200, so the client has to look at
  // success, which is true exactly when error is empty.
  auto reply = [&](const std::string& error) {
    base::Json j = base::Json::object();
    j["error"] = error;
    j["success"] = error.empty();
    base::net::writeJSON(w, 200, j);
  };
  std::shared_lock launch(claude::claudeLaunchLock());
  auto path = FindClaudeBinary();
  if (!path) return reply(path.error().text());
  if (base::trimSpace(*path).empty()) return reply("Claude CLI not installed");
  // The executable is tried before a terminal opens, so the user gets an answer on the screen
  // instead of a window with a shell error.
  if (auto ok = verifyClaudeBinaryRunsUnlocked(r.ctx, *path); !ok) {
    KLOG("[SETUP] Claude CLI at {} failed the execution probe: {}", *path, ok.error().text());
    // Without this the next lookup could return the same broken path from the cache.
    InvalidateClaudeBinaryCache();
    return reply("Claude CLI not installed");
  }
  if (auto opened = openClaudeLoginTerminal(*path); !opened) {
    KLOG("[SETUP] Failed to open Claude login terminal: {}", opened.error().text());
    return reply(fmt::format("Failed to open terminal ({}). Run \"{}\" /login manually.", opened.error().text(), *path));
  }
  reply("");
}

}  // namespace kavrino::runtimes
