#pragma once

#include "common/unique_fd.h"
#include "containment/beneath.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A directory the run has looked up or made, held open. Others may share
// the descriptor; while they do, the cache counts it as pinned: it is not
// closed, and it still counts against the cache's size.
struct DirectoryHandle {
    std::shared_ptr<UniqueFd> fd;
    // Filled in only for a cache that identifies its directories.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool folds_case = false;   // names differing only in case may name one file here
    // Made by this run: what has a name in it, this run put there, or a
    // process that got in since. Only a hint: nothing may rely on it to
    // keep a name from being taken.
    bool made_by_run = false;
};

// One place in the cache: a directory held, or a free place.
struct CachedDirectory {
    std::string path;           // as the entries name it
    bool held = false;
    std::uint32_t place = 0;    // where it sits in the cache's places
    std::uint64_t hash = 0;     // of path, as the table holds it
    DirectoryHandle handle;
};

// One slot of the cache's table, a line of the processor's cache of its
// own: a path's hash (0 where free), the directory held under it, what a
// lookup that finds it needs (the descriptor's number, which does not
// change while held, and the flag for the clock), and the path itself when
// it fits, so that looking up such a path reads and writes this line
// alone. Between two lookups of one directory the kernel's work for other
// files has usually pushed the directory's place out of the processor's
// caches.
struct alignas(64) DirectorySlot {
    std::uint64_t hash = 0;
    CachedDirectory* directory = nullptr;
    int descriptor = -1;
    std::uint32_t length = 0;     // of the path
    bool used = false;            // looked up since the clock last passed
    char short_path[39] = {};     // the path, when it is no longer than this
};
static_assert(sizeof(DirectorySlot) == 64);

// Descriptors of the directories this run has looked up or made, keyed by
// their path as the entries name it, so that a parent named by many entries
// is resolved once. When the cache is full, a descriptor nobody shares and
// not looked up since the clock hand last passed it goes first (an
// approximation of the least recently used one that costs a lookup nothing
// but a flag). A miss is resolved below the nearest ancestor in the cache,
// so that a deep tree is not walked from the folder again for every new
// directory. The paths are found through a table of open addressing with
// linear probing, at most half full, so that a lookup of a short path
// reads one line of the table, and of a longer one the place it names too.
struct DirectoryCache {
    Beneath beneath;
    bool identify = false;     // fill in each handle's identity and folds_case (identify_directories)
    std::size_t max_open = 256;   // descriptors held at most, pinned and forgotten ones included
    std::size_t fixed_size = 0;   // when not 0, max_open is this, whatever the limit allows
    std::deque<CachedDirectory> places;   // never moved, so a handle given out stays put
    std::vector<std::uint32_t> free_places;
    std::vector<DirectorySlot> table;
    std::size_t mask = 0;
    std::size_t count = 0;     // directories held
    std::size_t hand = 0;      // the clock: the place it looks at next
    // Forgotten while still shared: counted, not held, so that each closes
    // as soon as its last holder lets go of it.
    std::vector<std::weak_ptr<UniqueFd>> forgotten_pinned;
};

// From now on every handle the cache gives out carries its directory's
// identity and case folding, as threads working ahead of the run's order
// need; the handles held so far, which may not, are let go.
void identify_directories(DirectoryCache& cache);

// Sets up the cache for the folder open on root and sizes it to what the
// process's limit on open descriptors allows (size_directory_cache with
// nothing reserved beyond one run's own needs).
void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution);

// Sizes the cache to the descriptors the process may still open, less
// reserved for others (the files being written, the workers' readers) and
// a margin, within a bound that keeps its memory small; at least 1.
void size_directory_cache(DirectoryCache& cache, std::uint64_t reserved);

// The directory at path (relative, '/' between components, empty for the
// folder itself), valid until the next call that changes the cache unless
// its descriptor is shared on. Returns nullptr with errno set as
// reach_directory does (EXDEV: the path leaves the folder through a
// link). When every descriptor held is pinned, the cache holds one more
// than max_open rather than fail; trim_directories brings it back.
[[nodiscard]] const DirectoryHandle* directory_handle(DirectoryCache& cache, std::string_view path);

// The same, only the descriptor, or -1 with errno set. Reads nothing of a
// directory the cache holds beyond its path and its descriptor's number: for
// a caller that opens a name inside it before it changes the cache again.
[[nodiscard]] int directory_at(DirectoryCache& cache, std::string_view path);

// The same for a directory this run has just made inside one that folds
// case as parent_folds_case says: a new directory inherits its parent's
// case folding (the file system's, or the casefold flag), so it is not
// asked for. The handle, or nullptr where the cache cannot hold it (a later
// lookup then opens it again), is for callers that use it at once.
const DirectoryHandle* new_directory_handle(DirectoryCache& cache, std::string_view path, bool parent_folds_case);

// Holds handle, a directory open already with its identity filled in, as
// the one at path, in place of any the cache held there: for a directory
// another thread has made and opened. Returns the handle held, as
// new_directory_handle does.
const DirectoryHandle* adopt_directory(DirectoryCache& cache, std::string_view path, DirectoryHandle handle);

// Whether the cache holds the directory at path (no lookup on a miss).
[[nodiscard]] bool directory_cached(const DirectoryCache& cache, std::string_view path);

// The directory at path if the cache holds it, as directory_handle gives
// it; nullptr, with nothing looked up, if not.
[[nodiscard]] const DirectoryHandle* cached_handle(DirectoryCache& cache, std::string_view path);

// After a call failed with error: when error says the process is out of
// descriptors (EMFILE, ENFILE), closes a descriptor nobody shares, as
// when the cache is full, and returns true, so that the call may be tried again.
// False otherwise, and errno is left as it was.
[[nodiscard]] bool release_directory(DirectoryCache& cache, int error);

// Closes descriptors nobody shares until the cache holds at most max_open.
// Returns whether it does.
[[nodiscard]] bool trim_directories(DirectoryCache& cache);

// Forgets every descriptor: called when the run replaces a symbolic link,
// which may have been the way to a directory the cache holds, or before it
// removes directories. Those still shared stay open, and counted, until
// their holders let go of them; the cache keeps none of them open itself,
// since Windows removes a directory only once no handle has it open.
void forget_directories(DirectoryCache& cache);

// A directory that make_directories created (it did not exist before).
struct CreatedDirectory {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
};

// Lets the caller of make_directories see each directory before it is
// created: may_create answers false to stop before creating it. Directories
// created are added to created when it is given.
struct DirectoryWatch {
    std::function<bool(const DirectoryHandle& parent, std::string_view name)> may_create;
    std::vector<CreatedDirectory>* created = nullptr;
};

// What make_directories came to.
enum class DirectoriesMade {
    made,      // path is a directory
    failed,    // errno says why: EXDEV when a directory on the way is reached
               // through a link that leaves the folder
    refused,   // the watch said no to a directory
};

// Creates every directory named by a prefix of path that ends before a '/',
// then path itself, each inside the one before it. Failures on the way are
// not errors in themselves: what counts is whether path is a directory
// afterwards.
[[nodiscard]] DirectoriesMade make_directories(DirectoryCache& cache, std::string_view path,
                                               const DirectoryWatch* watch = nullptr);

