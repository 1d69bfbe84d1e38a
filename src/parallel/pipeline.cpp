#include "parallel/pipeline.h"

#include "common/sizes.h"
#include "paths/path_text.h"
#include "parallel/descriptor_budget.h"
#include "parallel/pipeline_jobs.h"
#include "parallel/worker_count.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace {

// Entries planned ahead of the commit at most: enough for every worker to
// have directories of its own, small enough to stay a few MiB.
constexpr std::size_t max_window = 32768;
static_assert(max_window <= max_name_count, "a name's count in flight must fit its slot");

// What the window's jobs and the buffers in use may take together, so that
// the run's memory stays near 16 MiB: a full window of 2,048 jobs for each
// of 15 workers where no file fills a buffer; where files do, the workers'
// buffers and the calling thread's (which handles the entries left in
// order) fill up, and the window gives way: 13,312 jobs with 15 workers
// (measured: bench/choices.md, "The window and the buffers").
constexpr std::uint64_t window_and_buffers = 8 << 20;

// What a job in the window takes, with its share of the tables of names in
// flight and of what deferred directories hold.
constexpr std::uint64_t window_job_bytes = 256;

// A large file whose data follows the previous large file's in the archive
// goes to that file's worker while the worker has at most this much more to
// do than the least busy one. The worker's reads then run on through the
// archive from one file into the next, and the kernel's read-ahead for its
// descriptor keeps growing instead of starting again small at every file,
// which from the disk leaves each file's first reads waiting. Where the
// large files hold less than that per worker, a worker's share of their
// bytes bounds the streak instead: otherwise a run of images of a few MiB
// each would go to fewer workers than there are, eight to a worker, while
// the last workers got none.
constexpr std::uint64_t reader_run = 32 << 20;

// A directory's home gets a partner once at least this many of the
// directory's files are in flight and the home has this much more to do
// than the least busy worker (about as much as that many small files): not
// where a directory's files come a few at a time among those of others,
// whose homes are busy with other directories' files, nor for the last few
// dozen files of a directory of a hundred or so (measured:
// bench/results.md, "Measurements behind the code's choices").
constexpr unsigned files_before_sharing = 128;
constexpr std::uint64_t home_backlog = files_before_sharing * creation_cost;

}  // namespace

Job& push_job(Pipeline& pipeline, JobKind kind, const ArchiveEntry& entry)
{
    Job& job = pipeline.window.emplace_back();
    job.kind = kind;
    job.entry = entry;
    return job;
}


namespace {

unsigned lightest_worker(const Pipeline& pipeline)
{
    return static_cast<unsigned>(std::min_element(pipeline.load.begin(), pipeline.load.end()) -
                                 pipeline.load.begin());
}

// Plans a directory entry; false once the run stops.
[[nodiscard]] bool plan_directory(Pipeline& pipeline, const ArchiveEntry& entry)
{
    ExtractRun& run = *pipeline.run;
    if (run.path.length == 0)
        return true;
    const std::string_view path(run.path.system, run.path.length);
    // In a directory a worker is making, the worker makes this one after it.
    if (made_by_worker_at(pipeline, split_path(path).parent) != nullptr && defer_directory(pipeline, entry, path))
        return true;
    if (!make_deferred_on_path(pipeline, path))
        return handle_in_order(pipeline, entry);
    if (defer_directory(pipeline, entry, path))
        return true;
    adopt_all_made(pipeline);
    std::vector<CreatedDirectory> made;
    DirectoryWatch watch;
    watch.created = &made;
    watch.may_create = [&](const DirectoryHandle& parent, std::string_view name) {
        NameKey key;
        if (!name_key(parent, name, key))
            return pipeline.in_flight.stems.size == 0;
        return !name_in_flight(pipeline.in_flight, key, name, [] { return true; });
    };
    if (make_directories(run.directories, path, &watch) != DirectoriesMade::made) {
        // Refused, failed or led outside: what the entry meets depends on
        // the entries before it, so it waits for them. The directories it
        // made on the way go again first, so that an earlier failure leaves
        // none of them, and in order they are made anew.
        forget_directories(run.directories);
        remove_directories(made);
        return handle_in_order(pipeline, entry);
    }
    if (!pipeline.window.empty())
        push_job(pipeline, JobKind::made, entry).made = std::move(made);
    return true;
}

// Plans a file entry; false once the run stops.
[[nodiscard]] bool plan_file(Pipeline& pipeline, const ArchiveEntry& entry)
{
    ExtractRun& run = *pipeline.run;
    const PathSplit split = split_path(std::string_view(run.path.system, run.path.length));
    if (split.trailing_separator)
        return handle_in_order(pipeline, entry);
    // One lookup of the parent among the deferred directories: one being
    // made by a worker takes the file as it is; any other is made first.
    Job* pending = deferred_at(pipeline, split.parent);
    Job* maker = pending != nullptr && pending->dir->plan.by_worker ? pending : nullptr;
    if (maker == nullptr && !make_deferred_now(pipeline, pending))
        return handle_in_order(pipeline, entry);
    const DirectoryHandle* parent =
        maker != nullptr ? &maker->dir->plan.stand_in : planned_directory(pipeline, split.parent);
    NameKey key;
    if (parent == nullptr || !name_key(*parent, split.name, key))
        return handle_in_order(pipeline, entry);
    if (name_in_flight(pipeline.in_flight, key, split.name, [&] { return !reads_as_image(run.archive_fd, entry); })) {
        // It may come out under a name that a job in flight writes (an
        // image's .bmp name, say): it is handled when committed, after
        // every earlier entry, and holds its name in flight until then, so
        // that a later entry it may meet waits for it too while the others
        // go ahead, instead of every job in flight being waited for now.
        Job& job = push_job(pipeline, JobKind::in_order, entry);
        job.result = AheadOutcome::in_order;
        add_name(pipeline.in_flight, key);
        job.key = key;
        if (maker != nullptr)
            maker->dir->plan.files.push_back(&job);   // keyed anew once the directory is adopted
        return true;
    }

    const unsigned lightest = lightest_worker(pipeline);
    unsigned worker = lightest;
    if (!homed_file(entry)) {
        const bool follows = entry.data_offset == pipeline.streak_end;
        if (follows && pipeline.load[pipeline.streak_worker] <= pipeline.load[lightest] + pipeline.streak_room)
            worker = pipeline.streak_worker;
        pipeline.streak_worker = worker;
        pipeline.streak_end = entry.data_offset + entry.size;
    } else {
        DirectoryHome& home = pipeline.homes[DirectoryKey{parent->device, parent->inode}];
        if (home.jobs == 0) {
            home.worker = lightest;
            home.shared = false;
        } else if (!home.shared && home.jobs >= files_before_sharing &&
                   lightest != home.worker && pipeline.load[home.worker] >= pipeline.load[lightest] + home_backlog) {
            home.shared = true;
            home.partner = lightest;
        }
        ++home.jobs;
        worker = home.shared && pipeline.load[home.partner] < pipeline.load[home.worker] ? home.partner : home.worker;
    }
    Job& job = push_job(pipeline, JobKind::worker, entry);
    job.file.parent = parent->fd;
    job.file.parent_made_by_run = parent->made_by_run;
    job.worker = worker;
    if (maker != nullptr) {
        maker->dir->plan.files.push_back(&job);   // keyed anew once the directory is adopted
        job.inside = maker->dir->made;
    }
    add_name(pipeline.in_flight, key);
    job.key = key;
    const std::uint64_t cost = job_cost(entry);
    pipeline.load[worker] += cost;
    if (maker != nullptr && maker->worker != worker) {
        // Queued by the maker once the directory is made, or now if it is.
        std::lock_guard lock(maker->dir->parking.mutex);
        if (!maker->dir->parking.done_making) {
            maker->dir->parking.parked.push_back(&job);
            return true;
        }
    }
    enqueue(pipeline, job, cost);
    return true;
}

// Entries planned but not committed, at most, with this many workers on
// an archive of that shape: enough for every worker to have directories of
// its own, within the memory that the buffers in use leave, and at least a
// batch to commit per worker. A file of a buffer's size or more is taken to
// fill a buffer of its own, and the calling thread's (of calling_buffer
// bytes) to fill with them.
std::size_t window_for(unsigned workers, const ArchiveShape& shape, std::uint64_t calling_buffer)
{
    const std::size_t most = std::clamp<std::size_t>(std::size_t{2048} * workers, 16, max_window);
    const std::uint64_t held = shape.buffer_filling == 0
                                   ? 0
                                   : std::min<std::uint64_t>(shape.buffer_filling, workers) * worker_buffer + calling_buffer;
    const std::uint64_t room = held < window_and_buffers ? (window_and_buffers - held) / window_job_bytes : 0;
    const std::size_t least = std::min(most, commit_batch * workers);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, least, most));
}

}  // namespace

PipelineHandle start_pipeline(ExtractRun& run, unsigned workers, ArchiveShape shape)
{
    PipelineHandle pipeline(new (std::nothrow) Pipeline);
    if (!pipeline)
        return pipeline;
    pipeline->run = &run;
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
        reserve_descriptors(run, worker_descriptors(workers, own_readers), window_for(workers, shape, run.scratch.size()), shape);
    const unsigned started = start_workers(*pipeline, workers, own_readers);
    pipeline->load.assign(started, 0);
    pipeline->makers = makers_for(started);
    if (started > 0) {
        pipeline->streak_room = std::min(reader_run, shape.large_bytes / started);
        identify_directories(run.directories);
    }
    pipeline->window_limit = window_for(started, shape, run.scratch.size());
    // No more names are in flight than the window or the archive holds.
    init_names(pipeline->in_flight,
               started > 0 ? std::min<std::uint64_t>(pipeline->window_limit, shape.entries) : 0);
    // The directory cache gets what the workers leave.
    const std::uint64_t reserved = worker_descriptors(started, own_readers);
    size_directory_cache(run.directories, reserved);
    pipeline->most_unadopted = unadopted_room(run.directories, reserved, pipeline->window_limit);
    return pipeline;
}

bool submit_entry(Pipeline& pipeline, const ArchiveEntry& entry)
{
    if (pipeline.stopped)
        return false;
    ExtractRun& run = *pipeline.run;
    if (pipeline.workers.empty()) {
        note_result(pipeline, extract_entry(run, entry));
        return !pipeline.stopped;
    }
    const EntryName judged = judge_entry_name(entry, run.rules);
    bool going = true;
    if (judged.judged_later) {
        // Judged on the name the file gets, once its data tell whether it
        // is an image: in order.
        going = handle_in_order(pipeline, entry);
    } else if (judged.verdict != PathVerdict::safe) {
        if (pipeline.window.empty()) {
            note_result(pipeline, extract_entry(run, entry));
        } else {
            push_job(pipeline, JobKind::skipped, entry).verdict = judged.verdict;
        }
    } else {
        set_entry_path(run.path, judged.name);
        going = entry.size == 0 ? plan_directory(pipeline, entry) : plan_file(pipeline, entry);
    }
    if (!going || pipeline.stopped)
        return false;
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
    return !pipeline.stopped;
}

int finish_pipeline(Pipeline& pipeline)
{
    drain(pipeline);
    return pipeline.status;
}
