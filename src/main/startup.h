#pragma once

/// The whole process: parses the command line, sets up logging, then check mode or the server.
/// Returns the exit status.
int run_stub(int argc, char** argv);
