#pragma once

#include "containment/beneath.h"
#include "system/system.h"

#include <cstdint>

// Choices a run makes for itself; tests set them to reach paths that the
// machine would not take on its own.
struct RunSettings {
    Resolution resolution = Resolution::kernel;
    int workers = -1;   // threads writing files beside the run's own; -1 chooses by the archive and the machine
    int directory_handles = 0;   // directories held open at most; 0 sizes the cache by the open-files limit
    // Called with each entry's place in the index (from 0) just before the
    // entry is handed on; tests send a signal there.
    void (*before_entry)(void* context, std::uint64_t entry) = nullptr;
    void* before_entry_context = nullptr;
};

// One whole run of the tool: checks the command line, extracts the archive
// into the current directory and returns the exit status (0 or -1). A
// SIGINT, SIGTERM or SIGHUP during the run stops it as if the next entry
// had failed, without a message, and the run returns -1 with the signal
// left in sys::interruption() for the caller to end the process by.
[[nodiscard]] int run(int argc, char** argv, const RunSettings& settings = {});
