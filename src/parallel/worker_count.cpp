#include "parallel/worker_count.h"

#include <algorithm>

namespace {

// Below both of these an archive is extracted on the calling thread alone.
constexpr std::uint64_t few_entries = 32;
constexpr std::uint64_t little_data = 4 << 20;

// What pays on a kind of file system when creating thousands of small
// files (measured: bench/choices.md, "Workers per file system"): at most
// how many workers, and how many of them in one directory. On btrfs every
// new name goes through the locks of one tree of names per subvolume, and
// beyond two writers the threads wait on each other more than they write.
// On xfs, past eight writers they wait on each other's inode allocation and
// log, on some kernels enough to lose most of what the threads gain, and a
// second thread in one directory costs more than it gains.
struct WorkerLimits {
    unsigned most = max_workers;
    unsigned per_directory = 2;
};

WorkerLimits limits_for(sys::FileSystemKind file_system)
{
    switch (file_system) {
    case sys::FileSystemKind::btrfs:
        return {.most = 2};
    case sys::FileSystemKind::xfs:
        return {.most = 8, .per_directory = 1};
    case sys::FileSystemKind::ext4:
    case sys::FileSystemKind::tmpfs:
    case sys::FileSystemKind::other:
        break;
    }
    return {};
}

// How many workers make the directories handed on to workers: the first,
// and with at least workers_for_two_makers the second too.
constexpr unsigned workers_for_two_makers = 8;

}  // namespace

unsigned makers_for(unsigned workers)
{
    if (workers == 0)
        return 0;
    return workers >= workers_for_two_makers ? 2 : 1;
}

unsigned choose_workers(std::uint64_t entry_count, std::uint64_t directories, std::uint64_t data_bytes,
                        unsigned cpus, sys::FileSystemKind file_system)
{
    if (cpus <= 1 || (entry_count < few_entries && data_bytes < little_data))
        return 0;
    const WorkerLimits limits = limits_for(file_system);
    std::uint64_t useful = std::min<std::uint64_t>(entry_count, std::min(cpus, limits.most));
    // Small files go to their directory's worker, and to a second one where
    // they pile up, so at most two workers per directory (each directory
    // entry's, and the folder's own) have work; on xfs the count stays at
    // one per directory, though where many directories share the workers a
    // piled-up one still gets a partner. With one worker in all, it would
    // only hand each file from thread to thread.
    const std::uint64_t files = entry_count - std::min(entry_count, directories);
    if (files > 0 && data_bytes / files < large_file)
        useful = std::min<std::uint64_t>(useful, limits.per_directory * (directories + 1));
    return useful > 1 ? static_cast<unsigned>(useful) : 0;
}
