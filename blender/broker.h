// The path broker for a confined Blender, which may write only below its scratch root.
// For one tool call it maps the user's absolute paths named in code or arguments into the
// scratch area (copying inputs and the textures beside a model in, giving new outputs a
// fresh place), publishes what Blender wrote back afterwards (broker_publish.h), and turns
// scratch paths in Blender's answers back into the user's paths.
//
// Scratch layout ({Blender data}/work): files/ and renders/ mirror the user's Blender and
// Renders folders whole; in/{call id}-{n}/ holds one copied input and its sidecars;
// out/{call id}-{n}/ one new output file or folder. Every scratch access goes through the
// held-folder walk of safe_files.h / broker_copy.h: a running Blender may swap any of
// these folders for a link.
//
// A call record belongs to one task; the functions here read settings afresh and are safe
// on any task.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrino::blender {

std::string blenderScratchRendersDir();
std::string blenderScratchInDir();
std::string blenderScratchOutDir();
// The four scratch folders with their parents (0700), through the no-follow walk; errors ignored.
void ensureBlenderScratchDirs();
// Removes call folders below in/ and out/ last changed more than 24 hours ago, never
// following a link; the mirrors stay.
void cleanBlenderScratch();
// Whether the broker stands between the agent and Blender: confined, and a scratch root.
bool blenderBrokerOn();

struct BlenderBrokerMirror {
  std::string user;
  std::string scratch;
};
// (Blender files folder, files mirror), (Renders folder, renders mirror); the user side
// evaluated afresh.
std::vector<BlenderBrokerMirror> blenderBrokerMirrors();

// Path key: cleaned, and case-folded only where the platform's path comparison is.
std::string blenderPathKey(const std::string& path);
struct PathUnder {
  std::string rel;  // "." at the root; the path's own spelling
  bool contained = false;
};
PathUnder blenderPathUnder(const std::string& path, const std::string& root);
bool blenderBrokerAssetPath(const std::string& path);
bool blenderBrokerPrivatePath(const std::string& path);
bool blenderBrokerHelperOnly(const std::string& path);
// The first existing ancestor from parent up, within 32 levels; empty when none, when it
// is not a folder or when it is the root.
std::string blenderNearestExistingDir(const std::string& parent);

struct BlenderBrokerOut {
  std::string scratch;
  std::string user;
  bool overwrite = false;  // a copied-in input: publishing replaces the user's file after a backup
};

class BlenderBrokerCall {
 public:
  std::string id;
  std::map<std::string, std::string> in;      // path key -> scratch path
  std::vector<BlenderBrokerOut> outs;         // mapping order
  std::map<std::string, std::string> byUser;  // path key -> scratch path
  std::vector<std::string> notes;

  // (scratch path, mapped); unmapped: keep the path as it was.
  std::pair<std::string, bool> mapPath(const std::string& path);
  // The scratch path for a tool's path argument, or the argument unchanged.
  std::string mapArgument(const std::string& argument);
  // The code with its absolute path literals pointed into scratch.
  std::string rewriteCode(const std::string& code);
  // The text with the call's scratch paths (longest first) and the mirrors turned into user paths.
  std::string translateOut(const std::string& text) const;
  // The user path of one scratch path, or "".
  std::string userPathFor(const std::string& path) const;
  // Publishes Blender's outputs and syncs the mirrors; returns the note for the agent
  // ("Note: a; b." or ""). Never fails.
  std::string finish();

 private:
  // The folders mapping compares against, read once per call record.
  struct Places {
    std::string scratchRoot, dataDir, home;
    std::vector<BlenderBrokerMirror> mirrors;
  };
  const Places& places();
  std::optional<Places> places_;
  std::string callFolder(const std::string& parent) const;
  std::pair<std::string, bool> copyIn(const std::string& cleaned, int64_t size);
  std::string rewriteLiteral(const std::string& literal);
};

BlenderBrokerCall newBlenderBrokerCall();

// Copies the textures and material files beside a model or scene into folder.
void blenderBrokerCopySidecars(const std::string& source, const std::string& folder);

}  // namespace kavrino::blender
