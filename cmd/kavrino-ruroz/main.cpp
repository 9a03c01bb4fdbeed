/*
 * Runs the server's Main and exits with its status.
 */
#include "server/server.h"

int main(int argc, char** argv) { return kavrino::server::Main(argc, argv); }
