#pragma once

#include "archive/archive_index.h"
#include "extract/extract_entry.h"
#include "system/system.h"

#include <memory>

// Extracts a run's entries on a pool of worker threads.
//
// The contract: for every archive and every starting folder that nothing
// else changes during the run, the outcome (the tree, every byte, every
// message and its place in the order, the exit status) is that of handling
// the entries one after another in index order with extract_entry. In
// particular, after a failure at entry k every entry before k is complete
// and nothing this run made for the entries after k is left, nor was
// anything that existed before changed for them. When the file system runs
// out of space, the entry reported may be a later or earlier one than one
// after another would meet, but the tree is that of a run one after another
// that stopped at the reported entry. Once the run is interrupted
// (sys::interruption()), it stops as if the next entry to commit had failed,
// without a message: what that entry and the later ones made is undone, and
// the workers give up their copies between pieces and skip what is queued.
//
// How: the calling thread plans the entries in order. It judges names,
// looks up parent directories and makes directories itself, except that a
// directory entry not there yet goes to one worker, which makes such
// directories one after another, and the files in it wait for it. It hands
// file entries whose names are free to the workers, which only ever create
// new files (O_EXCL) and directories (mkdir), so that whatever they made can
// be removed again. An entry
// that might meet another entry still in flight (the same directory and
// name stem, compared without regard to ASCII case where the directory
// folds case; in such a directory any name with other letters or '~',
// which only the file system can compare), that meets an error while it is
// planned, or that a worker could not finish (its name exists, an error)
// waits until every earlier entry is finished and is then handled by
// extract_entry, in order. Messages are printed as entries are committed,
// in index order; at the first failure the entries after it are undone.
// A worker copying a large entry has a thread of its own alongside for as
// long as that copy lasts: a partner taking pieces of it when its bytes are
// in the page cache, else a helper asking the kernel for them ahead.
struct Pipeline;

struct PipelineDeleter {
    void operator()(Pipeline* pipeline) const;
};
using PipelineHandle = std::unique_ptr<Pipeline, PipelineDeleter>;

// What the archive holds, for sizing what the run keeps open.
struct ArchiveShape {
    std::uint64_t entries = 0;
    std::uint64_t directories = 0;     // directory entries among them
    std::uint64_t buffer_filling = 0;  // entries of worker_buffer bytes or more
    std::uint64_t large_bytes = 0;     // bytes in entries of large_file bytes or more
};

// Starts workers for run (which must outlive the pipeline), at most 16. With 0
// workers every entry is handled on the calling thread as it is submitted.
// Returns nullptr when memory or threads cannot be had.
[[nodiscard]] PipelineHandle start_pipeline(ExtractRun& run, unsigned workers, ArchiveShape shape);

// Hands on the next entry in index order. Returns false once the run has
// stopped on a failure (reported already), true while it goes on.
[[nodiscard]] bool submit_entry(Pipeline& pipeline, const ArchiveEntry& entry);

// Waits for every entry handed on, stops the workers and returns the exit
// status: 0, or -1 when an entry failed or was skipped.
[[nodiscard]] int finish_pipeline(Pipeline& pipeline);
