#pragma once

#include <cstdint>

// The sizes that tie the writing of files together, named once.
//
// From large_file bytes on, a file costs more to copy than to create. Such a
// file goes to whichever worker has least to do rather than to its
// directory's (parallel/), and it is first written without a name, since
// the link that names it once complete costs little beside its copy
// (extract/).
constexpr std::uint64_t large_file = 1 << 20;

// A large copy shared between threads moves in pieces of this size, and the
// helper reading ahead of it hears of the readers' progress once a piece
// (copy/).
constexpr std::uint64_t copy_piece = 1 << 20;

// Each worker's buffer: entries up to this size are read whole and written
// from memory, larger ones are copied through it. Where an archive holds
// files this large, every worker's buffer ends up in use, which the
// pipeline counts in the run's memory (parallel/).
constexpr std::uint64_t worker_buffer = 256 << 10;
