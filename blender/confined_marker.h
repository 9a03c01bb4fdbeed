// The marker "confined-blender" in the Blender data folder tells every process that a
// confined Blender may run, so all of them keep link-safe file handling on while it can
// still write into the shared folders. It records each such Blender's pid with its kernel
// start time (`pids`, `starts`), which also names the only confined Blenders recovery may
// signal. Written to a unique temporary name and renamed; one lock per process.
//
// Also removes staging folders ("stage-*") of confined restarts older than 30 minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::blender {

struct ConfinedMarker {
  std::vector<int64_t> pids;
  std::vector<uint64_t> starts;  // beside pids; 0 when unknown
  std::string at;
  bool ok = false;  // false: something unreadable (a link, a folder, bad JSON) is there
};
ConfinedMarker readBlenderConfinedMarker();
// Records that a confined Blender runs (pid 0 when none is known yet); drops pids that no
// longer run as recorded.
base::Status markBlenderConfined(int64_t pid);
// Removes the marker when no recorded Blender still runs; an unreadable one stays.
void clearBlenderConfined();
// True when the marker records this pid with this start time.
bool blenderConfinedMarkerHolds(int64_t pid, uint64_t start);
void cleanStaleBlenderStages();

}  // namespace kavrino::blender
