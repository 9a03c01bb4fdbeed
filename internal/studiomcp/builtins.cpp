// The hub's own tools: listing and choosing Studios, four mouse and keyboard tools that
// become calls of Studio's two input tools, and the unlisted screenshot saver.
#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "internal/studiomcp/proxy.h"
#include "internal/studiomcp/studio_conn.h"

namespace kavrino::studiomcp {
namespace {

// One argument of a built-in tool. builtinSchema writes each as a JSON string type, so a number or
// boolean argument would need a new field here and a branch there. name and description are quoted
// without a null test and must be set.
struct BuiltinProperty {
  const char* name;
  bool required;
  // Empty means any string is accepted, and no "enum" is written.
  std::vector<const char*> enumValues;
  // nullptr leaves "default" out. The value is only advertised: translateBuiltinInput applies its
  // own fallback, such as "Tap" for click_type, so a change here must be made there too.
  const char* defaultValue;
  const char* description;
};

// Builds the schema as text, keeping the properties in the order given. With no properties the
// result is {"type":"object","properties":{},"additionalProperties":false}.
std::string builtinSchema(const std::vector<BuiltinProperty>& props) {
  std::string out = "{\"type\":\"object\",\"properties\":{";
  std::vector<std::string> required;
  for (size_t i = 0; i < props.size(); ++i) {
    const auto& p = props[i];
    if (i > 0) out += ',';
    out += base::jsonQuote(p.name) + ":{\"type\":\"string\"";
    if (!p.enumValues.empty()) {
      out += ",\"enum\":[";
      // Appended, not "," + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
      for (size_t j = 0; j < p.enumValues.size(); ++j) {
        if (j > 0) out += ',';
        out += base::jsonQuote(p.enumValues[j]);
      }
      out += "]";
    }
    if (p.defaultValue != nullptr) out += ",\"default\":" + base::jsonQuote(p.defaultValue);
    out += ",\"description\":" + base::jsonQuote(p.description) + "}";
    // Quoted already at this point, so the names can be joined with plain commas below.
    if (p.required) required.push_back(base::jsonQuote(p.name));
  }
  out += "}";
  if (!required.empty()) out += ",\"required\":[" + joinTexts(required, ",") + "]";
  // The schema lists one spelling per argument, while translateBuiltinInput also reads others,
  // such as buttonInstance, that are not advertised here.
  return out + ",\"additionalProperties\":false}";
}

// Built once, on the first call. The order matters because builtinTools slices the table by
// position: entries 0 and 1 are the hub's own, 2 and 3 need Studio's mouse tool, 4 and 5 its
// keyboard tool. A new entry in the middle shifts those ranges.
const std::vector<ToolDef>& builtinToolTable() {
  static const std::vector<ToolDef> table = {
      {"list_roblox_studios", "List all connected Roblox Studio instances", builtinSchema({})},
      {"set_active_studio", "Set the active Roblox Studio instance for tool calls",
       builtinSchema({{"studio_id", true, {}, nullptr, "ID of the studio instance to set as active"}})},
      {"kavrino_mouse_click",
       "Click a GUI/button instance. click_type defaults to Tap. Up and Down are accepted but currently unsupported "
       "by Studio and will return an error.",
       builtinSchema({{"button_instance", true, {}, nullptr,
                       "The GUI/button instance path to click, such as LocalPlayer.PlayerGui.ScreenGui.TextButton."},
                      {"click_type", false, {"Up", "Down", "Tap"}, "Tap",
                       "Click mode. Tap performs a full click. Studio does not currently expose separate mouse down/up "
                       "primitives."}})},
      {"kavrino_mouse_scroll", "Scroll a scrolling frame instance. direction defaults to Down.",
       builtinSchema({{"scrolling_frame", true, {}, nullptr, "The scrolling frame instance path to scroll."},
                      {"direction", false, {"Up", "Down"}, "Down", "Scroll direction."}})},
      {"kavrino_keyboard_input", "Send a keyboard key event. key_type defaults to Tap.",
       builtinSchema({{"key_code", true, {}, nullptr, "The Roblox KeyCode name to send."},
                      {"key_type", false, {"Up", "Down", "Tap"}, "Tap",
                       "Whether to send key up, key down, or a full key press."}})},
      {"kavrino_keyboard_type", "Send text input to a text box instance.",
       builtinSchema({{"text_box", true, {}, nullptr, "The TextBox instance path that should receive the text input."},
                      {"text", true, {}, nullptr, "The text to type into the target text box."}})},
  };
  return table;
}

// A caller's value as a tree, every part of it charged to budget.
base::Result<base::Json> readBuiltinJson(std::string_view text, base::BuildBudget& budget) {
  base::JsonCursor cursor(text);
  base::Json doc;
  if (!cursor.readJson(doc, budget) || !cursor.finish()) {
    // Running out of budget gets the shared tooManyValues error in place of the cursor's own;
    // other parse errors pass through unchanged.
    if (cursor.error().hasKind("too_large")) return base::fail(tooManyValues());
    return base::fail(cursor.error());
  }
  return doc;
}

// On success the result is an object, which the key lookups in translateBuiltinInput rely on.
// Blank text and null both become {}, so a call without arguments fails with a message such as
// "button_instance is required" and not with a parse error.
base::Result<base::Json> builtinArguments(std::string_view arguments, base::BuildBudget& budget) {
  if (base::trimSpace(arguments).empty()) return base::Json::object();
  auto doc = readBuiltinJson(arguments, budget);
  if (!doc) return base::fail(base::wrap(doc.error(), "invalid arguments"));
  if (doc->is_null()) return base::Json::object();
  if (!doc->is_object()) return base::fail(fmt::format("invalid arguments: json: cannot unmarshal {} into an object",
                                                       doc->type_name()));
  return *doc;
}

}  // namespace

// Tries the keys in order and returns the first usable value, trimmed; an empty result means none
// was found. With {"button_instance":"  ","instancePath":" A.B "} the blank first value is passed
// over and "A.B" is returned.
std::string firstNonEmptyString(const base::Json& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = args.find(k);
    // A value of another type counts as absent and raises no error: click_type 5 ends up as the
    // default "Tap".
    if (it == args.end() || !it->is_string()) continue;
    std::string v = base::trimSpaceCopy(it->get<std::string>());
    if (!v.empty()) return v;
  }
  return {};
}

// Makes the case of a mode irrelevant: " dOWN " becomes "Down", and "up down" becomes "Up Down". A
// blank value gives the fallback exactly as passed. Unknown words are returned too, so the caller
// must still compare the result with its list.
std::string normalizeEnumString(std::string_view value, std::string_view fallback) {
  std::string v = base::trimSpaceCopy(value);
  if (v.empty()) return std::string(fallback);
  v = base::toLowerAscii(v);
  bool start = true;
  for (char& c : v) {
    // The cast is needed because isspace and toupper are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    if (std::isspace(static_cast<unsigned char>(c))) {
      start = true;
    } else {
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return v;
}

// Studio's arguments {"actions":[action],"datamodel_type":"Client"} for one translated tool.
base::Result<std::string> translateBuiltinInput(std::string_view tool, const base::Json& args) {
  // Studio takes a list of actions; each translated call sends exactly one.
  auto wrap = [](const base::Json& action) {
    return "{\"actions\":[" + base::dumpJsonSorted(action) + "],\"datamodel_type\":\"Client\"}";
  };
  base::Json action = base::Json::object();
  if (tool == "kavrino_mouse_click") {
    // The listed name comes first, so it wins over the alternative spellings when several are
    // filled in.
    std::string target = firstNonEmptyString(args, {"button_instance", "buttonInstance", "instance_path", "instancePath"});
    if (target.empty()) return base::fail("button_instance is required");
    std::string mode = normalizeEnumString(firstNonEmptyString(args, {"click_type", "clickType"}), "Tap");
    // Up and Down are valid words in the schema, so they get an explanation of their own; other
    // words fall to the "invalid click_type" error below.
    if (mode == "Up" || mode == "Down") {
      return base::fail(fmt::format(
          "Studio only exposes full mouse click events right now; click_type={} is not supported", base::goQuote(mode)));
    }
    if (mode != "Tap") return base::fail(fmt::format("invalid click_type {}", base::goQuote(mode)));
    action["action"] = "mouseButtonClick";
    action["instance_path"] = target;
    action["mouse_button"] = "left";
  } else if (tool == "kavrino_mouse_scroll") {
    std::string target = firstNonEmptyString(args, {"scrolling_frame", "scrollingFrame", "instance_path", "instancePath"});
    if (target.empty()) return base::fail("scrolling_frame is required");
    std::string mode = normalizeEnumString(firstNonEmptyString(args, {"direction"}), "Down");
    if (mode != "Up" && mode != "Down") return base::fail(fmt::format("invalid direction {}", base::goQuote(mode)));
    // Only Up and Down get past the check above, so everything that is not Up is Down here.
    action["action"] = mode == "Up" ? "scrollUp" : "scrollDown";
    action["instance_path"] = target;
  } else if (tool == "kavrino_keyboard_input") {
    std::string key = firstNonEmptyString(args, {"key_code", "keyCode"});
    if (key.empty()) return base::fail("key_code is required");
    std::string mode = normalizeEnumString(firstNonEmptyString(args, {"key_type", "keyType"}), "Tap");
    // A missing key_type has become "Tap" by now, which sends a full keyPress.
    if (mode == "Tap") action["action"] = "keyPress";
    else if (mode == "Down") action["action"] = "keyDown";
    else if (mode == "Up") action["action"] = "keyUp";
    else return base::fail(fmt::format("invalid key_type {}", base::goQuote(mode)));
    action["key_code"] = key;
    // The target instance is optional for keys; without one the field is left out, not sent empty.
    if (auto path = firstNonEmptyString(args, {"instance_path", "instancePath"}); !path.empty()) {
      action["instance_path"] = path;
    }
  } else {
    // This branch does not test the name: whatever is not one of the three tools above is read as
    // kavrino_keyboard_type. A new input tool needs its own branch before this one.
    std::string target = firstNonEmptyString(args, {"text_box", "textBox", "instance_path", "instancePath"});
    if (target.empty()) return base::fail("text_box is required");
    std::string text = firstNonEmptyString(args, {"text", "text_inputs", "textInputs"});
    if (text.empty()) return base::fail("text is required");
    action["action"] = "textInput";
    action["instance_path"] = target;
    action["text_inputs"] = text;
  }
  return wrap(action);
}

// The result depends on the connected Studios at the moment of the call. The mouse and keyboard
// checks are independent, so one pair can be listed without the other.
std::vector<ToolDef> Proxy::builtinTools() const {
  const auto& table = builtinToolTable();
  std::vector<ToolDef> out(table.begin(), table.begin() + 2);
  if (hasReadyTool("user_mouse_input")) out.insert(out.end(), table.begin() + 2, table.begin() + 4);
  if (hasReadyTool("user_keyboard_input")) out.insert(out.end(), table.begin() + 4, table.begin() + 6);
  return out;
}

// Starts a fresh budget sized from the arguments alone. The overload with a budget parameter
// charges what the caller has left of its message instead.
base::Result<std::string> Proxy::handleBuiltinTool(const std::string& name, const base::JsonView& arguments) {
  base::BuildBudget budget = base::BuildBudget::forMessage(arguments.raw().size());
  return handleBuiltinTool(name, arguments, budget);
}

base::Result<std::string> Proxy::handleBuiltinTool(const std::string& name, const base::JsonView& arguments,
                                                   base::BuildBudget& budget) {
  // The screenshot goes to its own handler before any tree is built, and is not charged to this
  // budget.
  if (name == "kavrino_screenshot") return handleBuiltinScreenshot(arguments);
  // Read where they lie in the message.
  return handleBuiltinToolWithin(name, arguments.raw(), budget);
}

base::Result<std::string> Proxy::handleBuiltinTool(const std::string& name, std::string_view arguments) {
  if (name == "kavrino_screenshot") return handleBuiltinScreenshot(arguments);
  base::BuildBudget budget = base::BuildBudget::forMessage(arguments.size());
  return handleBuiltinToolWithin(name, arguments, budget);
}

// Answers the two Studio selection tools from the hub's own table; any other name is translated
// and forwarded to a Studio.
base::Result<std::string> Proxy::handleBuiltinToolWithin(const std::string& name, std::string_view arguments,
                                                         base::BuildBudget& budget) {
  if (name == "set_active_studio") {
    // Blank text would not parse, so it is read as null, which leaves id empty and ends in
    // "studio_id is required".
    auto doc = readBuiltinJson(base::trimSpace(arguments).empty() ? "null" : arguments, budget);
    if (!doc || !(doc->is_object() || doc->is_null())) {
      return base::fail(fmt::format("invalid arguments: {}", doc ? "json: cannot unmarshal into an object" : doc.error().text()));
    }
    std::string id;
    if (doc->is_object()) {
      if (auto it = doc->find("studio_id"); it != doc->end()) {
        if (!it->is_string() && !it->is_null()) return base::fail("invalid arguments: json: studio_id must be a string");
        if (it->is_string()) id = it->get<std::string>();
      }
    }
    // The trim only tests for a blank value; the lookup below uses the id exactly as sent.
    if (base::trimSpace(id).empty()) return base::fail("studio_id is required");
    {
      // One exclusive lock covers both the lookup and the assignment, so the Studio cannot leave
      // the table between them. A Studio that is not ready yet can be chosen as well.
      std::unique_lock lock(mu_);
      if (studios_.find(id) == studios_.end()) return base::fail(fmt::format("studio {} not found", base::goQuote(id)));
      activeID_ = id;
    }
    return studioMCPToolTextResult("Active studio set to " + id, false);
  }
  // The arguments are not read at all here, so malformed ones do not fail the listing.
  if (name == "list_roblox_studios") {
    std::string list = "[";
    {
      std::shared_lock lock(mu_);
      bool first = true;
      // The table is unordered, so callers must go by id and not by position.
      for (const auto& [id, c] : studios_) {
        if (!first) list += ',';
        first = false;
        // Doubled braces are fmt's escape for single ones. An entry reads
        // {"id":"a","active":true,"ready":false,"tool_count":0}; the count stays 0 until the
        // Studio is ready.
        list += fmt::format("{{\"id\":{},\"active\":{},\"ready\":{},\"tool_count\":{}}}", base::jsonQuote(id),
                            id == activeID_, c->Ready, c->Ready ? c->Tools.size() : 0);
      }
    }
    list += "]";
    return studioMCPToolTextResult(list, false);
  }
  auto args = builtinArguments(arguments, budget);
  if (!args) return base::fail(args.error());
  auto translated = translateBuiltinInput(name, *args);
  if (!translated) return base::fail(translated.error());
  bool mouse = name == "kavrino_mouse_click" || name == "kavrino_mouse_scroll";
  return forwardBuiltinToStudio(mouse ? "user_mouse_input" : "user_keyboard_input", *translated);
}

// Sends one call to a Studio and waits for its reply. arguments is pasted into params unquoted, so
// it must already be valid JSON, as translateBuiltinInput's result is.
base::Result<std::string> Proxy::forwardBuiltinToStudio(const std::string& studioTool, const std::string& arguments) {
  // The choice sees the translated text, which holds only actions and datamodel_type; a studio_id
  // among the caller's arguments has been dropped by then.
  auto studio = resolveToolStudio(arguments);
  if (!studio) return base::fail(studio.error());
  std::string params = "{\"name\":" + base::jsonQuote(studioTool) + ",\"arguments\":" + arguments + "}";
  auto reply = (*studio)->forwardToolCall(studioTool, params);
  if (!reply) return base::fail(reply.error());
  // An empty result becomes "null" so that the caller still gets a JSON value.
  if (!reply->error) return reply->result.empty() ? std::string("null") : reply->result;
  // The case is recognised by the wording of Studio's message; with any other wording the message
  // is returned as it came.
  if (reply->error->Message.find("Tool not found:") != std::string::npos) {
    std::vector<std::string> names;
    {
      // Taken only after the forwarded call has returned, since no network write may happen under
      // mu_. The names are copied out so the long message is formatted without the lock.
      std::shared_lock lock(mu_);
      for (const auto& t : (*studio)->Tools) names.push_back(t.name);
    }
    return base::fail(fmt::format(
        "Tool {} was not exposed by the Built in Roblox Studio MCP server. It is missing from the tools list advertised "
        "by Roblox Studio. Kavrino is unable to forward the input request to Studio. For easier debugging, Roblox "
        "Studio's built in MCP server currently exposes: {}. Try updating Roblox Studio. This is a critical error, if "
        "you are the playtesting agent, please surface this error word for word in your report.",
        studioTool, joinTexts(names, ", ")));
  }
  return base::fail(reply->error->Message);
}

}  // namespace kavrino::studiomcp
