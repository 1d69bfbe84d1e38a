#pragma once

#include "output/beneath.h"

// Choices a run makes for itself; tests set them to reach paths that the
// machine would not take on its own.
struct RunSettings {
    Resolution resolution = Resolution::kernel;
    int workers = -1;   // threads writing files beside the run's own; -1 chooses by the archive and the machine
    int directory_handles = 0;   // directories held open at most; 0 sizes the cache by the open-files limit
};

// One whole run of the tool: checks the command line, extracts the archive
// into the current directory and returns the exit status (0 or -1).
int run(int argc, char** argv, const RunSettings& settings = {});
