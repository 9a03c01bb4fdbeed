// Connects the subsystems to each other at start-up: the seams that a lower module
// exposes are filled here by the higher one.
#pragma once

namespace kavrino::server {

void wireSubsystems();

}  // namespace kavrino::server
