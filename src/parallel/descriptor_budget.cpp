#include "parallel/descriptor_budget.h"

#include "system/system.h"

#include <algorithm>

namespace {

// Workers read through descriptors of their own only where the process may
// still open at least this many: they must not take what the directory
// cache and the files being written need.
constexpr std::uint64_t min_descriptors_for_readers = 256;

// Descriptors kept for the run's own thread whatever the workers take: its
// directories and the file it writes. Workers take at most half of the rest,
// so that the directory cache keeps the other half.
constexpr std::uint64_t descriptors_kept_for_the_run = 8;

}  // namespace

std::uint64_t worker_descriptors(unsigned workers, bool own_readers)
{
    return std::uint64_t{workers} * (own_readers ? 2 : 1);
}

unsigned workers_for_descriptors(unsigned wanted, bool& own_readers)
{
    const std::uint64_t limit = sys::handle_limit();
    own_readers = true;
    if (limit == UINT64_MAX)
        return wanted;
    const std::uint64_t in_use = sys::open_handles();
    const std::uint64_t free = limit > in_use ? limit - in_use : 0;
    own_readers = free >= min_descriptors_for_readers;
    const std::uint64_t each = worker_descriptors(1, own_readers);
    const std::uint64_t room = free > descriptors_kept_for_the_run ? (free - descriptors_kept_for_the_run) / each : 0;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, room / 2));
}

std::size_t unadopted_room(const DirectoryCache& cache, std::uint64_t reserved, std::size_t most)
{
    const std::uint64_t limit = sys::handle_limit();
    if (limit == UINT64_MAX)
        return most;
    const std::uint64_t in_use = sys::open_handles();
    const std::uint64_t taken = in_use + cache.max_open + reserved + descriptors_kept_for_the_run;
    const std::uint64_t room = limit > taken ? (limit - taken) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, most));
}

void reserve_descriptors(ExtractRun& run, std::uint64_t reserved, std::size_t window, ArchiveShape shape)
{
    size_directory_cache(run.directories, reserved);
    const std::uint64_t directories = std::min<std::uint64_t>(run.directories.max_open, shape.entries + 1);
    const std::uint64_t made = std::min<std::uint64_t>(unadopted_room(run.directories, reserved, window),
                                                       shape.directories);
    const std::uint64_t peak = sys::open_handles() + directories + made + reserved + descriptors_kept_for_the_run;
    // Only a saving: a table that cannot grow now grows as the run goes.
    (void)sys::reserve_handles(run.archive_fd, std::min(peak, sys::handle_limit()));
}
