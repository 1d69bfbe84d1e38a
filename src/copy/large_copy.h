#pragma once

#include "extract/extract_entry.h"

#include <cstdint>
#include <span>

// Writes a file entry that a worker took as a new file (write_new_file).
// An entry of large_copy_from bytes or more is copied in pieces, with a
// thread of its own alongside the worker for as long as the copy lasts: a
// partner taking every other piece when its bytes are in the page cache,
// else a helper asking the kernel for them ahead of the copy. scratch is
// the worker's buffer; the partner gets one of the same size. Returns what
// write_new_file returns.
[[nodiscard]] AheadOutcome write_file_job(int archive_fd, const ArchiveEntry& entry, NewFileJob& file,
                                          std::span<std::uint8_t> scratch);

// Entries from this size on are copied in pieces.
constexpr std::uint64_t large_copy_from = 16 << 20;
