#pragma once

// The pipeline's jobs and state, shared by the files that make it up and by
// nothing else:
//   pipeline.cpp              plans the entries in index order; start, submit, finish
//   pipeline_directories.cpp  directory entries made later than planned, by the
//                             planning thread or by a worker
//   pipeline_workers.cpp      the worker threads and their queues
//   pipeline_commit.cpp       the commit in index order, and the undoing of what
//                             was done ahead of a failure
// pipeline.h states the contract they keep together.

#include "archive/archive_index.h"
#include "common/unique_fd.h"
#include "containment/directories.h"
#include "extract/extract_entry.h"
#include "parallel/name_keys.h"
#include "paths/path_judge.h"
#include "parallel/pipeline.h"
#include "parallel/worker_count.h"
#include "system/system.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// When the window is full, the committing thread waits for this many jobs
// at its front to finish before it plans again.
constexpr std::size_t commit_batch = 64;

// What a job costs a worker, in bytes written: its data, and for creating
// the file about as much as writing this many bytes.
constexpr std::uint64_t creation_cost = 64 << 10;

// Whether a worker's job is done: written by the worker, read by the
// committing thread.
enum class JobState {
    pending,
    finished,
};

inline std::uint64_t job_cost(const ArchiveEntry& entry)
{
    return entry.size + creation_cost;
}

enum class JobKind {
    skipped,     // refused by its name; the message is printed when committed
    made,        // a directory entry the planner has made; may have created directories
    worker,      // a file entry handed to a worker
    deferred,    // a directory entry made when an entry needs it, or when committed
    in_order,    // a file entry that may come out under a name in flight: handled when committed
};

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
// over directories. Large files, where the copy costs more than the
// creation, go to whichever worker has least to do.
//
// A directory many of whose files pile up on its home while other workers
// have less to do gets a partner: two threads creating files in one
// directory overlap one's creating with the other's writing and closing,
// which pays, while more only wait for the directory's lock. Its files
// then go to whichever of the two has less to do, until none of them is in
// flight.
struct DirectoryHome {
    unsigned worker = 0;
    unsigned jobs = 0;
    bool shared = false;
    unsigned partner = 0;
};

// Whether a file goes to its directory's home worker: the small ones, whose
// creation costs more than their copy. The others go to whichever worker has
// least to do, also in a directory a worker is making. Planning and release
// both ask this, so that a home is counted and uncounted alike.
inline bool homed_file(const ArchiveEntry& entry)
{
    return entry.size < large_file;
}

struct Job;

// A directory that a worker makes, as the jobs planned inside it share it:
// its maker fills it in before any of them is taken (those parked for other
// workers are queued only once it has; those on its own queue come after
// it), so none of them reads it sooner.
struct MadeDirectory {
    UniqueFd fd;         // open on the directory, where its maker made it
    bool made = false;   // its maker made it, so the jobs inside it may go
                         // ahead; else they are handled in order
};

// What a deferred directory's job holds beyond a file's.
struct DirectoryWork {
    // The planning thread's alone.
    struct Plan {
        CreatedDirectory directory;      // where it goes
        std::string path;                // as the entries name it
        bool parent_folds_case = false;  // which a new directory inherits
        bool attempted = false;          // made by the planner, or handed to a maker
        bool by_worker = false;          // handed to a worker that makes directories
        bool adopted = false;            // made by a worker, waited for and held by the cache
        // What the entries planned inside a directory a worker makes go by
        // until it is adopted: the made directory's descriptor, and a
        // stand-in identity their names are keyed by.
        DirectoryHandle stand_in;
        std::vector<Job*> files;         // those entries, keyed anew once it is adopted
    } plan;
    // Made by the planning thread when it hands the directory on, filled in
    // by the maker.
    std::shared_ptr<MadeDirectory> made;
    // Written by the maker, read by the planning thread once the job is
    // finished: the directory's identity, and its descriptor where it was
    // there already (its files are then handled in order).
    struct Found {
        UniqueFd existing;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    } found;
    // Whether the maker is done with the directory, and the files waiting
    // for that to be queued for their own worker, under the mutex.
    struct Parking {
        std::mutex mutex;
        bool done_making = false;
        std::vector<Job*> parked;
    } parking;
};

struct Job {
    // Set by the planning thread as it plans the job, before any worker may
    // take it; read-only from then on.
    JobKind kind = JobKind::made;
    PathVerdict verdict = PathVerdict::safe;      // a skipped entry's refusal
    unsigned worker = 0;                          // the worker it is queued for
    ArchiveEntry entry;
    std::unique_ptr<DirectoryWork> dir;           // a deferred directory's, else none
    // The directory a worker makes that this job goes in, or none: the job
    // goes ahead only where the maker made it.
    std::shared_ptr<const MadeDirectory> inside;

    // The planning thread's alone: the job's name in flight.
    NameKey key;

    // Written by whoever does the job (its worker, or the planning thread
    // for the directories it makes and the entries it leaves in order), and
    // read by the committing thread once state is finished: the worker's
    // store of state releases them.
    NewFileJob file;                              // a file's: its parent (set when planned), what was written
    std::vector<CreatedDirectory> made;           // directories created for this entry, in order
    AheadOutcome result = AheadOutcome::done;
    std::atomic<JobState> state{JobState::pending};
};

// The window holds up to max_window jobs in a std::deque, which libstdc++
// allocates in blocks of 512 bytes: a job kept within a third of that puts
// three in a block, not two, a third less memory for a full window.
static_assert(sizeof(Job) <= 512 / 3, "a job grew past three to a block of the window");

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
    std::mutex mutex;                // guards all below
    std::condition_variable wake;
    std::deque<Job*> jobs;
    std::deque<Job*> directory_jobs; // directories to make, taken before any job
    bool sleeping = false;           // waiting to be woken
    std::uint64_t unsignalled = 0;   // cost queued while it sleeps that nobody has woken it for
    bool closing = false;
};

struct Pipeline {
    // Set up before the workers start, then only read.
    ExtractRun* run = nullptr;
    std::size_t window_limit = 0;             // entries planned but not committed, at most

    // The planning and committing thread's alone.
    int status = 0;
    bool stopped = false;
    std::deque<Job> window;                   // in index order; the front is committed next
    NamesInFlight in_flight;                  // keys of worker jobs in the window
    std::unordered_map<DirectoryKey, DirectoryHome, DirectoryKeyHash> homes;   // directories with jobs in flight
    std::vector<std::uint64_t> load;           // cost of the jobs in flight per worker
    // Deferred directories not yet made, by path (the keys point into the
    // jobs, which stay put in the window).
    std::unordered_map<std::string_view, Job*> deferred_by_path;
    // Deferred directories handed to workers and not yet adopted, oldest
    // first, and at most how many may be.
    std::deque<Job*> unadopted;
    std::size_t most_unadopted = 0;
    std::uint64_t stand_ins = 0;               // stand-in identities given out
    unsigned makers = 0;                       // workers 0 .. makers - 1 make directories
    unsigned absent_names = 0;                 // directories asked about in a row and not there
    unsigned next_maker = 0;
    unsigned streak_worker = 0;                // the worker of the last large file
    std::uint64_t streak_end = 0;              // where that file's data ends in the archive
    std::uint64_t streak_room = 0;             // how far ahead of the least busy a streak may run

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

    // Started and joined by the planning thread; each start is its worker's.
    std::vector<sys::Thread> workers;
    std::vector<WorkerStart> starts;           // reserved before any starts, so none moves
};

// Whether the job is a worker's to do.
inline bool worker_job(const Job& job)
{
    return job.kind == JobKind::worker || (job.dir && job.dir->plan.by_worker);
}

// What the files share, each with its contract; all of them run on the
// planning and committing thread, except where said.

// pipeline.cpp
// A new job for entry at the back of the window, of that kind.
Job& push_job(Pipeline& pipeline, JobKind kind, const ArchiveEntry& entry);

// pipeline_workers.cpp
// Starts up to workers threads, each with its buffer and, where own_readers,
// its own descriptor on the archive; returns how many started.
[[nodiscard]] unsigned start_workers(Pipeline& pipeline, unsigned workers, bool own_readers);
// Queues job for job.worker; wakes the worker when it sleeps and urgent, or
// once the cost queued while it sleeps is worth a wakeup.
void enqueue(Pipeline& pipeline, Job& job, std::uint64_t cost, bool urgent = false);
// Wakes every sleeping worker that has jobs queued.
void wake_workers(Pipeline& pipeline);
// Returns once job is finished, at once where it is not a worker's.
void wait_for(Pipeline& pipeline, Job& job);

// pipeline_commit.cpp
// Removes the directories made, newest first; the caller has let go of every
// other handle on them first (the cache's, the jobs').
void remove_directories(std::vector<CreatedDirectory>& made);
// Counts an entry's outcome in the run's status, and stops the run at a failure.
void note_result(Pipeline& pipeline, EntryOutcome outcome);
// Waits for the front job, prints its message, handles it in order where it
// was not done ahead, and undoes what later jobs did where the run stops.
void commit_front(Pipeline& pipeline);
// Commits the jobs at the front that are finished, without waiting.
void commit_finished(Pipeline& pipeline);
// Commits every job in the window, waiting as needed.
void drain(Pipeline& pipeline);
// Handles entry after every earlier entry is committed; false once the run stops.
[[nodiscard]] bool handle_in_order(Pipeline& pipeline, const ArchiveEntry& entry);

// pipeline_directories.cpp
// Makes a deferred directory now, once (one a worker makes: waits for it and
// adopts it); its result says whether its entries may go ahead.
void make_deferred(Pipeline& pipeline, Job& job);
// Waits for a directory a worker makes and holds it in the cache under its
// own identity, keying the names planned inside it anew.
void adopt_made(Pipeline& pipeline, Job& job);
// Adopts every directory the workers are making.
void adopt_all_made(Pipeline& pipeline);
// The handle of the directory at path, from the cache, else looked up once
// every directory the workers are making is adopted; nullptr with errno set.
[[nodiscard]] const DirectoryHandle* planned_directory(Pipeline& pipeline, std::string_view path);
// The deferred directory at path not yet made (or, by a worker, not yet
// adopted), or nullptr.
[[nodiscard]] Job* deferred_at(Pipeline& pipeline, std::string_view path);
// The deferred directory at path that a worker is making, or nullptr.
[[nodiscard]] Job* made_by_worker_at(Pipeline& pipeline, std::string_view path);
// Makes job's directory if it is deferred (job not nullptr); false where it
// could not be made, so that the entry needing it is handled in order.
[[nodiscard]] bool make_deferred_now(Pipeline& pipeline, Job* job);
// The same for path and every prefix of it that ends before a '/'.
[[nodiscard]] bool make_deferred_on_path(Pipeline& pipeline, std::string_view path);
// Defers the directory entry at path where that cannot change what any entry
// meets, handing it to a maker where it may; false where it must be made now.
[[nodiscard]] bool defer_directory(Pipeline& pipeline, const ArchiveEntry& entry, std::string_view path);
