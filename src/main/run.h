#pragma once

#include "output/beneath.h"

// Choices a run makes for itself; tests set them to reach paths that the
// machine would not take on its own.
struct RunSettings {
    Resolution resolution = Resolution::kernel;
};

// One whole run of the tool: checks the command line, extracts the archive
// into the current directory and returns the exit status (0 or -1).
int run(int argc, char** argv, const RunSettings& settings = {});
