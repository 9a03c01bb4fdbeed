// One connected Roblox Studio: the frames spoken on "/studio", the pending requests
// matched to Studio's replies by the exact text of their ids, and the forwarding of tool
// calls. Private to the hub.
//
// Threading: tool calls of several agents send requests at once while readPump, on a
// task of its own, answers them; mu guards the pending table only, the hub's lock guards
// Tools and Ready, and close may run from either side.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "internal/mcpwire/wire.h"
#include "internal/studiomcp/records.h"

namespace kavrino::base::net {
class WebSocketConn;
}

namespace kavrino::studiomcp {

// A frame on "/studio"; raw members keep their JSON text, empty meaning absent.
struct StudioFrame {
  std::string type;
  std::string controlType;
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  std::optional<mcpwire::Error> error;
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
  base::Result<StudioFrame> sendRequest(const std::string& method, const std::string& params,
                                        std::chrono::milliseconds timeout);
  // Runs until reading fails, then closes the connection.
  void readPump();
  void close();
  base::Result<StudioFrame> forwardToolCall(const std::string& toolName, std::string_view params);
};

// "<method>-<8 hex digits>" as a JSON string.
std::string newStudioMCPRequestID(std::string_view method);
// The tools/call params as sent to Studio: sorted members, no arguments.studio_id, a
// default _meta.client_name.
base::Result<std::string> prepareStudioToolCallParams(std::string_view params);

}  // namespace kavrino::studiomcp
