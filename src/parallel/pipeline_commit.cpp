// The commit: entries are committed in index order as their jobs finish,
// their messages printed then; an entry a worker could not finish is
// handled in order, and at a failure or an interruption what was done
// ahead of it is undone.

#include "parallel/pipeline_jobs.h"

#include "common/report.h"
#include "paths/path_text.h"
#include "parallel/worker_count.h"

#include <algorithm>
#include <mutex>

// Removes the directories an entry made, the newest first, letting go of
// each one's parent handle as soon as it is removed. Windows removes a
// directory only once no handle has it open (until then it is only marked,
// and its parent is not empty yet), and the last handles on a directory
// made here are the ones its children were made through. The caller has
// let go of every other handle first (the cache's, the jobs').
void remove_directories(std::vector<CreatedDirectory>& made)
{
    for (std::size_t d = made.size(); d-- > 0;) {
        // Best effort, as all undoing of a failed run is: a directory that
        // cannot be removed (one something else has put a name in) stays.
        (void)sys::remove_directory(made[d].parent->fd, made[d].name.c_str());
        made[d].parent.reset();
    }
}

void note_result(Pipeline& pipeline, EntryOutcome outcome)
{
    if (outcome == EntryOutcome::failed) {
        pipeline.status = -1;
        pipeline.stopped = true;
    } else if (outcome == EntryOutcome::skipped) {
        pipeline.status = -1;
    }
}

namespace {

// Removes what the jobs from window[first] on made, newest first, and drops
// them from the window; returns their entries in index order. Workers still
// busy with them are waited for first.
std::vector<ArchiveEntry> undo_from(Pipeline& pipeline, std::size_t first)
{
    std::vector<ArchiveEntry> entries;
    if (pipeline.window.size() <= first)
        return entries;
    // Jobs no worker has taken yet are dropped untouched.
    for (std::size_t worker = 0; worker < pipeline.workers.size(); ++worker) {
        WorkerQueue& queue = pipeline.queues[worker];
        std::lock_guard lock(queue.mutex);
        for (std::deque<Job*>* jobs : {&queue.jobs, &queue.directory_jobs}) {
            for (Job* job : *jobs) {
                job->result = AheadOutcome::in_order;
                job->state.store(JobState::finished, std::memory_order_relaxed);
            }
            jobs->clear();
        }
        queue.unsignalled = 0;
    }
    // So are the files waiting for a directory to be made. Those its maker
    // has queued already were either dropped above or are being written.
    for (Job* directory : pipeline.unadopted) {
        DirectoryWork::Parking& parking = directory->dir->parking;
        std::lock_guard lock(parking.mutex);
        for (Job* job : parking.parked) {
            job->result = AheadOutcome::in_order;
            job->state.store(JobState::finished, std::memory_order_relaxed);
        }
        parking.parked.clear();
    }
    // The jobs kept have no files left to key anew: those came after them.
    for (std::size_t i = 0; i < first && i < pipeline.window.size(); ++i)
        if (pipeline.window[i].dir)
            pipeline.window[i].dir->plan.files.clear();
    for (std::size_t i = first; i < pipeline.window.size(); ++i)
        wait_for(pipeline, pipeline.window[i]);
    pipeline.deferred_by_path.clear();
    pipeline.unadopted.clear();
    for (std::size_t i = first; i < pipeline.window.size(); ++i)
        entries.push_back(pipeline.window[i].entry);
    // Directories removed, or links replaced: nothing held may be trusted.
    // The cache lets go of its handles first, and each job's go with the
    // job, newest first, before the directories it made are removed: no
    // handle is then open on a directory when it is removed (a later job's
    // directory or file lies in an earlier one's directories, never the
    // other way round).
    forget_directories(pipeline.run->directories);
    while (pipeline.window.size() > first) {
        Job& job = pipeline.window.back();
        if (job.kind == JobKind::worker && job.file.created)
            remove_new_file(job.entry, job.file);
        std::vector<CreatedDirectory> made = std::move(job.made);
        pipeline.window.pop_back();
        remove_directories(made);
    }
    clear_names(pipeline.in_flight);
    pipeline.homes.clear();
    // What is left of the window, the front at most, has been released already.
    std::fill(pipeline.load.begin(), pipeline.load.end(), std::uint64_t{0});
    return entries;
}

std::vector<ArchiveEntry> undo_after_front(Pipeline& pipeline)
{
    return undo_from(pipeline, 1);
}

// The run was interrupted: it stops as if the front job had failed, with no
// message, and what the front and every later job made goes.
void stop_interrupted(Pipeline& pipeline)
{
    undo_from(pipeline, 0);
    pipeline.status = -1;
    pipeline.stopped = true;
}

void release_job(Pipeline& pipeline, const Job& job)
{
    remove_name(pipeline.in_flight, job.key);
    if (job.kind == JobKind::in_order)
        return;   // on no worker, and no directory's home
    if (job.kind == JobKind::deferred) {
        if (job.dir->plan.by_worker)
            pipeline.load[job.worker] -= std::min(pipeline.load[job.worker], creation_cost);
        return;   // made by now, so no longer pending
    }
    if (homed_file(job.entry)) {
        auto home = pipeline.homes.find(DirectoryKey{job.key.device, job.key.inode});
        if (home != pipeline.homes.end() && --home->second.jobs == 0)
            pipeline.homes.erase(home);
    }
    const std::uint64_t cost = job_cost(job.entry);
    pipeline.load[job.worker] -= std::min(pipeline.load[job.worker], cost);
}

}  // namespace

// Commits the front job: waits for it, prints its message, and handles it
// in order where its worker could not finish it.
void commit_front(Pipeline& pipeline)
{
    Job& job = pipeline.window.front();
    wait_for(pipeline, job);
    if (sys::interruption() != 0) {
        stop_interrupted(pipeline);
        return;
    }
    ExtractRun& run = *pipeline.run;
    if (job.kind == JobKind::skipped) {
        report_skipping(printable_name(path_part(job.entry.name)), verdict_text(job.verdict));
        pipeline.status = -1;
    } else if (job.kind == JobKind::worker || job.kind == JobKind::deferred || job.kind == JobKind::in_order) {
        if (job.kind == JobKind::deferred)
            make_deferred(pipeline, job);
        release_job(pipeline, job);
        if (job.result != AheadOutcome::done) {
            // The workers go on meanwhile with what they have queued.
            wake_workers(pipeline);
            bool replaced_link = false;
            note_result(pipeline, extract_entry(run, job.entry, &replaced_link));
            if (pipeline.stopped) {
                undo_after_front(pipeline);
            } else if (replaced_link) {
                // The entry replaced a link that later entries may have been
                // planned through: undo them and handle them in order.
                std::vector<ArchiveEntry> again = undo_after_front(pipeline);
                pipeline.window.pop_front();
                for (const ArchiveEntry& entry : again) {
                    if (sys::interruption() != 0) {
                        stop_interrupted(pipeline);
                        break;
                    }
                    note_result(pipeline, extract_entry(run, entry));
                    if (pipeline.stopped)
                        break;
                }
                return;
            }
        }
    }
    pipeline.window.pop_front();
}

// Commits the jobs at the front that are finished, without waiting.
void commit_finished(Pipeline& pipeline)
{
    while (!pipeline.stopped && !pipeline.window.empty()) {
        Job& job = pipeline.window.front();
        if (worker_job(job) && job.state.load(std::memory_order_acquire) == JobState::pending)
            return;
        // A deferred directory waits for an entry that needs it, or for
        // the window to fill.
        if (job.kind == JobKind::deferred && !job.dir->plan.attempted)
            return;
        commit_front(pipeline);
    }
}

// Commits every job in the window, waiting as needed: for a batch of jobs
// at once where the workers are the slower side, as when the window is full.
void drain(Pipeline& pipeline)
{
    while (!pipeline.stopped && !pipeline.window.empty()) {
        wait_for(pipeline, pipeline.window[std::min(pipeline.window.size(), commit_batch) - 1]);
        commit_front(pipeline);
        commit_finished(pipeline);
    }
}

// Handles entry in order: after every earlier entry is committed.
bool handle_in_order(Pipeline& pipeline, const ArchiveEntry& entry)
{
    drain(pipeline);
    if (pipeline.stopped)
        return false;
    note_result(pipeline, extract_entry(*pipeline.run, entry));
    return !pipeline.stopped;
}
