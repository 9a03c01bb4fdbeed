// Wires the set-up routes' Studio seams (runtimes/studio_setup_hooks.h) to the Studio bridge.
#pragma once

namespace kavrino::server {

void wireStudioSetupHooks();

}  // namespace kavrino::server
