/*
 * Finds out whether Blender itself can write to the Documents folders, by running a Python script
 * inside it. checkBlenderFolders sends the script from blenderFolderCheckCode, folderCheckProblems
 * picks the verdict out of the printed output, and the marker file is then removed or rewritten.
 * The script also points the running Blender at the folder it chose, so that session needs no
 * restart.
 */
#include "blender/folders.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/paths.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFolderCheckMarker = "KAVRINO_FOLDER_CHECK ";

}  // namespace

// One failed probe is enough to choose the fallback folder, so the placeholders take fallbackFiles
// before documentsFiles. The pid in the probe's name keeps two Blenders from removing each other's
// file. If the chosen folder can't be made, the script stops before printing its verdict. The last
// loop walks a list copy, because deleting from globals() while iterating over it raises an error.
std::string blenderFolderCheckCode(const std::vector<std::string>& paths, const std::string& documentsFiles,
                                   const std::string& fallbackFiles) {
  std::string list;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) list += ", ";
    list += pythonQuote(paths[i]);
  }
  return fmt::format(R"(import json as _kv_json, os as _kv_os
_kv_problems = []
for _kv_path in [{}]:
    try:
        _kv_os.makedirs(_kv_path, exist_ok=True)
        _kv_probe = _kv_os.path.join(_kv_path, ".kavrino-write-check-%d" % _kv_os.getpid())
        with open(_kv_probe, "w") as _kv_file:
            _kv_file.write("ok")
        _kv_os.remove(_kv_probe)
    except Exception as _kv_err:
        _kv_problems.append("%s: %s" % (type(_kv_err).__name__, _kv_err))
_kv_files = {} if _kv_problems else {}
_kv_os.makedirs(_kv_files, exist_ok=True)
_kv_os.environ["KAVRINO_BLENDER_FILES"] = _kv_files
try:
    import kavrino as _kv_module
    _kv_module.FILES_DIR = _kv_files
except ImportError:
    pass
print({} + _kv_json.dumps(_kv_problems))
for _kv_name in [n for n in list(globals()) if n.startswith("_kv_")]:
    del globals()[_kv_name]
)",
                     list, pythonQuote(fallbackFiles), pythonQuote(documentsFiles), pythonQuote(kFolderCheckMarker));
}

std::optional<std::vector<std::string>> folderCheckProblems(const std::string& output) {
  for (auto line : base::split(output, '\n')) {
    line = base::trimSpace(line);
    if (!base::startsWith(line, kFolderCheckMarker)) continue;
    auto doc = base::parseJson(line.substr(kFolderCheckMarker.size()));
    // The first marker line decides: if it is malformed, later lines aren't tried, and the caller
    // leaves the marker file alone.
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *doc) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

void checkBlenderFolders(const BlenderClient& client) {
  if (blenderConfined.load()) return;
  std::string files = documentsKavrinoFolder("Blender");
  std::string renders = documentsKavrinoFolder("Renders");
  if (files.empty()) return;
  std::string fallback = base::joinPath(blenderDataDir(), "files");
  auto run = runBlenderCode(client, blenderFolderCheckCode({files, renders}, files, fallback), 20, 30s);
  if (!run || !run->ok) return;
  auto problems = folderCheckProblems(run->output);
  if (!problems) return;
  // An empty list means each probe succeeded, which lifts an earlier block; nullopt above means no
  // verdict and must not do so.
  if (problems->empty()) {
    ::unlink(blenderDocumentsBlockedPath().c_str());
    return;
  }
  std::string text;
  for (size_t i = 0; i < problems->size(); ++i) {
    if (i) text += "\n";
    text += (*problems)[i];
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  (void)base::atomicWriteFile(blenderDocumentsBlockedPath(), text, opts);  // a failed write keeps the old verdict
}

}  // namespace kavrino::blender
