// The end of an agent session's `mcp` process as its host makes it: SIGTERM, SIGHUP, or its
// standard input closed (the host went away or is shutting the session down). Each ends
// the media children (ffmpeg, ffprobe) with their process groups at once, so none outlives
// the session; a signal then ends the process as that signal would have.
//
// Install once, before the serving loop starts. The watch runs on a task of its own and
// never returns; the loop's own end of input still ends the process normally.
#pragma once

namespace kavrino::server {

void watchMCPProcessEnd(int inputFd);

}  // namespace kavrino::server
