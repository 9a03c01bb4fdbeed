// What the confined Blender may touch, built from the paths its launcher names with
// "-D NAME=VALUE": BLENDER_EXE (the executable), BLENDER_APP (its folder; a managed
// Blender's version folder), BLENDER_DATA (the Blender data folder), ADAPTER (the adapter
// script) and HOME.
//
//   read:  /usr, BLENDER_APP, ADAPTER, data/addons, data/python-packages, /etc/ld.so.cache,
//          /etc/fonts, /etc/localtime, /proc, /sys/devices/system/cpu, /dev/urandom, the
//          user's fonts
//   write: data/run, data/checkpoints, data/work, /dev/null, /dev/dri
//   exec:  BLENDER_EXE and its ELF interpreter; BLENDER_APP whole when it lies outside /usr
//
// Everything else is refused; status queries stay open.
#pragma once

#include <map>
#include <string>

#include "platform/sandbox.h"

namespace kavrino::blender {

using SandboxParams = std::map<std::string, std::string>;

// interpreter: the executable's ELF interpreter (empty when none).
platform::SandboxPolicy blenderSandboxPolicy(const SandboxParams& params, const std::string& interpreter);

}  // namespace kavrino::blender
