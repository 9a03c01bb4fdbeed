// The main server's side of harness commands: the loopback route POST "/harness/execute"
// hands each command to the active desktop connection as a "kavrino_harness_request",
// waits for the desktop application's "kavrino_harness_response" and answers with it.
// While a command runs, the desktop application's file requests for it arrive on its
// WebSocket and are answered by fs_requests.h.
//
// Threading: each HTTP request waits on a task of the HTTP server; any number of
// commands may be pending, each under its own random id. The pending table has one lock,
// held only for one insert, look-up or removal. HandleWebSocketMessage does not wait for
// the work it hands on: a result goes into its command's one-slot queue without waiting
// and file requests run on a small pool of tasks. Only when that pool's queue is full
// does the connection's read loop wait for room, so that a flood of file requests is
// slowed at its source instead of taking a thread and a buffer each.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/harness/fs_requests.h"
#include "internal/harness/records.h"

namespace kavrino::harness {

// Hooks the server sets at start-up. Without a send hook every command answers
// "harness desktop bridge is not wired"; the port hook defaults to PORT, else "8765".
void setDesktopSendHook(std::function<base::Status(std::string_view message)> hook);
void setMainServerPortHook(std::function<std::string()> hook);
std::string mainServerPort();
base::Status sendToDesktop(std::string_view message);

// The handler of "/harness/execute". It runs commands on the user's computer, so it
// answers only loopback callers that present the local token (whatever the token mode of
// the rest of the server) and no request that carries an Origin header.
// OPTIONS is answered 204 with no body before any check; other methods but POST get 405
// "method not allowed".
void HandleExecute(base::net::ResponseWriter& w, base::net::Request& r);
inline constexpr std::string_view kHandleExecuteMethods = "POST, OPTIONS";
void HandleExecuteMethodNotAllowed(base::net::ResponseWriter& w, const base::net::Request& r, std::string_view allow);

// Offered every desktop frame of a harness type before the desktop's own dispatch; true
// when the frame was a harness result or file request and has been taken care of. A frame
// that does not decode (too large to read included) is left to the desktop's dispatch.
bool HandleWebSocketMessage(std::string_view message, const ReplyFn& reply);

// The command's time-out in milliseconds from the request's time-out fields, and its
// output budget in bytes from the budget fields.
int64_t effectiveTimeoutMS(int64_t timeoutMS, int64_t yieldTimeMS);
int64_t effectiveOutputBytes(int64_t maxOutputBytes, int64_t maxOutputTokens);

// Sends one command to the desktop application and waits for its result or the end of
// ctx (exit code 124, timed_out). Fails only when the command cannot be sent.
base::Result<kavrinoHarnessExecuteResponse> executeKavrinoHarnessViaRenderer(const base::ContextPtr& ctx,
                                                                             const std::string& command,
                                                                             const std::string& workdir,
                                                                             int64_t timeoutMS, int64_t outputBytes);
bool isPendingKavrinoHarnessRequest(std::string_view requestID);
void completeKavrinoHarnessRequest(const kavrinoHarnessWSMessage& message);
bool isLoopbackRequest(const base::net::Request& r);
// True for literal loopback addresses (127.0.0.0/8, ::1, IPv4-mapped 127.x).
bool isLoopbackIP(std::string_view host);

// Replaces the wait for the desktop's answer (the command's time-out plus one second)
// in tests; nullopt restores it.
void setExecuteWaitForTesting(std::optional<std::chrono::milliseconds> wait);

}  // namespace kavrino::harness
