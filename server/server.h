// The process entry: decides the role (retired helper invocation, a subcommand, a
// duplicate server that ends, or the serving server) and runs the start-up sequence.
#pragma once

namespace kavrino::server {

// The whole life of the process; returns the exit status.
int Main(int argc, char** argv);

}  // namespace kavrino::server
