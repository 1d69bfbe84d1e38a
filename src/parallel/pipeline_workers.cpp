// The worker threads: their queues, what each does with a job, and how the
// planning thread hands jobs on and waits for one to finish.

#include "parallel/pipeline_jobs.h"

#include "copy/large_copy.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t worker_scratch_size = worker_buffer;

// A worker that has gone to sleep is woken once jobs costing this much wait
// in its queue (about seven small files, or one file of 512 KiB), or when
// the planning thread is about to wait: waking a thread costs the waker a
// system call, which for every small file would be much of the planning
// thread's time.
constexpr std::uint64_t wake_cost = 512 << 10;

// Under queue's lock: whether its worker sleeps, and if so, marks it awake;
// the caller then wakes it once the lock is released.
[[nodiscard]] bool rouse(WorkerQueue& queue)
{
    if (!queue.sleeping)
        return false;
    queue.sleeping = false;
    queue.unsignalled = 0;
    return true;
}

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
        wake = rouse(queue);
    }
    if (wake)
        queue.wake.notify_one();
}

// A worker makes a deferred directory and opens it, then queues the files
// that waited for it for their worker. Only a directory it made is given
// to those files: one that was there already may be reached by other
// names, which the planning thread must know before files are written into
// it, so they are handed back to be handled in order.
void make_directory_job(Pipeline& pipeline, Job& job)
{
    bool created = false;
    // Once the run is interrupted nothing more is made, but the files are
    // still queued, to be skipped.
    DirectoryWork& work = *job.dir;
    const bool parent_made = job.inside == nullptr || job.inside->made;
    sys::NodeInfo info;
    const int fd = sys::interruption() != 0 || !parent_made
                       ? -1
                       : sys::make_open_directory(work.plan.directory.parent->fd, work.plan.directory.name.c_str(),
                                                  created, &info);
    if (created)
        job.made.push_back(work.plan.directory);
    job.result = AheadOutcome::in_order;
    if (fd >= 0) {
        work.found.device = info.device;
        work.found.inode = info.inode;
        job.result = AheadOutcome::done;
        if (created) {
            work.made->fd = UniqueFd(fd);
            work.made->made = true;
        } else {
            work.found.existing.fd = fd;
            pipeline.directory_existed.store(true, std::memory_order_relaxed);
        }
    }
    std::vector<Job*> parked;
    {
        std::lock_guard lock(work.parking.mutex);
        work.parking.done_making = true;
        parked.swap(work.parking.parked);
    }
    // Each to the worker it was planned for: the small ones to the
    // directory's home, the others spread by load.
    std::stable_sort(parked.begin(), parked.end(), [](const Job* a, const Job* b) { return a->worker < b->worker; });
    for (std::size_t first = 0; first < parked.size();) {
        std::size_t end = first + 1;
        while (end < parked.size() && parked[end]->worker == parked[first]->worker)
            ++end;
        push_jobs(pipeline, parked[first]->worker, std::span<Job* const>(parked.data() + first, end - first));
        first = end;
    }
}

void worker_loop(Pipeline& pipeline, unsigned self, int archive_fd, std::span<std::uint8_t> scratch)
{
    WorkerQueue& queue = pipeline.queues[self];
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(queue.mutex);
            while (queue.jobs.empty() && queue.directory_jobs.empty()) {
                if (queue.closing)
                    return;
                queue.sleeping = true;
                queue.wake.wait(lock, [&] { return queue.closing || !queue.sleeping; });
                queue.sleeping = false;
            }
            std::deque<Job*>& from = queue.directory_jobs.empty() ? queue.jobs : queue.directory_jobs;
            job = from.front();
            from.pop_front();
        }
        // Once the run is interrupted, what is left is only waited for.
        if (job->kind == JobKind::deferred)
            make_directory_job(pipeline, *job);
        else if (sys::interruption() != 0 || (job->inside != nullptr && !job->inside->made))
            job->result = AheadOutcome::in_order;   // interrupted, or its directory was there already
        else
            job->result = write_file_job(archive_fd, job->entry, job->file, scratch);
        job->state.store(JobState::finished, std::memory_order_seq_cst);
        if (pipeline.awaited.load(std::memory_order_seq_cst) == job) {
            { std::lock_guard lock(pipeline.finished_mutex); }
            pipeline.finished.notify_one();   // only the committing thread ever waits
        }
    }
}

void worker_main(void* context)
{
    WorkerStart& start = *static_cast<WorkerStart*>(context);
    Pipeline& pipeline = *start.pipeline;
    worker_loop(pipeline, start.self, start.reader.fd >= 0 ? start.reader.fd : pipeline.run->archive_fd,
                std::span<std::uint8_t>(start.scratch.get(), worker_scratch_size));
}

}  // namespace

// Starts up to workers worker threads, each with its buffer and, where
// own_readers, a descriptor of its own on the archive. Returns how many
// started: one that cannot have its buffer or its thread is not started,
// nor any after it.
unsigned start_workers(Pipeline& pipeline, unsigned workers, bool own_readers)
{
    pipeline.starts.reserve(workers);
    pipeline.workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        WorkerStart& start = pipeline.starts.emplace_back();
        start.pipeline = &pipeline;
        start.self = i;
        start.scratch.reset(new (std::nothrow) std::uint8_t[worker_scratch_size]);
        // Each reads the archive through a descriptor of its own where there
        // are descriptors to spare: each then keeps its own read-ahead.
        if (start.scratch && own_readers) {
            start.reader = UniqueFd(sys::reopen_for_reading(pipeline.run->archive_fd));
            if (start.reader.fd >= 0)
                sys::hint_sequential(start.reader.fd);
        }
        sys::Thread thread;
        if (!start.scratch || sys::start_thread(thread, worker_main, &start) != 0) {
            pipeline.starts.pop_back();
            break;
        }
        pipeline.workers.push_back(thread);
    }
    return static_cast<unsigned>(pipeline.workers.size());
}

// Wakes every sleeping worker that has jobs queued.
void wake_workers(Pipeline& pipeline)
{
    for (std::size_t worker = 0; worker < pipeline.workers.size(); ++worker) {
        WorkerQueue& queue = pipeline.queues[worker];
        bool wake = false;
        {
            std::lock_guard lock(queue.mutex);
            wake = !(queue.jobs.empty() && queue.directory_jobs.empty()) && rouse(queue);
        }
        if (wake)
            queue.wake.notify_one();
    }
}

void wait_for(Pipeline& pipeline, Job& job)
{
    if (!worker_job(job) || job.state.load(std::memory_order_acquire) != JobState::pending)
        return;
    wake_workers(pipeline);
    std::unique_lock lock(pipeline.finished_mutex);
    pipeline.awaited.store(&job, std::memory_order_seq_cst);
    pipeline.finished.wait(lock, [&] { return job.state.load(std::memory_order_seq_cst) != JobState::pending; });
    pipeline.awaited.store(nullptr, std::memory_order_relaxed);
}

// Queues job for its worker, waking the worker when it sleeps and enough
// waits for it.
void enqueue(Pipeline& pipeline, Job& job, std::uint64_t cost, bool urgent)
{
    WorkerQueue& queue = pipeline.queues[job.worker];
    bool wake = false;
    {
        std::lock_guard lock(queue.mutex);
        (job.kind == JobKind::deferred ? queue.directory_jobs : queue.jobs).push_back(&job);
        if (queue.sleeping) {
            queue.unsignalled += cost;
            if (urgent || queue.unsignalled >= wake_cost)
                wake = rouse(queue);
        }
    }
    if (wake)
        queue.wake.notify_one();
}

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
            queue.directory_jobs.clear();
        }
        queue.wake.notify_all();
    }
    for (sys::Thread& worker : pipeline->workers)
        sys::join_thread(worker);
    delete pipeline;
}
