// One connected Roblox Studio: the frames spoken on "/studio", the pending requests
// matched to Studio's replies by the exact text of their ids, and the forwarding of tool
// calls. Private to the hub.
//
// Threading: tool calls of several agents send requests at once while readPump, on a
// task of its own, answers them; mu guards the pending table only, the hub's lock guards
// Tools and Ready, and close may run from either side.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_cursor.h"
#include "base/json_index.h"
#include "base/sync.h"
#include "internal/mcpwire/wire.h"
#include "internal/studiomcp/records.h"

namespace kavrino::base::net {
class WebSocketConn;
}

namespace kavrino::studiomcp {

// A frame on "/studio"; raw members keep their JSON text, empty meaning absent.
struct StudioFrame {
  std::string type{};
  std::string controlType{};
  std::string jsonrpc{};
  std::string id{};
  std::string method{};
  std::string params{};
  std::string result{};
  std::optional<mcpwire::Error> error{};
};
// Members in the order type, control_type, jsonrpc, id, method, params, result, error.
std::string encodeStudioFrame(const StudioFrame& f);
base::Result<StudioFrame> parseStudioFrame(std::string_view text);

struct StudioConn {
  std::string ID;
  std::shared_ptr<base::net::WebSocketConn> Conn;
  std::vector<ToolDef> Tools;  // guarded by the hub's lock
  bool Ready = false;          // guarded by the hub's lock
  int PID = 0;
  uint64_t seq = 0;
  std::function<void()> onRead;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<base::Channel<StudioFrame>>> pending;  // guarded by mu
  base::OneShotEvent closed;

  base::Status sendMessage(const StudioFrame& f);
  // Studio's reply frame (which may carry an error), or the closed, time-out or write
  // error. The wait reads the process clock.
  base::Result<StudioFrame> sendRequest(const std::string& method, std::string params,
                                        std::chrono::milliseconds timeout);
  // Runs until reading fails, then closes the connection.
  void readPump();
  // Hands a reply to the request waiting for its id.
  void deliver(StudioFrame&& frame);
  void close();
  base::Result<StudioFrame> forwardToolCall(const std::string& toolName, std::string_view params);
  // The same for params where they lie in a caller's indexed message, what the call writes
  // charged to that message's budget (kind "too_large" when it does not fit).
  base::Result<StudioFrame> forwardToolCall(const std::string& toolName, const base::JsonView& params,
                                            base::BuildBudget& budget);
};

// The raw text of the named top-level members of an object (the last of each name; empty
// when absent), found by a pass that checks the text and builds nothing: what a message
// too large to read is answered with. All empty when the text is no object or not JSON.
std::vector<std::string_view> topLevelMembers(std::string_view text, std::initializer_list<std::string_view> names);
// The longest id such an answer repeats.
inline constexpr size_t kEchoedIDMax = 1024;
// The text a refusal of such a message says.
inline constexpr std::string_view kTooManyValuesText =
    "the message holds more values than can be read at once; it was not handled";

// "<method>-<8 hex digits>" as a JSON string.
std::string newStudioMCPRequestID(std::string_view method);
// The tools/call params as sent to Studio: sorted members, no arguments.studio_id, a
// default _meta.client_name.
base::Result<std::string> prepareStudioToolCallParams(std::string_view params);
base::Result<std::string> prepareStudioToolCallParams(const base::JsonView& params, base::BuildBudget& budget);
// The error a reader that wants an object gives for value (absent or null: "payload must
// be a JSON object").
base::Error notAJsonObject(const base::JsonView& value);
// Kind "too_large", kTooManyValuesText.
base::Error tooManyValues();

}  // namespace kavrino::studiomcp
