#include "output/pipeline.h"

#include "common/io.h"
#include "common/report.h"
#include "system/system.h"
#include "common/unique_fd.h"
#include "output/directories.h"
#include "output/large_copy.h"
#include "output/name_keys.h"
#include "output/path_judge.h"
#include "output/path_text.h"
#include "output/worker_count.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Buffer of each worker: entries up to this size are read whole and
// written from memory; larger ones are copied through it.
constexpr std::size_t worker_scratch_size = 256 << 10;

// Entries planned ahead of the commit at most: enough for every worker to
// have directories of its own, small enough to stay a few MiB.
constexpr std::size_t max_window = 32768;

// When the window is full, the committing thread waits for this many jobs
// at its front to finish before it plans again.
constexpr std::size_t commit_batch = 64;

// A worker that has gone to sleep is woken once jobs costing this much wait
// in its queue (about seven small files, or one file of 512 KiB), or when
// the planning thread is about to wait: waking a thread costs the waker a
// system call, which for every small file would be much of the planning
// thread's time.
constexpr std::uint64_t wake_cost = 512 << 10;

// Before a directory is handed on, the planning thread asks whether its
// name is there already, until it has asked this many times in a row and
// found none: a folder being extracted over shows it in its first
// directories, and a fresh one then costs nothing more. Asking takes the
// parent's lock, which the makers hold while they make directories in it:
// on ext4 with the page cache dropped, 3,000 directories listed first
// took the planning thread 0.3 s with a question each, 0.1 s without, and
// the run 0.58 s against 0.52 s (12 rounds in turn). A directory there
// already that was not asked about is found by its maker, and its files
// are then handled in order.
constexpr unsigned absent_names_before_trusting = 16;

// Workers read through descriptors of their own only where the process may
// still open at least this many: they must not take what the directory
// cache and the files being written need.
constexpr std::uint64_t min_descriptors_for_readers = 256;

// Descriptors kept for the run's own thread whatever the workers take: its
// directories and the file it writes. Workers take at most half of the rest,
// so that the directory cache keeps the other half.
constexpr std::uint64_t descriptors_kept_for_the_run = 8;

// What a job costs a worker, in bytes written: its data, and for creating
// the file about as much as writing this many bytes.
constexpr std::uint64_t creation_cost = 64 << 10;

// A large file whose data follows the previous large file's in the archive
// goes to that file's worker while the worker has at most this much more to
// do than the least busy one. The worker's reads then run on through the
// archive from one file into the next, and the kernel's read-ahead for its
// descriptor keeps growing instead of starting again small at every file,
// which from the disk leaves each file's first reads waiting.
constexpr std::uint64_t reader_run = 32 << 20;

std::uint64_t job_cost(const ArchiveEntry& entry)
{
    return entry.size + creation_cost;
}

enum class JobKind {
    skipped,     // refused by its name; the message is printed when committed
    settled,     // a directory entry the planner has made; may have created directories
    worker,      // a file entry handed to a worker
    deferred,    // a directory entry made when an entry needs it, or when committed
};

// The device of the stand-in identities that a directory a worker makes
// goes by until the planning thread has its own (no file system's device
// has this number).
constexpr std::uint64_t stand_in_device = UINT64_MAX;

constexpr int job_pending = 0;
constexpr int job_finished = 1;

struct DirectoryKey {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const DirectoryKey&) const = default;
};

struct DirectoryKeyHash {
    std::size_t operator()(const DirectoryKey& key) const
    {
        return std::hash<std::uint64_t>{}(key.inode * 31 + key.device);
    }
};

// The worker that writes a directory's small files while it has some in
// flight: files created side by side in one directory contend for its lock,
// so each directory's small files go to one worker and the workers spread
// over directories (on a file system with inode groups, the worker of the
// directory's group, since files created in one group contend for its
// locks). Large files, where the copy costs more than the creation, go to
// whichever worker has least to do.
struct DirectoryHome {
    unsigned worker = 0;
    unsigned jobs = 0;
};

struct Job;

// What a deferred directory's job holds beyond a file's.
struct DirectoryWork {
    // Where it goes, its path as the entries name it, whether its parent
    // folds case (which a new one inherits), and whether the planner has
    // tried to make it yet.
    CreatedDirectory directory;
    std::string path;
    bool parent_folds_case = false;
    bool attempted = false;
    // Made by a worker that makes directories, so that the planning
    // thread goes on meanwhile: made_handle holds the descriptor its files
    // are written through (-1 unless the worker made the directory, so that
    // where it was there already they are left to be handled in order) and
    // the stand-in identity their names are keyed by until the directory is
    // settled (made, and held by the cache). The worker leaves the
    // directory's own descriptor in opened, with its identity and whether it
    // made it.
    bool by_worker = false;
    bool settled = false;
    DirectoryHandle made_handle;
    std::vector<Job*> files;        // its entries planned before it was settled
    UniqueFd opened;
    std::uint64_t opened_device = 0;
    std::uint64_t opened_inode = 0;
    bool fresh = false;
    // Under the pipeline's parking lock: whether the worker is done with
    // the directory, and the files waiting for that to be queued for
    // their own worker.
    bool done_making = false;
    std::vector<Job*> parked;
};

struct Job {
    JobKind kind = JobKind::settled;
    PathVerdict verdict = PathVerdict::safe;
    std::vector<CreatedDirectory> made;   // directories created for this entry, in order
    NewFileJob file;                      // a file's job; the entry, for every kind
    std::unique_ptr<DirectoryWork> dir;   // a deferred directory's, else none
    std::uint64_t stem = 0;         // a file's: the hash of its name's stem, to key it anew
    NameKey key;
    unsigned worker = 0;
    std::atomic<int> state{job_pending};
    int result = entry_done;
};

}  // namespace

// What a worker owns for as long as it runs; freed once it has been joined.
struct WorkerStart {
    Pipeline* pipeline = nullptr;
    unsigned self = 0;
    std::unique_ptr<std::uint8_t[]> scratch;   // worker_scratch_size bytes
    UniqueFd reader;                           // its own descriptor on the archive, or none
};

// One worker's jobs not yet taken, under a lock of its own, so that the
// planning thread queueing a job for one worker and the other workers
// taking theirs do not wait for each other. The worker waits on wake.
struct WorkerQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> jobs;
    std::deque<Job*> directories;    // directories to make, taken before any job
    bool sleeping = false;           // waiting to be woken
    std::uint64_t unsignalled = 0;   // cost queued while it sleeps that nobody has woken it for
    bool closing = false;
};

struct Pipeline {
    // Set up before the workers start, then only read.
    ExtractRun* run = nullptr;
    std::size_t window_limit = 0;             // entries planned but not committed, at most
    sys::InodeGroups groups;                  // count 0: the directories' homes go by load

    // The planning and committing thread's alone.
    int status = 0;
    bool stopped = false;
    std::deque<Job> window;                   // in index order; the front is committed next
    NameCounts in_flight;                     // keys of worker jobs in the window
    std::unordered_map<DirectoryKey, DirectoryHome, DirectoryKeyHash> homes;   // directories with jobs in flight
    std::vector<std::uint64_t> load;           // cost of the jobs in flight per worker
    // Deferred directories not yet made, by path (the keys point into the
    // jobs, which stay put in the window).
    std::unordered_map<std::string_view, Job*> pending_directories;
    // Deferred directories handed to workers and not yet settled, oldest
    // first, and at most how many may be.
    std::deque<Job*> unsettled;
    std::size_t most_unsettled = 0;
    std::uint64_t stand_ins = 0;               // stand-in identities given out
    unsigned makers = 0;                       // workers 0 .. makers - 1 make directories
    unsigned absent_names = 0;                 // directories asked about in a row and not there
    unsigned next_maker = 0;
    unsigned run_worker = 0;                   // the worker of the last large file
    std::uint64_t run_end = 0;                 // where that file's data ends in the archive

    // The committing thread waits on the condition for the job it needs,
    // which it names in awaited, under the lock. A worker turns a job's
    // state finished and then reads awaited; the committing thread names
    // the job and then reads its state (both sequentially consistent), so
    // at least one of them sees the other's store: either the committing
    // thread sees the job finished, or the worker sees it awaited and wakes
    // it, taking the lock first so that the wakeup cannot fall before the
    // wait. Only the worker finishing the awaited job takes the lock. A
    // plain condition variable, since atomic waits lose wakeups on some
    // C++ runtimes.
    std::mutex finished_mutex;
    std::condition_variable finished;
    std::atomic<const Job*> awaited{nullptr};

    std::unique_ptr<WorkerQueue[]> queues;    // one per worker, each under its own lock

    // Set by a worker that found a directory it was to make there already
    // (the folder is being extracted over): from then on the planning
    // thread makes the directories itself, since the files of such a
    // directory are handled in order.
    std::atomic<bool> directory_existed{false};

    // Guards the done_making and parked of the directories workers are
    // making.
    std::mutex parking;

    // Started and joined by the planning thread; each start is its worker's.
    std::vector<sys::Thread> workers;
    std::vector<WorkerStart> starts;           // reserved before any starts, so none moves
};

namespace {

// Queues jobs for worker in one go, waking it when it sleeps.
void push_jobs(Pipeline& pipeline, unsigned worker, std::span<Job* const> jobs)
{
    if (jobs.empty())
        return;
    WorkerQueue& queue = pipeline.queues[worker];
    bool wake = false;
    {
        std::lock_guard lock(queue.mutex);
        queue.jobs.insert(queue.jobs.end(), jobs.begin(), jobs.end());
        if (queue.sleeping) {
            queue.sleeping = false;
            queue.unsignalled = 0;
            wake = true;
        }
    }
    if (wake)
        queue.wake.notify_one();
}

// A worker makes a deferred directory and opens it, then queues the files
// that waited for it for their worker. Only a directory it made is given
// to those files: one that was there already may be reached by other
// names, which the planning thread must know before files are written into
// it, so they fail and are handled in order.
void make_directory_job(Pipeline& pipeline, Job& job)
{
    bool created = false;
    // Once the run is interrupted nothing more is made, but the files are
    // still queued, to be skipped.
    DirectoryWork& work = *job.dir;
    sys::NodeInfo info;
    const int fd = sys::interruption() != 0 ? -1
                                            : sys::make_open_directory(work.directory.parent->fd,
                                                                       work.directory.name.c_str(), created, &info);
    if (created)
        job.made.push_back(work.directory);
    job.result = entry_retry;
    if (fd >= 0) {
        work.opened_device = info.device;
        work.opened_inode = info.inode;
        work.fresh = created;
        job.result = entry_done;
        if (created) {
            work.made_handle.fd->fd = fd;
        } else {
            work.opened.fd = fd;
            pipeline.directory_existed.store(true, std::memory_order_relaxed);
        }
    }
    std::vector<Job*> parked;
    {
        std::lock_guard lock(pipeline.parking);
        work.done_making = true;
        parked.swap(work.parked);
    }
    // All for one worker: the home of the directory's files, which stays
    // while any of them is in flight, and none is released before the
    // directory is settled.
    if (!parked.empty())
        push_jobs(pipeline, parked.front()->worker, parked);
}

void worker_loop(Pipeline& pipeline, unsigned self, int archive_fd, std::span<std::uint8_t> scratch)
{
    WorkerQueue& queue = pipeline.queues[self];
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(queue.mutex);
            while (queue.jobs.empty() && queue.directories.empty()) {
                if (queue.closing)
                    return;
                queue.sleeping = true;
                queue.wake.wait(lock, [&] { return queue.closing || !queue.sleeping; });
                queue.sleeping = false;
            }
            std::deque<Job*>& from = queue.directories.empty() ? queue.jobs : queue.directories;
            job = from.front();
            from.pop_front();
        }
        // Once the run is interrupted, what is left is only waited for.
        if (job->kind == JobKind::deferred)
            make_directory_job(pipeline, *job);
        else if (sys::interruption() != 0)
            job->result = entry_retry;
        else
            job->result = write_file_job(archive_fd, job->file, scratch);
        job->state.store(job_finished, std::memory_order_seq_cst);
        if (pipeline.awaited.load(std::memory_order_seq_cst) == job) {
            { std::lock_guard lock(pipeline.finished_mutex); }
            pipeline.finished.notify_one();   // only the committing thread ever waits
        }
    }
}

// Wakes every sleeping worker that has jobs queued.
void wake_workers(Pipeline& pipeline)
{
    for (std::size_t worker = 0; worker < pipeline.workers.size(); ++worker) {
        WorkerQueue& queue = pipeline.queues[worker];
        bool wake = false;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.sleeping && !(queue.jobs.empty() && queue.directories.empty())) {
                queue.sleeping = false;
                queue.unsignalled = 0;
                wake = true;
            }
        }
        if (wake)
            queue.wake.notify_one();
    }
}

// Whether a worker has job to do.
bool worker_job(const Job& job)
{
    return job.kind == JobKind::worker || (job.dir && job.dir->by_worker);
}

void wait_for(Pipeline& pipeline, Job& job)
{
    if (!worker_job(job) || job.state.load(std::memory_order_acquire) != job_pending)
        return;
    wake_workers(pipeline);
    std::unique_lock lock(pipeline.finished_mutex);
    pipeline.awaited.store(&job, std::memory_order_seq_cst);
    pipeline.finished.wait(lock, [&] { return job.state.load(std::memory_order_seq_cst) != job_pending; });
    pipeline.awaited.store(nullptr, std::memory_order_relaxed);
}

// Removes the directories an entry made, the newest first.
void remove_directories(const std::vector<CreatedDirectory>& made)
{
    for (std::size_t d = made.size(); d-- > 0;)
        sys::remove_directory(made[d].parent->fd, made[d].name.c_str());
}

void note_result(Pipeline& pipeline, int result)
{
    if (result == entry_failed) {
        pipeline.status = -1;
        pipeline.stopped = true;
    } else if (result == entry_skipped) {
        pipeline.status = -1;
    }
}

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
        for (std::deque<Job*>* jobs : {&queue.jobs, &queue.directories}) {
            for (Job* job : *jobs) {
                job->result = entry_retry;
                job->state.store(job_finished, std::memory_order_relaxed);
            }
            jobs->clear();
        }
        queue.unsignalled = 0;
    }
    // So are the files waiting for a directory to be made. Those its maker
    // has queued already were either dropped above or are being written.
    {
        std::lock_guard lock(pipeline.parking);
        for (Job* directory : pipeline.unsettled) {
            for (Job* job : directory->dir->parked) {
                job->result = entry_retry;
                job->state.store(job_finished, std::memory_order_relaxed);
            }
            directory->dir->parked.clear();
        }
    }
    // The jobs kept have no files left to key anew: those came after them.
    for (std::size_t i = 0; i < first && i < pipeline.window.size(); ++i)
        if (pipeline.window[i].dir)
            pipeline.window[i].dir->files.clear();
    for (std::size_t i = first; i < pipeline.window.size(); ++i)
        wait_for(pipeline, pipeline.window[i]);
    for (std::size_t i = pipeline.window.size(); i-- > first;) {
        Job& job = pipeline.window[i];
        if (job.kind == JobKind::worker && job.file.created)
            remove_new_file(job.file);
        remove_directories(job.made);
    }
    pipeline.pending_directories.clear();
    pipeline.unsettled.clear();
    for (std::size_t i = first; i < pipeline.window.size(); ++i)
        entries.push_back(pipeline.window[i].file.entry);
    while (pipeline.window.size() > first)
        pipeline.window.pop_back();
    clear_names(pipeline.in_flight);
    pipeline.homes.clear();
    // What is left of the window, the front at most, has been released already.
    std::fill(pipeline.load.begin(), pipeline.load.end(), std::uint64_t{0});
    // Directories removed, or links replaced: nothing held may be trusted.
    forget_directories(pipeline.run->directories);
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

// Makes a deferred directory, once; holds it in the cache when made, for
// the entries that need it. Its result is entry_retry when it could not be
// made, so that its entry is handled in order when committed.
void settle_by_worker(Pipeline& pipeline, Job& job);

void make_deferred(Pipeline& pipeline, Job& job)
{
    if (job.dir->by_worker) {
        settle_by_worker(pipeline, job);
        return;
    }
    if (job.dir->attempted)
        return;
    job.dir->attempted = true;
    auto pending = pipeline.pending_directories.find(std::string_view(job.dir->path));
    if (pending != pipeline.pending_directories.end() && pending->second == &job)
        pipeline.pending_directories.erase(pending);
    bool created = false;
    job.result = make_new_directory(job.dir->directory.parent->fd, job.dir->directory.name.c_str(), created) == 0
                     ? entry_done
                     : entry_retry;
    if (created) {
        job.made.push_back(job.dir->directory);
        new_directory_handle(pipeline.run->directories, job.dir->path, job.dir->parent_folds_case);
    }
}

// A directory a worker made is settled: waited for, and held by the cache
// under its own identity, which its files' names are keyed by from then on.
// Until then no directory is looked up that the cache does not hold: the
// new directory might be reached by another name, and its identity is not
// known yet.
void settle_by_worker(Pipeline& pipeline, Job& job)
{
    DirectoryWork& work = *job.dir;
    if (work.settled)
        return;
    work.settled = true;
    wait_for(pipeline, job);
    auto pending = pipeline.pending_directories.find(std::string_view(work.path));
    if (pending != pipeline.pending_directories.end() && pending->second == &job)
        pipeline.pending_directories.erase(pending);
    // Mostly the oldest: settled in index order.
    if (!pipeline.unsettled.empty() && pipeline.unsettled.front() == &job)
        pipeline.unsettled.pop_front();
    else
        std::erase(pipeline.unsettled, &job);
    if (job.result != entry_done)
        return;   // its files fail too, and are handled in order
    DirectoryHandle handle{work.fresh ? work.made_handle.fd : std::make_shared<UniqueFd>(std::move(work.opened)),
                           work.opened_device, work.opened_inode, work.parent_folds_case};
    adopt_directory(pipeline.run->directories, work.path, handle);
    const DirectoryKey stand_in{work.made_handle.device, work.made_handle.inode};
    auto home = pipeline.homes.find(stand_in);
    if (home != pipeline.homes.end()) {
        const DirectoryHome moved = home->second;
        pipeline.homes.erase(home);
        DirectoryHome& own = pipeline.homes[DirectoryKey{handle.device, handle.inode}];
        if (own.jobs == 0)
            own.worker = moved.worker;
        own.jobs += moved.jobs;
    }
    for (Job* file : work.files) {
        remove_name(pipeline.in_flight, file->key);
        file->key = key_in(handle.device, handle.inode, file->stem);
        add_name(pipeline.in_flight, file->key);
    }
    work.files.clear();
}

// Settles every directory the workers are making.
void settle_all(Pipeline& pipeline)
{
    while (!pipeline.unsettled.empty())
        settle_by_worker(pipeline, *pipeline.unsettled.front());
}

// The directory at path, looked up: every directory the workers are making
// is settled first where the cache does not hold path.
const DirectoryHandle* planned_directory(Pipeline& pipeline, std::string_view path)
{
    DirectoryCache& cache = pipeline.run->directories;
    if (const DirectoryHandle* held = cached_handle(cache, path))
        return held;
    settle_all(pipeline);
    return directory_handle(cache, path);
}

void release_job(Pipeline& pipeline, const Job& job)
{
    remove_name(pipeline.in_flight, job.key);
    if (job.kind == JobKind::deferred) {
        if (job.dir->by_worker)
            pipeline.load[job.worker] -= std::min(pipeline.load[job.worker], creation_cost);
        return;   // made by now, so no longer pending
    }
    if (job.file.entry.size < large_file) {
        auto home = pipeline.homes.find(DirectoryKey{job.key.device, job.key.inode});
        if (home != pipeline.homes.end() && --home->second.jobs == 0)
            pipeline.homes.erase(home);
    }
    const std::uint64_t cost = job_cost(job.file.entry);
    pipeline.load[job.worker] -= std::min(pipeline.load[job.worker], cost);
}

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
        report_skipping(printable_name(path_part(job.file.entry.name)), verdict_text(job.verdict));
        pipeline.status = -1;
    } else if (job.kind == JobKind::worker || job.kind == JobKind::deferred) {
        if (job.kind == JobKind::deferred)
            make_deferred(pipeline, job);
        release_job(pipeline, job);
        if (job.result != entry_done) {
            // The workers go on meanwhile with what they have queued.
            wake_workers(pipeline);
            const unsigned long forgotten = run.directories.forgotten;
            const int result = extract_entry(run, job.file.entry);
            note_result(pipeline, result);
            if (pipeline.stopped) {
                undo_after_front(pipeline);
            } else if (run.directories.forgotten != forgotten) {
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
        if (worker_job(job) && job.state.load(std::memory_order_acquire) == job_pending)
            return;
        // A deferred directory waits for an entry that needs it, or for
        // the window to fill.
        if (job.kind == JobKind::deferred && !job.dir->attempted)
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
int handle_in_order(Pipeline& pipeline, const ArchiveEntry& entry)
{
    drain(pipeline);
    if (pipeline.stopped)
        return entry_failed;
    note_result(pipeline, extract_entry(*pipeline.run, entry));
    return pipeline.stopped ? entry_failed : entry_done;
}

Job& push_job(Pipeline& pipeline, JobKind kind, const ArchiveEntry& entry)
{
    Job& job = pipeline.window.emplace_back();
    job.kind = kind;
    job.file.entry = entry;
    return job;
}

unsigned lightest_worker(const Pipeline& pipeline)
{
    return static_cast<unsigned>(std::min_element(pipeline.load.begin(), pipeline.load.end()) -
                                 pipeline.load.begin());
}

// Queues job for its worker, waking the worker when it sleeps and enough
// waits for it.
void enqueue(Pipeline& pipeline, Job& job, std::uint64_t cost, bool urgent = false)
{
    WorkerQueue& queue = pipeline.queues[job.worker];
    bool wake = false;
    {
        std::lock_guard lock(queue.mutex);
        (job.kind == JobKind::deferred ? queue.directories : queue.jobs).push_back(&job);
        if (queue.sleeping) {
            queue.unsignalled += cost;
            if (urgent || queue.unsignalled >= wake_cost) {
                queue.sleeping = false;
                queue.unsignalled = 0;
                wake = true;
            }
        }
    }
    if (wake)
        queue.wake.notify_one();
}

void queue_job(Pipeline& pipeline, Job& job, const NameKey& key)
{
    add_name(pipeline.in_flight, key);
    job.key = key;
    const std::uint64_t cost = job_cost(job.file.entry);
    pipeline.load[job.worker] += cost;
    enqueue(pipeline, job, cost);
}

// Hands a deferred directory to a worker that makes directories, where
// that is safe: not where its parent folds case (the directory could be
// named otherwise), nor where it is there already (the folder is being
// extracted over: its files would all be handled in order), which a parent
// being made cannot hold yet and which is asked only until
// absent_names_before_trusting directories in a row were not there; nor
// where no worker makes directories (makers_for). One or two workers make
// them all, each its own one after another as the index lists them, and a
// directory below one being made goes to that one's maker: directories
// made side by side in one parent wait for its lock, and workers waiting
// on it could have written files meanwhile. Returns whether it was handed
// on.
bool hand_to_maker(Pipeline& pipeline, Job& job, const Job* parent_maker)
{
    if (job.dir->parent_folds_case || pipeline.makers == 0 ||
        pipeline.directory_existed.load(std::memory_order_relaxed))
        return false;
    const CreatedDirectory& directory = job.dir->directory;
    if (parent_maker == nullptr && pipeline.absent_names < absent_names_before_trusting) {
        sys::NodeInfo info;
        if (sys::inspect_name(directory.parent->fd, directory.name.c_str(), info) == 0) {
            pipeline.absent_names = 0;
            return false;
        }
        ++pipeline.absent_names;
    }
    if (!pipeline.unsettled.empty() && pipeline.unsettled.size() >= pipeline.most_unsettled)
        settle_by_worker(pipeline, *pipeline.unsettled.front());
    job.dir->by_worker = true;
    job.dir->attempted = true;
    job.dir->made_handle = DirectoryHandle{std::make_shared<UniqueFd>(), stand_in_device, ++pipeline.stand_ins, false};
    // Below a directory being made, by its maker, after it.
    job.worker = parent_maker != nullptr ? parent_maker->worker : pipeline.next_maker++ % pipeline.makers;
    pipeline.unsettled.push_back(&job);
    pipeline.load[job.worker] += creation_cost;
    enqueue(pipeline, job, creation_cost, true);
    return true;
}

// The deferred directory at path not yet made (or, by a worker, not yet
// settled), or nullptr.
Job* pending_directory(Pipeline& pipeline, std::string_view path)
{
    if (pipeline.pending_directories.empty())
        return nullptr;
    auto found = pipeline.pending_directories.find(path);
    return found != pipeline.pending_directories.end() ? found->second : nullptr;
}

// The deferred directory at path that a worker makes, or nullptr.
Job* being_made(Pipeline& pipeline, std::string_view path)
{
    if (pipeline.unsettled.empty())
        return nullptr;
    Job* job = pending_directory(pipeline, path);
    return job != nullptr && job->dir->by_worker ? job : nullptr;
}

// Makes the directory of job if it is deferred (not nullptr): an entry is
// about to look it up or make something in it. Returns false when it could
// not be made, so that the entry is handled in order, after the
// directory's own.
bool settle_job(Pipeline& pipeline, Job* job)
{
    if (job == nullptr)
        return true;
    make_deferred(pipeline, *job);
    return job->result == entry_done;
}

// The same for the deferred directory at path, if there is one.
bool settle_directory(Pipeline& pipeline, std::string_view path)
{
    return settle_job(pipeline, pending_directory(pipeline, path));
}

// The same for path and every prefix of it that ends before a '/'.
bool settle_directories(Pipeline& pipeline, std::string_view path)
{
    for (std::size_t end = path.find('/'); !pipeline.pending_directories.empty(); end = path.find('/', end + 1)) {
        if (!settle_directory(pipeline, path.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            break;
    }
    return true;
}

// Whether every component of path is a name of its own: none is empty or
// ".", so that its prefixes are the paths the cache holds.
bool plain_path(std::string_view path)
{
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == ".")
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

// Defers a directory entry where that cannot change what any entry meets:
// a plain path whose parent is open and whose name nothing in flight may
// meet, which is then held in flight until the directory is made. An entry
// that would look it up or make something in it makes it first; an entry
// that reaches it otherwise (through a link, by another spelling) fails to
// find it and is handled in order, after it. So the directories an archive
// lists first are made as their files come, while the workers write the
// files of those made before, instead of one after another before any file.
bool defer_directory(Pipeline& pipeline, const ArchiveEntry& entry, std::string_view path)
{
    ExtractRun& run = *pipeline.run;
    if (!plain_path(path) || directory_cached(run.directories, path))
        return false;
    const PathSplit split = split_path(path);
    Job* parent_maker = being_made(pipeline, split.parent);
    const DirectoryHandle* parent =
        parent_maker != nullptr ? &parent_maker->dir->made_handle : planned_directory(pipeline, split.parent);
    NameKey key;
    std::uint64_t stem = 0;
    if (parent == nullptr || !name_key(*parent, split.name, key, &stem) || name_in_flight(pipeline.in_flight, key))
        return false;
    Job& job = push_job(pipeline, JobKind::deferred, entry);
    job.dir = std::make_unique<DirectoryWork>();
    job.dir->directory = CreatedDirectory{parent->fd, std::string(split.name)};
    job.dir->parent_folds_case = parent->folds_case;
    job.dir->path.assign(path);
    job.stem = stem;
    add_name(pipeline.in_flight, key);
    job.key = key;
    pipeline.pending_directories.emplace(std::string_view(job.dir->path), &job);
    if (parent_maker != nullptr)
        parent_maker->dir->files.push_back(&job);   // made after it, by the same worker
    // Made from now on, while the files are planned.
    if (!hand_to_maker(pipeline, job, parent_maker) && parent_maker != nullptr)
        settle_by_worker(pipeline, *parent_maker);
    return true;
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
            return pipeline.in_flight.size == 0;
        return !name_in_flight(pipeline.in_flight, key);
    };
    if (make_directories(run.directories, path, &watch) != 0) {
        // Refused, failed or led outside: what the entry meets depends on
        // the entries before it, so it waits for them. The directories it
        // made on the way go again first, so that an earlier failure leaves
        // none of them, and in order they are made anew.
        remove_directories(made);
        forget_directories(run.directories);
        return handle_in_order(pipeline, entry);
    }
    if (!pipeline.window.empty())
        push_job(pipeline, JobKind::settled, entry).made = std::move(made);
    return entry_done;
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
    std::uint64_t stem = 0;
    if (parent == nullptr || !name_key(*parent, split.name, key, &stem) || name_in_flight(pipeline.in_flight, key))
        return handle_in_order(pipeline, entry);

    const unsigned lightest = lightest_worker(pipeline);
    unsigned worker = lightest;
    if (maker != nullptr) {
        // Written by the least busy worker once the directory is made (its
        // maker makes directories before it writes files).
        DirectoryHome& home = pipeline.homes[DirectoryKey{parent->device, parent->inode}];
        if (home.jobs == 0)
            home.worker = lightest;
        ++home.jobs;
        worker = home.worker;
    } else if (entry.size >= large_file) {
        const bool follows = entry.data_offset == pipeline.run_end;
        if (follows && pipeline.load[pipeline.run_worker] <= pipeline.load[lightest] + reader_run)
            worker = pipeline.run_worker;
        pipeline.run_worker = worker;
        pipeline.run_end = entry.data_offset + entry.size;
    } else {
        DirectoryHome& home = pipeline.homes[DirectoryKey{parent->device, parent->inode}];
        if (home.jobs == 0)
            home.worker = pipeline.groups.count == 0
                              ? lightest
                              : static_cast<unsigned>((parent->inode >> pipeline.groups.shift) % pipeline.load.size());
        ++home.jobs;
        worker = home.worker;
    }
    Job& job = push_job(pipeline, JobKind::worker, entry);
    job.file.parent = parent->fd;
    job.worker = worker;
    job.stem = stem;
    if (maker != nullptr)
        maker->dir->files.push_back(&job);   // keyed anew once the directory is settled
    if (maker == nullptr || maker->worker == worker) {
        queue_job(pipeline, job, key);
        return entry_done;
    }
    // Queued by the maker once the directory is made, or now if it is.
    add_name(pipeline.in_flight, key);
    job.key = key;
    const std::uint64_t cost = job_cost(entry);
    pipeline.load[worker] += cost;
    {
        std::lock_guard lock(pipeline.parking);
        if (!maker->dir->done_making) {
            maker->dir->parked.push_back(&job);
            return entry_done;
        }
    }
    enqueue(pipeline, job, cost);
    return entry_done;
}

}  // namespace

void PipelineDeleter::operator()(Pipeline* pipeline) const
{
    if (pipeline == nullptr)
        return;
    for (std::size_t i = 0; i < pipeline->workers.size(); ++i) {
        WorkerQueue& queue = pipeline->queues[i];
        {
            std::lock_guard lock(queue.mutex);
            queue.closing = true;
            queue.jobs.clear();
            queue.directories.clear();
        }
        queue.wake.notify_all();
    }
    for (sys::Thread& worker : pipeline->workers)
        sys::join_thread(worker);
    delete pipeline;
}

namespace {

void worker_main(void* context)
{
    WorkerStart& start = *static_cast<WorkerStart*>(context);
    Pipeline& pipeline = *start.pipeline;
    worker_loop(pipeline, start.self, start.reader.fd >= 0 ? start.reader.fd : pipeline.run->archive_fd,
                std::span<std::uint8_t>(start.scratch.get(), worker_scratch_size));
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
    sys::reserve_handles(run.archive_fd, std::min(peak, sys::handle_limit()));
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
    pipeline->starts.reserve(workers);
    pipeline->workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        WorkerStart& start = pipeline->starts.emplace_back();
        start.pipeline = pipeline.get();
        start.self = i;
        start.scratch.reset(new (std::nothrow) std::uint8_t[worker_scratch_size]);
        // Each reads the archive through a descriptor of its own where there
        // are descriptors to spare: each then keeps its own read-ahead.
        if (start.scratch && own_readers) {
            start.reader = UniqueFd(sys::reopen_for_reading(run.archive_fd));
            if (start.reader.fd >= 0)
                sys::hint_sequential(start.reader.fd);
        }
        sys::Thread thread;
        if (!start.scratch || sys::start_thread(thread, worker_main, &start) != 0) {
            pipeline->starts.pop_back();
            break;
        }
        pipeline->workers.push_back(thread);
    }
    const unsigned started = static_cast<unsigned>(pipeline->workers.size());
    pipeline->load.assign(started, 0);
    pipeline->makers = makers_for(started, groups);
    if (started > 0) {
        run.directories.identify = true;
        forget_directories(run.directories);   // so that every handle has its identity
    }
    pipeline->window_limit = window_for(started);
    init_name_counts(pipeline->in_flight, started > 0 ? pipeline->window_limit : 0);
    // The directory cache gets what the workers leave: each writes a file,
    // and some read through a descriptor of their own.
    size_directory_cache(run.directories, std::uint64_t{started} * (own_readers ? 2 : 1));
    pipeline->most_unsettled = unsettled_room(run.directories, std::uint64_t{started} * (own_readers ? 2 : 1),
                                              pipeline->window_limit);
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
