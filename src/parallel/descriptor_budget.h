#pragma once

#include "containment/directories.h"
#include "extract/extract_entry.h"
#include "parallel/pipeline.h"

#include <cstddef>
#include <cstdint>

// The descriptors a run with workers may hold open, reckoned in one place:
// the directory cache's, one for each directory the workers are making,
// each worker's file and, where there are many to spare, its own reader on
// the archive, and a few kept for the run's own thread.

// How many workers the descriptors the process may still open leave room
// for: each writes one file at a time, and reads through a descriptor of
// its own where there are many to spare. Beside them the run keeps some
// for its directories and its own file.
[[nodiscard]] unsigned workers_for_descriptors(unsigned wanted, bool& own_readers);

// What that many workers hold beside the cache: each its file, and its
// reader where own_readers.
[[nodiscard]] std::uint64_t worker_descriptors(unsigned workers, bool own_readers);

// How many directories the workers may be making at once: each holds a
// descriptor beside the cache's, the workers' (reserved, as
// worker_descriptors counts them) and a margin, and they take at most half
// of what the process may still open beyond those.
[[nodiscard]] std::size_t unadopted_room(const DirectoryCache& cache, std::uint64_t reserved, std::size_t most);

// Grows the process's descriptor table, before any worker starts, to what
// the run may hold open at once: the directory cache, the directories the
// workers are making, each worker's file and reader, and the run's own.
// Once threads share the table, each time it has to grow (it doubles) every
// thread that opens a file waits for the kernel's grace period (measured:
// bench/results.md, "Measurements behind the code's choices"). Without it
// the run is only slower. reserved is worker_descriptors' count, window the
// most entries in flight.
void reserve_descriptors(ExtractRun& run, std::uint64_t reserved, std::size_t window, ArchiveShape shape);
