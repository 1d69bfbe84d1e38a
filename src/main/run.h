#pragma once

// One whole run of the tool: checks the command line, extracts the archive
// into the current directory and returns the exit status (0 or -1).
int run(int argc, char** argv);
