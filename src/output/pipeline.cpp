#include "output/pipeline.h"

#include "common/io.h"
#include "image/bgra_image.h"
#include "output/path_text.h"
#include "output/pipeline_jobs.h"
#include "output/worker_count.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace {

// Entries planned ahead of the commit at most: enough for every worker to
// have directories of its own, small enough to stay a few MiB.
constexpr std::size_t max_window = 32768;

// Workers read through descriptors of their own only where the process may
// still open at least this many: they must not take what the directory
// cache and the files being written need.
constexpr std::uint64_t min_descriptors_for_readers = 256;

// Descriptors kept for the run's own thread whatever the workers take: its
// directories and the file it writes. Workers take at most half of the rest,
// so that the directory cache keeps the other half.
constexpr std::uint64_t descriptors_kept_for_the_run = 8;

// A large file whose data follows the previous large file's in the archive
// goes to that file's worker while the worker has at most this much more to
// do than the least busy one. The worker's reads then run on through the
// archive from one file into the next, and the kernel's read-ahead for its
// descriptor keeps growing instead of starting again small at every file,
// which from the disk leaves each file's first reads waiting.
constexpr std::uint64_t reader_run = 32 << 20;

// A directory's home gets a partner once at least this many of the
// directory's files are in flight and the home has this much more to do
// than the least busy worker (about as much as that many small files): not
// where a directory's files come a few at a time among those of others,
// whose homes are busy with other directories' files.
constexpr unsigned files_before_sharing = 64;
constexpr std::uint64_t home_backlog = files_before_sharing * creation_cost;

}  // namespace

Job& push_job(Pipeline& pipeline, JobKind kind, const ArchiveEntry& entry)
{
    Job& job = pipeline.window.emplace_back();
    job.kind = kind;
    job.file.entry = entry;
    return job;
}


namespace {

unsigned lightest_worker(const Pipeline& pipeline)
{
    return static_cast<unsigned>(std::min_element(pipeline.load.begin(), pipeline.load.end()) -
                                 pipeline.load.begin());
}

int plan_directory(Pipeline& pipeline, const ArchiveEntry& entry)
{
    ExtractRun& run = *pipeline.run;
    if (run.path.length == 0)
        return entry_done;
    const std::string_view path(run.path.system, run.path.length);
    // In a directory a worker is making, the worker makes this one after it.
    if (being_made(pipeline, split_path(path).parent) != nullptr && defer_directory(pipeline, entry, path))
        return entry_done;
    if (!settle_directories(pipeline, path))
        return handle_in_order(pipeline, entry);
    if (defer_directory(pipeline, entry, path))
        return entry_done;
    settle_all(pipeline);
    std::vector<CreatedDirectory> made;
    DirectoryWatch watch;
    watch.created = &made;
    watch.may_create = [&](const DirectoryHandle& parent, std::string_view name) {
        NameKey key;
        if (!name_key(parent, name, key))
            return pipeline.in_flight.stems.size == 0;
        return !name_in_flight(pipeline.in_flight, key, name, [] { return true; });
    };
    if (make_directories(run.directories, path, &watch) != 0) {
        // Refused, failed or led outside: what the entry meets depends on
        // the entries before it, so it waits for them. The directories it
        // made on the way go again first, so that an earlier failure leaves
        // none of them, and in order they are made anew.
        forget_directories(run.directories);
        remove_directories(made);
        return handle_in_order(pipeline, entry);
    }
    if (!pipeline.window.empty())
        push_job(pipeline, JobKind::settled, entry).made = std::move(made);
    return entry_done;
}

// Whether a file entry's data are an image, read here from the archive;
// true where they cannot be read, so that the entry waits for those before.
bool is_image(const ExtractRun& run, const ArchiveEntry& entry)
{
    std::uint8_t head[bgra_header_size];
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, sizeof head));
    IoFailure failure;
    if (pread_full(run.archive_fd, std::span(head, length), entry.data_offset, failure) != 0)
        return true;
    BgraImage image;
    return classify_entry(std::span<const std::uint8_t>(head, length), entry.size, image) == ImageKind::image;
}

int plan_file(Pipeline& pipeline, const ArchiveEntry& entry)
{
    ExtractRun& run = *pipeline.run;
    const PathSplit split = split_path(std::string_view(run.path.system, run.path.length));
    if (split.trailing_separator)
        return handle_in_order(pipeline, entry);
    // One lookup of the parent among the deferred directories: one being
    // made by a worker takes the file as it is; any other is made first.
    Job* pending = pending_directory(pipeline, split.parent);
    Job* maker = pending != nullptr && pending->dir->by_worker ? pending : nullptr;
    if (maker == nullptr && !settle_job(pipeline, pending))
        return handle_in_order(pipeline, entry);
    const DirectoryHandle* parent =
        maker != nullptr ? &maker->dir->made_handle : planned_directory(pipeline, split.parent);
    NameKey key;
    NameHashes hashes;
    if (parent == nullptr || !name_key(*parent, split.name, key, &hashes) ||
        name_in_flight(pipeline.in_flight, key, split.name, [&] { return !is_image(run, entry); }))
        return handle_in_order(pipeline, entry);

    const unsigned lightest = lightest_worker(pipeline);
    unsigned worker = lightest;
    if (!homed_file(entry)) {
        const bool follows = entry.data_offset == pipeline.run_end;
        if (follows && pipeline.load[pipeline.run_worker] <= pipeline.load[lightest] + reader_run)
            worker = pipeline.run_worker;
        pipeline.run_worker = worker;
        pipeline.run_end = entry.data_offset + entry.size;
    } else {
        // In a directory a worker is making, the home goes by load: its
        // identity, and so its inode group, is not known yet.
        DirectoryHome& home = pipeline.homes[DirectoryKey{parent->device, parent->inode}];
        if (home.jobs == 0) {
            home.worker = maker != nullptr || pipeline.groups.count == 0
                              ? lightest
                              : static_cast<unsigned>((parent->inode >> pipeline.groups.shift) % pipeline.load.size());
            home.shared = false;
        } else if (!home.shared && pipeline.groups.count == 0 && home.jobs >= files_before_sharing &&
                   lightest != home.worker && pipeline.load[home.worker] >= pipeline.load[lightest] + home_backlog) {
            home.shared = true;
            home.partner = lightest;
        }
        ++home.jobs;
        worker = home.shared && pipeline.load[home.partner] < pipeline.load[home.worker] ? home.partner : home.worker;
    }
    Job& job = push_job(pipeline, JobKind::worker, entry);
    job.file.parent = parent->fd;
    job.worker = worker;
    job.hashes = hashes;
    if (maker != nullptr)
        maker->dir->files.push_back(&job);   // keyed anew once the directory is settled
    add_name(pipeline.in_flight, key);
    job.key = key;
    const std::uint64_t cost = job_cost(entry);
    pipeline.load[worker] += cost;
    if (maker != nullptr && maker->worker != worker) {
        // Queued by the maker once the directory is made, or now if it is.
        std::lock_guard lock(pipeline.parking);
        if (!maker->dir->done_making) {
            maker->dir->parked.push_back(&job);
            return entry_done;
        }
    }
    enqueue(pipeline, job, cost);
    return entry_done;
}

// How many workers the descriptors the process may still open leave room
// for: each writes one file at a time, and reads through a descriptor of
// its own where there are many to spare. Beside them the run keeps some
// for its directories and its own file.
unsigned workers_for_descriptors(unsigned wanted, bool& own_readers)
{
    const std::uint64_t limit = sys::handle_limit();
    own_readers = true;
    if (limit == UINT64_MAX)
        return wanted;
    const std::uint64_t in_use = sys::open_handles();
    const std::uint64_t free = limit > in_use ? limit - in_use : 0;
    own_readers = free >= min_descriptors_for_readers;
    const std::uint64_t each = own_readers ? 2 : 1;
    const std::uint64_t room = free > descriptors_kept_for_the_run ? (free - descriptors_kept_for_the_run) / each : 0;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, room / 2));
}

// How many directories the workers may be making at once: each holds a
// descriptor beside the cache's, the workers' (reserved) and a margin, and
// they take at most half of what the process may still open beyond those.
std::size_t unsettled_room(const DirectoryCache& cache, std::uint64_t reserved, std::size_t most)
{
    const std::uint64_t limit = sys::handle_limit();
    if (limit == UINT64_MAX)
        return most;
    const std::uint64_t in_use = sys::open_handles();
    const std::uint64_t taken = in_use + cache.max_open + reserved + descriptors_kept_for_the_run;
    const std::uint64_t room = limit > taken ? (limit - taken) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, most));
}

// Entries planned but not committed, at most, with this many workers.
std::size_t window_for(unsigned workers)
{
    return std::clamp<std::size_t>(std::size_t{2048} * workers, 16, max_window);
}

// Grows the process's descriptor table, before any worker starts, to what
// the run may hold open at once: the directory cache, the directories the
// workers are making, each worker's file and reader, and the run's own.
// Once threads share the table, each time it has to grow (it doubles) every
// thread that opens a file waits for the kernel's grace period: measured on
// tmpfs, 30,000 files over 3,000 directories took 0.17 s with the table
// growing under the workers and 0.07 s grown ahead. Without it the run is
// only slower.
void reserve_descriptors(ExtractRun& run, unsigned workers, bool own_readers, ArchiveShape shape)
{
    const std::uint64_t reserved = std::uint64_t{workers} * (own_readers ? 2 : 1);
    size_directory_cache(run.directories, reserved);
    const std::size_t window = window_for(workers);
    const std::uint64_t directories = std::min<std::uint64_t>(run.directories.max_open, shape.entries + 1);
    const std::uint64_t made = std::min<std::uint64_t>(unsettled_room(run.directories, reserved, window),
                                                       shape.directories);
    const std::uint64_t peak = sys::open_handles() + directories + made + reserved + descriptors_kept_for_the_run;
    // Only a saving: a table that cannot grow now grows as the run goes.
    (void)sys::reserve_handles(run.archive_fd, std::min(peak, sys::handle_limit()));
}

}  // namespace

PipelineHandle start_pipeline(ExtractRun& run, unsigned workers, ArchiveShape shape, sys::InodeGroups groups)
{
    PipelineHandle pipeline(new (std::nothrow) Pipeline);
    if (!pipeline)
        return pipeline;
    pipeline->run = &run;
    pipeline->groups = groups;
    bool own_readers = true;
    workers = workers_for_descriptors(std::min(workers, max_workers), own_readers);
    // Whatever a worker cannot be given (its queue, its buffer, its
    // thread) means a worker fewer; with none, the entries are handled one
    // after another on this thread.
    if (workers > 0)
        pipeline->queues.reset(new (std::nothrow) WorkerQueue[workers]);
    if (!pipeline->queues)
        workers = 0;
    if (workers > 0)
        reserve_descriptors(run, workers, own_readers, shape);
    const unsigned started = start_workers(*pipeline, workers, own_readers);
    pipeline->load.assign(started, 0);
    pipeline->makers = makers_for(started, groups);
    if (started > 0) {
        run.directories.identify = true;
        forget_directories(run.directories);   // so that every handle has its identity
    }
    pipeline->window_limit = window_for(started);
    // No more names are in flight than the window or the archive holds.
    init_names(pipeline->in_flight,
               started > 0 ? std::min<std::uint64_t>(pipeline->window_limit, shape.entries) : 0);
    // The directory cache gets what the workers leave: each writes a file,
    // and some read through a descriptor of their own.
    const std::uint64_t reserved = std::uint64_t{started} * (own_readers ? 2 : 1);
    size_directory_cache(run.directories, reserved);
    pipeline->most_unsettled = unsettled_room(run.directories, reserved, pipeline->window_limit);
    return pipeline;
}

int submit_entry(Pipeline& pipeline, const ArchiveEntry& entry)
{
    if (pipeline.stopped)
        return entry_failed;
    ExtractRun& run = *pipeline.run;
    if (pipeline.workers.empty()) {
        note_result(pipeline, extract_entry(run, entry));
        return pipeline.stopped ? entry_failed : entry_done;
    }
    const std::string_view name = path_part(entry.name);
    const PathVerdict verdict = judge_path(name, run.rules);
    int result = entry_done;
    if (verdict != PathVerdict::safe && entry.size > 0 && refused_only_in_final_component(name, run.rules)) {
        // Judged on the name the file gets, once its data tell whether it
        // is an image: in order.
        result = handle_in_order(pipeline, entry);
    } else if (verdict != PathVerdict::safe) {
        if (pipeline.window.empty()) {
            note_result(pipeline, extract_entry(run, entry));
        } else {
            push_job(pipeline, JobKind::skipped, entry).verdict = verdict;
        }
    } else {
        set_entry_path(run.path, name);
        result = entry.size == 0 ? plan_directory(pipeline, entry) : plan_file(pipeline, entry);
    }
    if (result == entry_failed || pipeline.stopped)
        return entry_failed;
    commit_finished(pipeline);
    if (!pipeline.stopped && pipeline.window.size() >= pipeline.window_limit) {
        // The window is full: make room for a batch of entries at once. The
        // committing thread waits for the job a batch behind the front, not
        // for each job in turn, so that where the workers are the slower
        // side it sleeps and is woken once a batch instead of once an entry.
        wait_for(pipeline, pipeline.window[std::min(pipeline.window.size(), commit_batch) - 1]);
        commit_finished(pipeline);
        while (!pipeline.stopped && pipeline.window.size() >= pipeline.window_limit)
            commit_front(pipeline);
    }
    // Jobs in the window keep their directories open; where that holds more
    // than the cache may, the oldest are committed until it no longer does.
    while (!pipeline.stopped && !pipeline.window.empty() && !trim_directories(run.directories))
        commit_front(pipeline);
    return pipeline.stopped ? entry_failed : entry_done;
}

int finish_pipeline(Pipeline& pipeline)
{
    drain(pipeline);
    return pipeline.status;
}
