#include "feed/tool_hints.h"

#include <functional>

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/shell_hints.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

using base::Json;

Json decodeInput(std::string_view input) {
  if (base::trimSpace(input).empty()) return Json::object();
  auto parsed = base::parseJson(input);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

const Json* member(const Json& in, std::string_view key) {
  auto it = in.find(key);
  return it == in.end() ? nullptr : &*it;
}

bool isStr(const Json& in, std::string_view key) {
  const Json* v = member(in, key);
  return v != nullptr && v->is_string();
}

// The member's value when it is a string, else empty.
std::string str(const Json& in, std::string_view key) {
  const Json* v = member(in, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool nonBlank(const Json& in, std::string_view key) { return !base::trimSpace(str(in, key)).empty(); }

size_t listSize(const Json& in, std::string_view key) {
  const Json* v = member(in, key);
  return v != nullptr && v->is_array() ? v->size() : 0;
}

std::string toolTarget(const Json& in) {
  if (isStr(in, "path")) return str(in, "path");
  for (std::string_view k : {"script_path", "scriptPath", "game_path", "gamePath", "filePath", "target", "instance_path",
                             "instancePath"}) {
    if (nonBlank(in, k)) return trimmed(str(in, k));
  }
  if (isStr(in, "query")) return str(in, "query");
  if (isStr(in, "file_path")) return str(in, "file_path");
  return "";
}

std::string orDefault(std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

// Cuts after the last "__": "mcp__kavrino__kavrino_getproperties" -> "kavrino_getproperties".
std::string cutToolName(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  size_t at = n.rfind("__");
  return std::string(at == std::string_view::npos ? n : n.substr(at + 2));
}

std::string cutBytes(std::string_view s, size_t keep, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(s.substr(0, utf8CutBefore(s, keep))) + "...";
}

StatusHint hint(std::string label, std::string detail = "") {
  bool present = !label.empty();
  return {std::move(label), std::move(detail), present};
}

StatusHint pathHint(const std::string& label, const Json& in, bool readTool) {
  std::string p = toolTarget(in);
  if (p.empty()) return hint(label);
  if (readTool && isImagePath(p)) return hint("Viewed Image", "(" + p + ")");
  if (isTempPath(p)) return {};
  if (auto g = localScriptGamePath(p); !g.empty()) return hint(label, g);
  if (auto rel = getRelativePathFromSrc(p); !rel.empty()) return hint(label, rel);
  return hint(label, p);
}

StatusHint shellRule(const Json& in) {
  // A view of the input's own text: a command may be a patch of many kilobytes.
  std::string_view cmd;
  for (std::string_view k : {"cmd", "command", "shell_command", "shellCommand"}) {
    const Json* v = member(in, k);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text = v->get_ref<const std::string&>();
    if (!base::trimSpace(text).empty()) {
      cmd = trimView(text);
      break;
    }
  }
  if (auto h = shellCommandStatusHint(cmd); h.present) return h;
  if (auto h = shellCommandWriteStatusHint(cmd); h.present) return h;
  return hint("Running command");
}

std::string firstAssetID(const Json& in) {
  for (std::string_view k : {"asset_id", "assetId", "id"}) {
    const Json* v = member(in, k);
    if (v == nullptr) continue;
    if (v->is_number()) return fmt::format("{:.0f}", v->get<double>());
    if (v->is_string() && !base::trimSpace(v->get<std::string>()).empty()) return trimmed(v->get<std::string>());
  }
  return "asset";
}

std::string lastDotPart(std::string_view s) {
  size_t at = s.rfind('.');
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

using Rule = StatusHint (*)(const Json&);

const std::map<std::string, Rule, std::less<>>& toolTable() {
  static const auto* table = new std::map<std::string, Rule, std::less<>>{
      // The agents' built-in tools.
      {"Bash", [](const Json& in) {
         if (!isStr(in, "command")) return hint("Running command");
         return hint("Running command", cutBytes(stripTempPathFromCommand(str(in, "command")), 37, 40));
       }},
      {"Read", [](const Json& in) { return pathHint("Reading", in, true); }},
      {"Write", [](const Json& in) { return pathHint("Writing file", in, false); }},
      {"Edit", [](const Json& in) { return pathHint("Editing", in, false); }},
      {"Glob", [](const Json& in) {
         std::string pattern = str(in, "pattern");
         bool patternMirror = codexIsScriptMirrorPath(pattern);
         if (codexIsScriptMirrorPath(toolTarget(in)) || patternMirror) {
           return hint("Listing scripts", patternMirror ? "" : pattern);
         }
         return hint("Finding files", pattern);
       }},
      {"Grep", [](const Json& in) {
         return hint(codexIsScriptMirrorPath(toolTarget(in)) ? "Searching scripts" : "Searching", str(in, "pattern"));
       }},
      {"Task", [](const Json& in) {
         std::string type = str(in, "subagent_type");
         const char* label = type == "Plan" ? "Planning" : type == "Explore" ? "Exploring codebase" : "Working on subtask";
         return hint(label, str(in, "description"));
       }},
      {"WebFetch", [](const Json& in) {
         if (!isStr(in, "url")) return hint("Fetching", "web content");
         return hint("Fetching", cutBytes(str(in, "url"), 57, 60));
       }},
      {"WebSearch", [](const Json& in) { return hint("Searching the web", str(in, "query")); }},
      {"TodoWrite", [](const Json& in) {
         if (nonBlank(in, "subject")) return hint("Planning", trimmed(str(in, "subject")));
         if (size_t n = listSize(in, "todos"); n > 0) return hint("Planning", fmt::format("{} tasks", n));
         return hint("Planning");
       }},
      {"ExitPlanMode", [](const Json&) { return hint("Planning", "plan ready for review"); }},
      {"EnterPlanMode", [](const Json&) { return hint("Planning", "entering plan mode"); }},
      {"AskUserQuestion", [](const Json&) { return hint("Planning", "waiting for your answer"); }},
      {"exec_command", shellRule},
      {"filechange", [](const Json& in) { return hint("Editing", orDefault(toolTarget(in), "script")); }},
      // The product's Studio tools.
      {"multi_edit", [](const Json&) { return hint("Running Studio command"); }},
      {"kavrino_filechange", [](const Json& in) { return hint("Editing", orDefault(toolTarget(in), "script")); }},
      {"insert_asset", [](const Json& in) { return hint("Inserting", firstAssetID(in)); }},
      {"search_asset", [](const Json& in) { return hint("Searching Toolbox", orDefault(toolTarget(in), "Creator Store")); }},
      {"kavrino_search", [](const Json& in) { return hint("Searching", orDefault(toolTarget(in), "game")); }},
      {"kavrino_listchildren", [](const Json& in) { return hint("Exploring", orDefault(toolTarget(in), "game")); }},
      {"kavrino_getuserselection", [](const Json&) { return hint("Getting", "user selection"); }},
      {"kavrino_resetdata", [](const Json& in) {
         return hint("Resetting", isStr(in, "datastore_name") ? str(in, "datastore_name") + " data" : "DataStore");
       }},
      {"kavrino_is_playing", [](const Json&) { return hint("Checking", "playtest status"); }},
      {"kavrino_should_playtest", [](const Json&) { return hint("Checking", "playtest settings"); }},
      {"kavrino_test_start_playtest", [](const Json&) { return hint("Starting", "playtest"); }},
      {"kavrino_test_stop_playtest", [](const Json&) { return hint("Stopping", "playtest"); }},
      {"kavrino_test_run_client_lua", [](const Json&) { return hint("Running", "client Lua"); }},
      {"kavrino_test_run_server_lua", [](const Json&) { return hint("Running", "server Lua"); }},
      {"kavrino_studio_screenshot", [](const Json& in) { return hint("Checking", orDefault(str(in, "focus"), "Studio viewport")); }},
      // The product's source-control tools.
      {"kavrino_commitscript", [](const Json& in) { return hint("Saving", orDefault(toolTarget(in), "script")); }},
      {"kavrino_sourcecontrol_requestscript", [](const Json& in) { return hint("Reading", toolTarget(in)); }},
      {"kavrino_sourcecontrol_previewgrep", [](const Json& in) { return hint("Reading script", toolTarget(in)); }},
      {"kavrino_sourcecontrol_grepscripts", [](const Json& in) { return hint("Searching scripts", str(in, "pattern")); }},
      {"kavrino_sourcecontrol_createscript", [](const Json& in) {
         if (!isStr(in, "name")) return hint("Creating script");
         if (isStr(in, "parent")) return hint("Creating script", str(in, "parent") + "." + str(in, "name"));
         return hint("Creating script", str(in, "name"));
       }},
      {"kavrino_sourcecontrol_movescript", [](const Json& in) {
         std::string t = toolTarget(in);
         if (t.empty()) return hint("Moving script");
         return hint("Moving script", isStr(in, "newPath") ? t + " to " + str(in, "newPath") : t);
       }},
      {"kavrino_sourcecontrol_disablescript", [](const Json& in) { return hint("Disabled script", toolTarget(in)); }},
      // The product's Blender and media tools.
      {"kavrino_blender_run_python", [](const Json&) { return hint("Running Python"); }},
      {"kavrino_blender_screenshot", [](const Json&) { return hint("Checking", "Blender render"); }},
      {"kavrino_blender_render", [](const Json& in) {
         const Json* items = member(in, "items");
         if (items != nullptr && items->is_array()) {
           if (items->size() == 1 && (*items)[0].is_string() && !(*items)[0].get<std::string>().empty()) {
             return hint("Rendering", (*items)[0].get<std::string>());
           }
           if (items->size() > 1) return hint("Rendering", fmt::format("{} models", items->size()));
         }
         return hint("Rendering", "models");
       }},
      {"kavrino_blender_import", [](const Json& in) { return hint("Importing from Blender", orDefault(str(in, "collection"), "meshes")); }},
      {"kavrino_blender_import_model", [](const Json& in) {
         const Json* models = member(in, "models");
         return hint("Bringing into Blender", blenderModelsLabel(models != nullptr ? *models : Json()));
       }},
      {"kavrino_blender_import_rig", [](const Json& in) {
         if (!str(in, "rig").empty()) return hint("Bringing rig into Blender", str(in, "rig"));
         return hint("Bringing R15 dummy into", "Blender");
       }},
      {"kavrino_blender_import_animation", [](const Json& in) {
         if (!str(in, "name").empty()) return hint("Importing animation", str(in, "name"));
         return hint("Importing", "animation");
       }},
      {"kavrino_blender_upload_images", [](const Json& in) {
         size_t n = listSize(in, "images");
         return hint("Uploading", n > 0 ? fmt::format("{} image(s)", n) : "renders");
       }},
      {"kavrino_generate_image", [](const Json&) { return hint("Drawing", "images"); }},
      {"kavrino_reference_sheet", [](const Json&) { return hint("Drawing", "reference sheet"); }},
      {"kavrino_vfx_capture", [](const Json& in) {
         std::string effect = trimmed(str(in, "effect"));
         return hint("Capturing", effect.empty() ? "effect" : lastDotPart(effect));
       }},
      {"kavrino_vfx_textures", [](const Json& in) {
         size_t n = listSize(in, "images");
         return hint("Checking", n > 0 ? fmt::format("{} texture(s)", n) : "textures");
       }},
      {"kavrino_video_info", [](const Json& in) {
         const Json* p = member(in, "path");
         return hint("Checking", videoStatusName(p != nullptr ? *p : Json()));
       }},
      {"kavrino_video_frames", [](const Json& in) { return hint("Watching", videoFramesStatusDetail(in)); }},
  };
  return *table;
}

// Other spellings that share a rule.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"bash", "Bash"},
      {"read", "Read"},
      {"write", "Write"},
      {"edit", "Edit"},
      {"glob", "Glob"},
      {"grep", "Grep"},
      {"task", "Task"},
      {"Agent", "Task"},
      {"agent", "Task"},
      {"webfetch", "WebFetch"},
      {"Fetch", "WebFetch"},
      {"fetch", "WebFetch"},
      {"websearch", "WebSearch"},
      {"todo_write", "TodoWrite"},
      {"TaskCreate", "TodoWrite"},
      {"task_create", "TodoWrite"},
      {"exit_plan_mode", "ExitPlanMode"},
      {"enter_plan_mode", "EnterPlanMode"},
      {"ask_user_question", "AskUserQuestion"},
      {"shell_command", "exec_command"},
      {"file_change", "filechange"},
      {"scriptchange", "filechange"},
      {"script_change", "filechange"},
      {"edit_context", "multi_edit"},
      {"studio_edit_context", "multi_edit"},
      {"kavrino_edit_ctx_run_command", "multi_edit"},
      {"kavrino_searchbyclass", "kavrino_search"},
      {"kavrino_getproperties", "kavrino_listchildren"},
      {"kavrino_sourcecontrol_commitscript", "kavrino_commitscript"},
  };
  return *table;
}

StatusHint verbFallback(const std::string& name, const Json& in) {
  KLOG_STDOUT("categorizeToolUse: unrecognized tool {}", base::goQuote(name));
  std::string detail = toolTarget(in);
  if (detail.empty()) detail = str(in, "pattern");
  std::string l = lowerAscii(name);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (contains(l, w)) return true;
    }
    return false;
  };
  const char* label = "Working";
  if (any({"list", "search", "get", "find"})) label = "Exploring";
  else if (any({"read", "view"})) label = "Reading";
  else if (any({"write", "create"})) label = "Writing";
  else if (any({"edit", "update", "modify"})) label = "Editing";
  else if (any({"delete", "remove"})) label = "Deleting";
  else if (any({"run", "exec"})) label = "Running";
  else if (any({"fetch", "download"})) label = "Fetching";
  return hint(label, detail);
}

}  // namespace

StatusHint categorizeToolUse(std::string_view toolName, std::string_view toolInput) {
  return categorizeDecodedToolUse(toolName, decodeInput(toolInput));
}

StatusHint categorizeDecodedToolUse(std::string_view toolName, const Json& toolInput) {
  static const Json kNoInput = Json::object();
  const Json& in = toolInput.is_object() ? toolInput : kNoInput;
  std::string name = trimmed(toolName);
  if (lowerAscii(name).starts_with("select:")) return {};
  std::string cut = cutToolName(name);
  if ((cut == "ToolSearch" || cut == "toolsearch") && lowerAscii(base::trimSpace(str(in, "query"))).starts_with("select:")) {
    return {};
  }
  std::string key = cut;
  if (auto a = aliases().find(cut); a != aliases().end()) key = a->second;
  if (auto r = toolTable().find(key); r != toolTable().end()) return r->second(in);
  return verbFallback(cut, in);
}

namespace {

bool isCodeRunningTool(std::string_view toolName) {
  std::string cut = cutToolName(toolName);
  return cut == "multi_edit" || cut == "edit_context" || cut == "studio_edit_context" || cut == "kavrino_blender_run_python" ||
         cut == "kavrino_edit_ctx_run_command";
}

std::string studioCommandFromInput(const Json& input) {
  if (!input.is_object()) return "";
  std::string code;
  for (std::string_view k : {"lua", "script", "command", "code", "source"}) {
    if (nonBlank(input, k)) {
      code = trimmed(str(input, k));
      break;
    }
  }
  constexpr size_t kPreviewLimit = 4000;
  if (code.size() > kPreviewLimit) code = dropInvalidUTF8(std::string_view(code).substr(0, kPreviewLimit)) + "\n-- \u2026 truncated";
  return code;
}

}  // namespace

std::string studioCommandForToolUse(std::string_view toolName, std::string_view toolInput) {
  if (!isCodeRunningTool(toolName) || base::trimSpace(toolInput).empty()) return "";
  auto parsed = base::parseJson(toolInput);
  return parsed ? studioCommandFromInput(*parsed) : "";
}

namespace {

// The code preview only for the code-running tools, whose inputs are small enough to
// write out again.
std::optional<std::string> hintContent(const StatusHint& h, const std::function<std::string()>& code) {
  if (h.label.empty()) return std::nullopt;
  Json content = Json::object();
  content["label"] = h.label;
  content["detail"] = h.detail;
  if (auto c = code(); !c.empty()) content["command"] = c;
  return base::dumpJson(content);
}

}  // namespace

std::optional<std::string> toolUseWorkingHintContent(std::string_view toolName, std::string_view toolInput) {
  return hintContent(categorizeToolUse(toolName, toolInput),
                     [&] { return studioCommandForToolUse(toolName, toolInput); });
}

std::optional<std::string> decodedToolUseWorkingHintContent(std::string_view toolName, const Json& toolInput) {
  return hintContent(categorizeDecodedToolUse(toolName, toolInput), [&] {
    return isCodeRunningTool(toolName) ? studioCommandFromInput(toolInput) : std::string();
  });
}

std::string getRelativePathFromSrc(std::string_view path) {
  std::string p = base::replaceAll(path, "\\", "/");
  size_t at = p.find("/src/");
  return at == std::string::npos ? "" : p.substr(at + 1);
}

bool isTempPath(std::string_view path) {
  if (path.empty()) return false;
  std::string p = base::replaceAll(lowerAscii(path), "\\", "/");
  return contains(p, "/temp/") || contains(p, "/tmp/") || contains(p, "/var/folders/") || contains(p, "appdata/local/temp/");
}

bool isImagePath(std::string_view path) {
  std::string p = lowerAscii(base::trimSpace(path));
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (p.ends_with(ext)) return true;
  }
  return false;
}

std::string stripTempPathFromCommand(std::string_view command) {
  static const RE2 tmp(R"(/tmp/[^\s]+/([^\s/]+))");
  static const RE2 varFolders(R"(/var/folders/[^\s]+/([^\s/]+))");
  static const RE2 windowsTemp(R"([A-Za-z]:[^\s]*[Tt]emp[/\\][^\s]*[/\\]([^\s/\\]+))");
  std::string out(command);
  RE2::GlobalReplace(&out, tmp, R"(\1)");
  RE2::GlobalReplace(&out, varFolders, R"(\1)");
  RE2::GlobalReplace(&out, windowsTemp, R"(\1)");
  return out;
}

std::string videoStatusName(const Json& value) {
  if (!value.is_string()) return "video";
  std::string p = trimmed(value.get<std::string>());
  if (p.empty()) return "video";
  return base::baseName(base::replaceAll(p, "\\", "/"));
}

std::optional<double> videoNumberArg(const Json& value) {
  if (value.is_number()) {
    double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string s(trimSuffix(base::trimSpace(value.get<std::string>()), "s"));
  if (s.empty() || isSpaceByte(s[0])) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string formatVideoClock(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  auto total = static_cast<int64_t>(seconds);
  if (total < 3600) return fmt::format("{}:{:02}", total / 60, total % 60);
  return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

std::string videoFramesStatusDetail(const Json& input) {
  const Json* path = member(input, "path");
  std::string name = videoStatusName(path != nullptr ? *path : Json());
  std::string mode = lowerAscii(base::trimSpace(str(input, "mode")));
  auto number = [&](std::string_view key) -> std::optional<double> {
    const Json* v = member(input, key);
    return v == nullptr ? std::nullopt : videoNumberArg(*v);
  };
  if (mode == "at" && listSize(input, "timestamps") > 0) {
    const Json& stamps = input.at("timestamps");
    std::string joined;
    int collected = 0;
    for (const auto& s : stamps) {
      if (collected >= 3) break;
      if (auto v = videoNumberArg(s)) {
        if (collected++) joined += ", ";
        joined += formatVideoClock(*v);
      }
    }
    if (stamps.size() > 3) joined += collected ? ", ..." : "...";
    return name + " " + joined;
  }
  if (mode == "range") {
    auto start = number("start"), end = number("end");
    if (start && end) return name + " " + formatVideoClock(*start) + "-" + formatVideoClock(*end);
    if (start) return name + " from " + formatVideoClock(*start);
    return name;
  }
  if (mode == "scene") return name + " scenes";
  return name;
}

std::string blenderModelsLabel(const Json& models) {
  std::vector<std::string> names;
  if (models.is_array()) {
    for (const auto& m : models) {
      if (m.is_string() && !base::trimSpace(m.get<std::string>()).empty()) names.push_back(trimmed(m.get<std::string>()));
    }
  } else if (models.is_string() && !base::trimSpace(models.get<std::string>()).empty()) {
    names.push_back(trimmed(models.get<std::string>()));
  }
  if (names.empty()) return "models";
  std::string first = lastDotPart(names[0]);
  if (names.size() > 1) return fmt::format("{} and {} more", first, names.size() - 1);
  return first;
}

}  // namespace kavrino::feed
