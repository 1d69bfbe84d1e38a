#include "containment/directories.h"

#include "base/linear_probe.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

// The most descriptors the cache holds however many the process may have:
// its memory stays small (a path and a few words each), and more
// directories than this are rarely written at once.
constexpr std::uint64_t max_cached = 8192;

// Descriptors one run needs beside the cache on the calling thread: the
// file being written, a lookup's own (the walk holds one per level of what
// it still walks), and room for the run's other files.
constexpr std::uint64_t run_reserve = 6;

std::size_t held(const DirectoryCache& cache)
{
    return cache.count + cache.forgotten_pinned.size();
}

std::uint64_t path_hash(std::string_view path)
{
    const std::uint64_t hash = std::hash<std::string_view>{}(path);
    return hash == 0 ? 1 : hash;
}

// Whether slot, taken, holds path of that hash.
[[nodiscard]] bool holds(const DirectorySlot& slot, std::string_view path, std::uint64_t hash)
{
    if (slot.hash != hash || slot.length != path.size())
        return false;
    if (path.size() <= sizeof slot.short_path)
        return std::string_view(slot.short_path, path.size()) == path;
    return slot.directory->path == path;
}

// The slot of the table holding path, or the free slot where it would go.
std::size_t table_slot(const DirectoryCache& cache, std::string_view path, std::uint64_t hash)
{
    std::size_t slot = hash & cache.mask;
    while (cache.table[slot].hash != 0 && !holds(cache.table[slot], path, hash))
        slot = (slot + 1) & cache.mask;
    return slot;
}

// The slot of the table holding directory, which the cache holds.
std::size_t slot_of(const DirectoryCache& cache, const CachedDirectory& directory)
{
    std::size_t slot = directory.hash & cache.mask;
    while (cache.table[slot].directory != &directory)
        slot = (slot + 1) & cache.mask;
    return slot;
}

constexpr std::size_t no_slot = SIZE_MAX;

// The slot holding path, or no_slot.
std::size_t find_slot(const DirectoryCache& cache, std::string_view path)
{
    if (cache.count == 0)
        return no_slot;
    const std::size_t slot = table_slot(cache, path, path_hash(path));
    return cache.table[slot].hash != 0 ? slot : no_slot;
}

// The directory held under path, or nullptr.
CachedDirectory* find_directory(const DirectoryCache& cache, std::string_view path)
{
    const std::size_t slot = find_slot(cache, path);
    return slot != no_slot ? cache.table[slot].directory : nullptr;
}

// The slot holding path, flagged as looked up for the clock, or nullptr.
const DirectorySlot* use_slot(DirectoryCache& cache, std::string_view path)
{
    const std::size_t slot = find_slot(cache, path);
    if (slot == no_slot)
        return nullptr;
    cache.table[slot].used = true;
    return &cache.table[slot];
}

// The directory held under path, flagged as looked up, or nullptr.
CachedDirectory* use_directory(DirectoryCache& cache, std::string_view path)
{
    const DirectorySlot* slot = use_slot(cache, path);
    return slot != nullptr ? slot->directory : nullptr;
}

void clear_table(DirectoryCache& cache, std::size_t capacity)
{
    cache.table.assign(capacity, DirectorySlot{});
    cache.mask = capacity - 1;
}

// The slot that holds directory, looked up just now.
DirectorySlot slot_for(CachedDirectory& directory)
{
    DirectorySlot slot{directory.hash, &directory, directory.handle.fd->fd,
                       static_cast<std::uint32_t>(directory.path.size()), true};
    if (directory.path.size() <= sizeof slot.short_path)
        std::memcpy(slot.short_path, directory.path.data(), directory.path.size());
    return slot;
}

// Doubles the table when one more path would fill more than half of it.
// The old table goes first, so that the two are never held at once; the
// directories held count as looked up.
void make_table_room(DirectoryCache& cache)
{
    if ((cache.count + 1) * 2 <= cache.table.size())
        return;
    const std::size_t capacity = std::max<std::size_t>(64, cache.table.size() * 2);
    std::vector<DirectorySlot>().swap(cache.table);
    clear_table(cache, capacity);
    for (CachedDirectory& directory : cache.places) {
        if (!directory.held)
            continue;
        std::size_t slot = directory.hash & cache.mask;
        while (cache.table[slot].hash != 0)
            slot = (slot + 1) & cache.mask;
        cache.table[slot] = slot_for(directory);
    }
}

// Lets go of the directory in slot: its descriptor closes unless shared.
void drop_slot(DirectoryCache& cache, std::size_t slot)
{
    CachedDirectory& directory = *cache.table[slot].directory;
    free_probed_slot(cache.table, cache.mask, slot);
    const std::uint32_t place = directory.place;
    directory = CachedDirectory{};
    cache.free_places.push_back(place);
    --cache.count;
}

// Stops counting the forgotten descriptors that their last holder has let
// go of, and so closed.
void drop_forgotten(DirectoryCache& cache)
{
    std::erase_if(cache.forgotten_pinned, [](const std::weak_ptr<UniqueFd>& fd) { return fd.expired(); });
}

// Closes a descriptor nobody shares, going round the places with the clock
// hand: one looked up since the hand last passed, or shared (in use), is
// passed once more with its flag cleared. Two rounds find one if any is
// not shared.
[[nodiscard]] bool evict_one(DirectoryCache& cache)
{
    const std::size_t places = cache.places.size();
    for (std::size_t seen = 0; seen < 2 * places; ++seen) {
        if (cache.hand >= places)
            cache.hand = 0;
        const std::size_t place = cache.hand++;
        CachedDirectory& directory = cache.places[place];
        if (!directory.held)
            continue;
        const std::size_t slot = slot_of(cache, directory);
        if (cache.table[slot].used || directory.handle.fd.use_count() > 1) {
            cache.table[slot].used = false;
            continue;
        }
        drop_slot(cache, slot);
        return true;
    }
    return false;
}

// The slot of the nearest ancestor of path that the cache holds, with where
// the rest of path starts; the folder's when none; no_slot when the folder
// is not held either.
std::size_t nearest_ancestor(const DirectoryCache& cache, std::string_view path, std::size_t& rest)
{
    for (std::size_t end = path.rfind('/'); end != std::string_view::npos && end > 0;
         end = path.rfind('/', end - 1)) {
        const std::size_t found = find_slot(cache, path.substr(0, end));
        if (found != no_slot) {
            rest = end + 1;
            return found;
        }
    }
    rest = 0;
    return find_slot(cache, std::string_view());
}

// Opens path, below a cached ancestor where one serves. A lookup below an
// ancestor follows no link: one on the way, or a way out of the ancestor,
// sends the lookup back to the folder, which alone decides what a link
// leads to, how many links are too many, and what leaves the folder. So
// the answer is the folder's: the ancestor was reached from there with
// links it could follow, and the rest adds none.
[[nodiscard]] int open_directory(DirectoryCache& cache, std::string_view path)
{
    if (path.empty())
        return reach_directory(cache.beneath, path);
    std::size_t rest = 0;
    if (const std::size_t ancestor = nearest_ancestor(cache, path, rest); ancestor != no_slot) {
        // Shared for the lookup, so that no eviction closes it meanwhile.
        const std::shared_ptr<UniqueFd> below = cache.table[ancestor].directory->handle.fd;
        const int fd = reach_directory_below(cache.beneath, below->fd, path.substr(rest));
        if (fd >= 0)
            return fd;
        if (errno == ENOENT || errno == ENOTDIR)
            return -1;   // the same from the folder: no link on the way
    }
    return reach_directory(cache.beneath, path);
}

}  // namespace

void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution)
{
    cache.beneath = Beneath{root, resolution};
    cache.places.clear();
    cache.free_places.clear();
    clear_table(cache, 64);
    cache.count = 0;
    cache.hand = 0;
    cache.forgotten_pinned.clear();
    size_directory_cache(cache, 0);
}

void size_directory_cache(DirectoryCache& cache, std::uint64_t reserved)
{
    if (cache.fixed_size != 0) {
        cache.max_open = cache.fixed_size;
        return;
    }
    const std::uint64_t limit = sys::handle_limit();
    std::uint64_t room = max_cached;
    if (limit != UINT64_MAX) {
        const std::uint64_t in_use = sys::open_handles();
        std::uint64_t free = limit > in_use ? limit - in_use : 0;
        free -= free / 8;   // a margin for what the process opens otherwise
        const std::uint64_t needed = reserved + run_reserve;
        room = std::min(room, free > needed ? free - needed : 0);
    }
    cache.max_open = static_cast<std::size_t>(std::max<std::uint64_t>(room, 1));
}

namespace {

// Holds handle under path, which the cache does not hold, making room
// first.
const DirectoryHandle* hold(DirectoryCache& cache, std::string_view path, DirectoryHandle handle)
{
    drop_forgotten(cache);
    while (held(cache) >= cache.max_open && evict_one(cache)) {
    }
    make_table_room(cache);
    std::size_t place = cache.places.size();
    if (!cache.free_places.empty()) {
        place = cache.free_places.back();
        cache.free_places.pop_back();
    } else {
        cache.places.emplace_back();
    }
    CachedDirectory& directory = cache.places[place];
    directory = CachedDirectory{std::string(path), true, static_cast<std::uint32_t>(place), path_hash(path),
                                std::move(handle)};
    cache.table[table_slot(cache, path, directory.hash)] = slot_for(directory);
    ++cache.count;
    return &directory.handle;
}

// Holds the directory open as fd (taken over) under path. inherited, when
// given, is its case folding, else it is asked for.
// known, when given, is what inspecting fd gave already.
const DirectoryHandle* remember(DirectoryCache& cache, std::string_view path, int fd, const bool* inherited = nullptr,
                                const sys::NodeInfo* known = nullptr)
{
    DirectoryHandle handle{std::make_shared<UniqueFd>(fd), 0, 0, false, inherited != nullptr};
    if (cache.identify) {
        sys::NodeInfo info;
        if (known != nullptr)
            info = *known;
        else if (sys::inspect(fd, info) != 0)
            return nullptr;
        handle.device = info.device;
        handle.inode = info.inode;
        handle.folds_case = inherited != nullptr ? *inherited : sys::folds_case(fd);
    }
    return hold(cache, path, std::move(handle));
}

}  // namespace

namespace {

// Opens a directory the cache does not hold, and holds it.
const DirectoryHandle* open_and_hold(DirectoryCache& cache, std::string_view path, const bool* inherited)
{
    drop_forgotten(cache);
    while (held(cache) >= cache.max_open && evict_one(cache)) {
    }
    int fd = open_directory(cache, path);
    while (fd < 0) {
        const int error = errno;
        if (!release_directory(cache, error)) {
            errno = error;
            return nullptr;
        }
        fd = open_directory(cache, path);
    }
    return remember(cache, path, fd, inherited);
}

const DirectoryHandle* look_up(DirectoryCache& cache, std::string_view path, const bool* inherited)
{
    if (const DirectoryHandle* held_already = cached_handle(cache, path))
        return held_already;
    return open_and_hold(cache, path, inherited);
}

}  // namespace

const DirectoryHandle* directory_handle(DirectoryCache& cache, std::string_view path)
{
    return look_up(cache, path, nullptr);
}

const DirectoryHandle* new_directory_handle(DirectoryCache& cache, std::string_view path, bool parent_folds_case)
{
    return look_up(cache, path, &parent_folds_case);
}

const DirectoryHandle* adopt_directory(DirectoryCache& cache, std::string_view path, DirectoryHandle handle)
{
    if (const std::size_t slot = find_slot(cache, path); slot != no_slot) {
        const std::shared_ptr<UniqueFd>& fd = cache.table[slot].directory->handle.fd;
        if (fd.use_count() > 1)
            cache.forgotten_pinned.push_back(fd);
        drop_slot(cache, slot);
    }
    return hold(cache, path, std::move(handle));
}

const DirectoryHandle* cached_handle(DirectoryCache& cache, std::string_view path)
{
    CachedDirectory* found = use_directory(cache, path);
    return found != nullptr ? &found->handle : nullptr;
}

bool directory_cached(const DirectoryCache& cache, std::string_view path)
{
    return find_directory(cache, path) != nullptr;
}

int directory_at(DirectoryCache& cache, std::string_view path)
{
    if (const DirectorySlot* found = use_slot(cache, path))
        return found->descriptor;
    const DirectoryHandle* handle = open_and_hold(cache, path, nullptr);
    return handle != nullptr ? handle->fd->fd : -1;
}

bool release_directory(DirectoryCache& cache, int error)
{
    if (error != EMFILE && error != ENFILE)
        return false;
    // A forgotten descriptor closed when its last holder let go of it.
    drop_forgotten(cache);
    const bool released = evict_one(cache);
    errno = error;
    return released;
}

bool trim_directories(DirectoryCache& cache)
{
    if (held(cache) <= cache.max_open)
        return true;
    drop_forgotten(cache);
    while (held(cache) > cache.max_open && evict_one(cache)) {
    }
    return held(cache) <= cache.max_open;
}

void identify_directories(DirectoryCache& cache)
{
    cache.identify = true;
    forget_directories(cache);
}

void forget_directories(DirectoryCache& cache)
{
    for (CachedDirectory& directory : cache.places)
        if (directory.held && directory.handle.fd.use_count() > 1)
            cache.forgotten_pinned.push_back(directory.handle.fd);
    cache.places.clear();
    cache.free_places.clear();
    std::fill(cache.table.begin(), cache.table.end(), DirectorySlot{});
    cache.count = 0;
    cache.hand = 0;
}

namespace {

// Whether a lookup of a name that mkdir found taken failed because what has
// the name is no directory to enter: a file, a link that dangles or loops.
[[nodiscard]] bool names_no_directory(int error)
{
    return error == ENOTDIR || error == ENOENT || error == ELOOP || error == EEXIST;
}

}  // namespace

DirectoriesMade make_directories(DirectoryCache& cache, std::string_view path, const DirectoryWatch* watch)
{
    // Walk the prefixes that end before a '/', then the whole path. parent
    // is the previous prefix's directory, or nullptr with parent_error when
    // it is not a directory we can enter. It is shared, so a cache that
    // lets go of it on the way cannot close it under us.
    // The walk starts below the nearest prefix the cache holds: the ones
    // before it are directories already, and a directory entry's parent is
    // usually held, so a deep path costs one lookup rather than one a level.
    if (cached_handle(cache, path) != nullptr)
        return DirectoriesMade::made;
    std::size_t start = 0;
    const std::size_t ancestor = nearest_ancestor(cache, path, start);
    const DirectoryHandle* first = nullptr;
    if (ancestor != no_slot) {
        cache.table[ancestor].used = true;
        first = &cache.table[ancestor].directory->handle;
    } else {
        first = directory_handle(cache, "");
    }
    if (first == nullptr)
        return DirectoriesMade::failed;
    DirectoryHandle parent = *first;
    bool have_parent = true;
    int parent_error = 0;
    // Why the last component is no directory, when a call said so: its
    // mkdir failing otherwise than EEXIST, or the lookup after it failing
    // for a reason of its own. 0 leaves EEXIST: something else has the name.
    int made_error = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view prefix = path.substr(0, end);
        const std::string component(path.substr(start, end - start));
        start = end + 1;
        if (component.empty())
            continue;
        const DirectoryHandle* next = cached_handle(cache, prefix);
        bool looked_up = next != nullptr;   // next is the lookup's answer, found or not
        bool created = false;               // this call made the component
        int lookup_error = 0;
        if (next == nullptr) {
            made_error = 0;
            if (!have_parent) {
                made_error = parent_error;
            } else if (watch != nullptr && watch->may_create && !watch->may_create(parent, component)) {
                return DirectoriesMade::refused;
            } else if (cache.beneath.resolution == Resolution::walk) {
                // A walk would end by opening the name in parent without
                // following it: made and opened there in one call, each
                // level of a deep path costs one lookup (on Windows each
                // lookup costs more the deeper it lies). A link or a file
                // in the way is looked up as usual below, and so is a
                // directory whose opening ran out of descriptors, which the
                // lookup can make room for.
                sys::NodeInfo info;
                sys::NodeInfo* const identity = cache.identify ? &info : nullptr;
                const int fd = sys::make_open_directory(parent.fd->fd, component.c_str(), created, identity);
                const int error = fd < 0 ? errno : 0;
                if (fd >= 0)
                    next = remember(cache, prefix, fd, created ? &parent.folds_case : nullptr, identity);
                else if (error != EEXIST && error != EMFILE && error != ENFILE)
                    made_error = error;
                if (created && watch != nullptr && watch->created != nullptr)
                    watch->created->push_back(CreatedDirectory{parent.fd, component});
            } else if (sys::make_directory(parent.fd->fd, component.c_str()) == 0) {
                created = true;
                if (watch != nullptr && watch->created != nullptr)
                    watch->created->push_back(CreatedDirectory{parent.fd, component});
                next = new_directory_handle(cache, prefix, parent.folds_case);
                if (next == nullptr)
                    lookup_error = errno;
                looked_up = true;
            } else if (const int error = errno; error != EEXIST) {
                made_error = error;
            }
        }
        if (next == nullptr && !looked_up) {
            next = directory_handle(cache, prefix);
            if (next == nullptr)
                lookup_error = errno;
        }
        have_parent = next != nullptr;
        if (have_parent) {
            parent = *next;
            continue;
        }
        if (lookup_error == EXDEV) {
            errno = EXDEV;
            return DirectoriesMade::failed;
        }
        parent_error = lookup_error;
        // A directory made just now that cannot be opened, or a name whose
        // lookup failed for want of descriptors, memory or the like: that
        // failure is the reason, not the name being taken.
        if (made_error == 0 && (created || !names_no_directory(lookup_error)))
            made_error = lookup_error;
    }
    if (have_parent)
        return DirectoriesMade::made;
    errno = made_error != 0 ? made_error : EEXIST;
    return DirectoriesMade::failed;
}

