// Connects the Claude driver to the agent activity feed: the sub-agent dock, status hints,
// context-window usage and the plan-mode and ask-user state. The driver sits below the
// feed, so it reaches these through hooks that the server fills at start-up.
#pragma once

namespace kavrino::server {

void wireFeed();

}  // namespace kavrino::server
