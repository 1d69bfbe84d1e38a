#pragma once

#include "system/system.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A helper thread that reads a file's bytes into the page cache ahead of
// where its readers have got, in steps of read_ahead_step, at most
// read_ahead_distance past the point they last reported. The kernel's own
// read-ahead follows one descriptor's reads and runs only as far as they
// do; a reader that stops to write leaves the disk idle between its reads.
// The helper reads rather than hints: a hint filled the cache a page at a
// time and made the copy slower than no helper at all (bench/choices.md,
// "Reading ahead of a large copy"). What was asked for is not asked for
// again: where the readers' point moves back, the helper waits until it
// comes within read_ahead_distance of what it asked for last, so that
// however the readers jump, at most the file is read.
struct ReadAhead {
    int fd = -1;
    std::uint64_t end = 0;   // nothing at or beyond this is asked for
    std::atomic<std::uint64_t> reached{0};
    std::mutex mutex;
    std::condition_variable moved;
    bool done = false;
    bool running = false;
    sys::Thread thread;
};

constexpr std::uint64_t read_ahead_distance = 16 << 20;
constexpr std::uint64_t read_ahead_step = 4 << 20;
constexpr std::size_t read_ahead_buffer = 256 << 10;   // what the helper reads into

// Starts the helper on [from, end) of fd. Returns 0, or -1 when no thread
// could be started (the readers then have the kernel's read-ahead alone).
[[nodiscard]] int start_read_ahead(ReadAhead& ahead, int fd, std::uint64_t from, std::uint64_t end);

// The readers have got to offset. The helper is woken only when the point
// passes a whole MiB: a wake-up costs a system call.
void read_ahead_reached(ReadAhead& ahead, std::uint64_t offset);

// Stops the helper and waits for it; nothing when it was not started.
void stop_read_ahead(ReadAhead& ahead);
