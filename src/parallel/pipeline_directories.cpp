// Directory entries made later than planned: where nothing in flight can
// meet them, a directory entry is held back and made when the first entry
// that needs it comes, or when it is committed, by the planning thread or
// by a worker that makes directories while the planning thread goes on.

#include "parallel/pipeline_jobs.h"

#include "paths/path_text.h"

#include <cerrno>
#include <mutex>

namespace {

// Before a directory is handed on, the planning thread asks whether its
// name is there already, until it has asked this many times in a row and
// found none: a folder being extracted over shows it in its first
// directories, and a fresh one then costs nothing more. Asking takes the
// parent's lock, which the makers hold while they make directories in it
// (measured: bench/results.md, "Measurements behind the code's choices"). A directory there
// already that was not asked about is found by its maker, and its files
// are then handled in order.
constexpr unsigned absent_names_before_trusting = 16;

// The device of the stand-in identities that a directory a worker makes
// goes by until the planning thread has its own (no file system's device
// has this number).
constexpr std::uint64_t stand_in_device = UINT64_MAX;

// Makes the directory name inside parent for a worker or the planner working
// ahead of the run's order, reporting nothing. Returns 0 when name is a
// directory afterwards, with created telling whether this call made it; -1
// when anything else is in the way or the call failed, so that the entry is
// handled in order.
[[nodiscard]] int make_new_directory(int parent, const char* name, bool& created)
{
    created = sys::make_directory(parent, name) == 0;
    if (created)
        return 0;
    if (errno != EEXIST)
        return -1;
    // What is there already serves only as a directory of its own: a link,
    // even to a directory, is for the run's order to follow or refuse.
    sys::NodeInfo info;
    if (sys::inspect_name(parent, name, info) != 0)
        return -1;
    if (info.kind != sys::NodeKind::directory) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

}  // namespace

// Makes a deferred directory, once; holds it in the cache when made, for
// the entries that need it. Its result is in_order when it could not be
// made, so that its entry is handled in order when committed.
void make_deferred(Pipeline& pipeline, Job& job)
{
    if (job.dir->plan.by_worker) {
        adopt_made(pipeline, job);
        return;
    }
    if (job.dir->plan.attempted)
        return;
    job.dir->plan.attempted = true;
    auto pending = pipeline.deferred_by_path.find(std::string_view(job.dir->plan.path));
    if (pending != pipeline.deferred_by_path.end() && pending->second == &job)
        pipeline.deferred_by_path.erase(pending);
    bool created = false;
    if (job.inside != nullptr && !job.inside->made) {
        job.result = AheadOutcome::in_order;   // its parent was there already
        return;
    }
    job.result = make_new_directory(job.dir->plan.directory.parent->fd, job.dir->plan.directory.name.c_str(), created) == 0
                     ? AheadOutcome::done
                     : AheadOutcome::in_order;
    if (created) {
        job.made.push_back(job.dir->plan.directory);
        new_directory_handle(pipeline.run->directories, job.dir->plan.path, job.dir->plan.parent_folds_case);
    }
}

// A directory a worker made is adopted: waited for, and held by the cache
// under its own identity, which its files' names are keyed by from then on.
// Until then no directory is looked up that the cache does not hold: the
// new directory might be reached by another name, and its identity is not
// known yet.
void adopt_made(Pipeline& pipeline, Job& job)
{
    DirectoryWork& work = *job.dir;
    if (work.plan.adopted)
        return;
    work.plan.adopted = true;
    wait_for(pipeline, job);
    auto pending = pipeline.deferred_by_path.find(std::string_view(work.plan.path));
    if (pending != pipeline.deferred_by_path.end() && pending->second == &job)
        pipeline.deferred_by_path.erase(pending);
    // Mostly the oldest: adopted in index order.
    if (!pipeline.unadopted.empty() && pipeline.unadopted.front() == &job)
        pipeline.unadopted.pop_front();
    else
        std::erase(pipeline.unadopted, &job);
    if (job.result != AheadOutcome::done)
        return;   // its files fail too, and are handled in order
    DirectoryHandle handle{work.made->made ? work.plan.stand_in.fd
                                           : std::make_shared<UniqueFd>(std::move(work.found.existing)),
                           work.found.device, work.found.inode, work.plan.parent_folds_case, work.made->made};
    adopt_directory(pipeline.run->directories, work.plan.path, handle);
    const DirectoryKey stand_in{work.plan.stand_in.device, work.plan.stand_in.inode};
    auto home = pipeline.homes.find(stand_in);
    if (home != pipeline.homes.end()) {
        const DirectoryHome moved = home->second;
        pipeline.homes.erase(home);
        DirectoryHome& own = pipeline.homes[DirectoryKey{handle.device, handle.inode}];
        if (own.jobs == 0)
            own = moved;
        else
            own.jobs += moved.jobs;
    }
    for (Job* file : work.plan.files) {
        remove_name(pipeline.in_flight, file->key);
        file->key.device = handle.device;
        file->key.inode = handle.inode;
        add_name(pipeline.in_flight, file->key);
    }
    work.plan.files.clear();
}

// Adopts every directory the workers are making.
void adopt_all_made(Pipeline& pipeline)
{
    while (!pipeline.unadopted.empty())
        adopt_made(pipeline, *pipeline.unadopted.front());
}

// The directory at path, looked up: every directory the workers are making
// is adopted first where the cache does not hold path.
const DirectoryHandle* planned_directory(Pipeline& pipeline, std::string_view path)
{
    DirectoryCache& cache = pipeline.run->directories;
    if (const DirectoryHandle* held = cached_handle(cache, path))
        return held;
    adopt_all_made(pipeline);
    return directory_handle(cache, path);
}

namespace {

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
[[nodiscard]] bool hand_to_maker(Pipeline& pipeline, Job& job, const Job* parent_maker)
{
    if (job.dir->plan.parent_folds_case || pipeline.makers == 0 ||
        pipeline.directory_existed.load(std::memory_order_relaxed))
        return false;
    const CreatedDirectory& directory = job.dir->plan.directory;
    if (parent_maker == nullptr && pipeline.absent_names < absent_names_before_trusting) {
        sys::NodeInfo info;
        if (sys::inspect_name(directory.parent->fd, directory.name.c_str(), info) == 0) {
            pipeline.absent_names = 0;
            return false;
        }
        ++pipeline.absent_names;
    }
    if (!pipeline.unadopted.empty() && pipeline.unadopted.size() >= pipeline.most_unadopted)
        adopt_made(pipeline, *pipeline.unadopted.front());
    job.dir->plan.by_worker = true;
    job.dir->plan.attempted = true;
    job.dir->made = std::make_shared<MadeDirectory>();
    job.dir->plan.stand_in = DirectoryHandle{std::shared_ptr<UniqueFd>(job.dir->made, &job.dir->made->fd),
                                             stand_in_device, ++pipeline.stand_ins, false, true};
    // Below a directory being made, by its maker, after it.
    job.worker = parent_maker != nullptr ? parent_maker->worker : pipeline.next_maker++ % pipeline.makers;
    pipeline.unadopted.push_back(&job);
    pipeline.load[job.worker] += creation_cost;
    enqueue(pipeline, job, creation_cost, true);
    return true;
}

}  // namespace

// The deferred directory at path not yet made (or, by a worker, not yet
// adopted), or nullptr.
Job* deferred_at(Pipeline& pipeline, std::string_view path)
{
    if (pipeline.deferred_by_path.empty())
        return nullptr;
    auto found = pipeline.deferred_by_path.find(path);
    return found != pipeline.deferred_by_path.end() ? found->second : nullptr;
}

// The deferred directory at path that a worker makes, or nullptr.
Job* made_by_worker_at(Pipeline& pipeline, std::string_view path)
{
    if (pipeline.unadopted.empty())
        return nullptr;
    Job* job = deferred_at(pipeline, path);
    return job != nullptr && job->dir->plan.by_worker ? job : nullptr;
}

// Makes the directory of job if it is deferred (not nullptr): an entry is
// about to look it up or make something in it. Returns false when it could
// not be made, so that the entry is handled in order, after the
// directory's own.
bool make_deferred_now(Pipeline& pipeline, Job* job)
{
    if (job == nullptr)
        return true;
    make_deferred(pipeline, *job);
    return job->result == AheadOutcome::done;
}

namespace {

// The same for the deferred directory at path, if there is one.
[[nodiscard]] bool make_deferred_at(Pipeline& pipeline, std::string_view path)
{
    return make_deferred_now(pipeline, deferred_at(pipeline, path));
}

}  // namespace

// The same for path and every prefix of it that ends before a '/'.
bool make_deferred_on_path(Pipeline& pipeline, std::string_view path)
{
    for (std::size_t end = path.find('/'); !pipeline.deferred_by_path.empty(); end = path.find('/', end + 1)) {
        if (!make_deferred_at(pipeline, path.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            break;
    }
    return true;
}

namespace {

// Whether every component of path is a name of its own: none is empty or
// ".", so that its prefixes are the paths the cache holds.
[[nodiscard]] bool plain_path(std::string_view path)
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

}  // namespace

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
    Job* parent_maker = made_by_worker_at(pipeline, split.parent);
    const DirectoryHandle* parent =
        parent_maker != nullptr ? &parent_maker->dir->plan.stand_in : planned_directory(pipeline, split.parent);
    NameKey key;
    if (parent == nullptr || !name_key(*parent, split.name, key) ||
        name_in_flight(pipeline.in_flight, key, split.name, [] { return true; }))
        return false;
    Job& job = push_job(pipeline, JobKind::deferred, entry);
    job.dir = std::make_unique<DirectoryWork>();
    job.dir->plan.directory = CreatedDirectory{parent->fd, std::string(split.name)};
    job.dir->plan.parent_folds_case = parent->folds_case;
    job.dir->plan.path.assign(path);
    add_name(pipeline.in_flight, key);
    job.key = key;
    pipeline.deferred_by_path.emplace(std::string_view(job.dir->plan.path), &job);
    if (parent_maker != nullptr) {
        parent_maker->dir->plan.files.push_back(&job);   // made after it, by the same worker
        job.inside = parent_maker->dir->made;
    }
    // Made from now on, while the files are planned.
    if (!hand_to_maker(pipeline, job, parent_maker) && parent_maker != nullptr)
        adopt_made(pipeline, *parent_maker);
    return true;
}
