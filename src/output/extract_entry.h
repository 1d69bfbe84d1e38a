#pragma once

#include "archive/archive_index.h"
#include "output/directories.h"
#include "output/path_text.h"

#include <cstdint>
#include <span>

// What one run shares between its entries.
struct ExtractRun {
    int archive_fd = -1;
    const char* archive_path = "";
    std::span<std::uint8_t> scratch;   // fixed copy buffer, reused for every entry
    // Archive bytes left in scratch by the last read, so that small entries
    // lying back to back are read many at a time: scratch holds the archive's
    // bytes [window_offset, window_offset + window_length).
    std::uint64_t window_offset = 0;
    std::size_t window_length = 0;
    DirectoryCache directories;        // the folder and the directories looked up in it
    EntryPath path;                    // the current entry's path
};

// Why an entry is skipped when its path would leave the folder through a
// symbolic link that exists there.
constexpr const char* leads_outside_text = "leads outside through a link";

constexpr int entry_done = 0;      // created or written
constexpr int entry_skipped = 1;   // refused and reported; the run goes on
constexpr int entry_failed = -1;   // reported; the run stops

// Turns one entry into a directory or a file inside the folder that
// run.directories was set up for.
int extract_entry(ExtractRun& run, const ArchiveEntry& entry);
