#pragma once

#include "common/sizes.h"
#include "system/system.h"

#include <cstdint>

// Where more workers stopped making extraction faster.
constexpr unsigned max_workers = 16;

// How many workers suit an archive of entry_count entries, directories of
// them directory entries, holding data_bytes of data, on a process that may
// run on cpus processors, extracting onto a file system of kind
// file_system: none for a handful of small entries or a single processor;
// else one per processor up to where more stop helping on that file
// system, and for small files no more than two per directory they can go
// into (one on xfs).
[[nodiscard]] unsigned choose_workers(std::uint64_t entry_count, std::uint64_t directories, std::uint64_t data_bytes,
                        unsigned cpus, sys::FileSystemKind file_system);

// How many of workers make the directories handed on to workers (workers
// 0 .. that - 1): the first, and from eight workers on the second too.
[[nodiscard]] unsigned makers_for(unsigned workers);
