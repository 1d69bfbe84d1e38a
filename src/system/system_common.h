#pragma once

// What the part of the seam that both platforms share (system_common.cpp)
// and the part each platform has of its own (system_posix.cpp,
// system_windows.cpp) give each other. Only those files include this.

#include "system/system.h"

#include <string>
#include <vector>

namespace sys {

// Given by system_common.cpp.

// Runs, on the thread that launch_thread started, what start_thread was
// asked to run, and frees start.
void run_thread_start(void* start);

// Records signal as the interruption unless one is recorded already: true
// when this is the first. Touches only a lock-free atomic, so that a
// signal handler may call it.
[[nodiscard]] bool record_interruption(int signal);

// The program's arguments as argv holds them, each word's bytes as they are.
std::vector<std::string> argv_words(int argc, char** argv);

// Given by each platform's file.

// Starts a thread that calls run_thread_start(start), noting it in thread.
// Returns 0, or -1 with errno set and no thread started (start is then
// still the caller's).
[[nodiscard]] int launch_thread(Thread& thread, void* start);

// Makes the platform's interruptions (signals, console events) go to
// record_interruption, as watch_interruptions describes: true when they
// do. remove_interruption_handlers puts back what was there before.
[[nodiscard]] bool install_interruption_handlers();
void remove_interruption_handlers();

}  // namespace sys
